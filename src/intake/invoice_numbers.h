// InvoiceNumbers: the invoice numbers the terminal gave this agent.
//
// The terminal numbers its invoices as a prefix followed by a decimal
// counter ("ZRN0SIM1-ZRN0SIM1-42"). The agent notes the number of every
// accepted answer here; the journal look-up (intake/journal.h) starts after
// the highest one and passes over the others, which are this agent's own
// sales and can never be the one it looks for. Rebuilt at start from the
// newest archived answers, so it survives a kill without a file of its own.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace zrn {

// An invoice number cut into the terminal's prefix and its counter.
struct InvoiceNumber {
  std::string prefix;
  int64_t counter = 0;

  std::string text() const { return prefix + std::to_string(counter); }
  bool operator==(const InvoiceNumber&) const = default;
};

// The number `text` as prefix and counter: the trailing ASCII digits are
// the counter (at most 18 of them), the rest the prefix. Empty when `text`
// does not end in a digit.
std::optional<InvoiceNumber> splitInvoiceNumber(std::string_view text);

class InvoiceNumbers {
 public:
  // Notes an accepted invoice's number. A number with another prefix than
  // the one noted so far (a new security element) starts the record anew.
  void note(std::string_view number);

  // The highest number noted, if any.
  std::optional<InvoiceNumber> last() const;

  // True when `number` was noted (it is one of this agent's own sales).
  bool isOwn(const InvoiceNumber& number) const;

 private:
  // Numbers kept for isOwn: enough for a long day of sales, bounded so that
  // a shop PC that runs for years keeps a small record.
  static constexpr size_t kKept = 20000;

  mutable Mutex mu_;
  std::string prefix_ GUARDED_BY(mu_);
  std::set<int64_t> counters_ GUARDED_BY(mu_);
};

}  // namespace zrn
