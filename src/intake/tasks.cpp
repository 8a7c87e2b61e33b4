#include "intake/tasks.h"

#include "platform/threads.h"

namespace zrn {

TaskPool::TaskPool(std::size_t workers, std::stop_token stop, PoolWorkers traits)
    : size_(workers ? workers : 1), stop_(std::move(stop)), traits_(traits) {
  if (stop_.stop_possible()) {
    // Under the lock, so that a worker between its look at the token and
    // its wait cannot miss the wake-up.
    onStop_.emplace(stop_, std::function<void()>([this] {
                      MutexLock lock(mu_);
                      ready_.notify_all();
                    }));
  }
}

TaskPool::~TaskPool() { close(); }

void TaskPool::setWorkers(std::size_t workers) {
  MutexLock lock(mu_);
  if (closing_) return;
  const std::size_t wanted = workers ? workers : 1;
  if (wanted <= size_) {
    if (workers_.empty()) size_ = wanted;
    return;
  }
  size_ = wanted;
  if (workers_.empty()) return;
  while (workers_.size() < size_) workers_.emplace_back([this] { workerLoop(); });
}

void TaskPool::close() {
  std::vector<std::thread> workers;
  // Dropped outside the lock: a task's captures may do anything when
  // destroyed.
  std::deque<Entry> queued;
  std::priority_queue<Timed, std::vector<Timed>, Later> timed;
  {
    MutexLock lock(mu_);
    closing_ = true;
    queued.swap(queue_);
    std::swap(timed, timed_);
    queuedKeys_.clear();
    workers.swap(workers_);
  }
  ready_.notify_all();
  for (auto& t : workers) t.join();
}

void TaskPool::startWorkersLocked() {
  if (!workers_.empty()) return;
  workers_.reserve(size_);
  for (std::size_t i = 0; i < size_; ++i) workers_.emplace_back([this] { workerLoop(); });
}

void TaskPool::submit(std::string key, std::function<void()> task) {
  {
    MutexLock lock(mu_);
    if (closing_) return;
    startWorkersLocked();
    ++queuedKeys_[key];
    queue_.push_back({std::move(key), std::move(task)});
  }
  ready_.notify_one();
}

void TaskPool::submitAt(TimePoint when, std::function<void()> task) {
  bool earliest = false, waiter = false;
  const bool due = when <= std::chrono::steady_clock::now();
  {
    MutexLock lock(mu_);
    if (closing_) return;
    startWorkersLocked();
    earliest = timed_.empty() || when < timed_.top().when;
    waiter = timerWaiter_;
    timed_.push({when, timedSeq_++, std::move(task)});
  }
  // A task due now is taken by any one worker (the accepted invoices'
  // filings come this way, one per file: waking every idle worker for each
  // would take the CPU from the terminal's turn). A new earliest time in the
  // future must reach the worker that sleeps until the old one.
  if (due || (!earliest && !waiter)) {
    ready_.notify_one();
  } else if (earliest) {
    ready_.notify_all();
  }
}

bool TaskPool::isQueued(const std::string& key) const {
  MutexLock lock(mu_);
  return queuedKeys_.contains(key);
}

void TaskPool::workerLoop() {
  platform::nameThisThread(traits_.name);
  if (traits_.givesWay) platform::lowerThisThreadPriority();
  for (;;) {
    std::function<void()> task;
    bool more = false;
    {
      MutexLock lock(mu_);
      for (;;) {
        if (closing_) return;
        const bool stopped = stop_.stop_requested();
        if (!timed_.empty() && (stopped || timed_.top().when <= std::chrono::steady_clock::now())) {
          // top() is const; the entry is popped right after its task is taken.
          task = std::move(const_cast<Timed&>(timed_.top()).task);
          timed_.pop();
          break;
        }
        if (!queue_.empty()) {
          Entry entry = std::move(queue_.front());
          queue_.pop_front();
          auto it = queuedKeys_.find(entry.key);
          if (it != queuedKeys_.end() && --it->second == 0) queuedKeys_.erase(it);
          task = std::move(entry.task);
          break;
        }
        if (!timed_.empty() && !timerWaiter_ && !stopped) {
          timerWaiter_ = true;
          // A copy: submissions during the wait may move the queue's storage.
          const auto when = timed_.top().when;
          ready_.wait_until(lock, when);
          timerWaiter_ = false;
        } else {
          ready_.wait(lock);
        }
      }
      // Hand on what is left: queued work, or the timer wait this worker
      // may have given up.
      more = !queue_.empty() || (!timed_.empty() && !timerWaiter_);
    }
    if (more) ready_.notify_one();
    task();
  }
}

void BackgroundTasks::spawn(std::function<void()> task) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> finished;
  {
    MutexLock lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->ended->load()) {
        finished.push_back(std::move(it->thread));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    workers_.push_back({std::thread([task = std::move(task), ended] {
                          task();
                          ended->store(true);
                        }),
                        ended});
  }
  // Their tasks have returned: each join waits for a thread's last steps.
  for (auto& t : finished) t.join();
}

void BackgroundTasks::joinAll() {
  for (;;) {
    std::vector<Worker> batch;
    {
      MutexLock lock(mu_);
      batch.swap(workers_);
    }
    if (batch.empty()) return;
    for (auto& w : batch) w.thread.join();
  }
}

std::size_t BackgroundTasks::size() {
  MutexLock lock(mu_);
  return workers_.size();
}

}  // namespace zrn
