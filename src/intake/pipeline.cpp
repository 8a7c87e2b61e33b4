#include "intake/pipeline.h"

#include <functional>
#include <future>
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
#include "intake/journal.h"
#include "intake/submission.h"
#include "platform/clock.h"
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
// until the terminal's journal or the filing settles it.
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

// After proof that the terminal did not sign it, a file is submitted again
// at most this often; then it is filed as a refusal.
constexpr int kMaxResubmissions = 3;

// One file's task once its file lies in the processing folder. Between two
// looks of the completeness check it is held by a timed entry of the
// pipeline pool rather than by a sleeping worker, so that a burst of files
// waits side by side on a few threads; complete and prepared, it waits in
// the terminal pool's queue for its turn at the terminal. Its counts are
// released when the last step lets go of it, on every way out.
struct FileTask {
  explicit FileTask(Agent& a) : agent(a), filing(Filing::of(a)), counts(a) {}
  ~FileTask() {
    if (arrived) agent.status.fileLeft(file);
    if (probeDone) probeDone(accepted);
  }
  // Counts the file among those waiting for the terminal (status.json).
  void entered(bool fromInbox) {
    auto info = platform::statFile(file);
    arrived = info ? info->modified : std::chrono::system_clock::now();
    agent.status.fileEntered(file, *arrived, fromInbox);
  }
  Agent& agent;
  const Filing filing;
  TaskCounts counts;
  std::string file;  // in the processing folder
  std::optional<std::chrono::system_clock::time_point> arrived;
  std::optional<ReadinessWait> wait;
  // A refund's records, assembled in its turn (its reference is looked up
  // at the terminal); every other file is assembled before its turn.
  std::optional<std::vector<INPLine>> lines;
  std::optional<InvoiceRequest> request;  // as prepared and sent
  std::string terminalId;

  // The journal look-up after an unknown outcome.
  Error unknownCause;                            // why the outcome is unknown
  bool recovered = false;                        // found in flight at start
  std::chrono::system_clock::time_point sentAt;  // the last send (or a time after it)
  std::optional<InvoiceNumber> after;            // where the look starts
  bool lookedOnce = false;
  bool awayLogged = false;
  std::chrono::milliseconds awayPause{0};
  int resubmissions = 0;

  // The hold's probe: told whether the terminal accepted the invoice.
  std::function<void(bool accepted)> probeDone;
  bool accepted = false;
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
    agent.logger->errorf("Failed to save the answer for {}: {}", baseName(path),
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
    if (!hasSavedAnswer(path)) (void)saveAnswer(path, answer);
    return archiveFile(filing, path, answer, /*logFailure=*/false);
  });
}

// The terminal accepted the task's invoice: noted, then filed on the
// pipeline pool, ahead of its queued claims, so that the terminal's turn
// goes to the next file at once.
void accepted(const Task& task, InvoiceResponse answer) {
  Agent& agent = task->agent;
  agent.invoiceNumbers.note(answer.InvoiceNumber);
  task->accepted = true;
  agent.pipelineTasks.submitAt(std::chrono::steady_clock::now(),
                               [task, answer = std::move(answer)] {
                                 fileAccepted(task->agent, task->file, answer);
                                 startHeartbeat(task->agent, task->terminalId);
                               });
}

// True when the hold setting is on and the failure of `step` holds files.
bool holding(Agent& agent, TerminalStep step, const Error& err) {
  return agent.config.current()->HoldWhenTerminalUnavailable && holdsFiles(step, err);
}

// Writes the task's prepared request; files the INP as an error when it
// cannot be written. True when prepared.
bool prepare(const Task& task, InvoiceRequest request) {
  Agent& agent = task->agent;
  auto after = journalStart(agent.invoiceNumbers, *agent.config.current());
  if (auto written = prepareSubmission(task->file, request, after); !written) {
    moveToError(task->filing, task->file,
                "Failed to record submission: " + written.error().message(), std::nullopt);
    return false;
  }
  task->request = std::move(request);
  return true;
}

// What the journal look-ups of an unknown outcome found, for the reason of a
// file that a person must look for in the terminal's journal.
std::string journalNote(const FileTask& task, const std::string& numbers, const std::string& why) {
  return fmt::format(
      " (terminal's journal: {}; numbers looked at: {}; sent at {}; invoice total {})", why,
      numbers, rfc3339Seconds(platform::toLocalTime(task.sentAt)),
      task.request ? invoiceTotal(task.request->InvoiceRequest) : std::string("unknown"));
}

