// ActionRunner: runs what a person starts on the shop's page off the page
// server's thread, and keeps each action's latest outcome for the page to
// show.
//
// An action is named by a key, the thing it acts on (a file of the error
// folder: "2025-03-14/K0001.INP"; the terminal: "terminal"), and by what it
// does ("ask-terminal"). start() answers at once with the action's id; the
// work runs on a thread of its own, which ends with it. At most
// `maxRunning` actions run at once, and one key has at most one action
// running: a start beyond either is refused with a reason for the person,
// so that a second press, or many, cannot queue up work or ask the terminal
// twice about one file. While it runs, an action may say what it is doing
// (say()); what its work returns is its outcome. The latest outcome of each
// key is kept, the newest kKept keys' at most (the oldest finished ones
// dropped first), until the key's next action replaces it or forget().
//
// Any part of the page can use it: a work function is handed the runner's
// stop token (requested by the destructor) and a say(); it must return soon
// after the stop, and never call back into the runner. Thread-safe. The
// destructor requests every action's stop and joins their threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace zrn::web {

class ActionRunner {
 public:
  static constexpr size_t kDefaultRunning = 4;
  static constexpr size_t kKept = 32;

  enum class State { Running, Done, Failed };
  struct Outcome {
    uint64_t id = 0;
    std::string key;
    std::string action;
    State state = State::Running;
    std::string text;  // for a person: what it does now, or its result
    std::chrono::system_clock::time_point started;
    std::chrono::system_clock::time_point at;  // of the text
  };
  struct Finished {
    bool ok = false;  // Done, else Failed
    std::string text;
  };
  using Say = std::function<void(std::string)>;
  using Work = std::function<Finished(std::stop_token, const Say&)>;

  explicit ActionRunner(size_t maxRunning = kDefaultRunning);
  ~ActionRunner();
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  // Starts `work` for `key`, its outcome reading `startText` until it says
  // more. Fails (the text for the person) while an action of `key` runs or
  // `maxRunning` actions run.
  [[nodiscard]] Result<uint64_t> start(const std::string& key, const std::string& action,
                                       const std::string& startText, Work work);

  // The latest outcome of each key, newest first.
  std::vector<Outcome> outcomes() const;
  std::optional<Outcome> outcome(const std::string& key) const;
  // Drops the outcome of `key` unless its action runs.
  void forget(const std::string& key);

 private:
  struct Entry;
  struct Thread {
    std::jthread thread;
    std::shared_ptr<Entry> entry;
  };
  void update(Entry& entry, State state, std::string text);
  void reapLocked() REQUIRES(mu_);

  const size_t maxRunning_;
  mutable Mutex mu_;
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  // Newest first.
  std::vector<std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  std::vector<Thread> threads_ GUARDED_BY(mu_);
  std::stop_source stop_;
};

}  // namespace zrn::web
