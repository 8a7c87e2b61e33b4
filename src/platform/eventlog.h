// EventLog: entries in the system's event log for the people who watch the
// machine rather than the agent's own log.
//
// Windows: the Application log, under the event source given at
// construction (registered by the service install, with the system's
// generic message file that shows an entry's text as written; ids 1 to
// 1000 have a message there). Linux: nothing is written; systemd's journal
// already receives the agent's standard error and its log.
//
// The event log is a convenience, never a reason to fail: a source that
// cannot be registered or an entry the system refuses is dropped without a
// word, and a write never waits for anything but the system's answer. The
// source is registered at the first write and kept; while it cannot be,
// each write tries again. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace zrn::platform {

enum class EventType { information, warning, error };

class EventLog {
 public:
  explicit EventLog(std::string source);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes one entry with event id `id` (1..1000) and the UTF-8 text
  // `message` (written as UTF-16; cut at the system's limit for one text).
  // True when the system took it; false when it did not or this system has
  // no such log. Callers may ignore the answer.
  bool write(EventType type, std::uint16_t id, std::string_view message);

 private:
  const std::string source_;
  Mutex mu_;
  [[maybe_unused]] void* handle_ GUARDED_BY(mu_) = nullptr;  // the registered source (Windows)
};

}  // namespace zrn::platform
