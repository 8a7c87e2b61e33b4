/*
 * Runs queued closures on a fixed set of threads, and joins threads that were started one per
 * task. submit() and workerLoop() meet at queue_ and queuedKeys_, which change together under mu_.
 */
#include "core/tasks.h"

namespace zrn {

TaskPool::~TaskPool() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    queue_.clear();
    queuedKeys_.clear();
    workers.swap(workers_);
  }
  ready_.notify_all();
  // Joined without mu_ held, because a worker needs that lock to see closing_ and return.
  for (auto& t : workers) t.join();
}

void TaskPool::submit(std::string key, std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    if (workers_.empty()) {
      workers_.reserve(size_);
      for (std::size_t i = 0; i < size_; ++i) workers_.emplace_back([this] { workerLoop(); });
    }
    ++queuedKeys_[key];
    queue_.push_back({std::move(key), std::move(task)});
  }
  ready_.notify_one();
}

bool TaskPool::isQueued(const std::string& key) const {
  std::lock_guard lock(mu_);
  return queuedKeys_.contains(key);
}

void TaskPool::workerLoop() {
  for (;;) {
    Entry entry;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      if (closing_) return;
      entry = std::move(queue_.front());
      queue_.pop_front();
      // Keys are counted: one submitted twice goes 2, 1, then is erased, so isQueued() stays true
      // until the second copy starts.
      auto it = queuedKeys_.find(entry.key);
      if (it != queuedKeys_.end() && --it->second == 0) queuedKeys_.erase(it);
    }
    entry.task();
  }
}

void BackgroundTasks::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  threads_.emplace_back(std::move(task));
}

void BackgroundTasks::joinAll() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(threads_);
    }
    // A joined task may have spawned another, so only an empty batch ends the loop.
    if (batch.empty()) return;
    for (auto& t : batch) t.join();
  }
}

}  // namespace zrn
