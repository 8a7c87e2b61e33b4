// HeartbeatRecord: when the portal last accepted a heartbeat (telemetry.h).
#pragma once

#include <chrono>
#include <optional>

#include "base/mutex.h"

namespace zrn {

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
