/*
 * Keeps a small text file with a start line and, once the run has stopped, a stop line, and reads
 * it back. Both writers replace the whole text, so recording the stop needs the start time again.
 */
#include "core/run_marker.h"

#include <string_view>

#include "core/timefmt.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace zrn {
namespace {

constexpr std::string_view kStarted = "started ";
constexpr std::string_view kStopped = "stopped ";

std::string line(std::string_view word, std::chrono::system_clock::time_point t) {
  return std::string(word) + rfc3339Seconds(platform::toLocalTime(t)) + "\n";
}

Result<void> write(const std::string& path, const std::string& text) {
  if (auto written = platform::writeFileAtomic(path, text); !written) return written;
  // An error from here comes after the new text is already in place.
  return platform::syncFolder(platform::folderOf(path));
}

}  // namespace

std::optional<PreviousRun> readRunMarker(const std::string& path) {
  auto text = platform::readFile(path);
  if (!text) return std::nullopt;
  std::optional<PreviousRun> run;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view l = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // The last start that parses wins, and it clears a stop read before it.
    if (l.starts_with(kStarted)) {
      if (auto t = parseRfc3339(l.substr(kStarted.size()))) run = PreviousRun{*t, false};
    } else if (l.starts_with(kStopped) && run) {
      // The stop's time is not read, so a damaged one still counts as a stop.
      run->stopped = true;
    }
  }
  return run;
}

Result<void> markRunStarted(const std::string& path, std::chrono::system_clock::time_point when) {
  return write(path, line(kStarted, when));
}

Result<void> markRunStopped(const std::string& path, std::chrono::system_clock::time_point started,
                            std::chrono::system_clock::time_point when) {
  return write(path, line(kStarted, started) + line(kStopped, when));
}

}  // namespace zrn
