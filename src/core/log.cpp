/*
 * Stamps messages with prefix and local time and hands them to the sinks and the log file. The
 * public calls filter by level, stamp outside the lock, then take `mu_` for writeStamped(), the
 * one place that touches the destinations. fatal() skips the filter and ends the process. The
 * functions at the end build the loggers: one on standard error, and the agent log, which falls
 * back to the console when its file does not open.
 */
#include "core/log.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/events.h"
#include "core/timefmt.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/outfile.h"

namespace zrn {

namespace {

constexpr uint64_t kMegabyte = 1024 * 1024;

LogLimits limitsOf(const Config& config) {
  // Negative settings become 0 before the cast, since -1 as a uint64_t would be an enormous limit.
  // A MaxLogSize of 3 gives 3145728 bytes; 0 turns rotation off.
  return {static_cast<uint64_t>(std::max(config.MaxLogSize, 0)) * kMegabyte,
          std::max(config.MaxBackups, 0)};
}

}  // namespace

std::optional<LogLevel> parseLogLevel(std::string_view text) {
  if (text == "DEBUG") return LogLevel::Debug;
  if (text == "INFO") return LogLevel::Info;
  if (text == "WARN") return LogLevel::Warn;
  if (text == "ERROR") return LogLevel::Error;
  return std::nullopt;
}

void Logger::apply(const Config& config) {
  setLevel(parseLogLevel(config.LogLevel).value_or(LogLevel::Info));
  // Only the file needs the lock; the level is atomic and read without it.
  MutexLock lock(mu_);
  if (file_) file_->setLimits(limitsOf(config));
}

std::string Logger::stamped(std::string_view message) const {
  std::string line = prefix_;
  line += logDateTime(platform::localNow());
  line.push_back(' ');
  line.append(message);
  // back() is valid even for an empty message, as the date and a space are already in the line.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::log(std::string_view message) {
  log(message.starts_with("WARNING: ") ? LogLevel::Warn : LogLevel::Info, message);
}

void Logger::log(LogLevel level, std::string_view message) {
  if (enabled(level)) write(message);
}

void Logger::logToFile(std::string_view message) {
  if (enabled(LogLevel::Info)) write(message, /*echo=*/false);
}

void Logger::logTogether(std::initializer_list<std::string_view> messages) {
  if (!enabled(LogLevel::Info)) return;
  std::vector<std::string> lines;
  lines.reserve(messages.size());
  for (auto message : messages) lines.push_back(stamped(message));
  MutexLock lock(mu_);
  writeStamped(lines, /*echo=*/true);
}

void Logger::write(std::string_view message, bool echo) {
  std::vector<std::string> lines{stamped(message)};
  MutexLock lock(mu_);
  writeStamped(lines, echo);
}

void Logger::writeStamped(const std::vector<std::string>& lines, bool echo) {
  // With no file the sinks get the line even when `echo` is false, or it would be lost.
  if (echo || !file_) {
    for (const auto& line : lines) {
      for (auto& sink : sinks_) sink(line);
    }
  }
  if (!file_) return;
  if (lines.size() == 1) {
    file_->write(lines.front());
  } else {
    // Joined so that LogFile checks its limit once for the whole group, and a rotation cannot
    // split it over two files.
    std::string joined;
    for (const auto& line : lines) joined += line;
    file_->write(joined);
  }
  if (auto failure = file_->takeRotationFailure()) {
    // Written directly, since log() would take `mu_` again while it is held here. It goes to the
    // sinks whatever `echo` says.
    std::string warning = stamped("WARNING: Failed to rotate the log file: " + *failure);
    for (auto& sink : sinks_) sink(warning);
    file_->write(warning);
  }
}

void Logger::fatal(std::string_view message) {
  write(message);
  reportEvent(Event::fatal, message);
  // _Exit: no static destructors run under threads that may still log.
  std::fflush(nullptr);
  std::_Exit(1);
}

Logger& defaultLogger() {
  static Logger logger("", {[](std::string_view line) { return platform::writeStderr(line); }});
  return logger;
}

std::shared_ptr<Logger> openAgentLog(const std::string& filePath, bool toConsole,
                                     Logger::Sink console, Logger& errors, LogLimits limits) {
  auto opened = LogFile::open(filePath, limits);
  if (!opened) {
    errors.logf("Failed to open log file {}: {}", filePath, opened.error().message());
    auto log = std::make_shared<Logger>(std::string(kAgentLogPrefix),
                                        std::vector<Logger::Sink>{std::move(console)});
    // Matches the sink chosen above: the console is in use here even when `toConsole` is false.
    log->setEchoesToConsole(true);
    return log;
  }
  std::vector<Logger::Sink> sinks;
  if (toConsole) sinks.push_back(std::move(console));
  auto log =
      std::make_shared<Logger>(std::string(kAgentLogPrefix), std::move(sinks), std::move(*opened));
  log->setEchoesToConsole(toConsole);
  return log;
}

std::shared_ptr<Logger> setupLogging(const Config& config) {
  auto log = openAgentLog(
      config.LogFilePath, config.LogToConsole,
      [](std::string_view line) { return platform::writeStdout(line); }, defaultLogger(),
      limitsOf(config));
  // The limits were already passed at opening; this call is needed for the level, which starts at
  // DEBUG in a new logger.
  log->apply(config);
  return log;
}

}  // namespace zrn
