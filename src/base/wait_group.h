// WaitGroup: a counter with wait-for-zero (a Go-style wait group).
// Thread-safe.
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace zrn {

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

}  // namespace zrn
