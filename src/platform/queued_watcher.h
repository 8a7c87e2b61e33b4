// What the folder watchers of both systems share (platform-internal): next()
// hands out the queued events, ends on close() or the stop, and gives
// nothing more once the watcher has failed. Each system's watcher waits for
// its own handles in waitForEvents().
#pragma once

#include <atomic>
#include <deque>
#include <optional>
#include <stop_token>

#include "platform/watcher.h"

namespace zrn::platform {

class QueuedWatcher : public DirectoryWatcher {
 public:
  std::optional<WatchEvent> next(std::stop_token stop) final;

  void close() final {
    closed_.store(true);
    wake();
  }

 protected:
  // Waits until the system reports changes (decoded into queue_) or wake()
  // is called. Returns an event to hand out at once: an error, after which
  // failed_ is set when the watcher has nothing left to wait for.
  virtual std::optional<WatchEvent> waitForEvents() = 0;
  // Ends a waitForEvents() in progress; called from any thread.
  virtual void wake() = 0;

  bool closed() const { return closed_.load(); }

  std::deque<WatchEvent> queue_;  // next()'s thread only
  bool failed_ = false;           // next()'s thread only

 private:
  std::atomic<bool> closed_{false};
};

}  // namespace zrn::platform
