/*
 * Exports the archive's invoices for a range of days as one CSV table, with a second table of day
 * totals. writeBooks walks the days, turns each sale whose answer was read into an invoiceRow and
 * passes the text on in pieces, while a DayTotals per day is kept for totalsTable at the end.
 * exportBooks wraps it with files: the pieces go to a temporary file that is renamed into place,
 * then the totals are written beside it. The labels from taxColumns are shared by the heads and
 * the rows, so the columns line up.
 */
#include "intake/books_export.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/csv.h"
#include "intake/archive_reader.h"
#include "platform/fs.h"
#include "platform/outfile.h"
#include "platform/paths.h"

namespace zrn {

namespace {

// "2027-01-02T14:03:05.123+01:00" -> "2027-01-02 14:03:05", the form that
// spreadsheet programs take for a date and time; any other text as it is.
std::string signedShown(const std::string& at) {
  // Takes the date and the eight characters of the time, so fractions and the zone offset are
  // dropped: the clock time stays the one the terminal wrote, not converted to another zone.
  if (at.size() >= 19 && at[10] == 'T' && at[13] == ':')
    return at.substr(0, 10) + " " + at.substr(11, 8);
  return at;
}

// The tax labels that get a column of their own: the configured ones, in
// the order of their tax groups.
std::vector<std::string> taxColumns(const Config& config) {
  std::vector<std::string> labels;
  for (const auto& [group, label] : config.TaxLabels) {
    // Several tax groups may share a label, and a label gets one column: groups labelled A, B, A
    // give the columns A and B.
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  }
  return labels;
}

// The order here must match the order of the add calls in invoiceRow; a column added to one needs
// the same place in the other.
std::string invoiceHeads(const std::vector<std::string>& labels) {
  std::string out;
  auto add = [&](std::string_view head) {
    if (!out.empty()) out += ',';
    csv::appendField(out, head);
  };
  for (const char* head : {"Signed", "Day", "File", "Invoice number", "Counter", "Invoice type",
                           "Transaction type", "Total"}) {
    add(head);
  }
  for (const auto& l : labels) add("Tax " + l);
  for (const char* head : {"Other tax", "Payment type", "Payment amount", "Other payments",
                           "Buyer ID", "Cashier", "Back office number"}) {
    add(head);
  }
  return out + "\r\n";
}

std::string invoiceRow(const ArchivedSale& s, const std::vector<std::string>& labels) {
  // The terminal signs a refund with positive amounts. The sign is applied to the total, the taxes
  // and the payments alike, so a refund of 120 shows as -120 and a column can simply be summed.
  const double sign = s.refund() ? -1 : 1;
  std::string out;
  // A flag is used instead of testing whether `out` is empty, as the heads do, because the first
  // field may itself be empty and its comma must still follow.
  bool first = true;
  auto add = [&](std::string_view field) {
    if (!first) out += ',';
    first = false;
    csv::appendField(out, field);
  };
  auto addText = [&](std::string_view field) {
    if (!first) out += ',';
    first = false;
    csv::appendText(out, field);
  };
  add(signedShown(s.signedAt));
  add(s.day);
  addText(s.name);
  add(s.invoiceNumber);
  add(s.invoiceCounter);
  add(s.request.InvoiceType);
  add(s.request.TransactionType);
  add(csv::amount(sign * s.total));
  // Tax items with the same label are summed first. Each label with its own column is then taken
  // out of the map, and what remains goes to "Other tax". With the columns A and B and the taxes A
  // 20 and C 5, A shows 20, B stays empty and C is listed under "Other tax".
  std::map<std::string, double> tax;
  for (const auto& t : s.taxes) tax[t.Label] += t.Amount;
  for (const auto& l : labels) {
    auto it = tax.find(l);
    add(it == tax.end() ? "" : csv::amount(sign * it->second));
    if (it != tax.end()) tax.erase(it);
  }
  std::string other;
  for (const auto& [label, amount] : tax) {
    other += fmt::format("{}{} {}", other.empty() ? "" : "; ", label, csv::amount(sign * amount));
  }
  add(other);
  const auto& pay = s.request.Payment;
  // The first payment has its own two columns and the rest share one cell: Cash 50, Card 30,
  // Voucher 20 puts Cash and 50 in the columns and lists the other two in "Other payments". A
  // request that did not read has no payments, so these cells are empty.
  add(pay.empty() ? "" : pay[0].PaymentType);
  add(pay.empty() ? "" : csv::amount(sign * pay[0].Amount));
  std::string more;
  for (size_t i = 1; i < pay.size(); ++i) {
    more += fmt::format("{}{} {}", more.empty() ? "" : "; ", pay[i].PaymentType,
                        csv::amount(sign * pay[i].Amount));
  }
  add(more);
  addText(s.request.BuyerID);
  addText(s.request.Cashier);
  addText(s.backOfficeNumber);
  return out + "\r\n";
}

std::string totalsTable(const std::vector<std::pair<std::string, DayTotals>>& days,
                        const std::vector<std::string>& labels) {
  // The payment columns are the types seen on any day, sales or refunds, so the table can only
  // start once every day has been read. The set keeps them sorted and free of duplicates.
  std::set<std::string> payments;
  for (const auto& [day, t] : days) {
    for (const auto& [type, amount] : t.sales.payment) payments.insert(type);
    for (const auto& [type, amount] : t.refunds.payment) payments.insert(type);
  }
  std::string out(csv::kByteOrderMark);
  std::vector<std::string> heads = {"Day",     "Sales",         "Sales total",
                                    "Refunds", "Refunds total", "Net total"};
  for (const auto& l : labels) heads.push_back("Tax " + l);
  for (const auto& p : payments) heads.push_back("Payment " + p);
  heads.push_back("Unreadable");
  auto line = [&](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      csv::appendField(out, fields[i]);
    }
    out += "\r\n";
  };
  line(heads);
  for (const auto& [day, t] : days) {
    std::vector<std::string> f = {day,
                                  std::to_string(t.sales.count),
                                  csv::amount(t.sales.total),
                                  std::to_string(t.refunds.count),
                                  csv::amount(-t.refunds.total),
                                  csv::amount(t.sales.total - t.refunds.total)};
    // Sales minus refunds for one key, a side without the key counting as 0: 100 sold and 30
    // refunded give 70, and a type that was only refunded gives a negative amount.
    auto net = [](const std::map<std::string, double>& a, const std::map<std::string, double>& b,
                  const std::string& key) {
      double v = 0;
      if (auto it = a.find(key); it != a.end()) v += it->second;
      if (auto it = b.find(key); it != b.end()) v -= it->second;
      return v;
    };
    for (const auto& l : labels) f.push_back(csv::amount(net(t.sales.tax, t.refunds.tax, l)));
    for (const auto& p : payments)
      f.push_back(csv::amount(net(t.sales.payment, t.refunds.payment, p)));
    f.push_back(std::to_string(t.unreadable));
    line(f);
  }
  return out;
}

}  // namespace

