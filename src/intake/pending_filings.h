// PendingFilings: the filings the pipeline tries again (pipeline.h).
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace zrn {

// Filings that failed after the terminal had accepted the invoice (a full
// disk, a folder that cannot be written): the answer is held in memory, in
// the retry function, and the filing is tried again at every periodic scan
// and once more at the stop. Keyed by the INP's path in the processing
// folder. Thread-safe; a retry runs outside the lock.
class PendingFilings {
 public:
  // `retry` files the INP and returns true when it has left the processing
  // folder.
  void add(const std::string& key, std::function<bool()> retry) {
    MutexLock lock(mu_);
    pending_[key] = std::move(retry);
  }
  // Tries every pending filing once; those that succeed are forgotten.
  void retryAll() {
    MutexLock serial(retrying_);
    std::vector<std::pair<std::string, std::function<bool()>>> batch;
    {
      MutexLock lock(mu_);
      batch.assign(pending_.begin(), pending_.end());
    }
    for (auto& [key, retry] : batch) {
      if (retry()) {
        MutexLock lock(mu_);
        pending_.erase(key);
      }
    }
  }
  std::size_t size() {
    MutexLock lock(mu_);
    return pending_.size();
  }

 private:
  Mutex retrying_;  // one round of retries at a time
  Mutex mu_;
  std::map<std::string, std::function<bool()>> pending_ GUARDED_BY(mu_);
};

}  // namespace zrn
