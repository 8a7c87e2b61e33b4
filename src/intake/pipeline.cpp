#include "intake/pipeline.h"

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/error_meaning.h"
#include "base/wait.h"
#include "core/timefmt.h"
#include "inp/invoice.h"
#include "intake/archive_reader.h"
#include "intake/detection.h"
#include "intake/filing.h"
#include "intake/hold.h"
#include "intake/journal.h"
#include "intake/submission.h"
#include "platform/accounts.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "telemetry/telemetry.h"
#include "terminal/client.h"
#include "terminal/submit.h"

namespace zrn {

using platform::baseName;

namespace {

// Releases the task's counts on every way out.
class TaskCounts {
 public:
  TaskCounts(WaitGroup& inFlight, StatusRecord& status) : inFlight_(inFlight), status_(status) {
    status_.taskBegan();
  }
  // The filing of a task's file writes status.json while the task still
  // counts; when the last task ends, the file is written again, so that it
  // does not show a file in the pipeline after every file has settled.
  ~TaskCounts() {
    if (status_.taskEnded()) status_.rewrite();
    inFlight_.done();
  }
  TaskCounts(const TaskCounts&) = delete;
  TaskCounts& operator=(const TaskCounts&) = delete;

 private:
  WaitGroup& inFlight_;
  StatusRecord& status_;
};

// The completeness check, one look at a time: a file is complete when two
// looks one poll apart see the same size above zero and no writer holds it
// (platform::freeOfWriters); the looks end at the readiness deadline. A file
// the agent cannot open for reading is refused at once: waiting would not
// change its permissions.
class ReadinessWait {
 public:
  enum class Look { Ready, Again, TimedOut, Refused };

  ReadinessWait(std::string path, std::chrono::milliseconds limit)
      : path_(std::move(path)), deadline_(std::chrono::steady_clock::now() + limit) {}

  // Again: look once more after one poll. Refused: refusal() tells why.
  //
  // The deadline is tested after the look, not before it: in a burst a look
  // may come late (the workers are busy with other files), and a file that
  // has long been complete must then be taken at that look, not filed as
  // "not ready" because the agent was slow to look at it.
  Look look() {
    auto info = platform::statFile(path_);
    if (info) {
      if (lastSize_ && info->size == *lastSize_ && info->size > 0) {
        auto free = platform::freeOfWriters(path_);
        if (!free && !free.error().isNotFound()) {
          refusal_ = free.error();
          return Look::Refused;
        }
        if (free && *free) return Look::Ready;
      }
      lastSize_ = info->size;
    }
    if (std::chrono::steady_clock::now() >= deadline_) return Look::TimedOut;
    return Look::Again;
  }
  const Error& refusal() const { return refusal_; }

 private:
  const std::string path_;
  const std::chrono::steady_clock::time_point deadline_;
  std::optional<uint64_t> lastSize_;
  Error refusal_;
};

// The accounts behind a file the agent may not read or move, for a person
// to put right: "(the file belongs to X; the agent runs as Y)".
std::string accountsNote(const std::string& path) {
  return fmt::format("(the file belongs to {}; the agent runs as {})",
                     platform::fileOwnerName(path), platform::processUserName());
}

bool isPermission(const Error& err) {
  return err.code() == std::errc::permission_denied ||
         err.code() == std::errc::operation_not_permitted;
}

// The pipeline pool's workers. Its tasks are short (a claim's rename, a
// completeness look, reading and assembling an INP, a filing with its
// flushes); the workers overlap their waits for the disk, so that a burst
// is not paced by one flush at a time, and stay few enough for a 32-bit
// process.
constexpr std::size_t kPipelineWorkers = TaskPool::kDefaultWorkers;

// After proof that the terminal did not sign it, a file is submitted again
// at most this often; then it is filed as a refusal.
constexpr int kMaxResubmissions = 3;

}  // namespace

// One file's task once its file lies in the processing folder. Its fields
// are not guarded: one pool step holds the task at a time (the completeness
// look, the preparation, the terminal's turn, the reading of the answer and
// the filing each hand it on to the next, never run beside it), so every
// field is touched by one thread at a time, with the pool's queue between.
// Between two
// looks of the completeness check it is held by a timed entry of the
// pipeline pool rather than by a sleeping worker, so that a burst of files
// waits side by side on a few threads; complete and prepared, it waits in
// the terminal pool's queue for its turn at the terminal. Its counts are
// released when the last step lets go of it, on every way out.
struct Pipeline::FileTask {
  FileTask(WaitGroup& inFlight, FilingUses f) : filing(f), counts(inFlight, f.status) {}
  ~FileTask() {
    if (arrived) filing.status.fileLeft(file);
    if (probeDone) probeDone(accepted);
  }
  // Counts the file among those waiting for the terminal (status.json);
  // `inboxPath`: where it was claimed from, empty when not from the inbox.
  void entered(const std::string& inboxPath) {
    auto info = platform::statFile(file);
    arrived = info ? info->modified : std::chrono::system_clock::now();
    filing.status.fileEntered(file, *arrived, inboxPath.empty() ? "" : baseName(inboxPath));
  }
  const FilingUses filing;
  TaskCounts counts;
  std::string file;  // in the processing folder
  std::optional<std::chrono::system_clock::time_point> arrived;
  std::optional<ReadinessWait> wait;
  // Before the claim: the file settling in the inbox, and the mark that
  // keeps other tasks for it away meanwhile.
  std::optional<InboxSettling> settle;
  std::shared_ptr<void> settlingMark;
  bool settleLogged = false;
  // A refund's records, assembled in its turn (its reference is looked up
  // at the terminal); every other file is assembled before its turn.
  std::optional<std::vector<INPLine>> lines;
  std::optional<InvoiceRequest> request;  // as prepared and sent
  std::string terminalId;

