#include "app/host.h"

#include <cstdlib>

#include "app/reload.h"
#include "core/events.h"
#include "core/run_marker.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "intake/inbox.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/signals.h"

namespace zrn {

namespace {

// The folder part of a file path, "." for a bare name (as the log file's
// folder is derived).
std::string folderOf(const std::string& file) {
  auto parent = platform::pathFromUtf8(file).parent_path();
  if (parent.empty()) return ".";
  return platform::utf8FromPath(parent);
}

std::chrono::milliseconds requestLimit(const Config& config) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(config.Timeout);
}

}  // namespace

AgentHost::AgentHost(std::string configPath, std::shared_ptr<const Config> config,
                     std::shared_ptr<Logger> logger, AgentOutside outside)
    : config_(std::move(configPath), config),
      logger_(std::move(logger)),
      terminal_(outside.terminalHttp ? std::move(outside.terminalHttp)
                                     : platform::HttpClient::create({requestLimit(*config), {}}),
                logger_, config_, stops_.stopToken(), stops_.abandonToken()),
      status_(config_.beside("status.json"), hold_),
      lastInvoice_(config_.beside("last_invoice.txt"), timings_.lastInvoiceWriteEvery),
      alerts_(config_.beside("alerts.json"), config_, *logger_, timings_),
      pipeline_(PipelineUses{
          .config = config_,
          .logger = *logger_,
          .terminal = terminal_,
          .status = status_,
          .hold = hold_,
          .timings = timings_,
          .stops = stops_,
          .console = console_,
          .invoiceNumbers = invoiceNumbers_,
          .lastInvoice = lastInvoice_,
          .dayRecord = &dayRecord_,
          .reports = reports(),
          .reportTasks = reportTasks_,
          .background = background_,
          .alerts = &alerts_,
      }),
      page_({config_, *logger_, status_, hold_, dayRecord_, pipeline_.filing(), timings_,
             &dayChecks_},
            web::journalActions(pipeline_, pipeline_.filing(), timings_)) {
  // A day whose check found something, or could not end, is the installer's
  // to know; a later check of that day that passes ends it.
  dayChecks_.subscribe([this](const DayCheckVerdict& v) {
    if (v.ok) {
      alerts_.clear(AlertKind::dailyCheck, v.day);
    } else {
      alerts_.raise(AlertKind::dailyCheck, v.day, "Daily check: " + v.summary,
                    std::chrono::system_clock::now());
    }
  });
}

AgentHost::~AgentHost() {
  (void)stop();
  pipeline_.close();
  background_.joinAll();
}

void AgentHost::createFolders() {
  auto cfg = config_.current();
  for (const auto& dir : {cfg->WatchDir, cfg->ArchiveDir, cfg->ErrorDir, cfg->ProcessingDir,
                          folderOf(cfg->LogFilePath)}) {
    Result<void> made =
        dir.empty() ? fail("mkdir : no such file or directory") : platform::createDirectories(dir);
    if (!made)
      logger_->warnf("Warning: Failed to create directory {}: {}", dir, made.error().message());
  }
}

void AgentHost::start() {
  started_ = true;
  background_.spawn([this] { startUp(); });
}

// Read before "starting" rewrites status.json, whose last change is the
// last sign of life of a run that ended without its stop.
void AgentHost::noteThePreviousRun() {
  const std::string marker = config_.beside(kRunMarkerName);
  if (auto previous = readRunMarker(marker); previous && !previous->stopped) {
    auto lastSign = platform::statFile(config_.beside("status.json"));
    const auto seen =
        lastSign && lastSign->modified > previous->started ? lastSign->modified : previous->started;
    alerts_.raise(AlertKind::uncleanStop, "",
                  fmt::format("The agent did not stop cleanly last time: the run that started {} "
                              "ended without stopping (a power cut, a crash or a killed process)",
                              logDateTime(platform::toLocalTime(previous->started))),
                  seen);
  }
  runStarted_ = std::chrono::system_clock::now();
  if (auto marked = markRunStarted(marker, runStarted_); !marked) {
    logger_->errorf("Failed to write {}: {}", marker, marked.error().message());
  }
}

