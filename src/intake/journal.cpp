#include "intake/journal.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/error_meaning.h"
#include "core/timefmt.h"
#include "intake/filing.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/client.h"
#include "terminal/journal_entry.h"
#include "terminal/json.h"

namespace zrn {

using platform::joinPath;

namespace {

// How far back the archive is searched for the newest day with answers.
constexpr int kArchiveDaysSearched = 400;

// One look: its requests, counted, with the PIN unlocked when the terminal
// demands it (once a look).
class Look {
 public:
  Look(TerminalClient& terminal, const Config& config, JournalLook& out)
      : terminal_(terminal), config_(config), out_(out) {}

  Result<std::optional<std::string>> entry(const InvoiceNumber& n) {
    ++out_.lookups;
    auto e = terminal_.journalEntry(config_, n.text());
    if (!e && e.error().kind() == ErrorKind::PinRequired && !unlocked_) {
      unlocked_ = true;
      if (auto unlocked = terminal_.unlockPin(); !unlocked) {
        return fail(unlocked.error().wrap("PIN unlock failed").as(ErrorKind::PinRequired));
      }
      ++out_.lookups;
      e = terminal_.journalEntry(config_, n.text());
    }
    return e;
  }

  // Sets the outcome for the failed look-up `err` and returns the look.
  JournalLook& failed(const Error& err) {
    out_.outcome = lookupFailedForTheMoment(err) ? JournalLook::Outcome::Away
                                                 : JournalLook::Outcome::Unsettled;
    out_.why = lookupFailedForTheMoment(err) ? err.message()
                                             : "the terminal refused the look-up: " + err.message();
    return out_;
  }

 private:
  TerminalClient& terminal_;
  const Config& config_;
  JournalLook& out_;
  bool unlocked_ = false;
};

// Where the walk starts when more than a look's worth of entries lie after
// `after`: the first counter whose entry was signed after `notBefore` (less
// the clock allowance), found in the counter's order by doubling steps and
// then bisection. Every entry before it is another sale by its time. Empty
// with `look` set when a look-up failed or a time does not read.
std::optional<int64_t> firstSignedAfter(Look& fetch, JournalLook& look, const InvoiceNumber& after,
                                        std::chrono::system_clock::time_point notBefore) {
  const auto threshold = notBefore - kJournalClockAllowance;
  // +1: the entry at counter c is signed at or after the threshold, or missing.
  auto atOrAfter = [&](int64_t c) -> std::optional<bool> {
    auto e = fetch.entry(InvoiceNumber{after.prefix, c});
    if (!e) {
      fetch.failed(e.error());
      return std::nullopt;
    }
    if (!*e) return true;
    auto signedAt = journalEntrySigned(**e);
    if (!signedAt) {
      look.outcome = JournalLook::Outcome::Unsettled;
      look.why = fmt::format("the time invoice {}{} was signed does not read", after.prefix, c);
      return std::nullopt;
    }
    return *signedAt >= threshold;
  };
  int64_t lo = after.counter;  // known: before the threshold (or the start)
  int64_t step = 1;
  int64_t hi = 0;
  for (;;) {
    auto r = atOrAfter(lo + step);
    if (!r) return std::nullopt;
    if (*r) {
      hi = lo + step;
      break;
    }
    lo += step;
    step *= 2;
  }
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    auto r = atOrAfter(mid);
    if (!r) return std::nullopt;
    (*r ? hi : lo) = mid;
  }
  return hi;
}

// Whether the journal reads back `known` as it was sent, and whether the
// terminal's clock agrees with the agent's: asked once a look, before the
// walk.
struct Calibration {
  bool asSent = false;
  std::string why;  // when not: what the journal did
  bool clockAgrees = false;
};

// The check of the journal against `known`; empty when the look-up failed
// (the look says why).
std::optional<Calibration> calibrate(Look& fetch, const std::optional<KnownInvoice>& known) {
  Calibration c;
  if (!known) {
    c.why =
        "no earlier invoice of this agent is known, so the terminal's journal cannot show that it "
        "returns invoices as they were sent";
    return c;
  }
  auto e = fetch.entry(known->number);
  if (!e) {
    fetch.failed(e.error());
    return std::nullopt;
  }
  std::string why;
  if (!*e) {
    why = "it answers that it has no such invoice";
  } else {
    auto verdict = judgeJournalEntry(**e, known->request, std::nullopt);
    c.asSent = verdict.kind == EntryVerdict::Kind::SameSale;
    why = verdict.why;
    // Signed within the allowance of its sending, as the terminal's clock
    // tells it: then that clock can date the journal's other entries.
    if (auto signedAt = journalEntrySigned(**e)) {
      const auto off = *signedAt - known->sentAt;
      c.clockAgrees = off < kJournalClockAllowance && off > -kJournalClockAllowance;
    }
  }
  if (!c.asSent) {
    c.why = fmt::format("the terminal's journal does not return invoice {} as it was sent: {}",
                        known->number.text(), why);
  }
  return c;
}

}  // namespace

std::string JournalLook::looked() const {
  if (first.empty()) return "none";
  if (first == last) return first;
  return first + " to " + last;
}

