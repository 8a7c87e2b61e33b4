#include "intake/pipeline.h"

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "base/wait.h"
#include "core/agent.h"
#include "core/timefmt.h"
#include "inp/invoice.h"
#include "intake/filing.h"
#include "intake/hold.h"
#include "intake/submission.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "telemetry/telemetry.h"
#include "terminal/client.h"
#include "terminal/submit.h"

namespace zrn {

using platform::baseName;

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
// invoice: it answered with a refusal, or nothing was sent. After any other
// failure (time-out, cancellation, a dropped connection, an answer that
// could not be read) the outcome is unknown and the in-flight marker stays
// until the filing.
bool refusedForCertain(const Error& err) {
  switch (err.kind()) {
    case ErrorKind::HttpStatus:
    case ErrorKind::PinRequired:
    case ErrorKind::Refused:
    case ErrorKind::Unreachable:
    case ErrorKind::Unencodable:
    case ErrorKind::InvalidRequest:
      return true;
    case ErrorKind::Other:
    case ErrorKind::TimedOut:
    case ErrorKind::Cancelled:
    case ErrorKind::Unreadable:
      return false;
  }
  return false;
}

// Portal reports run on the agent's telemetry pool: they never delay the
// file's task, and a stop does not wait for them.
void startHeartbeat(Agent& agent, const std::string& terminalId) {
  agent.telemetryTasks.submit("heartbeat", [&agent, terminalId] {
    sendHeartbeatIfNeeded(PortalReports::of(agent), terminalId);
  });
}
void startErrorTelemetry(Agent& agent, const std::string& terminalId, const std::string& message) {
  agent.telemetryTasks.submit("error", [&agent, terminalId, message] {
    sendErrorTelemetry(PortalReports::of(agent), terminalId, message);
  });
}

// The completeness check, one look at a time: a file is complete when two
// looks one poll apart see the same size above zero and it can then be
// opened for reading and writing; the looks end at the readiness deadline.
class ReadinessWait {
 public:
  enum class Look { Ready, Again, TimedOut };

  ReadinessWait(Agent& agent, std::string path)
      : path_(std::move(path)),
        deadline_(std::chrono::steady_clock::now() + agent.timings.readinessDeadline) {}

  // Again: look once more after one poll.
  //
  // The deadline is tested after the look, not before it: in a burst a look
  // may come late (the workers are busy with other files), and a file that
  // has long been complete must then be taken at that look, not filed as
  // "not ready" because the agent was slow to look at it.
  Look look() {
    auto info = platform::statFile(path_);
    if (info) {
      if (lastSize_ && info->size == *lastSize_ && info->size > 0 &&
          platform::canOpenReadWrite(path_)) {
        return Look::Ready;
      }
      lastSize_ = info->size;
    }
    if (std::chrono::steady_clock::now() >= deadline_) return Look::TimedOut;
    return Look::Again;
  }

