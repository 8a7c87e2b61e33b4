#include "core/reload.h"

#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/agent.h"
#include "core/config.h"
#include "core/status.h"
#include "platform/watcher.h"

namespace zrn {

namespace {

void reload(Agent& agent) {
  agent.logger->log("Configuration file changed, reloading...");
  auto loaded = loadConfig(agent.configPath);
  if (!loaded) {
    agent.logger->logf("Failed to reload configuration: {}", loaded.error().message());
    return;
  }
  auto config = std::make_shared<const Config>(std::move(*loaded));
  auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config->Timeout);
  {
    std::unique_lock configLock(agent.configMutex);
    agent.config.store(std::move(config));
    std::unique_lock statusLock(agent.statusMutex);
    agent.status.ConfigLoaded = std::chrono::system_clock::now();
    agent.status.HasConfigLoaded = true;
  }
  agent.logger->log("Configuration reloaded successfully");
  if (agent.client) agent.client->setTimeout(timeout);
  updateStatus(agent, kStatusRunning, "");
}

}  // namespace

void watchConfig(Agent& agent) {
  // The file watcher watches config.ini's folder, so a save that renames a
  // new file over config.ini is reported as a write like any other.
  auto watcher = platform::FileWatcher::create();
  if (!watcher) {
    agent.logger->logf("Failed to create config watcher: {}", watcher.error().message());
    return;
  }
  if (auto added = (*watcher)->add(agent.configPath); !added) {
    agent.logger->logf("Failed to watch config file: {}", added.error().message());
    (*watcher)->close();
    return;
  }
  auto stop = agent.ctx();
  while (auto event = (*watcher)->next(stop)) {
    // Watcher errors are ignored; every write starts a reload of its own.
    if (!event->error && event->has(platform::WatchEvent::Write)) reload(agent);
  }
  (*watcher)->close();
}

}  // namespace zrn
