// Status: the runtime status record mirrored to status.json.
//
// Text and time fields are guarded by Agent::statusMutex; the two file
// counters are atomics changed outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string>
#include <string_view>

namespace zrn {

class Agent;

using TimePoint = std::chrono::system_clock::time_point;

struct Status {
  std::string Version;
  std::string Status;  // "initializing", "starting", "running", "stopping", "stopped"
  TimePoint StartTime{};
  std::string LastProcessed;
  TimePoint LastProcessedTime{};  // zero (epoch) until the first archived file
  bool HasLastProcessedTime = false;
  std::atomic<int64_t> FilesProcessed{0};
  std::atomic<int64_t> FilesError{0};
  int32_t CurrentlyProcessing = 0;
  std::string LastError;  // omitted from the file while empty
  TimePoint ConfigLoaded{};
  bool HasConfigLoaded = false;
  // The terminal hold, copied from Agent::hold at each write.
  bool Held = false;
  TimePoint HeldSince{};  // zero (epoch) while not held
  // Files waiting in the inbox and the age of the oldest, as of the last
  // refreshInboxFigures of intake/inbox.h (the periodic refresh and the hold's changes).
  int64_t InboxWaiting = 0;
  int64_t OldestWaitingSeconds = 0;  // 0 while none waits
};

// Bookkeeping of the writes of status.json, guarded by Agent::statusMutex.
// Writes are batched: a thread that finds no write under way writes the
// record as it stands, and writes again while others changed it meanwhile;
// those others wait until a write that began after their change is done. So
// a burst of changes costs far fewer writes than changes, and every change is
// in the file when its call returns.
struct StatusFileWrites {
  uint64_t changed = 0;              // changes so far
  uint64_t written = 0;              // changes that the last finished write holds
  bool writing = false;              // a thread writes (outside the lock)
  std::condition_variable_any done;  // a write finished
};

// Status words.
inline constexpr std::string_view kStatusInitializing = "initializing";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusStopped = "stopped";

// The status.json text of `s`: keys in record order, two-blank indent, no
// line end after the closing brace, "last_error" left out while empty. The
// hold and inbox fields come last ("terminal_hold", "terminal_hold_since",
// "inbox_waiting", "inbox_oldest_age_seconds").
// The caller holds Agent::statusMutex (the text fields must not change).
std::string statusJson(const Status& s);

// Path of status.json: beside config.ini.
std::string statusFilePath(const Agent& agent);

// Sets the status word (and, when `lastProcessed` is not empty, the last
// archived file's name and time), copies Agent::currentlyProcessing, and
// rewrites status.json whole (temporary file and rename, so a reader never
// sees half a file). The record changes under Agent::statusMutex; the write
// is batched with those of other threads (StatusFileWrites) and done when
// this returns. Write failures are ignored; the record in memory keeps the
// new values. Thread-safe.
void updateStatus(Agent& agent, std::string_view status, const std::string& lastProcessed);

// Rewrites status.json with the current word (and the hold and inbox
// figures as they stand). Thread-safe.
void rewriteStatus(Agent& agent);

// The error filing's counter step: FilesError plus one and LastError set,
// without a file write (the next write carries them). Thread-safe.
void recordFileError(Agent& agent, const std::string& reason);

}  // namespace zrn
