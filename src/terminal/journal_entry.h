// An entry of the terminal's journal judged against a request this agent
// sent: the same sale, another sale, or one that cannot be told apart.
//
// A terminal hands its journal back in its own way: it may leave out fields
// that are empty or at their defaults, add fields of its own at their
// defaults, write 7.70 for 7.7, amounts as text, keys in another order or
// case. Those are representation only and never decide anything. What a
// terminal does not rewrite (the total, the number of items, an item's
// quantity or unit price, the payment) tells another sale for certain, and
// so does an entry signed before the request was sent. Anything else that
// differs (a name in other letter case or spacing, a missing GTIN, an entry
// that does not read) cannot be told, and then nothing may be concluded
// from the entry: neither that it is this sale nor that it is not.
//
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "records/records.h"

namespace zrn {

// How far the terminal's clock may be behind the agent's before an entry
// that its clock dates before the sending is still taken for one signed
// before it: an entry counts as signed before a request only when its time
// is more than this before the request's.
inline constexpr std::chrono::minutes kJournalClockAllowance{10};

struct EntryVerdict {
  enum class Kind {
    SameSale,     // every field equal after representation is set aside
    AnotherSale,  // it differs in what a terminal does not rewrite, or is older
    CannotTell,   // anything else
  };
  Kind kind = Kind::CannotTell;
  // What decided it, for a person: empty for the same sale, else
  // "item 1's name reads \"mlijeko\" where \"MLIJEKO\" was sent".
  std::string why;
};

// Judges the journal entry `body` (the answer of GET /api/invoices/<n>)
// against `sent`. With `sentNotBefore`, a time at or before the request was
// first sent, an entry that the terminal signed more than
// kJournalClockAllowance before it is another sale whatever it holds.
EntryVerdict judgeJournalEntry(std::string_view body, const InvoiceData& sent,
                               std::optional<std::chrono::system_clock::time_point> sentNotBefore);

// The terminal's answer kept in the journal entry `body` (its
// "invoiceResponse"), read by the agent's rules; the error names what is
// missing or does not read.
[[nodiscard]] Result<InvoiceResponse> journalEntryAnswer(std::string_view body);

// The time the terminal signed the journal entry `body` (its answer's
// "sdcDateTime"), when it reads as an RFC 3339 time with an offset.
std::optional<std::chrono::system_clock::time_point> journalEntrySigned(std::string_view body);

}  // namespace zrn
