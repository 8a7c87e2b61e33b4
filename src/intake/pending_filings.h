// PendingFilings: the filings the pipeline tries again (pipeline.h).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/status.h"

namespace zrn {

// Filings that failed after the terminal had accepted the invoice (a full
// disk, a folder that cannot be written): the answer is held in memory, in
// the retry function, and the filing is tried again at every periodic scan
// and once more at the stop. Keyed by the INP's path in the processing
// folder. Their count and the reason of the last failed attempt are kept in
// the status record ("pending_filings", "pending_filings_reason"), which is
// rewritten when they change. Thread-safe; a retry runs outside the lock.
class PendingFilings {
 public:
  explicit PendingFilings(StatusRecord& status) : status_(status) {}

  // `reason`: why the filing failed. `retry` files the INP and succeeds when
  // it has left the processing folder, else says why it has not.
  void add(const std::string& key, const std::string& reason, std::function<Result<void>()> retry) {
    {
      MutexLock lock(mu_);
      pending_[key] = std::move(retry);
      lastReason_ = reason;
    }
    tell();
  }
  // Tries every pending filing once; those that succeed are forgotten.
  void retryAll() {
    MutexLock serial(retrying_);
    std::vector<std::pair<std::string, std::function<Result<void>()>>> batch;
    {
      MutexLock lock(mu_);
      batch.assign(pending_.begin(), pending_.end());
    }
    if (batch.empty()) return;
    for (auto& [key, retry] : batch) {
      auto filed = retry();
      MutexLock lock(mu_);
      if (filed) {
        pending_.erase(key);
      } else {
        lastReason_ = filed.error().message();
      }
    }
    tell();
  }
  std::size_t size() {
    MutexLock lock(mu_);
    return pending_.size();
  }

 private:
  void tell() {
    std::size_t count;
    std::string reason;
    {
      MutexLock lock(mu_);
      count = pending_.size();
      reason = lastReason_;
    }
    status_.setPendingFilings(static_cast<int64_t>(count), reason);
    status_.rewrite();
  }

  StatusRecord& status_;
  Mutex retrying_;  // one round of retries at a time
  Mutex mu_;
  std::map<std::string, std::function<Result<void>()>> pending_ GUARDED_BY(mu_);
  std::string lastReason_ GUARDED_BY(mu_);
};

}  // namespace zrn