// Files an invoice whose outcome the journal could not settle.
void fileUnknown(const Task& task, const std::string& numbers, const std::string& why) {
  Agent& agent = task->agent;
  std::string reason =
      task->recovered ? std::string(kOutcomeUnknownReason)
                      : "API error: " + task->unknownCause.message() + " - " + kOutcomeUnknownNote;
  reason += journalNote(*task, numbers, why);
  moveToError(task->filing, task->file, reason, std::nullopt,
              task->request ? preparedRecord(*task->request, task->after) : std::string());
  startErrorTelemetry(agent, task->terminalId, reason);
}

void submit(const Task& task);
void lookInJournal(const Task& task);

// Queues the next journal look of the task for `when`, into the terminal's
// turn. A stop makes the timed entry due at once; the look then leaves the
// file (with its marker) for the next start.
void lookAgainAt(const Task& task, std::chrono::system_clock::time_point when) {
  Agent& agent = task->agent;
  auto wait = std::max(std::chrono::system_clock::duration::zero(),
                       when - std::chrono::system_clock::now());
  agent.pipelineTasks.submitAt(
      std::chrono::steady_clock::now() +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
      [task] {
        std::string key = task->file;
        task->agent.terminalTasks.submit(std::move(key), [task] { lookInJournal(task); });
      });
}

// One look into the terminal's journal for the task's invoice, in its turn
// at the terminal.
void lookInJournal(const Task& task) {
  Agent& agent = task->agent;
  const std::string name = baseName(task->file);
  if (agent.ctx().stop_requested()) return leaveForNextStart(agent, task->file);
  const auto config = agent.config.current();
  if (!task->request) {
    return fileUnknown(task, "none", "its in-flight record holds no request to compare");
  }
  if (!task->after) {
    return fileUnknown(task, "none",
                       "no invoice number is known to look after; set [Invoice] "
                       "InvoiceNumberPrefix in config.ini");
  }
  const auto look = lookUpInJournal(*agent.terminal, *config, agent.invoiceNumbers, *task->after,
                                    task->request->InvoiceRequest);
  switch (look.outcome) {
    case JournalLook::Outcome::Found:
      agent.logger->logf("Found {} in the terminal's journal as invoice {} ({} look-ups)", name,
                         look.match->InvoiceResponse.InvoiceNumber, look.lookups);
      return accepted(task, look.match->InvoiceResponse);
    case JournalLook::Outcome::Absent: {
      const auto recheck = std::max<std::chrono::milliseconds>(2 * agent.terminal->timeout(),
                                                               agent.timings.journalRecheckMin);
      const auto proofAt = task->sentAt + recheck;
      if (task->lookedOnce && std::chrono::system_clock::now() >= proofAt) {
        agent.logger->logf(
            "Not in the terminal's journal ({}) {} after it was sent: {} was not signed - "
            "submitting it again",
            look.looked(), durationText(recheck), name);
        clearSubmittingMark(task->file);
        if (++task->resubmissions > kMaxResubmissions) {
          std::string reason = "API error: " + task->unknownCause.message() +
                               " - not signed by the POS terminal (not in its journal)";
          moveToError(task->filing, task->file, reason, std::nullopt);
          return startErrorTelemetry(agent, task->terminalId, reason);
        }
        task->recovered = false;
        return submit(task);
      }
      if (!task->lookedOnce) {
        agent.logger->logf("{} is not in the terminal's journal yet ({}) - looking again at {}",
                           name, look.looked(), logDateTime(platform::toLocalTime(proofAt)));
      }
      task->lookedOnce = true;
      return lookAgainAt(task, proofAt);
    }
    case JournalLook::Outcome::Away: {
      if (!task->awayLogged) {
        agent.logger->warnf(
            "Terminal's journal not reachable for {}: {} - the file waits and is looked up when "
            "the terminal answers",
            name, look.why);
        task->awayLogged = true;
      }
      task->awayPause = task->awayPause.count() == 0
                            ? agent.timings.holdProbeFirst
                            : std::min(task->awayPause * 2, agent.timings.holdProbeMax);
      return lookAgainAt(task, std::chrono::system_clock::now() + task->awayPause);
    }
    case JournalLook::Outcome::Unsettled:
      return fileUnknown(task, look.looked(), look.why);
  }
}

