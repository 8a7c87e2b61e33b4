// The last invoice the terminal gave this agent, with the request sent for
// it, kept in "last_invoice.txt" beside status.json.
//
// The terminal's journal proves that a sale was not signed only after it has
// shown that it reads back an invoice of this agent as it was sent; this is
// the invoice it is asked for, and the number after which a journal look
// starts when the archive holds no answers (moved away, a new folder). The
// file is rewritten whole (temporary file, flush, rename) when a higher
// number is noted, at most once per `writeEvery`: in a burst the newest is
// written when that time has passed at a later note, or at flush(). An
// earlier invoice of this agent (a write left for later, or lost to a power
// cut) serves as well.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "intake/invoice_numbers.h"
#include "records/records.h"

namespace zrn {

struct KnownInvoice {
  InvoiceNumber number;
  InvoiceData request;                           // as it was sent
  std::chrono::system_clock::time_point sentAt;  // when it was sent
};

class LastInvoice {
 public:
  // Reads `path` (a missing or unreadable file: nothing known yet).
  // `writeEvery` is read at each note (tests shrink it).
  LastInvoice(std::string path, const std::chrono::milliseconds& writeEvery);
  LastInvoice(const LastInvoice&) = delete;
  LastInvoice& operator=(const LastInvoice&) = delete;

  // Keeps `invoice` when it is newer than the one kept (a higher counter, or
  // another prefix: a new security element) and writes the file when the
  // last write is `writeEvery` old. A failed write is returned; the invoice
  // is kept in memory all the same.
  [[nodiscard]] Result<void> note(const KnownInvoice& invoice);
  // Writes the newest invoice if it is not written yet (at the stop).
  [[nodiscard]] Result<void> flush();

  std::optional<KnownInvoice> get() const;
  const std::string& path() const { return path_; }

  // The file's text for `invoice`, and its reading.
  static std::string text(const KnownInvoice& invoice);
  static std::optional<KnownInvoice> read(const std::string& text);

 private:
  // Writes the newest invoice unless it is written; with `onlyIfDue`, only
  // when the last write is `writeEvery_` old.
  Result<void> write(bool onlyIfDue);

  const std::string path_;
  const std::chrono::milliseconds& writeEvery_;
  mutable Mutex mu_;
  std::optional<KnownInvoice> kept_ GUARDED_BY(mu_);
  uint64_t version_ GUARDED_BY(mu_) = 0;
  // One write at a time; the writer takes the newest invoice.
  Mutex writing_;
  uint64_t written_ GUARDED_BY(writing_) = 0;
  std::chrono::steady_clock::time_point lastWrite_ GUARDED_BY(writing_){};
};

}  // namespace zrn
