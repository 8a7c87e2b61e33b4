#include "core/log.h"

#include <cstdio>
#include <cstdlib>

#include "core/config.h"
#include "core/events.h"
#include "core/timefmt.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/outfile.h"

namespace zrn {

void Logger::log(std::string_view message) {
  std::string line = prefix_;
  line += logDateTime(platform::localNow());
  line.push_back(' ');
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  MutexLock lock(mu_);
  for (auto& sink : sinks_) sink(line);
}

void Logger::fatal(std::string_view message) {
  log(message);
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
                                     Logger::Sink console, Logger& errors) {
  auto opened = platform::OutputFile::open(filePath, platform::OutputFile::Mode::Append);
  if (!opened) {
    errors.logf("Failed to open log file {}: {}", filePath, opened.error().message());
    return std::make_shared<Logger>(std::string(kAgentLogPrefix),
                                    std::vector<Logger::Sink>{std::move(console)});
  }
  std::shared_ptr<platform::OutputFile> file = std::move(*opened);
  Logger::Sink fileSink = [file](std::string_view line) { return file->write(line); };
  std::vector<Logger::Sink> sinks;
  if (toConsole) sinks.push_back(std::move(console));
  sinks.push_back(std::move(fileSink));
  return std::make_shared<Logger>(std::string(kAgentLogPrefix), std::move(sinks));
}

std::shared_ptr<Logger> setupLogging(const Config& config) {
  return openAgentLog(
      config.LogFilePath, config.LogToConsole,
      [](std::string_view line) { return platform::writeStdout(line); }, defaultLogger());
}

}  // namespace zrn
