// Logger: the agent log and the default logger.
//
// Agent log lines read "[ZRN-Agent] YYYY/MM/DD HH:MM:SS message"; default
// logger lines (standard error, before or outside the agent log) read
// "YYYY/MM/DD HH:MM:SS message". Local time, whole seconds.
//
// Each call writes exactly one line (logTogether: its lines, in one write to
// the file), in one write per destination, under the logger's own lock, so
// lines of concurrent callers never mix; a LF is added
// when the message does not end with one. Every destination is offered every
// line: one that refuses a line (standard output with no console behind it)
// does not keep it from the next (the log file, the log of record). Write
// failures are otherwise ignored. Thread-safe.
//
// Each line has a level. A logger writes the lines at or above its level
// (DEBUG < INFO < WARN < ERROR); a new one writes every line until apply()
// gives it the configured [Logging] Level. log() and logf() write INFO
// lines, WARN lines when the message begins "WARNING: "; the others name
// their level. always() lines and fatal lines pass whatever the level:
// they say why the agent starts and stops.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "core/logfile.h"

namespace zrn {

struct Config;

enum class LogLevel { Debug, Info, Warn, Error };

// The level that [Logging] Level names: exactly "DEBUG", "INFO", "WARN" or
// "ERROR"; none for any other text.
std::optional<LogLevel> parseLogLevel(std::string_view text);

class Logger {
 public:
  // A destination takes one whole line and reports whether it took it.
  using Sink = std::function<bool(std::string_view line)>;

  // `prefix` stands ahead of the date ("[ZRN-Agent] " or nothing). Lines
  // go to `sinks` in order, then to `file` when there is one.
  Logger(std::string prefix, std::vector<Sink> sinks, std::unique_ptr<LogFile> file = nullptr)
      : prefix_(std::move(prefix)), sinks_(std::move(sinks)), file_(std::move(file)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The level from [Logging] Level (INFO when it names none) and the file's
  // limits from MaxSize (MB) and MaxBackups; from the next line on.
  void apply(const Config& config);
  void setLevel(LogLevel level) { level_.store(level, std::memory_order_relaxed); }
  bool enabled(LogLevel level) const { return level >= level_.load(std::memory_order_relaxed); }

  // True when the lines reach the console (standard output).
  bool echoesToConsole() const { return echoesToConsole_; }
  void setEchoesToConsole(bool on) { echoesToConsole_ = on; }

  // One line of text: INFO, or WARN when it begins "WARNING: ".
  void log(std::string_view message);
  void log(LogLevel level, std::string_view message);
  void debug(std::string_view message) { log(LogLevel::Debug, message); }
  void warn(std::string_view message) { log(LogLevel::Warn, message); }
  void error(std::string_view message) { log(LogLevel::Error, message); }
  // INFO lines that belong together, written as one write, so that no
  // other caller's line comes between them.
  void logTogether(std::initializer_list<std::string_view> messages);
  // A line written at every level.
  void always(std::string_view message) { write(message); }
  // An INFO line for the log file alone, not echoed on the console (for
  // text the caller shows there itself); to the console when there is no
  // file.
  void logToFile(std::string_view message);

  // Formatted lines ({fmt} syntax), at the level of their names.
  template <typename... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    log(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void debugf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled(LogLevel::Debug)) write(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void warnf(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Warn, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void errorf(fmt::format_string<Args...> format, Args&&... args) {
    log(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
  }

  // A fatal line: writes `message`, reports it as Event::fatal
  // (core/events.h) and ends the process with exit status 1.
  // For the entry point and the run routine only. A text ending in a colon
  // is followed directly by the error: fatal("Failed to X:" + e.message()).
  [[noreturn]] void fatal(std::string_view message);

 private:
  void write(std::string_view message, bool echo = true);
  // Writes the stamped `lines` (each one line, a LF at its end) to every
  // destination: one write per line to the sinks, one to the file.
  void writeStamped(const std::vector<std::string>& lines, bool echo) REQUIRES(mu_);
  std::string stamped(std::string_view message) const;

  std::string prefix_;
  std::atomic<LogLevel> level_{LogLevel::Debug};
  bool echoesToConsole_ = false;  // set before the logger is shared
  Mutex mu_;
  std::vector<Sink> sinks_ GUARDED_BY(mu_);
  std::unique_ptr<LogFile> file_ GUARDED_BY(mu_);
};

// The process-wide default logger on standard error (no prefix).
Logger& defaultLogger();

// The prefix of the agent log.
inline constexpr std::string_view kAgentLogPrefix = "[ZRN-Agent] ";

// Builds the agent log: the file at `filePath` (opened for appending,
// created 0644 when missing; its folder is not created, rotated by
// `limits`), preceded by `console` when `toConsole`. When the file cannot be opened, "Failed to
// open log file <path>: <error>" goes to `errors` and the agent log writes to `console` alone,
// whatever `toConsole` says. Relative paths are taken from the working directory.
std::shared_ptr<Logger> openAgentLog(const std::string& filePath, bool toConsole,
                                     Logger::Sink console, Logger& errors, LogLimits limits = {});

// The agent log of `config` (its FilePath and Console, and apply()'s
// Level, MaxSize and MaxBackups), with standard output as the console and
// the default logger for the open error. Each call opens the file again.
std::shared_ptr<Logger> setupLogging(const Config& config);

}  // namespace zrn
