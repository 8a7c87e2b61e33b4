// Small pieces of the running agent: a wait group, the pending filings,
// the stop signals and the heartbeat record. Each has its own lock (or
// none). The app layer's AgentHost (app/host.h) owns them with the other
// pieces and passes each flow what it uses.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace zrn {

// Counter with wait-for-zero (a Go-style wait group). Thread-safe.
class WaitGroup {
 public:
  void add(int n = 1) {
    MutexLock lock(mu_);
    count_ += n;
  }
  void done() {
    MutexLock lock(mu_);
    if (--count_ <= 0) zero_.notify_all();
  }
  // Waits until the count is zero.
  void wait() {
    MutexLock lock(mu_);
    zero_.wait(lock, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }
  // Waits until the count is zero or `timeout` passed; true when zero.
  bool waitFor(std::chrono::milliseconds timeout) {
    MutexLock lock(mu_);
    return zero_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return count_ <= 0; });
  }
  int count() {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  CondVar zero_;
  int count_ GUARDED_BY(mu_) = 0;
};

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

// The cancellations of the running agent. None is ever requested on the
// console path. Thread-safe.
class StopSignals {
 public:
  // The stop: requested by AgentHost::stop (app/host.h).
  void stop() { stop_.request_stop(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // Requested when the stop's grace has run out. An exchange with the
  // terminal that may sign an invoice (a submission, a PIN unlock) is not
  // cancelled by the stop itself: once sent, its answer is worth waiting
  // for, within the request's time limit and the grace. Only this abandons
  // it.
  void abandon() { abandon_.request_stop(); }
  std::stop_token abandonToken() const { return abandon_.get_token(); }

  // Requested when the process is about to end, after the stop. A portal
  // report is neither cancelled nor waited for by the stop; only this
  // abandons one still in flight, so that it never delays the exit.
  void exit() { exit_.request_stop(); }
  std::stop_token exitToken() const { return exit_.get_token(); }

 private:
  std::stop_source stop_;
  std::stop_source abandon_;
  std::stop_source exit_;
};

// The time of the last heartbeat that the portal accepted. Thread-safe.
class HeartbeatRecord {
 public:
  std::optional<std::chrono::system_clock::time_point> last() const {
    MutexLock lock(mu_);
    return last_;
  }
  void set(std::optional<std::chrono::system_clock::time_point> when) {
    MutexLock lock(mu_);
    last_ = when;
  }

 private:
  mutable Mutex mu_;
  std::optional<std::chrono::system_clock::time_point> last_ GUARDED_BY(mu_);
};

}  // namespace zrn
