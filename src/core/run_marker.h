// The run marker: a small file beside status.json that says whether the
// last run of the agent reached "stopped". Written at the start of a run
// ("started <time>") and again when it stops ("stopped <time>" added), each
// time whole through a temporary file, its folder flushed, so that a power
// cut leaves either the old text or the new. A marker that says started and
// not stopped after a run ended means the run ended without its stop (a
// power cut, a crash, a killed process).
//
// Functions only; the caller keeps one writer at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/error.h"

namespace zrn {

inline constexpr const char* kRunMarkerName = "last_run.txt";

struct PreviousRun {
  std::chrono::system_clock::time_point started;
  bool stopped = false;
};

// The run the marker at `path` describes; none when there is no marker (a
// first start) or its text names no start.
std::optional<PreviousRun> readRunMarker(const std::string& path);

[[nodiscard]] Result<void> markRunStarted(const std::string& path,
                                          std::chrono::system_clock::time_point when);
[[nodiscard]] Result<void> markRunStopped(const std::string& path,
                                          std::chrono::system_clock::time_point started,
                                          std::chrono::system_clock::time_point when);

}  // namespace zrn
