// The terminal's journal as the proof of what it signed.
//
// When a submission's outcome is unknown (a time-out after sending, a
// dropped connection, an answer that cannot be read, or a marker found at
// start without an answer), the agent asks the terminal for the invoices
// numbered after the last one it knows, in order, up to the first number
// the terminal does not have, and compares each invoice's request with the
// one it sent for the file, field by field. Numbers that the terminal gave
// this agent for other files are passed over without a request.
#pragma once

#include <optional>
#include <string>

#include "core/config.h"
#include "core/invoice_numbers.h"
#include "records/records.h"

namespace zrn {

class TerminalClient;

// At most this many journal entries are asked for in one look.
inline constexpr int kJournalLookups = 50;

struct JournalLook {
  enum class Outcome {
    Found,      // exactly one invoice matches: `match`
    Absent,     // every number up to the first the terminal lacks was seen; none matches
    Away,       // the terminal did not answer a look-up (look again later): `why`
    Unsettled,  // several matches, a look-up refused or unreadable, too many numbers: `why`
  };
  Outcome outcome = Outcome::Unsettled;
  std::optional<InvoiceDetailsResponse> match;
  std::string why;
  std::string first, last;  // the numbers asked for; empty when none
  int lookups = 0;          // requests sent

  // "ABC-12 to ABC-15" (or one number, or "none"), for logs and reasons.
  std::string looked() const;
};

// Looks for `sent` among the invoices numbered after `after`. Uses the
// configuration `config` for the requests; ends early on the stop of the
// terminal client (as Away).
JournalLook lookUpInJournal(TerminalClient& terminal, const Config& config,
                            const InvoiceNumbers& own, const InvoiceNumber& after,
                            const InvoiceData& sent, int limit = kJournalLookups);

// Where a look starts: the last number this agent knows, else
// [Invoice] InvoiceNumberPrefix with the counter 0; empty when neither is
// known (no prefix configured and nothing signed yet).
std::optional<InvoiceNumber> journalStart(const InvoiceNumbers& own, const Config& config);

// Notes the numbers of the answers in the newest day folder of `archiveDir`
// that holds any (".response.json" files), so that a restarted agent knows
// the last number it was given.
void noteArchivedNumbers(const std::string& archiveDir, InvoiceNumbers& numbers);

// The invoice's total (the sum of its items), as "%.2f".
std::string invoiceTotal(const InvoiceData& invoice);

}  // namespace zrn
