// The pieces of the running agent and Agent, the view that names them.
//
// Each piece has its own lock (or none) and its own narrow interface: the
// configuration store (core/config_store.h), the status record
// (core/status.h), the terminal hold (core/terminal_hold.h), the task pools
// (core/tasks.h), the console output (core/console_output.h), and below
// the stop signals, the heartbeat record and the pending filings. The app
// layer's AgentHost (app/host.h) builds them in order and stops them in the reverse order;
// Agent only refers to them, so the flows that use most of them (the
// pipeline, the start and the stop) take one argument.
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

#include "base/mutex.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/console_output.h"
#include "core/invoice_numbers.h"
#include "core/log.h"
#include "core/status.h"
#include "core/tasks.h"
#include "core/terminal_hold.h"
#include "core/timings.h"

namespace zrn {

class TerminalClient;
class DayRecord;
namespace web {
class PageService;
}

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
  // The stop: requested by stop (app/lifecycle.h).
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

// The pieces of one running agent, by reference. Built in one place (the
// AgentHost that owns the pieces); copying it copies the references only.
struct Agent {
  ConfigStore& config;
  StatusRecord& status;
  TerminalHold& hold;  // on while the terminal is unavailable (intake/hold.h)
  Timings& timings;
  StopSignals& stops;
  // The agent log and the terminal client: slots of the host, filled once
  // the configuration is loaded. The terminal client is made and used above
  // this layer (the terminal code defines it); its deleter is fixed where it
  // is made, so this header needs only its name.
  std::shared_ptr<Logger>& logger;
  std::shared_ptr<TerminalClient>& terminal;
  ConsoleOutput& console;

  WaitGroup& processing;                      // pipeline tasks in flight
  std::atomic<int32_t>& currentlyProcessing;  // files inside the pipeline now
  HeartbeatRecord& heartbeat;
  PendingFilings& pendingFilings;
  InvoiceNumbers& invoiceNumbers;  // the numbers the terminal gave this agent
  // Today's filings for the shop's page (intake/day_record.h); records
  // nothing until the page starts.
  DayRecord& dayRecord;
  // The shop's page (web/service.h): a slot of the host, made and used
  // above this layer; it follows [Web] Listen.
  std::unique_ptr<web::PageService>& page;

  // Portal reports, started by pipeline tasks. stop does not wait for them.
  TaskPool& telemetryTasks;
  // Per-file pipeline tasks, bounded; their timed steps (the completeness
  // check's next look) are due at once when the stop is requested.
  TaskPool& pipelineTasks;
  // The terminal phase of each file (readiness check, PIN unlock, parsing
  // with its refund lookup, submission attempts): the terminal signs one
  // invoice at a time, so files queue here, where no request time limit
  // runs, instead of inside the terminal. Its size is [Service]
  // MaxConcurrent (at least one), set when the agent starts.
  TaskPool& terminalTasks;
  BackgroundTasks& background;  // run routine, watchers, scans, status refresh

  // The cancellation context: requested by stop (app/lifecycle.h).
  std::stop_token ctx() const { return stops.stopToken(); }
  // Ends the exchanges that may sign an invoice (StopSignals::abandon).
  std::stop_token exchangeCtx() const { return stops.abandonToken(); }
  void print(std::string_view text) const { console.print(text); }
};

}  // namespace zrn
