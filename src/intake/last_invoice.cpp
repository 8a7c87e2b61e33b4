/*
 * Keeps the newest invoice in memory and mirrors it to a text file: a number line, a time line,
 * then the request as JSON. A note changes the memory copy under mu_ and raises version_; the
 * write then copies the newest out and does its disk work holding only writing_, so get() does not
 * wait for the disk. Where both locks are held, writing_ is taken first.
 */
#include "intake/last_invoice.h"

#include <string_view>

#include "core/timefmt.h"
#include "platform/fs.h"
#include "terminal/json.h"

namespace zrn {
namespace {

constexpr std::string_view kInvoiceLine = "Invoice: ";
constexpr std::string_view kSentLine = "Sent at: ";

// The rest of the line of `text` at `at` that starts with `label`; moves
// `at` past it.
std::optional<std::string> line(const std::string& text, size_t& at, std::string_view label) {
  // `at` never passes the end of `text`, as compare() requires: it starts at 0 and moves just past
  // a newline that was found.
  if (text.compare(at, label.size(), label) != 0) return std::nullopt;
  const size_t end = text.find('\n', at);
  if (end == std::string::npos) return std::nullopt;
  std::string value = text.substr(at + label.size(), end - at - label.size());
  at = end + 1;
  return value;
}

bool newer(const InvoiceNumber& a, const std::optional<KnownInvoice>& kept) {
  // Counters compare only within one prefix: after P-8, P-5 is refused but Q-2 is taken.
  return !kept || a.prefix != kept->number.prefix || a.counter > kept->number.counter;
}

}  // namespace

LastInvoice::LastInvoice(std::string path, const std::chrono::milliseconds& writeEvery)
    : path_(std::move(path)), writeEvery_(writeEvery) {
  if (auto content = platform::readFile(path_)) {
    MutexLock lock(mu_);
    // version_ stays 0, equal to written_, so a flush() without a new note does not rewrite what
    // was just read.
    kept_ = read(*content);
  }
}

std::string LastInvoice::text(const KnownInvoice& invoice) {
  return std::string(kInvoiceLine) + invoice.number.text() + "\n" + std::string(kSentLine) +
         rfc3339Nano(invoice.sentAt) + "\n" + json::write(InvoiceRequest{invoice.request}) + "\n";
}

std::optional<KnownInvoice> LastInvoice::read(const std::string& text) {
  size_t at = 0;
  auto number = line(text, at, kInvoiceLine);
  auto sent = line(text, at, kSentLine);
  if (!number || !sent) return std::nullopt;
  auto split = splitInvoiceNumber(*number);
  auto sentAt = parseRfc3339(*sent);
  auto request = json::readInvoiceRequest(std::string_view(text).substr(at));
  if (!split || !sentAt || !request) return std::nullopt;
  return KnownInvoice{*split, std::move(request->InvoiceRequest), *sentAt};
}

Result<void> LastInvoice::note(const KnownInvoice& invoice) {
  {
    MutexLock lock(mu_);
    if (!newer(invoice.number, kept_)) return {};
    kept_ = invoice;
    ++version_;
  }
  return write(/*onlyIfDue=*/true);
}

Result<void> LastInvoice::flush() { return write(/*onlyIfDue=*/false); }

Result<void> LastInvoice::write(bool onlyIfDue) {
  MutexLock write(writing_);
  const auto now = std::chrono::steady_clock::now();
  // written_ is 0 until a write succeeds, so the first note is written at once.
  if (onlyIfDue && written_ != 0 && now - lastWrite_ < writeEvery_) return {};
  KnownInvoice newest;
  uint64_t version = 0;
  {
    MutexLock lock(mu_);
    if (!kept_) return {};
    version = version_;
    newest = *kept_;
  }
  if (version <= written_) return {};  // a writer before this one took it
  auto written = platform::writeFileAtomic(path_, text(newest));
  // After a failure both fields stay as they were, so flush() or the next newer note tries again.
  if (written) {
    written_ = version;
    lastWrite_ = now;
  }
  return written;
}

std::optional<KnownInvoice> LastInvoice::get() const {
  MutexLock lock(mu_);
  return kept_;
}

}  // namespace zrn
