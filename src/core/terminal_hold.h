// TerminalHold: the state of the terminal hold ([Service]
// HoldWhenTerminalUnavailable), shared by the pipeline, the probe, the
// reload and the status record. The behaviour lives in intake/hold.h (which
// failures hold, returning a file) and intake/hold.cpp (the Pipeline's probe
// and release). Only the state sits in core, because the status record
// (status.h) copies it into status.json at every write.
//
// While the hold is on, no detector starts a task for an inbox file and
// files already queued go back to the inbox when their turn comes; one
// probe asks the terminal until it is ready. Thread-safe; its lock is taken
// after StatusRecord's lock when both are held, never the other way round.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

#include "base/mutex.h"

namespace zrn {

class TerminalHold {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // Turns the hold on with its cause (the failure's own text) and `reason`,
  // the cause in plain words for a person (terminal/plain_words.h); false
  // (and nothing changes) when it was on already. The caller that turned it
  // on starts the probe. `bySubmission`: submissions were refused while the
  // readiness check may pass, so the probe submits a waiting file instead
  // of asking the status.
  bool begin(const std::string& cause, const std::string& reason, TimePoint now,
             bool bySubmission = false) {
    MutexLock lock(mu_);
    if (active_) return false;
    active_ = true;
    since_ = now;
    cause_ = cause;
    reason_ = reason;
    bySubmission_ = bySubmission;
    woken_ = false;
    return true;
  }
  bool bySubmission() const {
    MutexLock lock(mu_);
    return bySubmission_;
  }
  // Turns it off; false when it was off.
  bool end() {
    MutexLock lock(mu_);
    bool was = active_;
    active_ = false;
    return was;
  }
  bool active() const {
    MutexLock lock(mu_);
    return active_;
  }
  // When the hold began; meaningful while active().
  TimePoint since() const {
    MutexLock lock(mu_);
    return since_;
  }
  std::string cause() const {
    MutexLock lock(mu_);
    return cause_;
  }
  // The cause in plain words; empty when none was given.
  std::string reason() const {
    MutexLock lock(mu_);
    return reason_;
  }
  void setCause(const std::string& cause, const std::string& reason) {
    MutexLock lock(mu_);
    cause_ = cause;
    reason_ = reason;
  }

  // Asks the probe to look at once (a reload may have fixed the cause, or a
  // person asks for a look: "Check now" of the shop's page).
  void wake() {
    {
      MutexLock lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }
  // The probe's pause: waits `pause`, until wake() or the stop. True when
  // woken by wake().
  bool pause(std::stop_token stop, std::chrono::milliseconds pause) {
    MutexLock lock(mu_);
    cv_.wait_for(lock, stop, pause, [&]() REQUIRES(mu_) { return woken_; });
    bool woken = woken_;
    woken_ = false;
    return woken;
  }

 private:
  mutable Mutex mu_;
  CondVarAny cv_;
  bool active_ GUARDED_BY(mu_) = false;
  TimePoint since_ GUARDED_BY(mu_) = {};
  std::string cause_ GUARDED_BY(mu_);
  std::string reason_ GUARDED_BY(mu_);
  bool bySubmission_ GUARDED_BY(mu_) = false;
  bool woken_ GUARDED_BY(mu_) = false;
};

}  // namespace zrn
