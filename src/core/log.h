// Logger: the agent log and the default logger.
//
// Agent log lines read "[ZRN-Agent] YYYY/MM/DD HH:MM:SS message"; default
// logger lines (standard error, before or outside the agent log) read
// "YYYY/MM/DD HH:MM:SS message". Local time, whole seconds.
//
// Each call writes exactly one line, in one write per destination, under the
// logger's own lock, so lines of concurrent callers never mix; a LF is added
// when the message does not end with one. Every destination is offered every
// line: one that refuses a line (standard output with no console behind it)
// does not keep it from the next (the log file, the log of record). Write
// failures are otherwise ignored. Thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"

namespace zrn {

struct Config;

class Logger {
 public:
  // A destination takes one whole line and reports whether it took it.
  using Sink = std::function<bool(std::string_view line)>;

  // `prefix` stands ahead of the date ("[ZRN-Agent] " or nothing).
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

  // A fatal line: writes `message`, reports it as Event::fatal
  // (core/events.h) and ends the process with exit status 1.
  // For the entry point and the run routine only. A text ending in a colon
  // is followed directly by the error: fatal("Failed to X:" + e.message()).
  [[noreturn]] void fatal(std::string_view message);

 private:
  std::string prefix_;
  Mutex mu_;
  std::vector<Sink> sinks_ GUARDED_BY(mu_);
};

// The process-wide default logger on standard error (no prefix).
Logger& defaultLogger();

// The prefix of the agent log.
inline constexpr std::string_view kAgentLogPrefix = "[ZRN-Agent] ";

// Builds the agent log: the file at `filePath` (opened for appending,
// created 0644 when missing; its folder is not created), preceded by
// `console` when `toConsole`. When the file cannot be opened, "Failed to open
// log file <path>: <error>" goes to `errors` and the agent log writes to
// `console` alone, whatever `toConsole` says. Relative paths are taken from
// the working directory.
std::shared_ptr<Logger> openAgentLog(const std::string& filePath, bool toConsole,
                                     Logger::Sink console, Logger& errors);

// The agent log of `config` (its FilePath and Console), with standard output
// as the console and the default logger for the open error. Each call opens
// the file again.
std::shared_ptr<Logger> setupLogging(const Config& config);

}  // namespace zrn
