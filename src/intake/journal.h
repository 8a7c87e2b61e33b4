// The terminal's journal as the proof of what it signed.
//
// When a submission's outcome is unknown (a time-out after sending, a
// dropped connection, an answer that cannot be read, or a marker found at
// start without an answer), the agent asks the terminal for the invoices
// numbered after the last one it knows, in order, up to the first number
// the terminal does not have, and judges each entry against the request it
// sent (terminal/journal_entry.h): the same sale, another sale, or cannot
// tell. Numbers that the terminal gave this agent for other files are passed
// over without a request. When more entries lie there than a look may ask
// for, the counter's order is used: the first entry signed after the
// request was prepared is found by bisection, and the look goes on from it.
//
// Found: exactly one entry is the same sale. Absent only on proof: every
// entry looked at is another sale, the first number after them is missing,
// and in the same look the journal returned the last invoice this agent was
// given (last_invoice.h) as it was sent; a journal that does not (a look-up
// route that answers 404 for every number, copies without fields, names
// rewritten, the answer only) proves nothing. An entry that cannot be told
// apart leaves the sale to a person, never to the terminal again.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "intake/invoice_numbers.h"
#include "intake/last_invoice.h"
#include "records/records.h"

namespace zrn {

class TerminalClient;

// At most this many journal entries are asked for in one walk (the
// bisection's look-ups come on top of them).
inline constexpr int kJournalLookups = 50;

// What a look is asked.
struct JournalQuery {
  InvoiceNumber after;  // the last number known when the request was sent
  InvoiceData sent;     // the request looked for
  // A time at or before the request was first sent (when it was prepared):
  // an entry signed well before it is another sale.
  std::optional<std::chrono::system_clock::time_point> sentNotBefore;
  // An invoice of this agent with the request sent for it, to check that
  // the journal reads back what was sent before absence is concluded.
  std::optional<KnownInvoice> known;
  int limit = kJournalLookups;
  // The requests of this agent's other files whose outcome is unknown too
  // (several were in flight when the agent ended): an entry that is one of
  // them is not this sale, and one that could be either cannot be told.
  std::vector<InvoiceData> othersUnsettled = {};
};

struct JournalLook {
  enum class Outcome {
    Found,         // exactly one entry is the same sale: `answer`
    Absent,        // proven: the terminal did not sign it
    Away,          // the terminal did not answer for its own sake (look again later): `why`
    Uncalibrated,  // the journal does not read back what was sent (look again, then a person):
                   // `why`
    Unsettled,     // a person must look: `why`
  };
  Outcome outcome = Outcome::Unsettled;
  std::optional<InvoiceResponse> answer;
  std::string why;
  std::string first, last;  // the numbers of the walk asked for; empty when none
  int lookups = 0;          // requests sent

  // "ABC-12 to ABC-15" (or one number, or "none"), for logs and reasons.
  std::string looked() const;
};

// Looks for `query.sent` in the terminal's journal. Uses the configuration
// `config` for the requests; a demand for the PIN is met with an unlock
// ([API] PINCode) and the request asked again; ends early on the stop of
// the terminal client (as Away).
JournalLook lookUpInJournal(TerminalClient& terminal, const Config& config,
                            const InvoiceNumbers& own, const JournalQuery& query);

// Where a look starts: the last number this agent knows, else
// [Invoice] InvoiceNumberPrefix with the counter 0; empty when neither is
// known (no prefix configured and nothing signed yet).
std::optional<InvoiceNumber> journalStart(const InvoiceNumbers& own, const Config& config);

// Notes the numbers of the answers in the newest day folder of `archiveDir`
// that holds any (".response.json" files), so that a restarted agent knows
// the numbers it was given (the last one is kept in last_invoice.h too).
void noteArchivedNumbers(const std::string& archiveDir, InvoiceNumbers& numbers);

// The invoice's total (the sum of its items), as "%.2f".
std::string invoiceTotal(const InvoiceData& invoice);

}  // namespace zrn
