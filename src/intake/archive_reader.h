// Reading the archive back: the sales of one day folder with the terminal's
// answers and what the INP files say, for the daily check against the
// terminal's journal (day_check.h) and the export for the books
// (books_export.h).
//
// Streaming: a day folder is walked one directory entry at a time and each
// sale is handed to the caller and forgotten, so memory stays flat however
// many sales a day holds, and nothing is read before a day is asked for
// (an archive of years costs nothing at start). The INP is decoded and its
// invoice assembled offline by the agent's own rules (no terminal is asked:
// a refund's reference reads as unknown), with the configuration given.
//
// Reads only; safe to call from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "records/records.h"

namespace zrn {

// One archived sale: the INP and the answer filed beside it.
struct ArchivedSale {
  std::string day;   // its day folder, YYYY-MM-DD
  std::string name;  // the INP's name in the day folder
  // From the answer (".response.json"); `answerRead` false when it is
  // missing or does not read (then these are empty).
  bool answerRead = false;
  std::string invoiceNumber;
  std::string invoiceCounter;  // the terminal's counter text, "12/34ПП"
  int64_t totalCounter = 0;
  std::string signedAt;  // the answer's sdcDateTime as the terminal wrote it
  std::string signature;
  double total = 0;  // as the terminal signed it (a refund's is positive)
  List<TaxItem> taxes;
  // From the INP, assembled as it was sent; `requestRead` false when the
  // INP does not read or assemble (then `request` is empty).
  bool requestRead = false;
  InvoiceData request;
  std::string backOfficeNumber;  // the back office's own number of the sale
  std::string problem;           // what did not read, for a person; empty when all did

  bool refund() const { return request.TransactionType == "Refund"; }
};

// A day's sums: sales and refunds apart, each per tax label (the answers'
// tax items) and per payment type (the sales' payments).
struct DayTotals {
  struct Side {
    int64_t count = 0;
    double total = 0;
    std::map<std::string, double> tax;      // by label
    std::map<std::string, double> payment;  // by payment type
  };
  Side sales, refunds;
  int64_t unreadable = 0;  // sales whose answer does not read: in no sum

  void add(const ArchivedSale& sale);
};

// Calls `each` for every sale filed in `day`'s archive folder (in the
// order the folder lists them). A missing day folder has no sales. Stops
// early when `each` returns false.
void forEachArchivedSale(const Config& config, const std::string& day,
                         const std::function<bool(const ArchivedSale&)>& each);

// Calls `each` with the name of every filed INP in `dayDir` (side files and
// temporary files passed over), one entry at a time.
void forEachFiledName(const std::string& dayDir, const std::function<void(std::string)>& each);

// True for a name that filing writes beside a filed INP (".response.json",
// ".error.txt", ".request.json", ...) or for a temporary file of it: not a
// filed INP itself.
bool isSideFileName(const std::string& name);

// The request that the INP `inpPath` makes under `config`, assembled
// offline (a refund's reference is left unknown); empty when it does not
// read. With `backOfficeNumber`, the back office's number is put there.
std::optional<InvoiceData> requestOfInp(const Config& config, const std::string& inpPath,
                                        std::string* backOfficeNumber = nullptr);

// Days as YYYY-MM-DD: a valid date, or none.
bool isDayName(std::string_view day);
// The day after / before `day` (a valid day name).
std::string nextDay(const std::string& day);
std::string previousDay(const std::string& day);
// The days from `from` to `to`, both included (none when `to` is before
// `from` or either is not a day name); at most `limit` of them.
std::vector<std::string> daysBetween(const std::string& from, const std::string& to,
                                     size_t limit = 4000);

}  // namespace zrn
