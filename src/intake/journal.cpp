/*
 * Settles whether the terminal signed an invoice by walking its journal upward from a known
 * number. journalStart supplies that number, and lookUpInJournal steps on from it, with
 * isTransportFailure sorting failed requests into those worth another look and those that are not.
 * Both use the same set of own numbers, which noteArchivedNumbers refills from disk; an answer not
 * yet noted there could be taken for the invoice looked for.
 */
#include "intake/journal.h"

#include <chrono>

#include <fmt/format.h>

#include "core/timefmt.h"
#include "intake/filing.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/client.h"
#include "terminal/json.h"

namespace zrn {

using platform::joinPath;

namespace {

// How far back the archive is searched for the newest day with answers.
constexpr int kArchiveDaysSearched = 400;

// True when the failure says nothing about the journal itself, so the same look may succeed later;
// false when an answer came back unusable or the request could not be made.
bool isTransportFailure(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::Refused:
    case ErrorKind::Unreachable:
    case ErrorKind::TimedOut:
    case ErrorKind::Cancelled:
    case ErrorKind::Other:
      return true;
    case ErrorKind::HttpStatus:
    case ErrorKind::PinRequired:
    case ErrorKind::Unreadable:
    case ErrorKind::Unencodable:
    case ErrorKind::InvalidRequest:
      return false;
  }
  return false;
}

}  // namespace

std::string JournalLook::looked() const {
  if (first.empty()) return "none";
  if (first == last) return first;
  return first + " to " + last;
}

JournalLook lookUpInJournal(TerminalClient& terminal, const Config& config,
                            const InvoiceNumbers& own, const InvoiceNumber& after,
                            const InvoiceData& sent, int limit) {
  JournalLook look;
  int matches = 0;
  InvoiceNumber n = after;
  for (;;) {
    ++n.counter;
    if (own.isOwn(n)) continue;  // another file's invoice, archived by this agent
    // Own numbers skipped above do not count here. With a limit of 50, the 51st request is not
    // sent and the look ends unsettled.
    if (look.lookups >= limit) {
      look.outcome = JournalLook::Outcome::Unsettled;
      look.why = fmt::format("more than {} invoices after {} in the journal", limit, after.text());
      return look;
    }
    const std::string number = n.text();
    ++look.lookups;
    auto entry = terminal.journalEntry(config, number);
    if (!entry) {
      look.why = entry.error().message();
      look.outcome = isTransportFailure(entry.error()) ? JournalLook::Outcome::Away
                                                       : JournalLook::Outcome::Unsettled;
      return look;
    }
    // Set only after an answer, so a number whose request failed is not reported as looked at; the
    // missing number that ends the walk is.
    if (look.first.empty()) look.first = number;
    look.last = number;
    if (!*entry) break;  // the first number the terminal does not have
    if ((*entry)->InvoiceRequest == sent) {
      // The walk goes on after a match, since a second identical invoice makes the result
      // ambiguous. Until then `match` is provisional: an early return can leave it set, so it
      // counts only with Found.
      ++matches;
      look.match = std::move(**entry);
    }
  }
  if (matches == 1) {
    look.outcome = JournalLook::Outcome::Found;
  } else if (matches == 0) {
    look.outcome = JournalLook::Outcome::Absent;
  } else {
    look.outcome = JournalLook::Outcome::Unsettled;
    look.match.reset();
    look.why = fmt::format("{} invoices in the journal match it", matches);
  }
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