BooksExport writeBooks(const Config& config, const std::string& from, const std::string& to,
                       const std::function<void(std::string_view)>& invoices, std::string& totals) {
  BooksExport result;
  const auto labels = taxColumns(config);
  // The byte-order mark and the heads go out before any sale is read, so a range without sales
  // still makes a table with its column heads.
  invoices(csv::kByteOrderMark);
  invoices(invoiceHeads(labels));
  std::vector<std::pair<std::string, DayTotals>> days;
  std::string rows;
  for (const auto& day : daysBetween(from, to)) {
    DayTotals t;
    forEachArchivedSale(config, day, [&](const ArchivedSale& sale) {
      t.add(sale);
      // Already counted as unreadable by the add above; without an answer there is no number or
      // total to put in a row.
      if (!sale.answerRead) return true;
      rows += invoiceRow(sale, labels);
      ++result.invoices;
      // Handed on in pieces of some size: fewer, larger writes.
      if (rows.size() > 64 * 1024) {
        // The callback gets a view of `rows`, which is cleared right after, so it must use or copy
        // the text before it returns.
        invoices(rows);
        rows.clear();
      }
      return true;
    });
    // A day with only unreadable answers is kept, so that the totals table shows them; only a day
    // with nothing filed is left out.
    if (t.sales.count + t.refunds.count + t.unreadable == 0) continue;
    ++result.days;
    days.emplace_back(day, std::move(t));
  }
  if (!rows.empty()) invoices(rows);
  totals = totalsTable(days, labels);
  return result;
}

// Puts " days" between the stem and the extension and keeps the folder: "out/books.csv" gives
// "out/books days.csv".
std::string dayTotalsPath(const std::string& path) {
  auto p = platform::pathFromUtf8(path);
  const std::string stem = platform::utf8FromPath(p.stem());
  const std::string ext = platform::utf8FromPath(p.extension());
  return platform::utf8FromPath(p.parent_path() / platform::pathFromUtf8(stem + " days" + ext));
}

std::string defaultExportPath(const Config& config, const std::string& from,
                              const std::string& to) {
  return platform::joinPath(reportsDir(config), "export " + from + " to " + to + ".csv");
}

Result<BooksExport> exportBooks(const Config& config, const std::string& from,
                                const std::string& to, const std::string& path) {
  std::string totals;
  auto folder = platform::pathFromUtf8(path).parent_path();
  if (!folder.empty()) (void)platform::createDirectories(platform::utf8FromPath(folder));
  // The rows go to a temporary file as they come (a year of a busy shop is
  // never held in memory whole) and take the file's name at the end, so
  // that a reader never sees half an export.
  const std::string partial = path + ".tmp-export";
  auto out = platform::OutputFile::open(partial, platform::OutputFile::Mode::Truncate);
  if (!out) return fail(out.error());
  bool ok = true;
  // After the first failed write `ok` stays false and later pieces are not written; the failure is
  // reported once the walk has ended.
  auto result = writeBooks(
      config, from, to, [&](std::string_view piece) { ok = ok && (*out)->write(piece); }, totals);
  // The file is let go before it is renamed or removed, as Windows can refuse either while it is
  // open.
  out->reset();
  if (!ok) {
    (void)platform::removeFile(partial);
    return fail("write " + partial + ": the file could not be written");
  }
  if (auto moved = platform::renameReplace(partial, path); !moved) {
    (void)platform::removeFile(partial);
    return fail(moved.error());
  }
  // By now the invoice table has its final name, so an error here is returned although `path` has
  // already been replaced.
  if (auto written = platform::writeFileAtomic(dayTotalsPath(path), totals); !written) {
    return fail(written.error());
  }
  return result;
}

}  // namespace zrn
