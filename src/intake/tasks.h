// Threads of the running agent.
//
// TaskPool runs the pipeline's per-file tasks on a fixed number of worker
// threads, so that a burst of thousands of files queues instead of
// exhausting the threads or the address space of a 32-bit process. Tasks
// carry a key (the file's path) so that a detector can tell whether a task
// for a file is still waiting in the queue. A task may also be queued to
// start at a later time (submitAt): a file waiting to be complete then holds
// an entry in the pool, not a sleeping worker, so a few workers serve
// thousands of such waits.
//
// BackgroundTasks owns the long-lived workers (run routine, watchers,
// scans, status refresh) and joins them.
//
// Both are thread-safe. Neither requests cancellation itself: the tasks
// watch the StopSignals' tokens (core/stop_signals.h) and end on their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace zrn {

// What a pool's worker threads are: a name for the system's tools, and
// whether they give way to the agent's other threads when the processor is
// busy (platform/threads.h).
struct PoolWorkers {
  const char* name = "zrn-pool";
  bool givesWay = false;
};

class TaskPool {
 public:
  static constexpr std::size_t kDefaultWorkers = 16;

  using TimePoint = std::chrono::steady_clock::time_point;

  // When `stop` is requested, tasks queued with submitAt are due at once.
  explicit TaskPool(std::size_t workers = kDefaultWorkers, std::stop_token stop = {},
                    PoolWorkers traits = {});
  // close().
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; tasks start in submission order as workers come free.
  // The workers are started by the first submission.
  void submit(std::string key, std::function<void()> task);

  // Queues `task` to start at `when`, or at once when the pool's stop token
  // is requested. A due timed task starts before the tasks of submit; timed
  // tasks start in the order of their times. They have no key.
  void submitAt(TimePoint when, std::function<void()> task);

  // True while a task submitted with `key` waits in the queue (not yet
  // started).
  bool isQueued(const std::string& key) const;

  // Sets the number of workers (at least one). Before the first submission
  // it decides how many start; later a larger number starts more workers,
  // a smaller one takes effect only in a new pool.
  void setWorkers(std::size_t workers);

  // Drops the tasks still queued (their functions are destroyed without
  // running) and joins the workers after their current task; later
  // submissions are dropped the same way. Idempotent. Must not be called
  // from one of the pool's tasks. Lets owners of pools whose tasks submit to
  // each other close them in an order of their choosing while all pools
  // still exist.
  void close();

 private:
  struct Entry {
    std::string key;
    std::function<void()> task;
  };
  struct Timed {
    TimePoint when;
    std::uint64_t seq;  // keeps equal times in submission order
    std::function<void()> task;
  };
  struct Later {
    bool operator()(const Timed& a, const Timed& b) const {
      return a.when != b.when ? a.when > b.when : a.seq > b.seq;
    }
  };
  void startWorkersLocked() REQUIRES(mu_);
  void workerLoop();

  std::size_t size_ GUARDED_BY(mu_);
  const std::stop_token stop_;
  const PoolWorkers traits_;
  mutable Mutex mu_;
  CondVar ready_;
  std::deque<Entry> queue_ GUARDED_BY(mu_);
  std::priority_queue<Timed, std::vector<Timed>, Later> timed_ GUARDED_BY(mu_);
  std::uint64_t timedSeq_ GUARDED_BY(mu_) = 0;
  // One idle worker sleeps until the earliest timed task; the others sleep
  // until they are notified, so a timed task wakes one thread, not all.
  bool timerWaiter_ GUARDED_BY(mu_) = false;
  std::unordered_map<std::string, int> queuedKeys_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  // Wakes the workers when stop_ is requested (declared last: removed first).
  std::optional<std::stop_callback<std::function<void()>>> onStop_;
};

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { joinAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `task` on a thread of its own. Threads of tasks that have ended
  // are joined here, so that an agent that runs for years (a hold's probe
  // starts one thread per hold) does not keep one per task ever started.
  void spawn(std::function<void()> task);

  // Joins every task started so far, including those that the joined tasks
  // started meanwhile. Must not be called from one of these tasks.
  void joinAll();

  // Threads not yet joined.
  std::size_t size();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  Mutex mu_;
  std::vector<Worker> workers_ GUARDED_BY(mu_);
};

}  // namespace zrn
