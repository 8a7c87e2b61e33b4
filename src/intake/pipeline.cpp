#include "intake/pipeline.h"

#include "core/agent.h"
#include "core/timefmt.h"
#include "core/wait.h"
#include "inp/invoice.h"
#include "intake/filing.h"
#include "intake/submission.h"
#include "platform/fs.h"
#include "telemetry/telemetry.h"
#include "terminal/readiness.h"
#include "terminal/submit.h"

namespace zrn {

namespace {

bool contains(const std::string& text, std::string_view word) {
  return text.find(word) != std::string::npos;
}

// Releases the task's counts on every way out.
class TaskCounts {
 public:
  explicit TaskCounts(Agent& agent) : agent_(agent) { agent_.currentlyProcessing.fetch_add(1); }
  ~TaskCounts() {
    agent_.currentlyProcessing.fetch_sub(1);
    agent_.processing.done();
  }
  TaskCounts(const TaskCounts&) = delete;
  TaskCounts& operator=(const TaskCounts&) = delete;

 private:
  Agent& agent_;
};

// A failed attempt after which the terminal certainly holds no signed
// invoice: it answered with a refusal, or it was never reached. After any
// other failure (time-out, cancellation, an answer that could not be read)
// the outcome is unknown and the in-flight marker stays until the filing.
bool refusedForCertain(const Error& err) {
  const auto& t = err.message();
  return contains(t, "API error (HTTP ") || contains(t, "connection refused") ||
         contains(t, "network unreachable") || t.starts_with("failed to marshal invoice") ||
         t.starts_with("failed to create request");
}

bool needsPIN(const Error& err) {
  return contains(err.message(), "[1500]") || contains(err.message(), "PIN code is required");
}

// Portal reports run on the agent's telemetry pool: they never delay the
// file's task, and a stop does not wait for them.
void startHeartbeat(Agent& agent, const std::string& terminalId) {
  agent.telemetryTasks.submit("heartbeat",
                              [&agent, terminalId] { sendHeartbeatIfNeeded(agent, terminalId); });
}
void startErrorTelemetry(Agent& agent, const std::string& terminalId, const std::string& message) {
  agent.telemetryTasks.submit("error", [&agent, terminalId, message] {
    sendErrorTelemetry(agent, terminalId, message);
  });
}

// The submission loop and its filing. `path` lies in the processing folder.
void submit(Agent& agent, const std::string& path, const InvoiceRequest& request,
            const std::string& terminalId) {
  Error lastError;
  for (int n = 1; n <= submissionAttempts(agent.currentConfig()->RetryAttempts); ++n) {
    if (auto marked = markSubmitting(path); !marked) {
      moveToError(agent, path, "Failed to record submission: " + marked.error().message(), std::nullopt);
      return;
    }
    auto answer = sendToAPI(agent, request);
    if (answer) {
      // Saved before the archive move, so that a failed move or an end of
      // the agent here never leads to a second submission. A failed save is
      // not fatal: the archive move usually follows at once.
      (void)saveAnswer(path, *answer);
      archiveFile(agent, path, *answer);
      startHeartbeat(agent, terminalId);
      return;
    }
    lastError = answer.error();
    if (refusedForCertain(lastError)) clearSubmittingMark(path);

    if (needsPIN(lastError)) {
      agent.logger->log("PIN required - attempting to unlock security element...");
      if (auto unlocked = unlockPIN(agent); !unlocked) {
        agent.logger->logf("Failed to unlock PIN: {}", unlocked.error().message());
        moveToError(agent, path, "PIN unlock failed: " + unlocked.error().message(), std::nullopt);
        return;
      }
      agent.logger->log("PIN unlocked, retrying invoice...");
      continue;
    }
    if (!isRetryableError(lastError)) {
      agent.logger->logf("Non-retryable error: {}", lastError.message());
      break;
    }
    auto cfg = agent.currentConfig();
    int attempts = submissionAttempts(cfg->RetryAttempts);
    if (n >= attempts) break;
    auto pause = std::chrono::seconds(static_cast<int64_t>(n) * cfg->RetryDelay);
    agent.logger->logf("Retry {}/{} after {}: {}", n, attempts, goDuration(pause), lastError.message());
    // A stop during the pause leaves the file in the processing folder
    // without a marker (the last attempt was refused), so the next start
    // returns it to the inbox.
    if (!sleepFor(agent.ctx(), agent.timings.retryDelayUnit * pause.count())) return;
  }
  std::string reason = "API error: " + lastError.message();
  // An invoice that the terminal may have signed must not look like one it
  // refused: an operator would put it into the inbox again.
  moveToError(agent, path,
              refusedForCertain(lastError) ? reason : reason + " - " + kOutcomeUnknownNote,
              std::nullopt);
  startErrorTelemetry(agent, terminalId, reason);
}

}  // namespace

int submissionAttempts(int retryAttempts) { return retryAttempts < 1 ? 1 : retryAttempts; }

bool isRetryableError(const Error& err) {
  const auto& t = err.message();
  if (contains(t, "HTTP 4") || contains(t, "timeout") || contains(t, "deadline exceeded")) return false;
  return contains(t, "HTTP 5") || contains(t, "connection refused") || contains(t, "network unreachable");
}

void startProcessing(Agent& agent, const std::string& path) {
  agent.processing.add(1);
  agent.pipelineTasks.submit(path, [&agent, path] { processFile(agent, path); });
}

bool isProcessingQueued(Agent& agent, const std::string& path) {
  return agent.pipelineTasks.isQueued(path);
}

bool waitForFileReady(Agent& agent, const std::string& path) {
  auto stop = agent.ctx();
  auto deadline = std::chrono::steady_clock::now() + agent.timings.readinessDeadline;
  std::optional<uint64_t> lastSize;
  while (std::chrono::steady_clock::now() < deadline) {
    auto info = platform::statFile(path);
    if (info) {
      if (lastSize && info->size == *lastSize && info->size > 0 && platform::canOpenReadWrite(path)) {
        return true;
      }
    }
    if (!sleepFor(stop, agent.timings.readinessPoll)) return false;
    if (info) lastSize = info->size;
  }
  return false;
}

void processFile(Agent& agent, const std::string& path) {
  TaskCounts counts(agent);
  auto stop = agent.ctx();
  // Queued before the stop and started after it: leave the file in the inbox.
  if (stop.stop_requested()) return;

  std::string name = baseName(path);
  agent.logger->logf("Processing file: {}", name);

  std::string processingDir = agent.currentConfig()->ProcessingDir;
  auto moved = moveToFreeName(agent, path, processingDir, name,
                              {{processingDir, {kSubmittingSuffix, kAnswerSuffix}}});
  if (!moved) {
    if (moved.error().isNotFound()) return;  // another task took the file
    agent.logger->logf("Failed to move file to processing: {}", moved.error().message());
    return;
  }
  const std::string& file = *moved;

  if (!waitForFileReady(agent, file)) {
    if (stop.stop_requested()) return;  // recovered at the next start
    moveToError(agent, file, "File not ready after timeout", std::nullopt);
    return;
  }
  if (stop.stop_requested()) return;

  auto terminalId = checkPOSStatus(agent);
  if (!terminalId) {
    agent.logger->logf("POS terminal not ready: {}", terminalId.error().message());
    moveToError(agent, file, "POS terminal not ready: " + terminalId.error().message(), std::nullopt);
    return;
  }
  auto request = parseINPFile(agent, file);
  if (!request) {
    moveToError(agent, file, "Parse error: " + request.error().message(), std::nullopt);
    return;
  }
  submit(agent, file, *request, *terminalId);
}

}  // namespace zrn
