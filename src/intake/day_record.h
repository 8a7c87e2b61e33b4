// DayRecord: what filing did today and what waits in the error folder, kept
// in memory for the shop's page (web/), so that the page answers without
// reading folders.
//
// The filing steps (filing.h) report every archived file and every error
// filing; the page rebuilds the record from the day folders when it starts
// (web/day_scan.h) and takes files out of the error list when it moves them
// back to the inbox. While no page has started (inactive) every report is
// ignored, so an agent without a page does no work here. It sits in intake,
// below the page, because filing writes it.
//
// Today's counts keep sales that a dry run archived apart from those the
// terminal signed. Holds today's counts, the latest kLatestSales sales of today and the
// newest kMaxErrors error filings of the last kErrorDays days: its size does
// not grow with the number of sales. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/mutex.h"

namespace zrn {

struct FiledSale {
  std::chrono::system_clock::time_point time;  // when it was filed
  std::string day;                             // its day folder, YYYY-MM-DD
  std::string name;                            // its name in the day folder
  std::string invoiceNumber;                   // empty when no answer was read
  double total = 0;
  bool receipt = false;  // a ".receipt.txt" lies beside it
  std::string image;     // ".png", ".pdf" or ".html" when a receipt image was saved
  bool dryRun = false;   // archived by a dry run: no terminal signed it
  bool refund = false;   // the terminal signed it as a refund
};

struct FiledError {
  std::chrono::system_clock::time_point time;
  std::string day;
  std::string name;
  std::string reason;
};

// What the record holds for the day asked for.
struct DaySnapshot {
  std::string day;
  int64_t archived = 0;            // signed by the terminal (dry runs not among them)
  int64_t dryRuns = 0;             // archived by a dry run
  int64_t errors = 0;              // filed into the error folder today, open or not
  std::vector<FiledSale> sales;    // newest first
  std::vector<FiledError> failed;  // newest first, all days kept
};

// A record rebuilt from the folders.
struct DayRebuild {
  std::string day;
  int64_t archived = 0;
  int64_t dryRuns = 0;
  int64_t errors = 0;
  std::vector<FiledSale> sales;  // any order; the newest kLatestSales are kept
  std::vector<FiledError> failed;
  // Today's archived names filed since the rebuild began (the only ones a
  // report during the rebuild can repeat), and today's error names.
  std::unordered_set<std::string> archivedNames;
  std::unordered_set<std::string> errorNames;
};

class DayRecord {
 public:
  static constexpr size_t kLatestSales = 50;
  static constexpr size_t kMaxErrors = 200;
  static constexpr int kErrorDays = 7;

  DayRecord() = default;
  DayRecord(const DayRecord&) = delete;
  DayRecord& operator=(const DayRecord&) = delete;

  // Reports of the filing steps; ignored while inactive.
  void archived(FiledSale sale);
  void filedAsError(FiledError error);

  // Starts recording: reports from now on are kept, and those that arrive
  // before the matching replace() are merged into the rebuilt record.
  void activate();
  bool active() const;
  // Replaces the record with one rebuilt from the folders, keeping the
  // reports that arrived since activate() and are not in it.
  void replace(DayRebuild rebuilt);

  // Takes a file out of the error list (it left the error folder).
  void removeError(const std::string& day, const std::string& name);

  // The record as of `today` (YYYY-MM-DD): counts and sales of another day
  // read as none.
  DaySnapshot snapshot(const std::string& today) const;

  // The error filing of `name` in `day`'s error folder, if listed.
  std::optional<FiledError> error(const std::string& day, const std::string& name) const;

 private:
  void startDay(const std::string& day) REQUIRES(mu_);
  void addSale(FiledSale sale) REQUIRES(mu_);
  void addError(FiledError error) REQUIRES(mu_);

  mutable Mutex mu_;
  bool active_ GUARDED_BY(mu_) = false;
  bool rebuilding_ GUARDED_BY(mu_) = false;
  std::string day_ GUARDED_BY(mu_);
  int64_t archived_ GUARDED_BY(mu_) = 0;
  int64_t dryRuns_ GUARDED_BY(mu_) = 0;
  int64_t errors_ GUARDED_BY(mu_) = 0;
  std::deque<FiledSale> sales_ GUARDED_BY(mu_);    // newest first
  std::deque<FiledError> failed_ GUARDED_BY(mu_);  // newest first
  // Reports that came while a rebuild was reading the folders.
  std::vector<FiledSale> lateSales_ GUARDED_BY(mu_);
  std::vector<FiledError> lateErrors_ GUARDED_BY(mu_);
};

}  // namespace zrn
