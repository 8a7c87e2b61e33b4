/*
 * Compares a day's archived sales with the terminal's journal, number by number, and reports what
 * does not match. checkDay runs one Walk: readArchive sums the day and finds its counter range,
 * run takes the journal through the phases Range, After, Before and Outside, and finish makes the
 * verdict, report and log line. Progress is written to a file during the walk, so an interrupted
 * check continues where it stood. runDailyChecks repeats this for the days that daysDueForCheck
 * names, and the report file is what marks a day as done.
 */
#include "intake/day_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/csv.h"
#include "base/wait.h"
#include "core/timefmt.h"
#include "intake/filing.h"
#include "intake/invoice_numbers.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/client.h"
#include "terminal/journal_entry.h"
#include "terminal/json.h"

namespace zrn {

using platform::joinPath;
using Kind = DayCheckFinding::Kind;
using Json = nlohmann::json;

namespace {

// Entries past the day's last archived invoice (and before its first) that
// the walk looks at, at most, on each side.
constexpr int kEdgeLookups = 200;
// The progress is kept after this many look-ups.
constexpr int kProgressEvery = 20;

// Money is compared in whole hundredths, since sums of doubles rarely match exactly: 0.1 + 0.2 and
// 0.3 both give 30.
long long cents(double v) { return std::llround(v * 100); }

// A request of this agent that the terminal may have signed without the
// archive holding its answer.
struct Unrecorded {
  std::string file;  // folder-relative: "Error/2027-01-02/K0042.INP"
  InvoiceData request;
  // At or before its first sending (prepared, or the INP's own time): an
  // entry signed well before it is another sale.
  std::optional<std::chrono::system_clock::time_point> notBefore;
};

std::optional<std::chrono::system_clock::time_point> modifiedAt(const std::string& path) {
  auto info = platform::statFile(path);
  if (!info) return std::nullopt;
  return info->modified;
}

// The path a person sees, starting at the root's last folder: a root of "/data/Error" gives
// "Error/2027-01-02/K0042.INP", and an empty day leaves the middle part out.
std::string shownPath(const std::string& root, const std::string& day, const std::string& name) {
  const std::string folder = platform::utf8FromPath(platform::pathFromUtf8(root).filename());
  return day.empty() ? folder + "/" + name : folder + "/" + day + "/" + name;
}

// The files in the error folder on `day` and the day after (a sale signed
// before midnight may be filed after it) and in the processing folder,
// with the requests they make.
std::vector<Unrecorded> unrecordedRequests(const Config& config, const std::string& day) {
  std::vector<Unrecorded> out;
  if (!config.ErrorDir.empty()) {
    for (const std::string& d : {day, nextDay(day)}) {
      const std::string dir = joinPath(config.ErrorDir, d);
      forEachFiledName(dir, [&](std::string name) {
        const std::string inp = joinPath(dir, name);
        std::optional<InvoiceData> request;
        // The fallback bound is the INP's own modification time; the prepared record's time
        // replaces it when there is one.
        auto notBefore = modifiedAt(inp);
        if (auto kept = platform::readFile(inp + kPreparedSuffix)) {
          if (auto record = readPreparedRecord(*kept); record.request) {
            request = record.request->InvoiceRequest;
            if (record.preparedAt) notBefore = record.preparedAt;
          }
        }
        // The prepared record is preferred because it holds the request as it was made ready.
        // Assembling the INP again is the second choice, as it uses today's configuration.
        if (!request) request = requestOfInp(config, inp);
        if (request) {
          out.push_back({shownPath(config.ErrorDir, d, name), std::move(*request), notBefore});
        }
      });
    }
  }
  if (!config.ProcessingDir.empty()) {
    forEachFiledName(config.ProcessingDir, [&](std::string name) {
      const std::string inp = joinPath(config.ProcessingDir, name);
      auto record = readSubmissionRecord(inp);
      // Without a sent request there is nothing the terminal could have signed for this file, so
      // it cannot explain a journal entry.
      if (record.sent) {
        out.push_back({shownPath(config.ProcessingDir, "", name), record.sent->InvoiceRequest,
                       record.preparedAt});
      }
    });
  }
  return out;
}

// The numbers archived on `day` (answers only).
std::set<std::string> archivedNumbers(const Config& config, const std::string& day) {
  std::set<std::string> numbers;
  const std::string dir = joinPath(config.ArchiveDir, day);
  forEachFiledName(dir, [&](std::string name) {
    auto body = platform::readFile(joinPath(dir, name + kResponseSuffix));
    // An answer that is missing or does not parse adds no number; its sale is then not known to be
    // archived on this day.
    if (!body) return;
    if (auto answer = json::readInvoiceResponse(*body)) numbers.insert(answer->InvoiceNumber);
  });
  return numbers;
}

std::string kindName(Kind k) {
  switch (k) {
    case Kind::NotRecorded:
      return "signed, not recorded here";
    case Kind::OtherTill:
      return "another till's";
    case Kind::Gap:
      return "gap in the counter";
    case Kind::NotInJournal:
      return "not in the terminal's journal";
    case Kind::Unreadable:
      return "does not read";
  }
  return "";
}

// The kind is stored as its number, so renumbering the Kind values would change the meaning of
// progress files already on disk.
Json findingJson(const DayCheckFinding& f) {
  return {{"kind", static_cast<int>(f.kind)},
          {"number", f.number},
          {"file", f.file},
          {"total", f.total},
          {"detail", f.detail}};
}

// Missing keys take the defaults given here. A key of the wrong type throws, and readProgress
// catches that and drops the whole file.
DayCheckFinding findingOf(const Json& j) {
  DayCheckFinding f;
  f.kind = static_cast<Kind>(j.value("kind", 1));
  f.number = j.value("number", "");
  f.file = j.value("file", "");
  f.total = j.value("total", 0.0);
  f.detail = j.value("detail", "");
  return f;
}

// Where a walk stands, as kept in the progress file.
struct Progress {
  // The values are stored in the progress file and follow the order in which run goes through the
  // phases, so they must keep their numbers.
  enum Phase { Range = 0, After = 1, Before = 2, Outside = 3, Done = 4 };
  int phase = Range;
  int64_t next = 0;  // the counter to look up next; 0: the phase's first
  // Own invoices whose journal entry agreed with the archive so far.
  int64_t archivedHere = 0;
  int64_t gapFrom = 0;      // the first missing counter of an open gap; 0: none
  bool calibrated = false;  // the journal has returned an archived invoice
  std::vector<DayCheckFinding> findings;
};

std::string progressPath(const Config& config, const std::string& day) {
  return joinPath(reportsDir(config), "check-" + day + ".progress");
}

std::optional<Progress> readProgress(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::nullopt;
  // With exceptions turned off, broken text gives a discarded value instead of throwing. A file
  // that is missing, broken or of the wrong shape gives none, and the walk starts from its
  // beginning.
  Json j = Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    Progress p;
    p.phase = j.value("phase", 0);
    p.next = j.value("next", int64_t{0});
    p.archivedHere = j.value("archivedHere", int64_t{0});
    p.gapFrom = j.value("gapFrom", int64_t{0});
    p.calibrated = j.value("calibrated", false);
    for (const auto& f : j.value("findings", Json::array())) p.findings.push_back(findingOf(f));
    return p;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Failures are ignored on purpose: without the file an interrupted check only has to repeat its
// look-ups.
void writeProgress(const std::string& path, const Progress& p) {
  Json findings = Json::array();
  for (const auto& f : p.findings) findings.push_back(findingJson(f));
  Json j = {{"phase", p.phase},
            {"next", p.next},
            {"archivedHere", p.archivedHere},
            {"gapFrom", p.gapFrom},
            {"calibrated", p.calibrated},
            {"findings", findings}};
  (void)platform::createDirectories(
      platform::utf8FromPath(platform::pathFromUtf8(path).parent_path()));
  (void)platform::writeFileAtomic(path, j.dump(1));
}

// One walk over the journal's counter for one day.
class Walk {
 public:
  // `uses` and `config` are kept as references and must outlive the walk; checkDay holds the
  // configuration snapshot for that reason.
  Walk(const DayCheckUses& uses, const Config& config, std::string day, std::stop_token stop)
      : uses_(uses), config_(config), day_(std::move(day)), stop_(std::move(stop)) {}

  // Meant to run once per object, since the totals, findings and counters add up in the members.
  DayCheckReport run();

 private:
  // Reads the day's sales and sums them.
  void readArchive();
  // Waits for the look-up's turn; false on the stop.
  bool politeTurn();
  // The entry of counter `c`; none with failure_ set when the look-up
  // failed or the stop came.
  std::optional<std::optional<std::string>> entry(int64_t c);
  std::string number(int64_t c) const { return prefix_ + std::to_string(c); }
  std::string entryDay(const std::string& body) const;

  void ownEntry(int64_t c, const ArchivedSale& sale, const std::optional<std::string>& body);
  void otherEntry(int64_t c, const std::string& body);
  void closeGap(int64_t upTo);
  bool walkRange();
  bool walkEdge(int phase, int step);
  bool walkOutside();
  void keepProgress(bool now);
  DayCheckReport finish(bool complete);

  const DayCheckUses& uses_;
  const Config& config_;
  const std::string day_;
  std::stop_token stop_;

  DayCheckReport report_;
  std::string prefix_;
  std::map<int64_t, ArchivedSale> own_;  // this day's sales by counter
  int64_t lo_ = 0, hi_ = 0;              // the counters signed on the day
  std::set<std::string> elsewhere_;      // numbers archived on the days beside it
  std::vector<Unrecorded> unrecorded_;
  Progress progress_;
  std::string failure_;
  // Starts at the clock's epoch, so the first look-up normally does not have to wait.
  std::chrono::steady_clock::time_point lastLookup_{};
  int sinceKept_ = 0;
};

// Sums every sale into the totals, then chooses the prefix and the counter range that the walk
// follows. Sales under other prefixes stay in the totals but are not looked up.
void Walk::readArchive() {
  std::map<std::string, int> prefixes;
  std::vector<ArchivedSale> numbered;
  forEachArchivedSale(config_, day_, [&](const ArchivedSale& sale) {
    report_.totals.add(sale);
    if (!sale.answerRead) {
      report_.findings.push_back({Kind::Unreadable, "",
                                  shownPath(config_.ArchiveDir, day_, sale.name), 0,
                                  sale.problem + ": open it and compare with the terminal"});
      return true;
    }
    auto n = splitInvoiceNumber(sale.invoiceNumber);
    // Without a counter there is no place in the walk for the sale; it has already been added to
    // the totals.
    if (!n) return true;
    ++prefixes[n->prefix];
    numbered.push_back(sale);
    return true;
  });
  // With no numbered sale `own_` stays empty, and run takes that as nothing to look up.
  if (prefixes.empty()) return;
  // A new security element during the day starts a new prefix: the walk
  // follows the one that signed most of the day.
  prefix_ = std::max_element(prefixes.begin(), prefixes.end(), [](const auto& a, const auto& b) {
              return a.second < b.second;
            })->first;
  lo_ = 0;
  hi_ = 0;
  for (auto& sale : numbered) {
    // Cannot fail here: only sales whose number did split were put into `numbered`.
    auto n = splitInvoiceNumber(sale.invoiceNumber);
    if (n->prefix != prefix_) continue;
    // The range is that of the sales signed on the day: one filed days
    // later (recovered at a start) would stretch it over other days.
    auto at = parseRfc3339(sale.signedAt);
    if (at && dayFolderName(platform::toLocalTime(*at)) == day_) {
      // 0 stands for "not set yet" in `lo_`, so the first counter is taken as it is. Counters 105,
      // 103 and 109 give a range of 103 to 109.
      lo_ = lo_ ? std::min(lo_, n->counter) : n->counter;
      hi_ = std::max(hi_, n->counter);
    }
    // Sales signed on another day are kept here too, though they do not widen the range;
    // walkOutside looks them up at the end.
    own_.emplace(n->counter, std::move(sale));
  }
  // No sale in the folder was signed on the day itself, so the range falls back to the span of all
  // its counters, and walkOutside then has nothing left to do.
  if (!own_.empty() && lo_ == 0) {
    lo_ = own_.begin()->first;
    hi_ = own_.rbegin()->first;
  }
}

// Keeps at least checkLookupGap between look-ups and gives way to sales: while one waits, the
// clock is moved on and another whole gap passes before asking again. Without a saleWaits callback
// only the gap applies.
bool Walk::politeTurn() {
  for (;;) {
    const auto due = lastLookup_ + uses_.timings.checkLookupGap;
    if (!sleepUntil(stop_, due)) return false;
    if (!uses_.saleWaits || !uses_.saleWaits()) break;
    lastLookup_ = std::chrono::steady_clock::now();  // wait a gap more
  }
  lastLookup_ = std::chrono::steady_clock::now();
  return true;
}

// The two optionals mean different things: an empty outer one says the look-up failed or was
// stopped, an empty inner one says the terminal answered that it has no such invoice. Mixing them
// up would report a lost connection as a gap.
std::optional<std::optional<std::string>> Walk::entry(int64_t c) {
  if (!politeTurn()) {
    // finish compares `failure_` with this exact word to tell a stop from a failed check.
    failure_ = "stopped";
    return std::nullopt;
  }
  ++report_.lookups;
  ++sinceKept_;
  auto e = uses_.journal(number(c));
  if (!e) {
    failure_ = "the terminal did not answer for invoice " + number(c) + ": " + e.error().message();
    return std::nullopt;
  }
  return std::move(*e);
}

std::string Walk::entryDay(const std::string& body) const {
  auto at = journalEntrySigned(body);
  // An entry without a readable time gives an empty day, which equals no day name, so walkEdge
  // stops there.
  if (!at) return {};
  return dayFolderName(platform::toLocalTime(*at));
}

// Judges an entry whose number the archive also holds. It counts as archived here only if the
// request, the total and the signature show no difference; each test is skipped when one side
// lacks the data for it.
void Walk::ownEntry(int64_t c, const ArchivedSale& sale, const std::optional<std::string>& body) {
  const std::string file = shownPath(config_.ArchiveDir, day_, sale.name);
  if (!body) {
    progress_.findings.push_back(
        {Kind::NotInJournal, number(c), file, sale.total,
         "archived here with the terminal's answer, but the terminal's journal does not have it: "
         "ask the terminal's supplier"});
    return;
  }
  // The journal has now returned one of this agent's numbers, so from here on a missing invoice is
  // a finding and not a sign that the journal cannot be used.
  progress_.calibrated = true;
  std::string why;
  if (sale.requestRead) {
    auto verdict = judgeJournalEntry(*body, sale.request, std::nullopt);
    if (verdict.kind == EntryVerdict::Kind::AnotherSale) why = verdict.why;
  }
  if (why.empty()) {
    if (auto answer = journalEntryAnswer(*body)) {
      // Compared in cents, so 10.00 and 10.001 count as equal while 10.00 and 10.01 do not.
      if (cents(answer->TotalAmount) != cents(sale.total)) {
        why = fmt::format("its total is {:.2f} where the archive has {:.2f}", answer->TotalAmount,
                          sale.total);
      } else if (!answer->Signature.empty() && !sale.signature.empty() &&
                 answer->Signature != sale.signature) {
        why = "its signature differs from the archived answer's";
      }
    }
  }
  if (why.empty()) {
    ++progress_.archivedHere;
    return;
  }
  progress_.findings.push_back(
      {Kind::NotRecorded, number(c), file, sale.total,
       "the terminal's journal holds another sale under this number than the archive (" + why +
           "): the sale it signed is not recorded here; compare the receipt with the terminal's "
           "journal"});
}

// Explains an entry whose number is not among the day's own sales, in a fixed order: archived on a
// neighbouring day, then one of the unrecorded requests, then another till. The last is only the
// remainder, so the lists it relies on must be filled before the walk starts.
void Walk::otherEntry(int64_t c, const std::string& body) {
  const std::string n = number(c);
  if (elsewhere_.contains(n)) return;  // archived on the day before or after
  double total = 0;
  if (auto answer = journalEntryAnswer(body)) total = answer->TotalAmount;
  for (const auto& u : unrecorded_) {
    auto verdict = judgeJournalEntry(body, u.request, u.notBefore);
    // Whatever is not clearly another sale is reported against the file, even when the match is
    // uncertain, because sending such a file again could sign the sale twice.
    if (verdict.kind == EntryVerdict::Kind::AnotherSale) continue;
    const bool same = verdict.kind == EntryVerdict::Kind::SameSale;
    progress_.findings.push_back(
        {Kind::NotRecorded, n, u.file, total,
         same ? "the terminal signed this file's sale, but it is not archived: the sale is "
                "fiscalised; archive the file with the journal's answer (\"Ask the terminal\" on "
                "the page) and do not put it into the inbox again, or it is signed twice"
              : "the terminal signed a sale that may be this file's (" + verdict.why +
                    "): look at the terminal's journal before the file goes into the inbox "
                    "again"});
    return;
  }
  progress_.findings.push_back(
      {Kind::OtherTill, n, "", total, "signed by another till or program: nothing to do"});
}

// Turns an open gap into one finding, with `upTo` as its last missing counter, and does nothing
// when no gap is open. A gap opened at 107 and closed with 109 reads "107 to 109" with the prefix
// on both; closed with 107 it is the single number.
void Walk::closeGap(int64_t upTo) {
  if (progress_.gapFrom == 0) return;
  const std::string range =
      progress_.gapFrom == upTo ? number(upTo) : number(progress_.gapFrom) + " to " + number(upTo);
  progress_.findings.push_back(
      {Kind::Gap, range, "", 0,
       "the terminal's journal has no invoice under these numbers: ask the terminal's supplier "
       "what became of them"});
  progress_.gapFrom = 0;
}

// The day's archived sales signed on other days, one by one.
bool Walk::walkOutside() {
  // `next` is 0 when the phase begins, which puts the iterator at the first sale; after a resume
  // it is the counter that was still to be looked up.
  for (auto it = own_.lower_bound(progress_.next); it != own_.end(); ++it) {
    // walkRange has already looked these up; doing so again would count them twice.
    if (it->first >= lo_ && it->first <= hi_) continue;
    progress_.next = it->first;
    keepProgress(false);
    auto e = entry(it->first);
    if (!e) return false;
    ownEntry(it->first, it->second, *e);
  }
  return true;
}

// Called before a look-up, when `next` names the counter about to be asked for and the findings
// cover those before it. A sudden end of the program therefore repeats about kProgressEvery
// look-ups at most, and none is left out.
void Walk::keepProgress(bool now) {
  if (!now && sinceKept_ < kProgressEvery) return;
  sinceKept_ = 0;
  writeProgress(progressPath(config_, day_), progress_);
}

bool Walk::walkRange() {
  const int64_t hi = hi_;
  int64_t c = progress_.next ? progress_.next : lo_;
  for (; c <= hi; ++c) {
    // Set before the look-up, so a failure leaves `next` on this counter and the resumed walk asks
    // for it again.
    progress_.next = c;
    keepProgress(false);
    auto e = entry(c);
    if (!e) return false;
    // Example with 101 and 104 archived, 103 signed by another till and 102 missing: 101 is judged
    // by ownEntry, 102 opens a gap, 103 closes it as "102" and goes to otherEntry, and 104 is
    // judged by ownEntry.
    if (auto it = own_.find(c); it != own_.end()) {
      closeGap(c - 1);
      // If the journal lacks an archived invoice before it has returned any, it may be the wrong
      // or an emptied journal, and the check fails instead of reporting the whole day as missing.
      // The range starts at an archived sale, so a fresh walk decides this at its first look-up.
      if (!*e && !progress_.calibrated) {
        failure_ = fmt::format(
            "the terminal's journal does not return invoice {}, which this agent archived: it "
            "proves nothing",
            number(c));
        return false;
      }
      ownEntry(c, it->second, *e);
    } else if (!*e) {
      // Only the first missing counter is noted; the ones after it belong to the same gap until an
      // entry is found.
      if (progress_.gapFrom == 0) progress_.gapFrom = c;
    } else {
      closeGap(c - 1);
      otherEntry(c, **e);
    }
  }
  closeGap(hi);
  return true;
}

// Past the day's range, in the direction `step`, while the journal's
// entries were signed on the day.
bool Walk::walkEdge(int phase, int step) {
  // The first counter outside the range. With a range of 101 to 120 the walk goes up from 121 or
  // down from 100, and the distance is measured from here even after a resume, so the limit holds
  // for the edge as a whole.
  const int64_t from = step > 0 ? hi_ + 1 : lo_ - 1;
  int64_t c = progress_.next ? progress_.next : from;
  // An archived sale of the day signed on another day stands beyond the
  // day's invoices: the edge ends there.
  for (; c > 0 && std::llabs(c - from) < kEdgeLookups && !own_.contains(c); c += step) {
    progress_.phase = phase;
    progress_.next = c;
    keepProgress(false);
    auto e = entry(c);
    if (!e) return false;
    // A missing number or an entry from another day is the normal end of the edge, not a gap: past
    // the archived invoices nothing shows that the number was ever used.
    if (!*e || entryDay(**e) != day_) break;
    otherEntry(c, **e);
  }
  return true;
}

DayCheckReport Walk::run() {
  report_.verdict.day = day_;
  readArchive();
  if (!own_.empty()) {
    // Only the journal's side is restored. The totals and the unreadable sales were just read
    // again by readArchive and are not in the file, so nothing is counted twice.
    if (auto kept = readProgress(progressPath(config_, day_))) progress_ = std::move(*kept);
    unrecorded_ = unrecordedRequests(config_, day_);
    // Sales signed near midnight may be filed on a neighbouring day. `day_` is a valid name here,
    // as nextDay and previousDay need, because `own_` is filled only for a valid one.
    for (const auto& d : {previousDay(day_), nextDay(day_)}) {
      elsewhere_.merge(archivedNumbers(config_, d));
    }
    bool walked = true;
    // Separate ifs, not an else chain: a finished phase falls through to the next, and a restored
    // one skips those before it. `next` goes back to 0 each time, since a counter left from the
    // last phase would be taken as the new one's starting point.
    if (progress_.phase == Progress::Range) {
      walked = walkRange();
      if (walked) {
        progress_.phase = Progress::After;
        progress_.next = 0;
      }
    }
    if (walked && progress_.phase == Progress::After) {
      walked = walkEdge(Progress::After, +1);
      if (walked) {
        progress_.phase = Progress::Before;
        progress_.next = 0;
      }
    }
    if (walked && progress_.phase == Progress::Before) {
      walked = walkEdge(Progress::Before, -1);
      if (walked) {
        progress_.phase = Progress::Outside;
        progress_.next = 0;
      }
    }
    if (walked && progress_.phase == Progress::Outside) {
      walked = walkOutside();
      if (walked) progress_.phase = Progress::Done;
    }
    if (!walked) {
      // Kept at once, whatever the count since the last time, so that the next try loses no
      // look-up.
      keepProgress(true);
      return finish(false);
    }
  }
  (void)platform::removeFile(progressPath(config_, day_));
  // The progress file is gone by now, so a later check of the same day begins anew.
  return finish(true);
}

// Builds the one-line result, such as "2 January: 41 sales, 1,234.50 — all in the terminal's
// journal". It reads the verdict's counts, `complete`, `ok` and `failure`, so finish must set
// those first.
std::string summaryOf(const DayCheckReport& r) {
  const DayCheckVerdict& v = r.verdict;
  std::string line = dayShown(v.day) + ": ";
  if (v.sales + v.refunds == 0) {
    line += "no sales";
  } else {
    line +=
        fmt::format("{} sale{}, {}", v.sales, v.sales == 1 ? "" : "s", amountShown(v.salesTotal));
    if (v.refunds > 0) {
      line += fmt::format(", {} refund{}, {}", v.refunds, v.refunds == 1 ? "" : "s",
                          amountShown(v.refundsTotal));
    }
  }
  if (!v.complete) return line + " — not checked: " + v.failure;
  std::vector<std::string> parts;
  auto count = [&](Kind k) {
    return std::count_if(r.findings.begin(), r.findings.end(),
                         [&](const DayCheckFinding& f) { return f.kind == k; });
  };
  // The order fixes how the parts are listed, with other tills' invoices last as they ask nothing
  // of anyone.
  for (Kind k :
       {Kind::NotRecorded, Kind::NotInJournal, Kind::Gap, Kind::Unreadable, Kind::OtherTill}) {
    if (auto n = count(k)) parts.push_back(fmt::format("{} {}", n, kindName(k)));
  }
  if (v.sales + v.refunds == 0)
    return parts.empty() ? line : line + " — " + fmt::format("{}", fmt::join(parts, "; "));
  if (parts.empty()) return line + " — all in the terminal's journal";
  // The verdict can be good although there are parts to name: then they are other tills' invoices,
  // which are told after the good news.
  if (v.ok)
    return line + " — all in the terminal's journal; " + fmt::format("{}", fmt::join(parts, "; "));
  return line + " — " + fmt::format("{}", fmt::join(parts, "; "));
}

// Writes the report with the same seven columns for every section, leaving unused cells empty. The
// summary must already be in the verdict, and refunds are shown negative.
std::string reportText(const DayCheckReport& r) {
  const DayCheckVerdict& v = r.verdict;
  std::string out(csv::kByteOrderMark);
  out += csv::row({"Section", "Name", "Count", "Amount", "Invoice", "File", "Detail"});
  out += csv::row({"day", v.day, "", "", "", "", v.summary});
  out += csv::row({"result", v.complete ? (v.ok ? "ok" : "needs a person") : "not checked", "", "",
                   "", "", v.failure});
  auto side = [&](const char* name, const DayTotals::Side& s, double sign) {
    out += csv::row({name, "", std::to_string(s.count), csv::amount(sign * s.total), "", "", ""});
    for (const auto& [label, amount] : s.tax) {
      out +=
          csv::row({std::string(name) + " tax", label, "", csv::amount(sign * amount), "", "", ""});
    }
    for (const auto& [type, amount] : s.payment) {
      out += csv::row(
          {std::string(name) + " payment", type, "", csv::amount(sign * amount), "", "", ""});
    }
  };
  side("sales", r.totals.sales, 1);
  side("refunds", r.totals.refunds, -1);
  out += csv::row({"archived here", "", std::to_string(v.archivedHere), "", "", "", ""});
  for (const auto& f : r.findings) {
    // A total of 0 means that no amount is known, as for a gap, so the cell stays empty.
    out += csv::row({"finding", kindName(f.kind), "", f.total != 0 ? csv::amount(f.total) : "",
                     f.number, f.file, f.detail});
  }
  return out;
}

DayCheckReport Walk::finish(bool complete) {
  // Joins the journal findings, including those from before an interruption, to the unreadable
  // sales found by readArchive.
  for (auto& f : progress_.findings) report_.findings.push_back(std::move(f));
  DayCheckVerdict& v = report_.verdict;
  v.complete = complete;
  v.failure = failure_;
  v.sales = report_.totals.sales.count;
  v.refunds = report_.totals.refunds.count;
  v.salesTotal = report_.totals.sales.total;
  v.refundsTotal = report_.totals.refunds.total;
  v.archivedHere = progress_.archivedHere;
  bool needsPerson = false;
  for (const auto& f : report_.findings) {
    if (f.kind == Kind::NotRecorded) ++v.notRecorded;
    if (f.kind == Kind::OtherTill) ++v.otherTills;
    if (f.kind == Kind::Gap) ++v.gaps;
    // Another till's invoice is normal where several share a terminal; any other finding keeps the
    // verdict from being ok.
    if (f.kind != Kind::OtherTill) needsPerson = true;
  }
  v.ok = complete && !needsPerson;
  v.summary = summaryOf(report_);
  // A stop is no result: nothing is reported, published or logged, and the saved progress lets a
  // later run go on.
  if (failure_ == "stopped") return report_;

  // Only a complete check writes the report, because its existence takes the day off the due list.
  // An incomplete one still reaches the status, the board and the log below.
  if (complete) {
    const std::string path = dayReportPath(config_, day_);
    (void)platform::createDirectories(reportsDir(config_));
    if (auto written = platform::writeFileAtomic(path, reportText(report_)); written) {
      v.report = path;
    } else {
      uses_.logger.errorf("Failed to write the check's report {}: {}", path,
                          written.error().message());
    }
  }
  // status.json and the board hold the verdict once the log line tells it.
  if (uses_.status) {
    uses_.status->setLastCheck(
        {v.day, v.ok, v.sales, v.refunds, v.notRecorded, v.otherTills, v.gaps});
    uses_.status->rewrite();
  }
  if (uses_.board) uses_.board->publish(v);
  // Cuts the "2 January: " off the summary, as the line already begins with the full date.
  const std::string line =
      "Daily check of " + day_ + ": " + v.summary.substr(v.summary.find(": ") + 2);
  if (v.ok) {
    uses_.logger.log(line);
  } else {
    uses_.logger.log("WARNING: " + line);
  }
  return report_;
}

}  // namespace

// The returned function keeps references to both arguments, which must outlive it. It takes the
// current configuration at each call, so a change during a long check is followed.
JournalEntries journalEntriesOf(TerminalClient& terminal, const ConfigStore& config) {
  return [&terminal, &config](const std::string& number) -> Result<std::optional<std::string>> {
    auto snapshot = config.current();
    auto e = terminal.journalEntry(*snapshot, number);
    // A locked terminal is unlocked and asked once more; a second refusal is returned as the
    // error, so there is no endless loop of PIN attempts.
    if (!e && e.error().kind() == ErrorKind::PinRequired) {
      if (auto unlocked = terminal.unlockPin(); !unlocked) {
        return fail(unlocked.error().wrap("PIN unlock failed"));
      }
      e = terminal.journalEntry(*snapshot, number);
    }
    return e;
  };
}

DayCheckReport checkDay(const DayCheckUses& uses, const std::string& day, std::stop_token stop) {
  // Held until the walk has ended: Walk refers to this snapshot, and the whole check uses one
  // configuration even if the store gets a new one.
  auto config = uses.config.current();
  Walk walk(uses, *config, day, std::move(stop));
  return walk.run();
}

std::string dayReportPath(const Config& config, const std::string& day) {
  return joinPath(reportsDir(config), "check-" + day + ".csv");
}

// Returns the past days that have an archive folder but no report, oldest first. With today as
// "2027-01-10" and a lookBack of 3 it considers the 7th, 8th and 9th; today is left out, since its
// sales are not finished.
std::vector<std::string> daysDueForCheck(const Config& config, const std::string& today,
                                         int lookBack) {
  std::vector<std::string> due;
  if (config.ArchiveDir.empty() || !isDayName(today) || lookBack <= 0) return due;
  std::string day = today;
  for (int i = 0; i < lookBack; ++i) day = previousDay(day);
  for (int i = 0; i < lookBack; ++i, day = nextDay(day)) {
    if (!platform::exists(joinPath(config.ArchiveDir, day))) continue;
    if (platform::exists(dayReportPath(config, day))) continue;
    due.push_back(day);
  }
  return due;
}

void runDailyChecks(const DayCheckUses& uses, std::stop_token stop) {
  // Days whose check failed, with the poll at which to try again.
  std::map<std::string, int> retryAt;
  // Retry times are counted in polls and live only in memory: a day that failed at poll 4 waits
  // until poll 4 + kCheckRetryPolls, and after a restart every due day is tried at once.
  for (int poll = 0; !stop.stop_requested(); ++poll) {
    const auto now = platform::localNow();
    const std::string today = dayFolderName(now);
    const auto intoDay = std::chrono::hours(now.hour) + std::chrono::minutes(now.minute) +
                         std::chrono::seconds(now.second);
    auto due = daysDueForCheck(*uses.config.current(), today);
    // The day before waits a little into the new day: its last sales may be
    // still on their way into the archive.
    if (intoDay < uses.timings.checkAfterMidnight && !due.empty() &&
        due.back() == previousDay(today)) {
      due.pop_back();
    }
    for (const auto& day : due) {
      if (auto it = retryAt.find(day); it != retryAt.end() && it->second > poll) continue;
      auto report = checkDay(uses, day, stop);
      // A stopped check is not noted as failed; the function simply ends.
      if (stop.stop_requested()) return;
      // A report that could not be written leaves the day due: it waits as
      // a failed check does, not a poll.
      if (report.verdict.complete && !report.verdict.report.empty()) {
        retryAt.erase(day);
      } else {
        retryAt[day] = poll + kCheckRetryPolls;
      }
    }
    if (!sleepFor(stop, uses.timings.checkPoll)) return;
  }
}

// "2027-01-02" gives "2 January", without year or leading zero; text that is not a day name comes
// back unchanged, which also keeps the month index within the table.
std::string dayShown(const std::string& day) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  if (!isDayName(day)) return day;
  const int month = (day[5] - '0') * 10 + (day[6] - '0');
  const int dom = (day[8] - '0') * 10 + (day[9] - '0');
  return fmt::format("{} {}", dom, kMonths[month - 1]);
}

std::string amountShown(double amount) {
  // Works on whole cents, so rounding carries into the whole part: 1.999 gives 200 cents and shows
  // "2.00".
  const long long c = std::llabs(cents(amount));
  std::string whole = std::to_string(c / 100);
  // Inserts from the right, so the earlier positions stay valid: "1234567" becomes "1234,567" and
  // then "1,234,567". The sign is added afterwards, so it never counts as a digit.
  for (int at = static_cast<int>(whole.size()) - 3; at > 0; at -= 3) whole.insert(at, ",");
  return fmt::format("{}{}.{:02}", cents(amount) < 0 ? "-" : "", whole, c % 100);
}

}  // namespace zrn