// The outcome of the last submission is unknown: the terminal's journal is
// asked before anything else happens to the file.
void outcomeUnknown(const Task& task, const Error& cause) {
  Agent& agent = task->agent;
  task->unknownCause = cause;
  task->lookedOnce = false;
  task->awayLogged = false;
  task->awayPause = std::chrono::milliseconds(0);
  agent.logger->warnf("Outcome of {} unknown ({}) - asking the terminal's journal",
                      baseName(task->file), cause.message());
  lookInJournal(task);
}

// The submission loop and its filing; runs in the terminal pool. The task's
// request is prepared.
void submit(const Task& task) {
  Agent& agent = task->agent;
  const std::string& path = task->file;
  Error lastError;
  const int attempts =
      task->probeDone ? 1 : submissionAttempts(agent.config.current()->RetryAttempts);
  for (int n = 1; n <= attempts; ++n) {
    if (agent.ctx().stop_requested()) return leaveForNextStart(agent, path);
    if (auto marked = markSubmitting(path); !marked) {
      moveToError(task->filing, path, "Failed to record submission: " + marked.error().message(),
                  std::nullopt);
      return;
    }
    const auto config = agent.config.current();
    task->sentAt = std::chrono::system_clock::now();
    task->after = journalStart(agent.invoiceNumbers, *config);
    auto answer = sendToAPI(*agent.terminal, *agent.logger, agent.console, *config, *task->request);
    if (answer) return accepted(task, std::move(*answer));
    lastError = answer.error();
    // The stop's grace ran out during the exchange: the submission record
    // tells the next start what to do with the file.
    if (agent.exchangeCtx().stop_requested()) return;
    if (!refusedForCertain(lastError)) return outcomeUnknown(task, lastError);
    clearSubmittingMark(path);

    if (lastError.kind() == ErrorKind::PinRequired) {
      if (agent.ctx().stop_requested()) return leaveForNextStart(agent, path);
      agent.logger->log("PIN required - attempting to unlock security element...");
      if (auto unlocked = agent.terminal->unlockPin(); !unlocked) {
        if (agent.ctx().stop_requested()) return leaveForNextStart(agent, path);
        agent.logger->errorf("Failed to unlock PIN: {}", unlocked.error().message());
        clearSubmissionRecord(path);
        if (holding(agent, TerminalStep::PINUnlock, unlocked.error())) {
          return holdFile(agent, path, "PIN unlock failed: " + unlocked.error().message(),
                          task->terminalId, TerminalStep::PINUnlock);
        }
        moveToError(task->filing, path, "PIN unlock failed: " + unlocked.error().message(),
                    std::nullopt);
        return;
      }
      agent.logger->log("PIN unlocked, retrying invoice...");
      continue;
    }
    if (!isRetryableError(lastError)) {
      agent.logger->errorf("Non-retryable error: {}", lastError.message());
      break;
    }
    auto cfg = agent.config.current();
    if (n >= attempts) break;
    auto pause = std::chrono::seconds(static_cast<int64_t>(n) * cfg->RetryDelay);
    agent.logger->warnf("Retry {}/{} after {}: {}", n, attempts, durationText(pause),
                        lastError.message());
    // A stop during the pause leaves the file in the processing folder
    // without a marker (the last attempt was refused), so the next start
    // returns it to the inbox.
    if (!sleepFor(agent.ctx(), agent.timings.retryDelayUnit * pause.count())) {
      return leaveForNextStart(agent, path);
    }
  }
  // Attempts used up with a cause of the terminal's, not the sale's: the
  // file waits in the inbox.
  if (holding(agent, TerminalStep::Submission, lastError)) {
    clearSubmissionRecord(path);
    return holdFile(agent, path, lastError.message(), task->terminalId, TerminalStep::Submission);
  }
  std::string reason = "API error: " + lastError.message();
  moveToError(task->filing, path, reason, std::nullopt);
  startErrorTelemetry(agent, task->terminalId, reason);
}

// The invoice request of the INP records `lines`, under one configuration
// snapshot; a refund reference is looked up at the terminal, whose answer
// is waited for without regard to the stop.
Result<InvoiceRequest> assemble(Agent& agent, const std::vector<INPLine>& lines,
                                const Config& config) {
  return assembleInvoice(lines, config, *agent.logger, [&](const std::string& number) {
    return agent.terminal->invoice(config, number);
  });
}

