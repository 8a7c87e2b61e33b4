// Status: the runtime status record mirrored to status.json.
//
// Text and time fields are guarded by Agent::statusMutex; the two file
// counters are atomics changed outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace zrn {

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
};

}  // namespace zrn
