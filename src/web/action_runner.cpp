/*
 * Keeps two lists under one mutex, the outcomes and the threads, which share each Entry. start()
 * joins finished threads, checks the limits, files a Running entry and launches the work; that
 * thread then writes through update() until it leaves Done or Failed. Readers get copies made
 * under the lock, so none holds a reference into the lists.
 */
#include "web/action_runner.h"

#include <algorithm>
#include <utility>

namespace zrn::web {

struct ActionRunner::Entry {
  Outcome outcome;
};

// A limit of 0 becomes 1, as otherwise every start would be refused.
ActionRunner::ActionRunner(size_t maxRunning) : maxRunning_(std::max<size_t>(1, maxRunning)) {}

ActionRunner::~ActionRunner() {
  stop_.request_stop();
  std::vector<Thread> threads;
  {
    MutexLock lock(mu_);
    threads = std::move(threads_);
  }
  // Joined without the lock: an ending action takes it to leave its outcome.
  for (auto& t : threads) t.thread.join();
}

Result<uint64_t> ActionRunner::start(const std::string& key, const std::string& action,
                                     const std::string& startText, Work work) {
  MutexLock lock(mu_);
  reapLocked();
  size_t running = 0;
  for (const auto& e : entries_) {
    if (e->outcome.state != State::Running) continue;
    if (e->outcome.key == key) return fail("already under way: wait for its answer");
    ++running;
  }
  if (running >= maxRunning_) {
    return fail("the agent is busy with " + std::to_string(running) +
                " actions: try again when one has answered");
  }
  // What is left under this key has finished, since a running one returned above.
  std::erase_if(entries_, [&](const auto& e) { return e->outcome.key == key; });
  auto entry = std::make_shared<Entry>();
  const auto now = std::chrono::system_clock::now();
  entry->outcome = {nextId_++, key, action, State::Running, startText, now, now};
  entries_.insert(entries_.begin(), entry);
  // Finished outcomes beyond the kept number go, oldest first.
  for (size_t i = entries_.size(); i-- > 0 && entries_.size() > kKept;) {
    // Running entries are passed over, so the list can stay above kKept if too many run. With 33
    // entries the scan begins at index 32, the oldest, and ends after one removal if that one has
    // finished.
    if (entries_[i]->outcome.state != State::Running) entries_.erase(entries_.begin() + i);
  }
  const uint64_t id = entry->outcome.id;
  // The lock is still held here, so even work that ends at once waits in update() until its thread
  // is in threads_.
  std::jthread thread([this, entry, work = std::move(work), stop = stop_.get_token()] {
    Say say = [this, entry](std::string text) { update(*entry, State::Running, std::move(text)); };
    Finished finished;
    try {
      finished = work(stop, say);
    } catch (const std::exception& e) {
      finished = {false, std::string("the action failed: ") + e.what()};
    }
    update(*entry, finished.ok ? State::Done : State::Failed, std::move(finished.text));
  });
  threads_.push_back({std::move(thread), entry});
  return id;
}

void ActionRunner::update(Entry& entry, State state, std::string text) {
  MutexLock lock(mu_);
  entry.outcome.state = state;
  entry.outcome.text = std::move(text);
  entry.outcome.at = std::chrono::system_clock::now();
}

void ActionRunner::reapLocked() {
  // A finished action's thread has left its outcome and only returns: the
  // join is short, and an agent that runs for years keeps no dead threads.
  std::erase_if(threads_, [](Thread& t) {
    // Read under the lock that update() took to write it, so a finished state means the thread
    // needs mu_ no more.
    if (t.entry->outcome.state == State::Running) return false;
    t.thread.join();
    return true;
  });
}

std::vector<ActionRunner::Outcome> ActionRunner::outcomes() const {
  MutexLock lock(mu_);
  std::vector<Outcome> all;
  all.reserve(entries_.size());
  for (const auto& e : entries_) all.push_back(e->outcome);
  return all;
}

std::optional<ActionRunner::Outcome> ActionRunner::outcome(const std::string& key) const {
  MutexLock lock(mu_);
  for (const auto& e : entries_) {
    if (e->outcome.key == key) return e->outcome;
  }
  return std::nullopt;
}

void ActionRunner::forget(const std::string& key) {
  MutexLock lock(mu_);
  std::erase_if(entries_, [&](const auto& e) {
    return e->outcome.key == key && e->outcome.state != State::Running;
  });
}

}  // namespace zrn::web