// Readiness check and submission of a complete, prepared file (a refund:
// its assembly too): the file's turn at the terminal, in the terminal pool.
// A stop before or during the readiness check (or a refund's lookup) leaves
// the file for the next start: nothing has been sent that could sign it.
void processCompleteFile(const Task& task) {
  Agent& agent = task->agent;
  const std::string& file = task->file;
  if (agent.ctx().stop_requested()) return leaveForNextStart(agent, file);
  // Its turn came while the terminal is held: back to the inbox, taken
  // again when the hold ends. The hold's probe file goes on.
  if (agent.hold.active() && !task->probeDone) {
    clearSubmissionRecord(file);
    return returnHeldFile(task->filing, file);
  }
  auto terminalId = agent.terminal->status();
  if (!terminalId) {
    if (agent.ctx().stop_requested()) return leaveForNextStart(agent, file);
    clearSubmissionRecord(file);
    agent.logger->warnf("POS terminal not ready: {}", terminalId.error().message());
    if (holding(agent, TerminalStep::Readiness, terminalId.error())) {
      return holdFile(agent, file, "POS terminal not ready: " + terminalId.error().message(), "",
                      TerminalStep::Readiness);
    }
    moveToError(task->filing, file, "POS terminal not ready: " + terminalId.error().message(),
                std::nullopt);
    return;
  }
  task->terminalId = *terminalId;
  if (!task->request) {
    auto request = assemble(agent, *task->lines, *agent.config.current());
    if (agent.ctx().stop_requested()) return leaveForNextStart(agent, file);
    if (!request) {
      moveToError(task->filing, file, "Parse error: " + request.error().message(), std::nullopt);
      return;
    }
    if (!prepare(task, std::move(*request))) return;
  }
  submit(task);
}

// Reads and assembles a complete file and writes its prepared request, then
// queues its turn at the terminal. Runs on the pipeline pool, so that the
// terminal's turn holds only what must be serial; a refund is assembled in
// its turn, where its reference can be looked up.
void prepareAndQueue(const Task& task) {
  Agent& agent = task->agent;
  const auto config = agent.config.current();
  auto lines = readINPLines(task->file, *config, *agent.logger);
  if (!lines) {
    moveToError(task->filing, task->file, "Parse error: " + lines.error().message(), std::nullopt);
    return;
  }
  if (needsRefundLookup(*lines, *config)) {
    task->lines = std::move(*lines);
  } else {
    auto request = assemble(agent, *lines, *config);
    if (!request) {
      moveToError(task->filing, task->file, "Parse error: " + request.error().message(),
                  std::nullopt);
      return;
    }
    if (!prepare(task, std::move(*request))) return;
  }
  std::string key = task->file;
  agent.terminalTasks.submit(std::move(key), [task] { processCompleteFile(task); });
}

void continueWhenReady(Task task) {
  Agent& agent = task->agent;
  // A stop during the wait leaves the file in the processing folder, from
  // which the next start recovers it.
  if (agent.ctx().stop_requested()) return;
  switch (task->wait->look()) {
    case ReadinessWait::Look::Ready:
      return prepareAndQueue(task);
    case ReadinessWait::Look::TimedOut:
      moveToError(task->filing, task->file, "File not ready after timeout", std::nullopt);
      return;
    case ReadinessWait::Look::Again:
      agent.pipelineTasks.submitAt(std::chrono::steady_clock::now() + agent.timings.readinessPoll,
                                   [task] { continueWhenReady(task); });
      return;
  }
}

// Claims the inbox file `path` into the processing folder and starts its
// completeness wait; `probeDone`, when set, makes it the hold's probe.
void claimAndProcess(Agent& agent, const std::string& path,
                     std::function<void(bool accepted)> probeDone) {
  auto task = std::make_shared<FileTask>(agent);
  task->probeDone = std::move(probeDone);
  // Queued before the stop or the hold and started after it: leave the file
  // in the inbox.
  if (agent.ctx().stop_requested() || (agent.hold.active() && !task->probeDone)) return;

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
                           {{processingDir, {kPreparedSuffix, kSubmittingSuffix, kAnswerSuffix}}});
  }
  if (!moved) {
    if (moved.error().isNotFound()) return;  // another task took the file
    agent.logger->errorf("Failed to move file to processing: {}", moved.error().message());
    return;
  }
  task->file = *moved;
  task->entered(/*fromInbox=*/true);
  task->wait.emplace(agent, task->file);
  continueWhenReady(std::move(task));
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

void processFile(Agent& agent, const std::string& path) { claimAndProcess(agent, path, {}); }

