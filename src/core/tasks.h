// Threads of the running agent.
//
// TaskPool runs the pipeline's per-file tasks on a fixed number of worker
// threads, so that a burst of thousands of files queues instead of
// exhausting the threads or the address space of a 32-bit process. Tasks
// carry a key (the file's path) so that a detector can tell whether a task
// for a file is still waiting in the queue.
//
// BackgroundTasks owns the long-lived workers (run routine, watchers,
// scans, status refresh) and joins them.
//
// Both are thread-safe. Neither requests cancellation itself: the tasks
// watch Agent's stop token and end on their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zrn {

class TaskPool {
 public:
  static constexpr std::size_t kDefaultWorkers = 16;

  explicit TaskPool(std::size_t workers = kDefaultWorkers) : size_(workers ? workers : 1) {}
  // Drops the tasks still queued (their functions are destroyed without
  // running) and joins the workers after their current task.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `task`; tasks start in submission order as workers come free.
  // The workers are started by the first submission.
  void submit(std::string key, std::function<void()> task);

  // True while a task submitted with `key` waits in the queue (not yet
  // started).
  bool isQueued(const std::string& key) const;

 private:
  struct Entry {
    std::string key;
    std::function<void()> task;
  };
  void workerLoop();

  const std::size_t size_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Entry> queue_;                          // guarded by mu_
  std::unordered_map<std::string, int> queuedKeys_;  // guarded by mu_
  bool closing_ = false;                             // guarded by mu_
  std::vector<std::thread> workers_;                 // guarded by mu_
};

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { joinAll(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // Starts `task` on a thread of its own.
  void spawn(std::function<void()> task);

  // Joins every task started so far, including those that the joined tasks
  // started meanwhile. Must not be called from one of these tasks.
  void joinAll();

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
};

}  // namespace zrn
