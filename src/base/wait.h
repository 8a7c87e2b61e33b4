// Waits that end early when cancellation is requested.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace zrn {

// Sleeps for `d` or until `stop` is requested, whichever comes first.
// Returns true when the whole time passed, false when stopped.
inline bool sleepFor(std::stop_token stop, std::chrono::nanoseconds d) {
  if (stop.stop_requested()) return false;
  if (d <= std::chrono::nanoseconds::zero()) return true;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Sleeps until `deadline` or until `stop` is requested; true when the
// deadline was reached.
inline bool sleepUntil(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  return sleepFor(stop, deadline - std::chrono::steady_clock::now());
}

// Blocks until `stop` is requested.
inline void waitForStop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
}

}  // namespace zrn
