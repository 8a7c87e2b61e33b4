// The export for the books: the archived invoices of a range of days as
// CSV (RFC 4180, UTF-8 with a byte-order mark so that spreadsheet programs
// read its letters right, column heads on the first row), one row per
// archived invoice, refunds negative; and a second table with the day
// totals. Read through the archive reader (archive_reader.h), one sale at a
// time: memory does not grow with the number of invoices.
//
// Reads only the archive; writes only the files it is given. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"

namespace zrn {

struct BooksExport {
  int64_t invoices = 0;  // rows written
  int64_t days = 0;      // days with at least one archived invoice
};

// Writes the invoice rows of the days `from` to `to` (YYYY-MM-DD, both
// included) to `invoices` piece by piece, and returns the day totals'
// table whole (`totals`). Days outside the calendar give nothing.
BooksExport writeBooks(const Config& config, const std::string& from, const std::string& to,
                       const std::function<void(std::string_view)>& invoices, std::string& totals);

// writeBooks into the file `path` (created or replaced) and its day totals
// into dayTotalsPath(path). Errors: the write's.
[[nodiscard]] Result<BooksExport> exportBooks(const Config& config, const std::string& from,
                                              const std::string& to, const std::string& path);

// "books.csv" -> "books days.csv": where the day totals of an export go.
std::string dayTotalsPath(const std::string& path);

// The export's file when none is named: "export FROM to TO.csv" in the
// reports folder.
std::string defaultExportPath(const Config& config, const std::string& from, const std::string& to);

}  // namespace zrn