 private:
  const std::string path_;
  const std::chrono::steady_clock::time_point deadline_;
  std::optional<uint64_t> lastSize_;
};

// One file's task once its file lies in the processing folder. Between two
// looks of the completeness check it is held by a timed entry of the
// pipeline pool rather than by a sleeping worker, so that a burst of files
// waits side by side on a few threads; complete, it waits in the terminal
// pool's queue for its turn at the terminal. Its counts are released when
// the last step lets go of it, on every way out.
struct FileTask {
  explicit FileTask(Agent& a) : agent(a), filing(Filing::of(a)), counts(a) {}
  Agent& agent;
  const Filing filing;
  TaskCounts counts;
  std::string file;  // in the processing folder
  std::optional<ReadinessWait> wait;
};
using Task = std::shared_ptr<FileTask>;

// The agent is stopping and no new exchange with the terminal starts: the
// file stays in the processing folder, and the next start returns it to the
// inbox (no submission was sent, or the last one was refused) or files it
// by its submission record.
void leaveForNextStart(Agent& agent, const std::string& file) {
  agent.logger->logf("Agent stopping - {} is left for the next start", baseName(file));
}

// Files an invoice the terminal accepted: its answer is saved beside the
// INP, then the INP is archived with it. When the archive move fails (a
// full disk, a folder that cannot be written), the answer stays in memory
// and the filing (the save too, where it failed) is tried again at every
// periodic scan and once more at the stop; the failure is logged once.
void fileAccepted(Agent& agent, const std::string& path, const InvoiceResponse& answer) {
  // Saved before the archive move, so that a failed move or an end of the
  // agent here never leads to a second submission.
  if (auto saved = saveAnswer(path, answer); !saved) {
    agent.logger->logf("Failed to save the answer for {}: {}", baseName(path),
                       saved.error().message());
    // What little room is left records at least that it was accepted.
    (void)noteAccepted(path, answer.InvoiceNumber);
  }
  const Filing filing = Filing::of(agent);
  if (archiveFile(filing, path, answer)) return;
  agent.logger->logf("Invoice {} of {} was accepted - its answer is kept and the filing is retried",
                     answer.InvoiceNumber, baseName(path));
  agent.pendingFilings.add(path, [filing, path, answer] {
    // Filed meanwhile by other means (the file is gone): nothing is left to do.
    if (!platform::exists(path)) return true;
    if (!platform::exists(path + kAnswerSuffix)) (void)saveAnswer(path, answer);
    return archiveFile(filing, path, answer, /*logFailure=*/false);
  });
}

// True when the hold setting is on and the failure of `step` holds files.
bool holding(Agent& agent, TerminalStep step, const Error& err) {
  return agent.config.current()->HoldWhenTerminalUnavailable && holdsFiles(step, err);
}

// The submission loop and its filing; runs in the terminal pool. `marked`
// is the first attempt's marker, written beforehand.
void submit(const Task& task, const InvoiceRequest& request, const std::string& terminalId,
            Result<void> marked) {
  Agent& agent = task->agent;
  const std::string& path = task->file;
  Error lastError;
  for (int n = 1; n <= submissionAttempts(agent.config.current()->RetryAttempts); ++n) {
    if (agent.ctx().stop_requested()) {
      clearSubmittingMark(path);
      return leaveForNextStart(agent, path);
    }
    if (n > 1) marked = markSubmitting(path);
    if (!marked) {
      moveToError(task->filing, path, "Failed to record submission: " + marked.error().message(),
                  std::nullopt);
      return;
    }
    auto answer =
        sendToAPI(*agent.terminal, *agent.logger, agent.console, *agent.config.current(), request);
    if (answer) {
      // Filed on the pipeline pool, ahead of its queued claims: the
      // terminal's turn goes to the next file at once.
      agent.pipelineTasks.submitAt(std::chrono::steady_clock::now(),
                                   [task, answer = std::move(*answer), terminalId] {
                                     fileAccepted(task->agent, task->file, answer);
                                     startHeartbeat(task->agent, terminalId);
                                   });
      return;
    }
    lastError = answer.error();
    if (refusedForCertain(lastError)) clearSubmittingMark(path);
    // The stop's grace ran out during the exchange: the submission record
    // tells the next start what to do with the file.
    if (agent.exchangeCtx().stop_requested()) return;

    if (lastError.kind() == ErrorKind::PinRequired) {
      if (agent.ctx().stop_requested()) return leaveForNextStart(agent, path);
      agent.logger->log("PIN required - attempting to unlock security element...");
      if (auto unlocked = agent.terminal->unlockPin(); !unlocked) {
        if (agent.ctx().stop_requested()) return leaveForNextStart(agent, path);
        agent.logger->logf("Failed to unlock PIN: {}", unlocked.error().message());
        if (holding(agent, TerminalStep::PINUnlock, unlocked.error())) {
          return holdFile(agent, path, "PIN unlock failed: " + unlocked.error().message(),
                          terminalId);
        }
        moveToError(task->filing, path, "PIN unlock failed: " + unlocked.error().message(),
                    std::nullopt);
        return;
      }
      agent.logger->log("PIN unlocked, retrying invoice...");
      continue;
    }
    if (!isRetryableError(lastError)) {
      agent.logger->logf("Non-retryable error: {}", lastError.message());
      break;
    }
    auto cfg = agent.config.current();
    int attempts = submissionAttempts(cfg->RetryAttempts);
    if (n >= attempts) break;
    auto pause = std::chrono::seconds(static_cast<int64_t>(n) * cfg->RetryDelay);
    agent.logger->logf("Retry {}/{} after {}: {}", n, attempts, durationText(pause),
                       lastError.message());
    // A stop during the pause leaves the file in the processing folder
    // without a marker (the last attempt was refused), so the next start
    // returns it to the inbox.
    if (!sleepFor(agent.ctx(), agent.timings.retryDelayUnit * pause.count())) {
      return leaveForNextStart(agent, path);
    }
  }
  // Attempts used up with a cause of the terminal's, not the sale's: the
  // file waits in the inbox (the marker was cleared with the refusal).
  if (holding(agent, TerminalStep::Submission, lastError)) {
    return holdFile(agent, path, lastError.message(), terminalId);
  }
  std::string reason = "API error: " + lastError.message();
  // An invoice that the terminal may have signed must not look like one it
  // refused: an operator would put it into the inbox again.
  moveToError(task->filing, path,
              refusedForCertain(lastError) ? reason : reason + " - " + kOutcomeUnknownNote,
              std::nullopt);
  startErrorTelemetry(agent, terminalId, reason);
}

// The invoice request of the INP file at `path`, under one configuration
// snapshot; a refund reference is looked up at the terminal, whose answer is
// waited for without regard to the stop.
Result<InvoiceRequest> parseINPFile(Agent& agent, const std::string& path) {
  const std::shared_ptr<const Config> config = agent.config.current();
  auto lines = readINPLines(path, *config, *agent.logger);
  if (!lines) return fail(lines.error());
  return assembleInvoice(*lines, *config, *agent.logger, [&](const std::string& number) {
    return agent.terminal->invoice(*config, number);
  });
}

// Readiness, parse and submission of a complete file: the file's turn at
// the terminal, in the terminal pool. A stop before or during the readiness
// check or the parse (whose refund lookup asks the terminal) leaves the
// file for the next start: nothing has been sent that could sign it.
//
// The first attempt's marker is written beside the readiness check: its
// flush to disk would otherwise take a share of every file's turn at the
// terminal. Every way out before the submission removes it again.
void processCompleteFile(const Task& task) {
  Agent& agent = task->agent;
  const std::string& file = task->file;
  if (agent.ctx().stop_requested()) return leaveForNextStart(agent, file);
  // Its turn came while the terminal is held: back to the inbox, taken
  // again when the hold ends.
  if (agent.hold.active()) return returnHeldFile(task->filing, file);
  Result<void> marked;
  Result<std::string> terminalId;
  {
    std::jthread marker([&] { marked = markSubmitting(file); });
    terminalId = agent.terminal->status();
  }
  auto notSent = [&] {
    clearSubmittingMark(file);
    return agent.ctx().stop_requested();
  };
  if (!terminalId) {
    if (notSent()) return leaveForNextStart(agent, file);
    agent.logger->logf("POS terminal not ready: {}", terminalId.error().message());
    if (holding(agent, TerminalStep::Readiness, terminalId.error())) {
      return holdFile(agent, file, "POS terminal not ready: " + terminalId.error().message(), "");
    }
    moveToError(task->filing, file, "POS terminal not ready: " + terminalId.error().message(),
                std::nullopt);
    return;
  }
  auto request = parseINPFile(agent, file);
  if (!request) {
    if (notSent()) return leaveForNextStart(agent, file);
    moveToError(task->filing, file, "Parse error: " + request.error().message(), std::nullopt);
    return;
  }
  submit(task, *request, *terminalId, std::move(marked));
}

void continueWhenReady(Task task) {
  Agent& agent = task->agent;
  // A stop during the wait leaves the file in the processing folder, from
  // which the next start recovers it.
  if (agent.ctx().stop_requested()) return;
  switch (task->wait->look()) {
    case ReadinessWait::Look::Ready: {
      std::string key = task->file;
      agent.terminalTasks.submit(std::move(key), [task] { processCompleteFile(task); });
      return;
    }
    case ReadinessWait::Look::TimedOut:
      moveToError(task->filing, task->file, "File not ready after timeout", std::nullopt);
      return;
    case ReadinessWait::Look::Again:
      agent.pipelineTasks.submitAt(std::chrono::steady_clock::now() + agent.timings.readinessPoll,
                                   [task] { continueWhenReady(task); });
      return;
  }
}

}  // namespace

