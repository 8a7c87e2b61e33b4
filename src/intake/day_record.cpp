/*
 * Keeps one day's filing counts and bounded newest-first lists under a single mutex. Reports enter
 * through archived() and filedAsError(), which do nothing until activate() has run. From
 * activate() to replace(), each accepted report is applied at once and also copied aside, because
 * replace() overwrites the live state and then adds back the copies the rebuild lacks. Readers get
 * copies, so nothing they hold depends on the lock.
 */
#include "intake/day_record.h"

#include <algorithm>

namespace zrn {

namespace {

bool newerSale(const FiledSale& a, const FiledSale& b) { return a.time > b.time; }
bool newerError(const FiledError& a, const FiledError& b) { return a.time > b.time; }

}  // namespace

void DayRecord::startDay(const std::string& day) {
  if (day == day_) return;
  // Days only move forward; a filing stamped with an older day (the clock
  // was set back) still counts for the day it names, not for today.
  if (!day_.empty() && day < day_) return;
  day_ = day;
  archived_ = 0;
  dryRuns_ = 0;
  errors_ = 0;
  sales_.clear();
}

void DayRecord::addSale(FiledSale sale) {
  startDay(sale.day);
  // Still unequal only when the sale's day is older than the current one; such a sale is neither
  // counted nor listed.
  if (sale.day != day_) return;
  ++(sale.dryRun ? dryRuns_ : archived_);
  sales_.push_front(std::move(sale));
  // Only the list is cut: after 51 sales the count says 51 while the oldest sale has left the
  // list.
  if (sales_.size() > kLatestSales) sales_.pop_back();
}

void DayRecord::addError(FiledError error) {
  startDay(error.day);
  // An error of an older day is not counted but is still listed below, since the list spans days.
  if (error.day == day_) ++errors_;
  // A file filed again under a name already listed (the same day folder)
  // replaces its entry.
  std::erase_if(failed_,
                [&](const FiledError& e) { return e.day == error.day && e.name == error.name; });
  failed_.push_front(std::move(error));
  if (failed_.size() > kMaxErrors) failed_.pop_back();
}

void DayRecord::archived(FiledSale sale) {
  MutexLock lock(mu_);
  if (!active_) return;
  if (rebuilding_) lateSales_.push_back(sale);
  addSale(std::move(sale));
}

void DayRecord::filedAsError(FiledError error) {
  MutexLock lock(mu_);
  if (!active_) return;
  if (rebuilding_) lateErrors_.push_back(error);
  addError(std::move(error));
}

void DayRecord::activate() {
  MutexLock lock(mu_);
  active_ = true;
  rebuilding_ = true;
  lateSales_.clear();
  lateErrors_.clear();
}

bool DayRecord::active() const {
  MutexLock lock(mu_);
  return active_;
}

void DayRecord::replace(DayRebuild rebuilt) {
  MutexLock lock(mu_);
  // Set directly, not through startDay(), which would refuse an older day and keep the old counts.
  day_ = rebuilt.day;
  archived_ = rebuilt.archived;
  dryRuns_ = rebuilt.dryRuns;
  errors_ = rebuilt.errors;
  std::sort(rebuilt.sales.begin(), rebuilt.sales.end(), newerSale);
  if (rebuilt.sales.size() > kLatestSales) rebuilt.sales.resize(kLatestSales);
  sales_.assign(rebuilt.sales.begin(), rebuilt.sales.end());
  std::sort(rebuilt.failed.begin(), rebuilt.failed.end(), newerError);
  if (rebuilt.failed.size() > kMaxErrors) rebuilt.failed.resize(kMaxErrors);
  failed_.assign(rebuilt.failed.begin(), rebuilt.failed.end());
  // Filings that the folder reading may have missed.
  for (auto& sale : lateSales_) {
    // The name sets cover the rebuilt day only. If a late sale of the next day moves day_ on, a
    // later one of the old day passes this test but addSale() drops it.
    if (sale.day != day_ || !rebuilt.archivedNames.contains(sale.name)) addSale(std::move(sale));
  }
  for (auto& error : lateErrors_) {
    if (error.day != day_ || !rebuilt.errorNames.contains(error.name)) addError(std::move(error));
  }
  lateSales_.clear();
  lateErrors_.clear();
  rebuilding_ = false;
}

void DayRecord::removeError(const std::string& day, const std::string& name) {
  MutexLock lock(mu_);
  // The day's error count stays as it is, since it counts filings and not open files.
  std::erase_if(failed_, [&](const FiledError& e) { return e.day == day && e.name == name; });
}

DaySnapshot DayRecord::snapshot(const std::string& today) const {
  MutexLock lock(mu_);
  DaySnapshot out;
  out.day = today;
  // After midnight, until a filing or rebuild moves day_ on, counts and sales read as none, while
  // the error list is still returned.
  if (today == day_) {
    out.archived = archived_;
    out.dryRuns = dryRuns_;
    out.errors = errors_;
    out.sales.assign(sales_.begin(), sales_.end());
  }
  out.failed.assign(failed_.begin(), failed_.end());
  return out;
}

std::optional<FiledError> DayRecord::error(const std::string& day, const std::string& name) const {
  MutexLock lock(mu_);
  for (const auto& e : failed_) {
    if (e.day == day && e.name == name) return e;
  }
  return std::nullopt;
}

}  // namespace zrn
