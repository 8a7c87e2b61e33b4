// DayCheckBoard: where the daily check against the terminal's journal
// (intake/day_check.h) publishes the verdict of each day it checked, for
// whoever must know (the shop's page, the status record, the installer's
// alerts). It sits in core so that every layer above may read it.
//
// Thread-safe. Subscribers are called in the publishing thread, outside the
// board's lock, in the order they subscribed; a subscriber must not block
// for long (queue work elsewhere) and must outlive the board or the
// publishing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace zrn {

// The verdict of one day's check.
struct DayCheckVerdict {
  std::string day;  // YYYY-MM-DD
  // The check ran to its end. False: it could not (the terminal did not
  // answer, its journal does not read back this agent's invoices); `failure`
  // says why, and the counts are those of the part that was checked.
  bool complete = false;
  // Complete, and nothing needs a person: every archived sale is in the
  // journal as archived, no sale signed here is missing from the archive,
  // the counter has no gap. Another till's sales are no finding.
  bool ok = false;
  int64_t sales = 0;    // archived sales of the day (refunds not counted)
  int64_t refunds = 0;  // archived refunds of the day
  double salesTotal = 0;
  double refundsTotal = 0;   // positive, as the terminal signs refunds
  int64_t archivedHere = 0;  // archived and in the journal as archived
  int64_t notRecorded = 0;   // "signed, not recorded here" findings
  int64_t otherTills = 0;    // another till's sales
  int64_t gaps = 0;          // missing numbers in the counter
  std::string failure;
  std::string summary;  // the line the page and the log show
  std::string report;   // the day's report file; empty when none was written
};

class DayCheckBoard {
 public:
  using Subscriber = std::function<void(const DayCheckVerdict&)>;

  DayCheckBoard() = default;
  DayCheckBoard(const DayCheckBoard&) = delete;
  DayCheckBoard& operator=(const DayCheckBoard&) = delete;

  // Keeps `verdict` as the latest and tells every subscriber.
  void publish(const DayCheckVerdict& verdict) {
    std::vector<Subscriber> told;
    {
      MutexLock lock(mu_);
      latest_ = verdict;
      told = subscribers_;
    }
    for (const auto& s : told) s(verdict);
  }

  // The verdict published last (of the latest check run, which may be of an
  // earlier day when days are checked again).
  std::optional<DayCheckVerdict> latest() const {
    MutexLock lock(mu_);
    return latest_;
  }

  void subscribe(Subscriber subscriber) {
    MutexLock lock(mu_);
    subscribers_.push_back(std::move(subscriber));
  }

 private:
  mutable Mutex mu_;
  std::optional<DayCheckVerdict> latest_ GUARDED_BY(mu_);
  std::vector<Subscriber> subscribers_ GUARDED_BY(mu_);
};

}  // namespace zrn
