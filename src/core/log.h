// Logger: the agent log and the default logger.
//
// Agent log lines read "[ZRN-Agent] YYYY/MM/DD HH:MM:SS message"; default
// logger lines (standard error, before or outside the agent log) read
// "YYYY/MM/DD HH:MM:SS message". Local time, whole seconds.
//
// Each call writes exactly one line in one write per destination, under the
// logger's own lock, so lines of concurrent callers never mix; a LF is added
// when the message does not end with one. Write failures are ignored.
// Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zrn {

class Logger {
 public:
  // A destination takes one whole line and reports whether it took it.
  using Sink = std::function<bool(std::string_view line)>;

  Logger(std::string prefix, std::vector<Sink> sinks)
      : prefix_(std::move(prefix)), sinks_(std::move(sinks)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One line of text.
  void log(std::string_view message);

  // A formatted line ({fmt} syntax).
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::string prefix_;
  std::mutex mu_;
  std::vector<Sink> sinks_;  // guarded by mu_ while writing
};

// The process-wide default logger on standard error (no prefix).
Logger& defaultLogger();

// The prefix of the agent log.
inline constexpr std::string_view kAgentLogPrefix = "[ZRN-Agent] ";

}  // namespace zrn
