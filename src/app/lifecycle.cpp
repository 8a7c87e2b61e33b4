#include "app/lifecycle.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "app/reload.h"
#include "base/wait.h"
#include "core/agent.h"
#include "core/events.h"
#include "core/status.h"
#include "core/version.h"
#include "intake/detection.h"
#include "intake/inbox.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/signals.h"
#include "telemetry/telemetry.h"
#include "web/service.h"

namespace zrn {

namespace {

// The folder part of a file path, "." for a bare name (as the log file's
// folder is derived).
std::string folderOf(const std::string& file) {
  auto parent = platform::pathFromUtf8(file).parent_path();
  if (parent.empty()) return ".";
  return platform::utf8FromPath(parent);
}

void createFolders(Agent& agent) {
  auto cfg = agent.config.current();
  for (const auto& dir : {cfg->WatchDir, cfg->ArchiveDir, cfg->ErrorDir, cfg->ProcessingDir,
                          folderOf(cfg->LogFilePath)}) {
    Result<void> made =
        dir.empty() ? fail("mkdir : no such file or directory") : platform::createDirectories(dir);
    if (!made)
      agent.logger->warnf("Warning: Failed to create directory {}: {}", dir,
                          made.error().message());
  }
}

}  // namespace

void start(Agent& agent) {
  agent.background.spawn([&agent] { run(agent); });
}

void run(Agent& agent) {
  auto stop = agent.ctx();
  agent.logger->always(fmt::format("Kavrena v{} starting...", kVersion));
  noteDryRun(agent);
  agent.status.update(kStatusStarting, "");
  createFolders(agent);
  logTelemetryState(*agent.config.current(), *agent.logger);
  // The terminal signs one invoice at a time: exchanges beyond the setting
  // would only wait inside it, with their time limit running.
  agent.terminalTasks.setWorkers(
      static_cast<std::size_t>(std::max<int32_t>(1, agent.config.current()->MaxConcurrent)));

  // The page starts before the reload task that may move it.
  if (agent.page) agent.page->apply(*agent.config.current());
  agent.background.spawn([&agent] { watchConfig(agent); });
  recoverProcessingFiles(agent);
  if (agent.config.current()->ProcessOnStartup) {
    agent.background.spawn([&agent] { processExistingFiles(agent); });
  }
  if (auto monitoring = startFileMonitoring(agent); !monitoring) {
    // The process ends here; stop does not run.
    agent.logger->fatal("Failed to start file monitoring:" + monitoring.error().message());
  }
  agent.background.spawn([&agent] { updateStatusPeriodically(agent); });
  // A stop that came during the start must not be followed by "running".
  if (stop.stop_requested()) return;
  agent.status.update(kStatusRunning, "");
  agent.logger->log("Agent is running");
  reportEvent(Event::started, fmt::format("Kavrena v{} started", kVersion));
  waitForStop(stop);
}

void stop(Agent& agent) {
  agent.logger->always("Service stopping...");
  agent.status.update(kStatusStopping, "");
  agent.stops.stop();
  if (agent.processing.waitFor(agent.timings.stopWait)) {
    agent.logger->log("All processing completed");
  } else {
    agent.logger->warn("Timeout waiting for processing to complete");
    // Exchanges still under way are abandoned now; their submission records
    // tell the next start what became of their files.
    agent.stops.abandon();
  }
  agent.pendingFilings.retryAll();
  // The workers end at the cancellation; joining them here keeps the run
  // routine from writing after "stopped".
  agent.background.joinAll();
  if (agent.page) agent.page->close();
  agent.status.update(kStatusStopped, "");
  reportEvent(Event::stopped, fmt::format("Kavrena v{} stopped", kVersion));
}

void runForeground(Agent& agent) {
  if (auto installed = platform::installShutdownHandlers(); !installed) {
    agent.logger->logf("WARNING: Ctrl+C handling unavailable: {}", installed.error().message());
  }
  start(agent);
  (void)platform::waitForShutdownSignal(agent.ctx());
  stop(agent);
  if (agent.processing.count() > 0) {
    // Pipeline tasks still running after the stop wait are abandoned with
    // the process, as a stopped service's would be.
    std::_Exit(0);
  }
}

}  // namespace zrn
