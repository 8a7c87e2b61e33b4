/*
 * Cuts invoice numbers into prefix and counter and remembers, under one mutex, the counters noted
 * for the current prefix.
 */
#include "intake/invoice_numbers.h"

#include <charconv>

namespace zrn {

std::optional<InvoiceNumber> splitInvoiceNumber(std::string_view text) {
  size_t digits = 0;
  // Eighteen digits always fit an int64_t, so the from_chars below cannot overflow.
  while (digits < text.size() && digits < 18) {
    char c = text[text.size() - 1 - digits];
    if (c < '0' || c > '9') break;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  InvoiceNumber n;
  n.prefix = std::string(text.substr(0, text.size() - digits));
  std::string_view counter = text.substr(text.size() - digits);
  std::from_chars(counter.data(), counter.data() + counter.size(), n.counter);
  return n;
}

void InvoiceNumbers::note(std::string_view number) {
  auto n = splitInvoiceNumber(number);
  if (!n) return;
  MutexLock lock(mu_);
  // Counters compare only within one prefix, so the old ones go before the new one is inserted.
  if (n->prefix != prefix_) {
    prefix_ = n->prefix;
    counters_.clear();
  }
  // A repeat changes nothing; beyond kKept the lowest counters go first, so last() keeps the
  // highest.
  counters_.insert(n->counter);
  while (counters_.size() > kKept) counters_.erase(counters_.begin());
}

std::optional<InvoiceNumber> InvoiceNumbers::last() const {
  MutexLock lock(mu_);
  if (counters_.empty()) return std::nullopt;
  return InvoiceNumber{prefix_, *counters_.rbegin()};
}

bool InvoiceNumbers::isOwn(const InvoiceNumber& number) const {
  MutexLock lock(mu_);
  return number.prefix == prefix_ && counters_.contains(number.counter);
}

}  // namespace zrn