  // The journal look-up after an unknown outcome.
  Error unknownCause;                            // why the outcome is unknown
  bool recovered = false;                        // found in flight at start
  std::chrono::system_clock::time_point sentAt;  // the last send (or a time after it)
  // When the request was prepared: before it was first sent.
  std::optional<std::chrono::system_clock::time_point> preparedAt;
  std::optional<InvoiceNumber> after;  // where the look starts
  bool lookedOnce = false;
  bool awayLogged = false;
  // Since when the journal has not read back this agent's last invoice.
  std::optional<std::chrono::system_clock::time_point> uncalibratedSince;
  // While set, the request counts among the unsettled ones (Pipeline::unsettled).
  std::shared_ptr<void> unsettled;
  std::chrono::milliseconds awayPause{0};
  int resubmissions = 0;

  // The hold's probe: told whether the terminal accepted the invoice.
  std::function<void(bool accepted)> probeDone;
  bool accepted = false;
};

// The agent is stopping and no new exchange with the terminal starts: the
// file stays in the processing folder, and the next start returns it to the
// inbox (no submission was sent, or the last one was refused) or files it
// by its submission record.
void Pipeline::leaveForNextStart(const std::string& file) {
  uses_.logger.logf("Agent stopping - {} is left for the next start", baseName(file));
}

// Files an invoice the terminal accepted: its answer is saved beside the
// INP, then the INP is archived with it. When the archive move fails (a
// full disk, a folder that cannot be written), the answer stays in memory
// and the filing (the save too, where it failed) is tried again at every
// periodic scan and once more at the stop; the failure is logged once.
void Pipeline::fileAccepted(const std::string& path, const InvoiceResponse& answer,
                            std::string signedLine) {
  // Saved before the archive move, so that a failed move or an end of the
  // agent here never leads to a second submission.
  if (auto saved = saveAnswer(path, answer); !saved) {
    // The signing is logged ahead of what went wrong after it.
    if (!signedLine.empty()) uses_.logger.log(std::exchange(signedLine, {}));
    uses_.logger.errorf("Failed to save the answer for {}: {}", baseName(path),
                        saved.error().message());
    // What little room is left records at least that it was accepted.
    (void)noteAccepted(path, answer.InvoiceNumber);
  }
  const FilingUses filed = filing();
  auto archived = archiveOrWhy(filed, path, answer, /*logFailure=*/true, signedLine);
  if (archived) return;
  uses_.logger.logf("Invoice {} of {} was accepted - its answer is kept and the filing is retried",
                    answer.InvoiceNumber, baseName(path));
  pendingFilings_.add(path, archived.error().message(), [filed, path, answer]() -> Result<void> {
    // Filed meanwhile by other means (the file is gone): nothing is left to do.
    if (!platform::exists(path)) return {};
    if (!hasSavedAnswer(path)) (void)saveAnswer(path, answer);
    return archiveOrWhy(filed, path, answer, /*logFailure=*/false);
  });
}

// The terminal accepted the task's invoice (or its journal holds it): the
// answer is read, noted and the invoice filed on the pipeline pool, ahead of
// its queued claims, so that the terminal's turn goes to the next file at
// once. Until it is read, the journal's looks wait (lookUp). An answer that
// cannot be read leaves the outcome unknown: the journal is asked in the
// terminal's turn, as every exchange with it.
void Pipeline::accepted(const Task& task, Acceptance acceptance) {
  answersUnread_.add();
  // Done when the answer is read, or when the pool drops the entry unrun.
  auto reading = std::shared_ptr<void>(nullptr, [this](void*) { answersUnread_.done(); });
  pipelineTasks_.submitAt(
      std::chrono::steady_clock::now(),
      [this, task, reading = std::move(reading), acceptance = std::move(acceptance)]() mutable {
        // An answer read from the terminal's reply is logged as signed with
        // its filing, so that the lines of one file stand together in a
        // burst (one found in the journal, or made up by a dry run, has
        // lines of its own).
        const bool fromReply = !acceptance.read;
        auto answer = readAcceptance(uses_.logger, std::move(acceptance), /*logCreated=*/false);
        if (answer) uses_.invoiceNumbers.note(answer->InvoiceNumber);
        reading.reset();
        if (answer && task->request)
          keepAsLast(*answer, task->request->InvoiceRequest, task->sentAt);
        if (!answer) {
          std::string key = task->file;
          terminalTasks_.submit(std::move(key), [this, task, cause = answer.error()] {
            outcomeUnknown(task, cause);
          });
          return;
        }
        task->accepted = true;
        fileAccepted(task->file, *answer,
                     fromReply ? createdLine(answer->InvoiceNumber) : std::string());
        startHeartbeat(task->terminalId);
      });
}

namespace {

// The requests kept beside the files of unknown outcome that wait for a
// person in the error folder, today's and the day before's (a look soon
// after midnight meets the evening's entries), but `except`'s: the terminal
// may have signed any of them, and a shop sells the same things again and
// again, so an entry that is as much one of them as the sale looked for
// must not be taken for that sale.
void addRequestsLeftForAPerson(const Config& config, const std::string& except,
                               std::vector<InvoiceData>& out) {
  if (config.ErrorDir.empty()) return;
  const std::string today = dayFolderName(platform::localNow());
  for (const std::string& day : {today, previousDay(today)}) {
    const std::string dir = platform::joinPath(config.ErrorDir, day);
    forEachFiledName(dir, [&](const std::string& name) {
      const std::string inp = platform::joinPath(dir, name);
      if (inp == except) return;
      auto kept = platform::readFile(inp + kPreparedSuffix);
      if (!kept) return;
      if (auto record = readPreparedRecord(*kept); record.request) {
        out.push_back(std::move(record.request->InvoiceRequest));
      }
    });
  }
}

}  // namespace

// A look into the terminal's journal, once the answers accepted before it
// are read: every number the terminal gave this agent is then known, and
// none of them is taken for the invoice looked for; nor is an entry that is
// as much another file's of this agent whose outcome is unknown, in flight
// or left for a person.
JournalLook Pipeline::lookUp(const Config& config, JournalQuery query, const std::string& file) {
  answersUnread_.wait();
  query.known = uses_.lastInvoice.get();
  {
    MutexLock lock(unsettledMu_);
    for (const auto& [path, request] : unsettled_) {
      if (path != file) query.othersUnsettled.push_back(request);
    }
  }
  addRequestsLeftForAPerson(config, file, query.othersUnsettled);
  return lookUpInJournal(uses_.terminal, config, uses_.invoiceNumbers, query);
}

void Pipeline::unsettled(const Task& task) {
  if (task->unsettled || !task->request) return;
  {
    MutexLock lock(unsettledMu_);
    unsettled_[task->file] = task->request->InvoiceRequest;
  }
  task->unsettled = std::shared_ptr<void>(nullptr, [this, file = task->file](void*) {
    MutexLock lock(unsettledMu_);
    unsettled_.erase(file);
  });
}

// Keeps the invoice the terminal accepted as the last one this agent was
// given, for the journal's check; a failed write is logged and changes
// nothing for the sale.
void Pipeline::keepAsLast(const InvoiceResponse& answer, const InvoiceData& request,
                          std::chrono::system_clock::time_point sentAt) {
  auto number = splitInvoiceNumber(answer.InvoiceNumber);
  if (!number) return;
  if (auto kept = uses_.lastInvoice.note({*number, request, sentAt}); !kept) {
    uses_.logger.errorf("Failed to keep the last invoice in {}: {}", uses_.lastInvoice.path(),
                        kept.error().message());
  }
}

// True when the hold setting is on and the failure of `step` holds files.
bool Pipeline::holding(TerminalStep step, const Error& err) const {
  return uses_.config.current()->HoldWhenTerminalUnavailable && holdsFiles(step, err);
}

// Writes the task's prepared request; files the INP as an error when it
// cannot be written. True when prepared.
bool Pipeline::prepare(const Task& task, InvoiceRequest request) {
  auto after = journalStart(uses_.invoiceNumbers, *uses_.config.current());
  const auto now = std::chrono::system_clock::now();
  if (auto written = prepareSubmission(task->file, request, after, now); !written) {
    moveToError(task->filing, task->file,
                "Failed to record submission: " + written.error().message(), std::nullopt);
    return false;
  }
  task->request = std::move(request);
  task->preparedAt = now;
  return true;
}

namespace {

// What the journal look-ups of an unknown outcome found, for the reason of a
// file that a person must look for in the terminal's journal.
std::string journalNote(std::chrono::system_clock::time_point sentAt,
                        const std::optional<InvoiceRequest>& request, const std::string& numbers,
                        const std::string& why) {
  return fmt::format(
      " (terminal's journal: {}; numbers looked at: {}; sent at {}; invoice total {})", why,
      numbers, rfc3339Seconds(platform::toLocalTime(sentAt)),
      request ? invoiceTotal(request->InvoiceRequest) : std::string("unknown"));
}

}  // namespace

// Files an invoice whose outcome the journal could not settle.
void Pipeline::fileUnknown(const Task& task, const std::string& numbers, const std::string& why) {
  std::string reason =
      task->recovered ? std::string(kOutcomeUnknownReason)
                      : "API error: " + task->unknownCause.message() + " - " + kOutcomeUnknownNote;
  reason += journalNote(task->sentAt, task->request, numbers, why);
  moveToErrorForAPerson(task->filing, task->file, reason,
                        task->request
                            ? preparedRecord(*task->request, task->after, task->preparedAt)
                            : std::string());
  startErrorTelemetry(task->terminalId, reason);
}

// Queues the next journal look of the task for `when`, into the terminal's
// turn. A stop makes the timed entry due at once; the look then leaves the
// file (with its marker) for the next start.
void Pipeline::lookAgainAt(const Task& task, std::chrono::system_clock::time_point when) {
  auto wait = std::max(std::chrono::system_clock::duration::zero(),
                       when - std::chrono::system_clock::now());
  pipelineTasks_.submitAt(std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                          [this, task] {
                            std::string key = task->file;
                            terminalTasks_.submit(std::move(key),
                                                  [this, task] { lookInJournal(task); });
                          });
}

// One look into the terminal's journal for the task's invoice, in its turn
// at the terminal.
void Pipeline::lookInJournal(const Task& task) {
  const std::string name = baseName(task->file);
  if (uses_.stops.stopToken().stop_requested()) return leaveForNextStart(task->file);
  const auto config = uses_.config.current();
  if (!task->request) {
    return fileUnknown(task, "none", "its in-flight record holds no request to compare");
  }
  if (!task->after) {
    return fileUnknown(task, "none",
                       "no invoice number is known to look after; set [Invoice] "
                       "InvoiceNumberPrefix in config.ini");
  }
  const auto look = lookUp(*config,
                           JournalQuery{.after = *task->after,
                                        .sent = task->request->InvoiceRequest,
                                        .sentNotBefore = task->preparedAt,
                                        .known = {},
                                        .limit = kJournalLookups},
                           task->file);
  const auto now = std::chrono::system_clock::now();
  switch (look.outcome) {
    case JournalLook::Outcome::Found:
      uses_.logger.logf("Found {} in the terminal's journal as invoice {} ({} look-ups)", name,
                        look.answer->InvoiceNumber, look.lookups);
      return accepted(task, Acceptance{{}, *look.answer});
    case JournalLook::Outcome::Absent: {
      const auto recheck = std::max<std::chrono::milliseconds>(2 * uses_.terminal.timeout(),
                                                               uses_.timings.journalRecheckMin);
      const auto proofAt = task->sentAt + recheck;
      if (task->lookedOnce && now >= proofAt) {
        uses_.logger.logf(
            "Not in the terminal's journal ({}) {} after it was sent: {} was not signed - "
            "submitting it again",
            look.looked(),
            durationText(std::chrono::duration_cast<std::chrono::seconds>(now - task->sentAt)),
            name);
        clearSubmittingMark(task->file);
        if (++task->resubmissions > kMaxResubmissions) {
          std::string reason = "API error: " + task->unknownCause.message() +
                               " - not signed by the POS terminal (not in its journal)";
          moveToError(task->filing, task->file, reason, std::nullopt);
          return startErrorTelemetry(task->terminalId, reason);
        }
        task->recovered = false;
        return submit(task);
      }
      // A first look that came late (the terminal's turn was busy) is
      // followed by the second one at once, not at a time already past.
      const auto next = std::max(proofAt, now);
      if (!task->lookedOnce) {
        uses_.logger.logf("{} is not in the terminal's journal yet ({}) - looking again at {}",
                          name, look.looked(), logDateTime(platform::toLocalTime(next)));
      }
      task->lookedOnce = true;
      return lookAgainAt(task, next);
    }
    case JournalLook::Outcome::Uncalibrated: {
      if (!task->uncalibratedSince) {
        task->uncalibratedSince = now;
        uses_.logger.warnf(
            "The terminal's journal cannot prove that {} was not signed: {} - the file waits and "
            "is looked up again",
            name, look.why);
      }
      if (now - *task->uncalibratedSince >= uses_.timings.journalCalibrationPatience) {
        return fileUnknown(task, look.looked(), look.why);
      }
      return lookAgainAt(task, now + nextPause(task));
    }
    case JournalLook::Outcome::Away: {
      if (!task->awayLogged) {
        uses_.logger.warnf(
            "Terminal's journal not reachable for {}: {} - the file waits and is looked up when "
            "the terminal answers",
            name, look.why);
        task->awayLogged = true;
      }
      return lookAgainAt(task, now + nextPause(task));
    }
    case JournalLook::Outcome::Unsettled:
      return fileUnknown(task, look.looked(), look.why);
  }
}

// The pause before the next look at a journal that could not answer: the
// hold probe's, doubled each time up to its longest.
std::chrono::milliseconds Pipeline::nextPause(const Task& task) const {
  task->awayPause = task->awayPause.count() == 0
                        ? uses_.timings.holdProbeFirst
                        : std::min(task->awayPause * 2, uses_.timings.holdProbeMax);
  return task->awayPause;
}

// The outcome of the last submission is unknown: the terminal's journal is
// asked before anything else happens to the file.
void Pipeline::outcomeUnknown(const Task& task, const Error& cause) {
  task->unknownCause = cause;
  task->lookedOnce = false;
  task->awayLogged = false;
  task->uncalibratedSince.reset();
  unsettled(task);
  task->awayPause = std::chrono::milliseconds(0);
  uses_.logger.warnf("Outcome of {} unknown ({}) - asking the terminal's journal",
                     baseName(task->file), cause.message());
  lookInJournal(task);
}

// The submission loop and its filing; runs in the terminal pool. The task's
// request is prepared.
void Pipeline::submit(const Task& task) {
  const std::string& path = task->file;
  Error lastError;
  const int attempts =
      task->probeDone ? 1 : submissionAttempts(uses_.config.current()->RetryAttempts);
  for (int n = 1; n <= attempts; ++n) {
    if (uses_.stops.stopToken().stop_requested()) return leaveForNextStart(path);
    task->sentAt = std::chrono::system_clock::now();
    if (auto marked = markSubmitting(path, task->sentAt); !marked) {
      moveToError(task->filing, path, "Failed to record submission: " + marked.error().message(),
                  std::nullopt);
      return;
    }
    const auto config = uses_.config.current();
    task->after = journalStart(uses_.invoiceNumbers, *config);
    auto answer =
        submitInvoice(uses_.terminal, uses_.logger, uses_.console, *config, *task->request);
    if (answer) return accepted(task, std::move(*answer));
    lastError = answer.error();
    // The stop's grace ran out during the exchange: the submission record
    // tells the next start what to do with the file.
    if (uses_.stops.abandonToken().stop_requested()) return;
    if (!refusedForCertain(lastError)) return outcomeUnknown(task, lastError);
    clearSubmittingMark(path);

    if (lastError.kind() == ErrorKind::PinRequired) {
      if (uses_.stops.stopToken().stop_requested()) return leaveForNextStart(path);
      uses_.logger.log("PIN required - attempting to unlock security element...");
      if (auto unlocked = uses_.terminal.unlockPin(); !unlocked) {
        if (uses_.stops.stopToken().stop_requested()) return leaveForNextStart(path);
        uses_.logger.errorf("Failed to unlock PIN: {}", unlocked.error().message());
        clearSubmissionRecord(path);
        if (holding(TerminalStep::PINUnlock, unlocked.error())) {
          return holdFile(path, unlocked.error().wrap("PIN unlock failed"), task->terminalId,
                          TerminalStep::PINUnlock);
        }
        moveToError(task->filing, path, "PIN unlock failed: " + unlocked.error().message(),
                    std::nullopt);
        return;
      }
      uses_.logger.log("PIN unlocked, retrying invoice...");
      continue;
    }
    if (!isRetryableError(lastError)) {
      uses_.logger.errorf("Non-retryable error: {}", lastError.message());
      break;
    }
    auto cfg = uses_.config.current();
    if (n >= attempts) break;
    auto pause = std::chrono::seconds(static_cast<int64_t>(n) * cfg->RetryDelay);
    uses_.logger.warnf("Retry {}/{} after {}: {}", n, attempts, durationText(pause),
                       lastError.message());
    // A stop during the pause leaves the file in the processing folder
    // without a marker (the last attempt was refused), so the next start
    // returns it to the inbox.
    if (!sleepFor(uses_.stops.stopToken(), uses_.timings.retryDelayUnit * pause.count())) {
      return leaveForNextStart(path);
    }
  }
  // Attempts used up with a cause of the terminal's, not the sale's: the
  // file waits in the inbox.
  if (holding(TerminalStep::Submission, lastError)) {
    clearSubmissionRecord(path);
    return holdFile(path, lastError, task->terminalId, TerminalStep::Submission);
  }
  std::string reason = "API error: " + lastError.message();
  moveToError(task->filing, path, reason, std::nullopt);
  startErrorTelemetry(task->terminalId, reason);
}

// The invoice request of the INP records `lines`, under one configuration
// snapshot; a refund reference is looked up at the terminal, whose answer
// is waited for without regard to the stop.
Result<InvoiceRequest> Pipeline::assemble(const std::vector<INPLine>& lines, const Config& config) {
  return assembleInvoice(lines, config, uses_.logger, [&](const std::string& number) {
    return uses_.terminal.invoice(config, number);
  });
}

// Readiness check and submission of a complete, prepared file (a refund:
// its assembly too): the file's turn at the terminal, in the terminal pool.
// A stop before or during the readiness check (or a refund's lookup) leaves
// the file for the next start: nothing has been sent that could sign it.
void Pipeline::processCompleteFile(const Task& task) {
  const std::string& file = task->file;
  if (uses_.stops.stopToken().stop_requested()) return leaveForNextStart(file);
  // Its turn came while the terminal is held: back to the inbox, taken
  // again when the hold ends. The hold's probe file goes on.
  if (uses_.hold.active() && !task->probeDone) {
    clearSubmissionRecord(file);
    return returnHeldFile(task->filing, file);
  }
  auto terminalId = checkReadiness();
  if (!terminalId) {
    if (uses_.stops.stopToken().stop_requested()) return leaveForNextStart(file);
    clearSubmissionRecord(file);
    uses_.logger.warnf("POS terminal not ready: {}", terminalId.error().message());
    if (holding(TerminalStep::Readiness, terminalId.error())) {
      return holdFile(file, terminalId.error().wrap("POS terminal not ready"), "",
                      TerminalStep::Readiness);
    }
    moveToError(task->filing, file, "POS terminal not ready: " + terminalId.error().message(),
                std::nullopt);
    return;
  }
  task->terminalId = *terminalId;
  if (!task->request) {
    auto request = assemble(*task->lines, *uses_.config.current());
    if (uses_.stops.stopToken().stop_requested()) return leaveForNextStart(file);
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
void Pipeline::prepareAndQueue(const Task& task) {
  const auto config = uses_.config.current();
  auto lines = readINPLines(task->file, *config, uses_.logger);
  if (!lines) {
    moveToError(task->filing, task->file, "Parse error: " + lines.error().message(), std::nullopt);
    return;
  }
  if (needsRefundLookup(*lines, *config)) {
    task->lines = std::move(*lines);
  } else {
    auto request = assemble(*lines, *config);
    if (!request) {
      moveToError(task->filing, task->file, "Parse error: " + request.error().message(),
                  std::nullopt);
      return;
    }
    if (!prepare(task, std::move(*request))) return;
  }
  std::string key = task->file;
  terminalTasks_.submit(std::move(key), [this, task] { processCompleteFile(task); });
}

void Pipeline::continueWhenReady(Task task) {
  // A stop during the wait leaves the file in the processing folder, from
  // which the next start recovers it.
  if (uses_.stops.stopToken().stop_requested()) return;
  switch (task->wait->look()) {
    case ReadinessWait::Look::Ready:
      return prepareAndQueue(task);
    case ReadinessWait::Look::TimedOut:
      moveToError(task->filing, task->file, "File not ready after timeout", std::nullopt);
      return;
    case ReadinessWait::Look::Refused:
      moveToError(task->filing, task->file,
                  "Cannot read the file: " + task->wait->refusal().message() + " " +
                      accountsNote(task->file) +
                      ": give the agent's user read access to the files the back office writes",
                  std::nullopt);
      return;
    case ReadinessWait::Look::Again:
      pipelineTasks_.submitAt(std::chrono::steady_clock::now() + uses_.timings.readinessPoll,
                              [this, task] { continueWhenReady(task); });
      return;
  }
}

// Claims the inbox file `path` into the processing folder and starts its
// completeness wait, once it has settled in the inbox (InboxSettling);
// `probeDone`, when set, makes it the hold's probe.
void Pipeline::claimAndProcess(const std::string& path,
                               std::function<void(bool accepted)> probeDone) {
  auto task = std::make_shared<FileTask>(inFlight_, filing());
  task->probeDone = std::move(probeDone);
  // Queued before the stop or the hold and started after it: leave the file
  // in the inbox.
  if (uses_.stops.stopToken().stop_requested() || (uses_.hold.active() && !task->probeDone)) return;
  uses_.logger.logf("Processing file: {}", baseName(path));
  // One task watches a file settle; the others for it end here, as those
  // that find it taken.
  {
    MutexLock lock(settlingMu_);
    if (!settling_.insert(path).second) return;
  }
  task->settlingMark = std::shared_ptr<void>(nullptr, [this, path](void*) {
    MutexLock lock(settlingMu_);
    settling_.erase(path);
  });
  task->settle.emplace(path);
  claimWhenSettled(std::move(task), path);
}

// One look at the inbox file `path` before its claim; the task waits in
// the inbox as a timed entry of the pool until the file looks whole or has
// settled. A stop or a hold (but for the probe) leaves it in the inbox.
void Pipeline::claimWhenSettled(Task task, const std::string& path) {
  if (uses_.stops.stopToken().stop_requested() || (uses_.hold.active() && !task->probeDone)) return;
  const auto settle = std::chrono::milliseconds(
      std::chrono::seconds(std::max(0, uses_.config.current()->SettleSeconds)));
  switch (task->settle->look(std::chrono::steady_clock::now(), settle)) {
    case InboxSettling::Look::Gone:
      return;
    case InboxSettling::Look::Wait:
      if (!task->settleLogged) {
        uses_.logger.logf(
            "{} does not look like a whole sale yet - it is taken once it has stayed unchanged "
            "for {} ([Service] SettleSeconds)",
            baseName(path), durationText(std::chrono::duration_cast<std::chrono::seconds>(settle)));
        task->settleLogged = true;
      }
      pipelineTasks_.submitAt(std::chrono::steady_clock::now() + uses_.timings.readinessPoll,
                              [this, task, path] { claimWhenSettled(task, path); });
      return;
    case InboxSettling::Look::Take:
      break;
  }
  // From here a new file under this name is a file of its own.
  task->settlingMark.reset();
  std::string name = baseName(path);
  std::string processingDir = uses_.config.current()->ProcessingDir;
  Result<std::string> moved;
  {
    MutexLock lock(claimLockOf(path));
    // Flushed in both folders before the request is written, and so before
    // it is sent: a power cut cannot bring the file back into the inbox
    // beside a copy that may be signed.
    moved = moveToFreeName(filing(), path, processingDir, name,
                           {{processingDir, {kPreparedSuffix, kSubmittingSuffix, kAnswerSuffix}}},
                           /*flushSource=*/true);
  }
  if (!moved) {
    if (moved.error().isNotFound()) return;  // another task took the file
    // Not the agent's to move: it cannot be filed either, so it stays in
    // the inbox, and the log names whom to ask.
    uses_.logger.errorf("Failed to move file to processing: {}{}", moved.error().message(),
                        isPermission(moved.error()) ? " " + accountsNote(path) : "");
    return;
  }
  task->file = *moved;
  task->entered(path);
  task->wait.emplace(task->file, uses_.timings.readinessDeadline);
  continueWhenReady(std::move(task));
}

Mutex& Pipeline::claimLockOf(const std::string& path) {
  return claims_[std::hash<std::string>{}(ascii::toLower(path)) % kClaimLocks];
}

int submissionAttempts(int retryAttempts) { return retryAttempts < 1 ? 1 : retryAttempts; }

Pipeline::Pipeline(PipelineUses uses)
    : uses_(uses),
      pendingFilings_(uses.status),
      // Filing gives way to the terminal's turn, which sets the pace of a
      // burst when the processor is busy.
      pipelineTasks_(kPipelineWorkers, uses.stops.stopToken(),
                     {.name = "zrn-pipeline", .givesWay = true}),
      // The terminal signs one invoice at a time: exchanges beyond the
      // setting (read once, at start) would only wait inside it, with their
      // time limit running.
      terminalTasks_(static_cast<std::size_t>(std::max(1, uses.config.current()->MaxConcurrent)),
                     {}, {.name = "zrn-terminal"}) {}

void Pipeline::close() {
  // The terminal's turns hand accepted invoices to filing on the pipeline
  // pool: closed first, while that pool still takes them.
  terminalTasks_.close();
  pipelineTasks_.close();
}

FilingUses Pipeline::filing() const {
  return FilingUses{uses_.config, uses_.logger, uses_.status, uses_.dayRecord, uses_.alerts};
}

void Pipeline::startHeartbeat(const std::string& terminalId) {
  uses_.reportTasks.submit("heartbeat", [reports = uses_.reports, terminalId] {
    sendHeartbeatIfNeeded(reports, terminalId);
  });
}

void Pipeline::startErrorTelemetry(const std::string& terminalId, const std::string& message) {
  uses_.reportTasks.submit("error", [reports = uses_.reports, terminalId, message] {
    sendErrorTelemetry(reports, terminalId, message);
  });
}

void Pipeline::start(const std::string& path) {
  // While the terminal is held, inbox files wait where they are; the end of
  // the hold takes them.
  if (uses_.hold.active()) return;
  // A task already watches the file settle in the inbox.
  if (isQueued(path)) return;
  inFlight_.add(1);
  pipelineTasks_.submit(path, [this, path] { claimAndProcess(path, {}); });
}

bool Pipeline::isQueued(const std::string& path) const {
  if (pipelineTasks_.isQueued(path)) return true;
  MutexLock lock(settlingMu_);
  return settling_.contains(path);
}

bool Pipeline::waitForFileReady(const std::string& path) {
  auto stop = uses_.stops.stopToken();
  ReadinessWait wait(path, uses_.timings.readinessDeadline);
  for (;;) {
    switch (wait.look()) {
      case ReadinessWait::Look::Ready:
        return true;
      case ReadinessWait::Look::TimedOut:
      case ReadinessWait::Look::Refused:
        return false;
      case ReadinessWait::Look::Again:
        break;
    }
    if (!sleepFor(stop, uses_.timings.readinessPoll)) return false;
  }
}

void Pipeline::processFile(const std::string& path) {
  inFlight_.add(1);
  claimAndProcess(path, {});
}

void Pipeline::probeWithFile(const std::string& path, std::function<void(bool)> done) {
  inFlight_.add(1);
  pipelineTasks_.submit(path, [this, path, done = std::move(done)]() mutable {
    claimAndProcess(path, std::move(done));
  });
}

void Pipeline::askJournalLater(const std::string& errorInpPath,
                               std::function<void(JournalAnswer)> done) {
  pipelineTasks_.submit(errorInpPath, [this, errorInpPath, done = std::move(done)] {
    done(askJournalAbout(errorInpPath));
  });
}

JournalAnswer Pipeline::askJournalAbout(const std::string& errorInpPath) {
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
  terminalTasks_.submit(errorInpPath, [this, done, prepared, errorInpPath] {
    done->set_value(lookUp(*uses_.config.current(),
                           JournalQuery{.after = *prepared.after,
                                        .sent = prepared.request->InvoiceRequest,
                                        .sentNotBefore = prepared.preparedAt,
                                        .known = {},
                                        .limit = kJournalLookups},
                           errorInpPath));
  });
  if (result.wait_for(uses_.timings.journalAnswerWait) != std::future_status::ready) {
    return {Verdict::Away, "The terminal's journal did not answer in time: try again later"};
  }
  const JournalLook look = result.get();
  switch (look.outcome) {
    case JournalLook::Outcome::Found: {
      const auto& answer = *look.answer;
      uses_.invoiceNumbers.note(answer.InvoiceNumber);
      keepAsLast(answer, prepared.request->InvoiceRequest,
                 prepared.preparedAt.value_or(std::chrono::system_clock::now()));
      uses_.logger.logf("Found {} in the terminal's journal as invoice {} ({} look-ups)", name,
                        answer.InvoiceNumber, look.lookups);
      if (!archiveFile(filing(), errorInpPath, answer)) {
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
      const auto recheck = std::max<std::chrono::milliseconds>(2 * uses_.terminal.timeout(),
                                                               uses_.timings.journalRecheckMin);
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
    case JournalLook::Outcome::Uncalibrated:
      return {Verdict::Unsettled, "The terminal's journal cannot prove that it was not signed (" +
                                      look.why + "): look for it in the journal by hand"};
    case JournalLook::Outcome::Unsettled:
      break;
  }
  return {Verdict::Unsettled, "The terminal's journal cannot settle it (" + look.why +
                                  "; numbers looked at: " + look.looked() + ")"};
}

void Pipeline::resolveInFlight(const std::string& path, const SubmissionRecord& record) {
  inFlight_.add(1);
  auto task = std::make_shared<FileTask>(inFlight_, filing());
  task->file = path;
  task->entered("");
  task->recovered = true;
  task->request = record.sent;
  task->after = record.after;
  task->preparedAt = record.preparedAt;
  unsettled(task);
  // Sent before this start: the marker holds the time of the sending; a
  // marker without it (an older build's, or a time ahead of this clock) is
  // taken as sent now, which only delays the proof of absence.
  const auto now = std::chrono::system_clock::now();
  task->sentAt = record.sentAt && *record.sentAt <= now ? *record.sentAt : now;
  task->unknownCause = Error("the agent ended while this invoice was being submitted");
  uses_.logger.logf("{} was being submitted when the agent ended - asking the terminal's journal",
                    baseName(path));
  std::string key = path;
  terminalTasks_.submit(std::move(key), [this, task] { lookInJournal(task); });
}

}  // namespace zrn