int submissionAttempts(int retryAttempts) { return retryAttempts < 1 ? 1 : retryAttempts; }

bool isRetryableError(const Error& err) {
  const auto& t = err.message();
  if (contains(t, "HTTP 4") || contains(t, "timeout") || contains(t, "deadline exceeded"))
    return false;
  return contains(t, "HTTP 5") || contains(t, "connection refused") ||
         contains(t, "network unreachable");
}

void startProcessing(Agent& agent, const std::string& path) {
  // While the terminal is held, inbox files wait where they are; the end of
  // the hold takes them.
  if (agent.hold.active()) return;
  agent.processing.add(1);
  agent.pipelineTasks.submit(path, [&agent, path] { processFile(agent, path); });
}

bool isProcessingQueued(Agent& agent, const std::string& path) {
  return agent.pipelineTasks.isQueued(path);
}

bool waitForFileReady(Agent& agent, const std::string& path) {
  auto stop = agent.ctx();
  ReadinessWait wait(agent, path);
  for (;;) {
    switch (wait.look()) {
      case ReadinessWait::Look::Ready:
        return true;
      case ReadinessWait::Look::TimedOut:
        return false;
      case ReadinessWait::Look::Again:
        break;
    }
    if (!sleepFor(stop, agent.timings.readinessPoll)) return false;
  }
}

void processFile(Agent& agent, const std::string& path) {
  auto task = std::make_shared<FileTask>(agent);
  // Queued before the stop or the hold and started after it: leave the file
  // in the inbox.
  if (agent.ctx().stop_requested() || agent.hold.active()) return;

  std::string name = baseName(path);
  agent.logger->logf("Processing file: {}", name);

  std::string processingDir = agent.config.current()->ProcessingDir;
  Result<std::string> moved;
  {
    // Claims of inbox files are one at a time. On Windows a rename opens its
    // source and then renames the open file, so two tasks racing for one
    // file could both succeed: the second would move the file again, under
    // another free name, and both would submit it.
    static std::mutex claims;
    std::lock_guard lock(claims);
    moved = moveToFreeName(Filing::of(agent), path, processingDir, name,
                           {{processingDir, {kSubmittingSuffix, kAnswerSuffix}}});
  }
  if (!moved) {
    if (moved.error().isNotFound()) return;  // another task took the file
    agent.logger->logf("Failed to move file to processing: {}", moved.error().message());
    return;
  }
  task->file = *moved;
  task->wait.emplace(agent, task->file);
  continueWhenReady(std::move(task));
}

}  // namespace zrn
