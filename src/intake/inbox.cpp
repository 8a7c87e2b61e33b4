#include "intake/inbox.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "base/wait.h"
#include "core/config_store.h"
#include "core/status.h"
#include "intake/detection.h"

namespace zrn {

void refreshInboxFigures(const std::string& inbox, StatusRecord& status) {
  auto files = waitingFiles(inbox);
  int64_t oldest = 0;
  if (!files.empty()) {
    auto age = std::chrono::system_clock::now() - files.front().modified;
    oldest = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count());
  }
  status.setInboxFigures(
      static_cast<int64_t>(files.size()), oldest,
      files.empty() ? std::nullopt : std::optional<TimePoint>(files.front().modified));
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
