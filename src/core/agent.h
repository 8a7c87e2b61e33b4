// Agent: the one service object of the process.
//
// Owns the configuration store, the status record, the terminal client, the logger, the
// cancellation source, the pipeline counters and the heartbeat bookkeeping. Every part of the
// program reaches shared state through it. Never copied.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/config_store.h"
#include "core/hold.h"
#include "core/log.h"
#include "core/status.h"
#include "core/tasks.h"
#include "core/timings.h"
#include "platform/console.h"

namespace zrn {

class TerminalClient;

// Counter with wait-for-zero (a Go-style wait group). Thread-safe.
class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ <= 0) zero_.notify_all();
  }
  // Waits until the count is zero or `timeout` passed; true when zero.
  bool waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return zero_.wait_for(lock, timeout, [&] { return count_ <= 0; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable zero_;
  int count_ = 0;  // guarded by mu_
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
    std::lock_guard lock(mu_);
    pending_[key] = std::move(retry);
  }
  // Tries every pending filing once; those that succeed are forgotten.
  void retryAll() {
    std::lock_guard serial(retrying_);
    std::vector<std::pair<std::string, std::function<bool()>>> batch;
    {
      std::lock_guard lock(mu_);
      batch.assign(pending_.begin(), pending_.end());
    }
    for (auto& [key, retry] : batch) {
      if (retry()) {
        std::lock_guard lock(mu_);
        pending_.erase(key);
      }
    }
  }
  std::size_t size() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  std::mutex retrying_;  // one round of retries at a time
  std::mutex mu_;
  std::map<std::string, std::function<bool()>> pending_;  // guarded by mu_
};

class Agent {
 public:
  explicit Agent(std::string configPath)
      : config(std::move(configPath)),
        status(config.beside("status.json"), hold, currentlyProcessing) {}
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Requests cancellation, then closes the pools in the order in which
  // their tasks hand work on (terminal exchanges to filing, filing to
  // reports) while all of them still exist, so that no task submits to a
  // pool already destroyed.
  ~Agent() {
    stopSource.request_stop();
    abandonSource.request_stop();
    terminalTasks.close();
    pipelineTasks.close();
    telemetryTasks.close();
  }

  ConfigStore config;

  // The terminal hold (intake/hold.h): on while the terminal is unavailable
  // and [Service] HoldWhenTerminalUnavailable is set.
  TerminalHold hold;
  std::atomic<int32_t> currentlyProcessing{0};  // files inside the pipeline now

  StatusRecord status;  // reads hold and currentlyProcessing

  std::shared_ptr<Logger> logger;  // the agent log
  // Every request to the terminal. Made and used above this layer (the
  // terminal code defines it): held here by a shared pointer, whose deleter
  // is fixed where it is made, so this header needs only its name.
  std::shared_ptr<TerminalClient> terminal;

  // The cancellation context: requested by Stop. On the console path it is
  // never requested.
  std::stop_source stopSource;
  std::stop_token ctx() const { return stopSource.get_token(); }

  // Requested when the stop's grace has run out. An exchange with the
  // terminal that may sign an invoice (a submission, a PIN unlock) is not
  // cancelled by the stop itself: once sent, its answer is worth waiting
  // for, within the request's time limit and the grace. Only this source
  // abandons it. On the console path it is never requested.
  std::stop_source abandonSource;
  std::stop_token exchangeCtx() const { return abandonSource.get_token(); }

  WaitGroup processing;  // pipeline tasks in flight

  std::mutex heartbeatMutex;
  std::optional<std::chrono::system_clock::time_point> lastHeartbeat;  // guarded by heartbeatMutex

  Timings timings;

  // Where console commands and the dry run print their lines (UTF-8 bytes).
  // Empty: standard output. Tests set it to capture the output; set it
  // before any task starts, then only read it.
  std::function<void(std::string_view)> consoleWriter;
  void print(std::string_view text) const {
    if (consoleWriter) {
      consoleWriter(text);
    } else {
      platform::writeStdout(text);
    }
  }

  // Portal reports, started by pipeline tasks. Stop does not wait for them;
  // destroyed after pipelineTasks (whose tasks submit here), dropping the
  // reports still queued and joining those under way (at most the 10 s
  // time limit of a report).
  TaskPool telemetryTasks{4};
  // Declared last so that they are destroyed (joined) first.
  // Per-file pipeline tasks, bounded; their timed steps (the completeness
  // check's next look) are due at once when the stop is requested.
  TaskPool pipelineTasks{TaskPool::kDefaultWorkers, stopSource.get_token()};
  // The terminal phase of each file (readiness check, PIN unlock, parsing
  // with its refund lookup, submission attempts): the terminal signs one
  // invoice at a time, so files queue here, where no request time limit
  // runs, instead of inside the terminal. Its size is [Service]
  // MaxConcurrent (at least one), set when the agent starts.
  TaskPool terminalTasks{1};
  PendingFilings pendingFilings;
  BackgroundTasks background;  // run routine, watchers, scans, status refresh
};

}  // namespace zrn