JournalLook lookUpInJournal(TerminalClient& terminal, const Config& config,
                            const InvoiceNumbers& own, const JournalQuery& query) {
  JournalLook look;
  Look fetch(terminal, config, look);
  const auto calibration = calibrate(fetch, query.known);
  if (!calibration) return look;
  // A terminal whose clock runs off the agent's (as its last invoice of this
  // agent shows) cannot date an entry before the sending; without such an
  // invoice the time only keeps older look-alikes from counting as matches.
  std::optional<std::chrono::system_clock::time_point> sentNotBefore = query.sentNotBefore;
  if (query.known && !calibration->clockAgrees) sentNotBefore.reset();

  int matches = 0;  // entries that are the same sale
  std::optional<InvoiceResponse> answer;
  std::string cannotTell;  // the first entry that cannot be told apart, and why
  InvoiceNumber n = query.after;
  int walked = 0;
  bool bisected = false;
  for (;;) {
    ++n.counter;
    if (own.isOwn(n)) continue;  // another file's invoice, archived by this agent
    if (walked >= query.limit) {
      if (bisected || !sentNotBefore) {
        look.outcome = JournalLook::Outcome::Unsettled;
        look.why = fmt::format("more than {} invoices after {} in the journal", query.limit,
                               query.after.text());
        return look;
      }
      // A busy terminal, or a start far behind: entries signed before the
      // request was prepared are another sale by their time.
      bisected = true;
      auto from = firstSignedAfter(fetch, look, query.after, *sentNotBefore);
      if (!from) return look;
      n.counter = std::max(n.counter, *from) - 1;
      walked = 0;
      continue;
    }
    const std::string number = n.text();
    auto entry = fetch.entry(n);
    ++walked;
    if (!entry) return fetch.failed(entry.error());
    if (look.first.empty()) look.first = number;
    look.last = number;
    if (!*entry) break;  // the first number the terminal does not have
    auto verdict = judgeJournalEntry(**entry, query.sent, sentNotBefore);
    if (verdict.kind != EntryVerdict::Kind::AnotherSale) {
      for (const auto& other : query.othersUnsettled) {
        if (judgeJournalEntry(**entry, other, std::nullopt).kind != EntryVerdict::Kind::SameSale)
          continue;
        verdict = verdict.kind == EntryVerdict::Kind::SameSale
                      ? EntryVerdict{EntryVerdict::Kind::CannotTell,
                                     "it is as much another file's request of this agent"}
                      : EntryVerdict{EntryVerdict::Kind::AnotherSale, ""};
        break;
      }
    }
    switch (verdict.kind) {
      case EntryVerdict::Kind::SameSale:
        ++matches;
        if (auto read = journalEntryAnswer(**entry)) {
          answer = std::move(*read);
        } else {
          answer.reset();
          if (cannotTell.empty()) {
            cannotTell =
                fmt::format("invoice {} is this sale, but {}", number, read.error().message());
          }
        }
        break;
      case EntryVerdict::Kind::AnotherSale:
        break;
      case EntryVerdict::Kind::CannotTell:
        if (cannotTell.empty()) {
          cannotTell = fmt::format("it cannot tell whether invoice {} is this sale: {}", number,
                                   verdict.why);
        }
        break;
    }
  }
  if (matches == 1 && answer) {
    look.outcome = JournalLook::Outcome::Found;
    look.answer = std::move(answer);
    return look;
  }
  look.outcome = JournalLook::Outcome::Unsettled;
  if (matches > 1) {
    look.why = fmt::format("{} invoices in the journal match it", matches);
    return look;
  }
  if (!cannotTell.empty()) {
    look.why = cannotTell;
    return look;
  }
  if (!calibration->asSent) {
    look.outcome = JournalLook::Outcome::Uncalibrated;
    look.why = calibration->why;
    return look;
  }
  look.outcome = JournalLook::Outcome::Absent;
  return look;
}

std::optional<InvoiceNumber> journalStart(const InvoiceNumbers& own, const Config& config) {
  if (auto last = own.last()) return last;
  if (config.InvoiceNumberPrefix.empty()) return std::nullopt;
  // The look increments before asking, so counter 0 makes 1 the first number tried.
  return InvoiceNumber{config.InvoiceNumberPrefix, 0};
}

void noteArchivedNumbers(const std::string& archiveDir, InvoiceNumbers& numbers) {
  const auto now = std::chrono::system_clock::now();
  // Day 0 is today; the search stops at the first folder holding answer files.
  for (int day = 0; day < kArchiveDaysSearched; ++day) {
    const std::string dir = joinPath(
        archiveDir, dayFolderName(platform::toLocalTime(now - std::chrono::hours(24 * day))));
    if (!platform::exists(dir)) continue;
    auto names = platform::listMatching(dir, std::string("*") + kResponseSuffix);
    if (names.empty()) continue;
    for (const auto& name : names) {
      auto text = platform::readFile(joinPath(dir, name));
      if (!text) continue;
      if (auto answer = json::readInvoiceResponse(*text)) numbers.note(answer->InvoiceNumber);
    }
    return;
  }
}

std::string invoiceTotal(const InvoiceData& invoice) {
  double total = 0;
  for (const auto& item : invoice.Items) total += item.TotalAmount;
  return fmt::format("{:.2f}", total);
}

}  // namespace zrn
