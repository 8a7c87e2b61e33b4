/*
 * Runs the console's check and export commands and turns their outcome into an exit status.
 * runBooksCommand passes the words to runCheck or runExport, which validate them before any work
 * and otherwise return through usage. A check prints one verdict per day, an export one result for
 * the whole range.
 */
#include "app/books.h"

#include <fmt/format.h>

#include "app/host.h"
#include "intake/archive_reader.h"
#include "intake/books_export.h"
#include "intake/day_check.h"
#include "platform/console.h"

namespace zrn {

namespace {

int usage(const std::string& word) {
  if (word == "check") {
    (void)platform::writeStdout("Usage: zrnagent check DAY [TO]   (days as YYYY-MM-DD)\n");
  } else {
    (void)platform::writeStdout("Usage: zrnagent export FROM TO [FILE]   (days as YYYY-MM-DD)\n");
  }
  return 1;
}

int runCheck(AgentHost& host, const std::vector<std::string>& words) {
  if (words.size() < 2 || words.size() > 3) return usage(words[0]);
  const std::string from = words[1];
  // Without TO the range is the one day: "check 2025-03-14" runs from 2025-03-14 to 2025-03-14.
  const std::string to = words.size() > 2 ? words[2] : words[1];
  // Comparing the days as text works because YYYY-MM-DD sorts by date; a reversed range is a usage
  // error.
  if (!isDayName(from) || !isDayName(to) || to < from) return usage(words[0]);
  DayCheckUses uses = host.dayCheckUses();
  // A console command writes no status.json: that file is the running
  // agent's.
  uses.status = nullptr;
  bool allOk = true;
  for (const auto& day : daysBetween(from, to)) {
    auto report = checkDay(uses, day, host.stops().stopToken());
    const auto& v = report.verdict;
    // A failed day does not end the loop, and later passes cannot undo it: the status stays 1.
    allOk = allOk && v.ok;
    std::string line = fmt::format("{} {}\n", v.ok ? "✅" : "❌", v.summary);
    if (!v.report.empty()) line += fmt::format("   report: {}\n", v.report);
    (void)platform::writeStdout(line);
  }
  return allOk ? 0 : 1;
}

int runExport(AgentHost& host, const std::vector<std::string>& words) {
  if (words.size() < 3 || words.size() > 4) return usage(words[0]);
  const std::string& from = words[1];
  const std::string& to = words[2];
  if (!isDayName(from) || !isDayName(to) || to < from) return usage(words[0]);
  // One config snapshot serves both the default path and the export.
  auto config = host.config().current();
  const std::string file = words.size() > 3 ? words[3] : defaultExportPath(*config, from, to);
  auto done = exportBooks(*config, from, to, file);
  if (!done) {
    (void)platform::writeStdout(fmt::format("❌ Export failed: {}\n", done.error().message()));
    return 1;
  }
  (void)platform::writeStdout(
      fmt::format("✅ Exported {} invoice{} of {} day{} to {}\n   day totals: {}\n", done->invoices,
                  done->invoices == 1 ? "" : "s", done->days, done->days == 1 ? "" : "s", file,
                  dayTotalsPath(file)));
  return 0;
}

}  // namespace

bool isBooksCommand(const std::string& word) { return word == "check" || word == "export"; }

// Needs at least one word. Anything but "check" runs as an export, so test the word with
// isBooksCommand first.
int runBooksCommand(AgentHost& host, const std::vector<std::string>& words) {
  return words[0] == "check" ? runCheck(host, words) : runExport(host, words);
}

}  // namespace zrn