void probeWithFile(Agent& agent, const std::string& path, std::function<void(bool)> done) {
  agent.processing.add(1);
  agent.pipelineTasks.submit(path, [&agent, path, done = std::move(done)]() mutable {
    claimAndProcess(agent, path, std::move(done));
  });
}

JournalAnswer askJournalAbout(Agent& agent, const std::string& errorInpPath) {
  using Verdict = JournalAnswer::Verdict;
  const std::string name = baseName(errorInpPath);
  const std::string recordPath = errorInpPath + kPreparedSuffix;
  auto text = platform::readFile(recordPath);
  if (!text) {
    return {Verdict::Unsettled,
            "No record of the request sent for " + name +
                " is kept beside it: look for it in the "
                "terminal's journal by the numbers and the total its reason names"};
  }
  auto prepared = readPreparedRecord(*text);
  if (!prepared.request)
    return {Verdict::Unsettled, "The request kept beside " + name + " cannot be read"};
  if (!prepared.after) {
    return {Verdict::Unsettled,
            "No invoice number is known to look after: set [Invoice] InvoiceNumberPrefix in "
            "config.ini"};
  }
  // In the terminal's turn, as every exchange with it.
  auto done = std::make_shared<std::promise<JournalLook>>();
  auto result = done->get_future();
  agent.terminalTasks.submit(errorInpPath, [&agent, done, prepared] {
    done->set_value(lookUpInJournal(*agent.terminal, *agent.config.current(), agent.invoiceNumbers,
                                    *prepared.after, prepared.request->InvoiceRequest));
  });
  if (result.wait_for(std::chrono::minutes(5)) != std::future_status::ready) {
    return {Verdict::Away, "The terminal's journal did not answer in time: try again later"};
  }
  const JournalLook look = result.get();
  switch (look.outcome) {
    case JournalLook::Outcome::Found: {
      const auto& answer = look.match->InvoiceResponse;
      agent.invoiceNumbers.note(answer.InvoiceNumber);
      agent.logger->logf("Found {} in the terminal's journal as invoice {} ({} look-ups)", name,
                         answer.InvoiceNumber, look.lookups);
      if (!archiveFile(Filing::of(agent), errorInpPath, answer)) {
        return {Verdict::Unsettled, "Found as invoice " + answer.InvoiceNumber +
                                        ", but the archive move failed: see the agent log"};
      }
      (void)platform::removeFile(errorInpPath + kErrorSuffix);
      (void)platform::removeFile(recordPath);
      return {Verdict::Archived,
              "Found in the terminal's journal as invoice " + answer.InvoiceNumber + ": archived"};
    }
    case JournalLook::Outcome::Absent: {
      // Kept at the filing, after the request was sent.
      const auto kept = platform::statFile(recordPath);
      const auto recheck = std::max<std::chrono::milliseconds>(2 * agent.terminal->timeout(),
                                                               agent.timings.journalRecheckMin);
      if (kept && std::chrono::system_clock::now() - kept->modified >= recheck) {
        return {Verdict::NotSigned, "Not in the terminal's journal (" + look.looked() +
                                        "): the terminal did not sign it, so it can be submitted "
                                        "again"};
      }
      return {Verdict::Unsettled,
              "Not in the terminal's journal yet (" + look.looked() + "): ask again in a minute"};
    }
    case JournalLook::Outcome::Away:
      return {Verdict::Away, "The terminal did not answer: " + look.why};
    case JournalLook::Outcome::Unsettled:
      break;
  }
  return {Verdict::Unsettled, "The terminal's journal cannot settle it (" + look.why +
                                  "; numbers looked at: " + look.looked() + ")"};
}

void resolveInFlight(Agent& agent, const std::string& path, const SubmissionRecord& record) {
  agent.processing.add(1);
  auto task = std::make_shared<FileTask>(agent);
  task->file = path;
  task->entered(/*fromInbox=*/false);
  task->recovered = true;
  task->request = record.sent;
  task->after = record.after;
  // Sent before this start: the recovery's time is later than the sending.
  task->sentAt = std::chrono::system_clock::now();
  task->unknownCause = Error("the agent ended while this invoice was being submitted");
  agent.logger->logf("{} was being submitted when the agent ended - asking the terminal's journal",
                     baseName(path));
  std::string key = path;
  agent.terminalTasks.submit(std::move(key), [task] { lookInJournal(task); });
}

}  // namespace zrn
