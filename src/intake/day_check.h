// The daily check: one day's archived sales against the terminal's journal.
//
// The terminal numbers its invoices with one counter. The check walks the
// counter from the first to the last invoice that this agent archived on
// the day and the terminal signed on it (the archive's answers,
// archive_reader.h), then on past the last and back before the first while
// the journal's entries were signed on the same day; a sale of the day's
// folder signed on another day (filed late, at a start) is looked up on its
// own. It names each number:
//   archived here       its answer is in the archive and the journal's copy
//                       is the same sale (terminal/journal_entry.h);
//   another till's      an entry that nothing here matches: no finding;
//   signed, not recorded here
//                       an entry that is the request of a file in the error
//                       folder (its kept ".request.json", else its INP
//                       assembled again) or of a file in the processing
//                       folder, or an archived answer whose journal copy is
//                       another sale or carries another total or signature;
//   a gap in the counter
//                       numbers inside the day's range that the journal
//                       does not have;
//   not in the journal  an archived answer whose number the journal lacks.
// It sums the day (archive_reader.h DayTotals), writes the report
// "check-YYYY-MM-DD.csv" into the reports folder (core/config.h
// reportsDir), logs one summary line, puts the verdict into status.json and
// publishes it on the DayCheckBoard (core/day_check_board.h).
//
// It is polite to the terminal: at most one look-up per
// Timings::checkLookupGap, and none while a sale waits for the terminal
// (`saleWaits`). It is resumable: its progress is kept in
// "check-YYYY-MM-DD.progress" beside the reports every few look-ups and
// when it stops, and a check of that day goes on from there.
//
// A journal that does not return the day's first archived invoice proves
// nothing: the check then fails ("complete" false) rather than report every
// sale missing. Thread-safe as long as one day is checked by one caller at
// a time (the schedule runs one check at a time).
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/config_store.h"
#include "core/day_check_board.h"
#include "core/log.h"
#include "core/status.h"
#include "core/timings.h"
#include "intake/archive_reader.h"

namespace zrn {

class TerminalClient;

// The terminal's journal entry of an invoice number (the body of GET
// /api/invoices/<n>); none when the terminal has no such invoice; an error
// when it did not answer or refused.
using JournalEntries = std::function<Result<std::optional<std::string>>(const std::string& number)>;

// Journal entries through `terminal` under the configuration in force at
// each call; a demand for the PIN is met with one unlock ([API] PINCode).
JournalEntries journalEntriesOf(TerminalClient& terminal, const ConfigStore& config);

struct DayCheckUses {
  const ConfigStore& config;
  Logger& logger;
  const Timings& timings;
  JournalEntries journal;
  // True while a sale waits for the terminal; none: never.
  std::function<bool()> saleWaits = {};
  StatusRecord* status = nullptr;  // none: status.json is not told
  DayCheckBoard* board = nullptr;  // none: nobody is told
};

struct DayCheckFinding {
  enum class Kind { NotRecorded, OtherTill, Gap, NotInJournal, Unreadable };
  Kind kind = Kind::OtherTill;
  std::string number;  // "ABC-12", or "ABC-12 to ABC-14" for a gap
  std::string file;    // the file here it concerns, with its folder; may be empty
  double total = 0;    // the entry's total, when it has one
  std::string detail;  // what was found and what to do, for a person
};

struct DayCheckReport {
  DayCheckVerdict verdict;
  DayTotals totals;
  std::vector<DayCheckFinding> findings;  // in counter order
  int lookups = 0;                        // requests to the terminal in this run
};

// Checks `day` (YYYY-MM-DD). Ends early on `stop` (incomplete, progress
// kept). Writes the report, the log line, the status and the board entry
// unless stopped.
DayCheckReport checkDay(const DayCheckUses& uses, const std::string& day, std::stop_token stop);

// The automatic checks: at start, the days of the last kCheckLookBackDays
// before today that have an archive day folder and no report; then, each
// time a new day is Timings::checkAfterMidnight old, the day before. A
// failed check is tried again after kCheckRetryPolls polls. Runs until
// `stop`.
inline constexpr int kCheckLookBackDays = 31;
inline constexpr int kCheckRetryPolls = 15;
void runDailyChecks(const DayCheckUses& uses, std::stop_token stop);

// The days of the last `lookBack` days before `today` that have sales in
// the archive and no report yet, oldest first.
std::vector<std::string> daysDueForCheck(const Config& config, const std::string& today,
                                         int lookBack = kCheckLookBackDays);

// Where the report of `day` goes.
std::string dayReportPath(const Config& config, const std::string& day);

// "2 January" for 2027-01-02.
std::string dayShown(const std::string& day);
// 2345.6 as "2,345.60".
std::string amountShown(double amount);

}  // namespace zrn
