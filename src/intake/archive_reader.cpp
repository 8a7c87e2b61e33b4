/*
 * Turns the files of an archive day folder back into ArchivedSale values, and does the date
 * arithmetic on day names. forEachArchivedSale takes the filed names from forEachFiledName, fills
 * the answer's half of a sale with readAnswer and the request's half with requestOfInp, then hands
 * the sale over. The two halves fail independently, so a sale can arrive with both, one or neither
 * read. DayTotals::add sums such sales, and dayOf is the parser behind the day-name functions.
 */
#include "intake/archive_reader.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "core/log.h"
#include "inp/inp.h"
#include "inp/invoice.h"
#include "intake/filing.h"
#include "intake/submission.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/json.h"

namespace zrn {

using platform::joinPath;

namespace {

// The assembly's steps are not wanted here: the sale was logged when it was
// sent.
Logger& quietLogger() {
  static Logger quiet("", {});
  return quiet;
}

std::optional<std::chrono::year_month_day> dayOf(std::string_view day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
  // Checked digit by digit because the lambda below subtracts '0' blindly; a sign or a space would
  // otherwise turn into a wrong number.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return std::nullopt;
  }
  auto digits = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (day[i] - '0');
    return v;
  };
  std::chrono::year_month_day d{std::chrono::year(digits(0, 4)),
                                std::chrono::month(static_cast<unsigned>(digits(5, 2))),
                                std::chrono::day(static_cast<unsigned>(digits(8, 2)))};
  // The calendar has the last word: "2027-02-30" passes the shape test above but is no date, so it
  // gives none.
  if (!d.ok()) return std::nullopt;
  return d;
}

std::string nameOf(std::chrono::sys_days d) {
  const std::chrono::year_month_day ymd(d);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return text;
}

// Fills the answer's fields only after the whole answer has parsed; on failure they keep their
// defaults and `problem` says why. `answerRead` is what callers must test, as a total of 0 alone
// proves nothing.
void readAnswer(const std::string& path, ArchivedSale& sale) {
  auto body = platform::readFile(path);
  if (!body) {
    sale.problem = "its answer is missing";
    return;
  }
  auto answer = json::readInvoiceResponse(*body);
  if (!answer) {
    sale.problem = "its answer does not read: " + answer.error().message();
    return;
  }
  sale.answerRead = true;
  sale.invoiceNumber = std::move(answer->InvoiceNumber);
  sale.invoiceCounter = std::move(answer->InvoiceCounter);
  sale.totalCounter = answer->TotalCounter;
  sale.signedAt = std::move(answer->SDCDateTime);
  sale.signature = std::move(answer->Signature);
  sale.total = answer->TotalAmount;
  sale.taxes = std::move(answer->TaxItems);
}

}  // namespace

void DayTotals::add(const ArchivedSale& sale) {
  if (!sale.answerRead) {
    ++unreadable;
    return;
  }
  // Both sides collect positive amounts, as the terminal signed them; whoever shows a net figure
  // subtracts the refunds. Tax comes from the answer and payments from the request, so a sale
  // whose INP did not read adds to the total but to no payment type.
  Side& side = sale.refund() ? refunds : sales;
  ++side.count;
  side.total += sale.total;
  for (const auto& t : sale.taxes) side.tax[t.Label] += t.Amount;
  for (const auto& p : sale.request.Payment) side.payment[p.PaymentType] += p.Amount;
}

bool isSideFileName(const std::string& name) {
  for (const char* suffix : {kResponseSuffix, kReceiptSuffix, kErrorSuffix, kPngSuffix, kPdfSuffix,
                             kHtmlSuffix, kPreparedSuffix, kOriginalNameSuffix}) {
    if (name.ends_with(suffix)) return true;
  }
  return name.find(".tmp-") != std::string::npos;
}

void forEachFiledName(const std::string& dayDir, const std::function<void(std::string)>& each) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and leaves the iterator at its end, so a missing day
  // simply yields no names. An error while advancing ends the walk the same way.
  for (fs::directory_iterator it(platform::pathFromUtf8(dayDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    // Only files: a link is not followed (the listing's own type where the
    // system gives it), a folder or a device is skipped.
    std::error_code typeError;
    if (!fs::is_regular_file(it->symlink_status(typeError))) continue;
    std::string name = platform::utf8FromPath(it->path().filename());
    if (!isSideFileName(name)) each(std::move(name));
  }
}

std::optional<InvoiceData> requestOfInp(const Config& config, const std::string& inpPath,
                                        std::string* backOffice) {
  auto lines = readINPLines(inpPath, config, quietLogger());
  if (!lines) return std::nullopt;
  // Set before the assembly, so the caller gets the number even when the lines read but no invoice
  // can be assembled from them.
  if (backOffice) *backOffice = backOfficeNumber(*lines);
  // The assembly wants a way to look up a referenced invoice; this one fails at once, which keeps
  // the reading offline.
  const InvoiceLookup offline = [](const std::string&) -> Result<InvoiceDetailsResponse> {
    return fail("not asked");
  };
  auto request = assembleInvoice(*lines, config, quietLogger(), offline);
  if (!request) return std::nullopt;
  // Without the terminal the refunded invoice's time is not known; the
  // assembly's stand-in (the time of reading) would only mislead.
  if (request->InvoiceRequest.TransactionType == "Refund") {
    request->InvoiceRequest.ReferentDocumentDT.clear();
  }
  return std::move(request->InvoiceRequest);
}

void forEachArchivedSale(const Config& config, const std::string& day,
                         const std::function<bool(const ArchivedSale&)>& each) {
  if (config.ArchiveDir.empty() || !isDayName(day)) return;
  const std::string dayDir = joinPath(config.ArchiveDir, day);
  bool going = true;
  forEachFiledName(dayDir, [&](std::string name) {
    // forEachFiledName has no way to stop early, so after a false the remaining names are still
    // listed but none of their files is opened.
    if (!going) return;
    ArchivedSale sale;
    sale.day = day;
    sale.name = std::move(name);
    const std::string inp = joinPath(dayDir, sale.name);
    readAnswer(inp + kResponseSuffix, sale);
    if (auto request = requestOfInp(config, inp, &sale.backOfficeNumber)) {
      sale.requestRead = true;
      // Runs only when no problem is noted yet: if the answer failed too, its message is the one
      // kept.
      sale.request = std::move(*request);
    } else if (sale.problem.empty()) {
      sale.problem = "its INP file does not read";
    }
    going = each(sale);
  });
}

bool isDayName(std::string_view day) { return dayOf(day).has_value(); }

// Counts in sys_days, so month and year ends come out right: "2027-02-28" gives "2027-03-01". The
// day must be a valid day name, because the parsed value is used without a test.
std::string nextDay(const std::string& day) {
  return nameOf(std::chrono::sys_days(*dayOf(day)) + std::chrono::days(1));
}

std::string previousDay(const std::string& day) {
  return nameOf(std::chrono::sys_days(*dayOf(day)) - std::chrono::days(1));
}

std::vector<std::string> daysBetween(const std::string& from, const std::string& to, size_t limit) {
  std::vector<std::string> days;
  auto a = dayOf(from);
  auto b = dayOf(to);
  if (!a || !b) return days;
  // The limit bounds the list for a very wide range: with a limit of 3, "2027-01-01" to
  // "2027-12-31" gives the first three days of January.
  for (auto d = std::chrono::sys_days(*a); d <= std::chrono::sys_days(*b) && days.size() < limit;
       d += std::chrono::days(1)) {
    days.push_back(nameOf(d));
  }
  return days;
}

}  // namespace zrn
