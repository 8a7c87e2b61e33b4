#include "intake/hold.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "base/error_meaning.h"
#include "base/mutex.h"
#include "base/wait.h"
#include "core/events.h"
#include "core/status.h"
#include "core/timefmt.h"
#include "intake/detection.h"
#include "intake/filing.h"
#include "intake/inbox.h"
#include "intake/pipeline.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "telemetry/telemetry.h"
#include "terminal/client.h"
#include "terminal/plain_words.h"

namespace zrn {

using platform::baseName;

namespace {

// Returns the file to the inbox under a name free there. The move keeps
// its time of last change, by which the waiting files are taken.
void backToInbox(const FilingUses& filing, const std::string& path) {
  std::string name = baseName(path);
  auto moved = moveToFreeName(filing, path, filing.config.current()->WatchDir, name, {});
  if (!moved) {
    // Left in the processing folder: the next start returns it.
    filing.logger.errorf("Failed to return {} to the inbox: {}", name, moved.error().message());
    return;
  }
  // Waits again: counted at once, not only at the next listing.
  auto info = platform::statFile(*moved);
  filing.status.fileInInbox(baseName(*moved),
                            info ? info->modified : std::chrono::system_clock::now(), path);
  filing.logger.logf("Returned to the inbox while the terminal is unavailable: {}",
                     baseName(*moved));
}

}  // namespace

// Ends the hold and takes the waiting files, oldest first. A short pause
// between them keeps their order through the pipeline, as at start.
void Pipeline::release() {
  // Ended before the listing: a file that arrives meanwhile is then either
  // listed or started by its detector (or both; only one task claims it).
  (void)uses_.hold.end();
  auto files = waitingFiles(uses_.config.current()->WatchDir);
  std::string line = fmt::format("Terminal ready again - taking {} waiting files", files.size());
  uses_.logger.log(line);
  reportEvent(Event::holdEnded, line);
  refreshInboxFigures(uses_.config.current()->WatchDir, uses_.status);
  uses_.status.rewrite();
  auto stop = uses_.stops.stopToken();
  for (const auto& f : files) {
    // A hold that started again meanwhile keeps the rest in the inbox.
    if (uses_.hold.active()) return;
    start(f.path);
    if (!sleepFor(stop, uses_.timings.startupScanPause)) return;
  }
}

// One look of the probe: true when the terminal takes invoices again. A hold
// caused by submissions submits the oldest waiting file (the hold ends with
// its acceptance); any other asks for the terminal's status.
bool Pipeline::probeOnce(std::stop_token stop) {
  if (uses_.hold.bySubmission()) {
    auto files = waitingFiles(uses_.config.current()->WatchDir);
    if (!files.empty()) {
      struct Outcome {
        Mutex mu;
        CondVarAny cv;
        std::optional<bool> accepted GUARDED_BY(mu);
      };
      auto outcome = std::make_shared<Outcome>();
      probeWithFile(files.front().path, [outcome](bool accepted) {
        MutexLock lock(outcome->mu);
        outcome->accepted = accepted;
        outcome->cv.notify_all();
      });
      MutexLock lock(outcome->mu);
      outcome->cv.wait(lock, stop,
                       [&]() REQUIRES(outcome->mu) { return outcome->accepted.has_value(); });
      return outcome->accepted.value_or(false);
    }
  }
  auto ready = checkReadiness();
  if (ready || stop.stop_requested()) return bool(ready);
  // Worded as the pipeline words a failed readiness check.
  const Error cause = ready.error().wrap("POS terminal not ready");
  uses_.hold.setCause(cause.message(), plainWords(cause, *uses_.config.current()));
  return false;
}

// Runs while the hold is on: probes the terminal, pausing longer after each
// failed look, until it takes invoices again, the setting is turned off or
// the stop.
void Pipeline::probe() {
  auto stop = uses_.stops.stopToken();
  auto pause = uses_.timings.holdProbeFirst;
  auto reminded = std::chrono::steady_clock::now();
  for (;;) {
    if (uses_.hold.pause(stop, pause)) pause = uses_.timings.holdProbeFirst;
    if (stop.stop_requested()) return;
    if (uses_.config.current()->HoldWhenTerminalUnavailable) {
      const bool ready = probeOnce(stop);
      if (stop.stop_requested()) return;
      if (!ready) {
        auto now = std::chrono::steady_clock::now();
        if (now - reminded >= uses_.timings.holdReminder) {
          reminded = now;
          uses_.logger.warnf("Terminal still unavailable (held since {}): {}",
                             logDateTime(platform::toLocalTime(uses_.hold.since())),
                             uses_.hold.cause());
        }
        pause = std::min(pause * 2, uses_.timings.holdProbeMax);
        continue;
      }
    }
    return release();
  }
}

Result<std::string> Pipeline::checkReadiness() {
  const bool dryRun = uses_.config.current()->DryRun;
  auto ready = uses_.terminal.status();
  // A dry run asks nothing, and a stop proves nothing about the terminal.
  if (!dryRun && (ready || ready.error().kind() != ErrorKind::Cancelled)) {
    uses_.status.readinessChecked({std::chrono::system_clock::now(), bool(ready),
                                   ready ? std::string() : ready.error().message()});
  }
  return ready;
}

bool holdsFiles(TerminalStep step, const Error& err) {
  if (err.kind() == ErrorKind::Cancelled) return false;
  if (step != TerminalStep::Submission) return true;
  return submissionRefusedForTheTerminalsSake(err);
}

void Pipeline::holdFile(const std::string& processingPath, const Error& why,
                        const std::string& terminalId, TerminalStep step) {
  const std::string& cause = why.message();
  const bool began =
      uses_.hold.begin(cause, plainWords(why, *uses_.config.current()),
                       std::chrono::system_clock::now(), step == TerminalStep::Submission);
  backToInbox(filing(), processingPath);
  if (!began) return;
  std::string line = "Terminal unavailable - holding new files in the inbox: " + cause;
  uses_.logger.log(line);
  reportEvent(Event::holdStarted, line);
  startErrorTelemetry(terminalId, line);
  refreshInboxFigures(uses_.config.current()->WatchDir, uses_.status);
  uses_.status.rewrite();
  uses_.background.spawn([this] { probe(); });
}

void returnHeldFile(const FilingUses& filing, const std::string& processingPath) {
  backToInbox(filing, processingPath);
}

}  // namespace zrn
