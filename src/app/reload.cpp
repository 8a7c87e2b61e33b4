#include "app/reload.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/status.h"
#include "platform/fs.h"
#include "platform/watcher.h"
#include "terminal/client.h"
#include "web/service.h"

namespace zrn {

namespace {

void reload(const ReloadUses& to) {
  to.logger.log("Configuration file changed, reloading...");
  std::vector<std::string> problems;
  auto loaded = loadConfig(to.config.path(), defaultLogger(), &problems);
  for (const auto& line : problems) {
    if (!to.logger.echoesToConsole()) defaultLogger().log(line);
    to.logger.log(line);
  }
  if (!loaded) {
    to.logger.errorf("Failed to reload configuration: {}", loaded.error().message());
    return;
  }
  auto config = std::make_shared<const Config>(std::move(*loaded));
  // Level, MaxSize and MaxBackups follow the file; FilePath and Console
  // keep their values until the next start.
  to.logger.apply(*config);
  const bool pinChanged = config->PINCode != to.config.current()->PINCode;
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config->Timeout);
  auto published = config;
  to.config.publish(std::move(config));
  to.status.configLoaded(std::chrono::system_clock::now());
  to.logger.log("Configuration reloaded successfully");
  noteDryRun(*published, to.status, to.logger);
  to.terminal.setTimeout(timeout);
  // A new PIN deserves one unlock, even after a refusal earlier today.
  if (pinChanged) to.terminal.setPinFailure(std::nullopt);
  // A fixed token or PIN ends a terminal hold at the probe's next look, now.
  to.hold.wake();
  // A new [Web] Listen moves the page.
  to.page.apply(*published);
  to.status.update(kStatusRunning, "");
}

// The bytes of config.ini as last read, so that a report of a write that
// changed nothing (a time stamp set, a second report of one save on Windows)
// does not reload. Empty when the file could not be read.
class LastContent {
 public:
  explicit LastContent(const std::string& path) : path_(path), bytes_(read()) {}

  // True when the file now holds other bytes than at the last call; records
  // them. A file that cannot be read counts as changed: loadConfig reports why.
  bool changed() {
    auto now = read();
    if (now && bytes_ && *now == *bytes_) return false;
    bytes_ = std::move(now);
    return true;
  }

 private:
  std::optional<std::string> read() const {
    auto bytes = platform::readFile(path_);
    return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
  }

  std::string path_;
  std::optional<std::string> bytes_;
};

}  // namespace

void noteDryRun(const Config& config, StatusRecord& status, Logger& logger) {
  status.setDryRun(config.DryRun);
  if (config.DryRun) logger.log(kDryRunWarning);
}

void watchConfig(const ReloadUses& to, std::stop_token stop) {
  // The file watcher watches config.ini's folder, so a save that renames a
  // new file over config.ini is reported as a write like any other.
  auto watcher = platform::FileWatcher::create();
  if (!watcher) {
    to.logger.errorf("Failed to create config watcher: {}", watcher.error().message());
    return;
  }
  if (auto added = (*watcher)->add(to.config.path()); !added) {
    to.logger.errorf("Failed to watch config file: {}", added.error().message());
    (*watcher)->close();
    return;
  }
  LastContent content(to.config.path());
  while (auto event = (*watcher)->next(stop)) {
    // Watcher errors are ignored; every write that changed the file starts
    // a reload of its own.
    if (event->error || !event->has(platform::WatchEvent::Write)) continue;
    if (content.changed()) reload(to);
  }
  (*watcher)->close();
}

}  // namespace zrn