void AgentHost::startUp() {
  logger_->always(fmt::format("Kavrena v{} starting...", kVersion));
  noteThePreviousRun();
  noteDryRun(*config_.current(), status_, *logger_);
  status_.update(kStatusStarting, "");
  createFolders();
  logTelemetryState(*config_.current(), *logger_);
  // The page starts before the reload task that may move it.
  page_.apply(*config_.current());
  background_.spawn([this] {
    watchConfig(ReloadUses{config_, *logger_, status_, terminal_, hold_, page_},
                stops_.stopToken());
  });
  recoverProcessingFiles(scans());
  if (config_.current()->ProcessOnStartup) {
    background_.spawn([this] { processExistingFiles(scans()); });
  }
  if (auto monitoring = startFileMonitoring(scans()); !monitoring) {
    // The process ends here; stop does not run.
    logger_->fatal("Failed to start file monitoring:" + monitoring.error().message());
  }
  background_.spawn([this] {
    updateStatusPeriodically(config_, status_, timings_.statusRefresh, stops_.stopToken());
  });
  background_.spawn([this] {
    watchAlerts(alerts_, AlertLook{.hold = hold_, .space = {}}, config_, timings_,
                stops_.stopToken());
  });
  background_.spawn([this] { runDailyChecks(dayCheckUses(), stops_.stopToken()); });
  // A stop that came during the start must not be followed by "running".
  if (stops_.stopToken().stop_requested()) return;
  status_.update(kStatusRunning, "");
  logger_->log("Agent is running");
  alerts_.clear(AlertKind::uncleanStop, "");
  reportEvent(Event::started, fmt::format("Kavrena v{} started", kVersion));
}

bool AgentHost::stop() {
  if (stopped_) return true;
  stopped_ = true;
  if (started_) {
    logger_->always("Service stopping...");
    status_.update(kStatusStopping, "");
  }
  stops_.stop();
  if (started_) {
    if (pipeline_.waitForFiles(timings_.stopWait)) {
      logger_->log("All processing completed");
    } else {
      logger_->warn("Timeout waiting for processing to complete");
    }
  }
  // Exchanges still under way are abandoned now; their submission records
  // tell the next start what became of their files.
  stops_.abandon();
  pipeline_.pendingFilings().retryAll();
  if (auto kept = lastInvoice_.flush(); !kept) {
    logger_->errorf("Failed to keep the last invoice in {}: {}", lastInvoice_.path(),
                    kept.error().message());
  }
  const bool allEnded = pipeline_.filesInFlight() == 0;
  // Closing a pool waits for its running tasks: with files still in flight
  // the caller ends the process instead.
  if (allEnded) pipeline_.close();
  // The workers end at the cancellation; joined here so that the start
  // sequence does not write after "stopped".
  background_.joinAll();
  page_.close();
  // Reports still queued are dropped by the close; one in flight is
  // abandoned rather than waited for (up to its time limit).
  stops_.exit();
  reportTasks_.close();
  if (started_) {
    status_.update(kStatusStopped, "");
    const std::string marker = config_.beside(kRunMarkerName);
    if (auto marked = markRunStopped(marker, runStarted_, std::chrono::system_clock::now());
        !marked) {
      logger_->errorf("Failed to write {}: {}", marker, marked.error().message());
    }
    reportEvent(Event::stopped, fmt::format("Kavrena v{} stopped", kVersion));
  }
  return allEnded;
}

DayCheckUses AgentHost::dayCheckUses() {
  return {
      .config = config_,
      .logger = *logger_,
      .timings = timings_,
      .journal = journalEntriesOf(terminal_, config_),
      // A sale in the pipeline or in the inbox has the terminal first.
      .saleWaits =
          [this] {
            return pipeline_.filesInFlight() > 0 || status_.waitingForTerminal().count > 0;
          },
      .status = &status_,
      .board = &dayChecks_,
  };
}

void AgentHost::runForeground() {
  if (auto installed = platform::installShutdownHandlers(); !installed) {
    logger_->logf("WARNING: Ctrl+C handling unavailable: {}", installed.error().message());
  }
  start();
  (void)platform::waitForShutdownSignal(stops_.stopToken());
  // Files still in flight after the stop wait are abandoned with the
  // process, as a stopped service's would be.
  if (!stop()) std::_Exit(0);
}

}  // namespace zrn
