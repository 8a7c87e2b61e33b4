#include "intake/inbox.h"

#include <chrono>
#include <map>
#include <mutex>

#include "base/wait.h"
#include "core/config_store.h"
#include "core/status.h"
#include "intake/detection.h"
#include "platform/paths.h"

namespace zrn {

void refreshInboxFigures(const std::string& inbox, StatusRecord& status) {
  std::map<std::string, TimePoint> waiting;
  for (const auto& f : waitingFiles(inbox)) waiting.emplace(platform::baseName(f.path), f.modified);
  status.setInboxFigures(std::move(waiting));
}

void updateStatusPeriodically(const ConfigStore& config, StatusRecord& status,
                              std::chrono::milliseconds period, std::stop_token stop) {
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += period;
    // Like a ticker, skip the ticks that a slow write made us miss.
    auto now = std::chrono::steady_clock::now();
    if (next < now) next = now;
    if (!sleepUntil(stop, next)) return;
    refreshInboxFigures(config.current()->WatchDir, status);
    // The record is copied under the lock and the writes are ordered, so a
    // newer word set meanwhile is never replaced by an older one.
    status.rewrite();
  }
}

}  // namespace zrn
