// The per-file pipeline: one INP file from the inbox to the archive or the
// error folder.
//
// Tasks run on the pipeline's own pool, a bounded one: a burst of files queues.
// A file is claimed from the inbox into the processing folder once it looks
// like a whole sale or has settled (InboxSettling, detection.h): a file
// written in pieces stays in the inbox meanwhile, watched by one task, and
// is taken once, whole. The settling and the completeness wait hold no worker: between its looks
// the task waits as a timed entry of the pool, so thousands of files wait side by side.
// filesInFlight() counts tasks queued, waiting or running (start adds one,
// the task releases it on every way out); the status record's
// currentlyProcessing counts tasks from the start of processFile to their
// end, their completeness wait included.
//
// A complete file is read and assembled on the pipeline pool and its
// request prepared beside it (submission.h); then it waits for its turn at
// the terminal in the pipeline's terminal pool ([Service] MaxConcurrent
// exchanges at a time, at least one), which holds only what must be serial: readiness
// check, a refund's assembly with its lookup, submission attempts with the
// PIN unlock. No request time limit runs while it waits. The answer of an
// accepted invoice is read and the invoice filed back on the pipeline pool,
// so the terminal's turn passes on at once; a look into the terminal's
// journal first waits for the answers still being read, so that it knows
// every number the terminal gave this agent.
//
// A submission whose outcome is unknown (a time-out after sending, a
// dropped connection, an unreadable answer) is settled from the terminal's
// journal (journal.h): found there, the file is archived with the journal's
// answer; proven absent at a second look, at least twice the request time
// limit (and Timings::journalRecheckMin) after sending, it is submitted
// again (at most three times); while the terminal does not answer (or asks
// for the PIN, which is unlocked), the file waits and is looked up again;
// while the journal does not read back this agent's last invoice as it was
// sent, the file waits too, for Timings::journalCalibrationPatience at
// most; anything else leaves it to a person in the error folder, with the
// numbers looked at, the time it was sent and its total in the reason.
//
// After the agent's stop has been requested a task leaves its file where it
// is instead of starting new work on it: a task that had not yet started,
// or whose file settles in the inbox, ends at once (the file stays there); a task in its
// completeness wait, waiting for its turn, in a readiness check or refund lookup (both are
// cancelled by the stop), in a pause between attempts or waiting for a journal look ends and leaves
// the file in the processing folder, from which the next start recovers it. A submission or PIN
// unlock already sent is not cancelled by the stop: it may finish within its time limit and the
// stop's grace (StopSignals::abandonToken), and its file is filed as usual; one still running when
// the grace ends is abandoned, and the submission record tells the next start what became of it.
//
// With the terminal hold on (hold.h), a task that had not yet started ends
// at once and one whose turn at the terminal comes returns its file to the
// inbox (except the hold's own probe file); a readiness check, PIN unlock or
// last submission attempt that fails for the terminal's sake returns its
// file there and turns the hold on.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/error_meaning.h"
#include "base/mutex.h"
#include "base/wait_group.h"
#include "core/config_store.h"
#include "core/console_output.h"
#include "core/log.h"
#include "core/status.h"
#include "core/stop_signals.h"
#include "core/terminal_hold.h"
#include "core/timings.h"
#include "inp/inp.h"
#include "intake/filing.h"
#include "intake/invoice_numbers.h"
#include "intake/journal.h"
#include "intake/last_invoice.h"
#include "intake/pending_filings.h"
#include "intake/submission.h"
#include "intake/tasks.h"
#include "telemetry/telemetry.h"
#include "terminal/submit.h"

namespace zrn {

class TerminalClient;
class DayRecord;
class Alerts;
enum class TerminalStep;

// What the pipeline uses and does not own. Every piece outlives it.
struct PipelineUses {
  ConfigStore& config;
  Logger& logger;
  TerminalClient& terminal;
  StatusRecord& status;
  TerminalHold& hold;
  const Timings& timings;
  const StopSignals& stops;
  ConsoleOutput& console;
  InvoiceNumbers& invoiceNumbers;  // the numbers the terminal gave this agent
  LastInvoice& lastInvoice;        // the last of them, with its request
  // Told of every filing (the shop's page); records nothing until the page
  // starts. None: nobody is told.
  DayRecord* dayRecord;
  // Portal reports of the pipeline run on `reportTasks`: they never delay a
  // file, and the stop does not wait for them.
  ReportUses reports;
  TaskPool& reportTasks;
  // Where the hold's probe runs; joined by the owner at the stop.
  BackgroundTasks& background;
  // Told of every sale left for a person in the error folder; none: nobody.
  Alerts* alerts = nullptr;
};

// What the terminal's journal says about a file in the error folder whose
// outcome is unknown ("Ask the terminal" of the shop's page).
struct JournalAnswer {
  enum class Verdict {
    Archived,   // found: the file is archived with the journal's answer
    NotSigned,  // proven absent: the file may be submitted again
    Away,       // the terminal did not answer
    Unsettled,  // anything else: a person must look
  };
  Verdict verdict;
  std::string message;  // one sentence for a person
};

// The intake pipeline: its two task pools, the count of its tasks in
// flight, the filings waiting for a retry and the claims of inbox files are
// its own. Thread-safe. The owner stops it in this order: the stop signal,
// waitForFiles within the grace (then the abandon), retryPendingFilings,
// close; the destructor closes what is still open.
class Pipeline {
 public:
  explicit Pipeline(PipelineUses uses);
  ~Pipeline() { close(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Adds one to the files in flight and queues processFile(path); does
  // nothing while the terminal hold is on (hold.h) or a task for `path` is
  // queued or watches it settle (isQueued). Used by every detector.
  void start(const std::string& path);

  // True while a task for `path` waits in the pool's queue (not yet
  // started) or watches the file settle in the inbox before its claim.
  bool isQueued(const std::string& path) const;

  // Carries the INP file at `path` (in the inbox) through the pipeline, in
  // the calling thread up to its first look while it settles or its
  // completeness wait; the pool runs the rest.
  // Adds one to the files in flight itself; the task releases it.
  void processFile(const std::string& path);

  // The hold's probe: carries the inbox file `path` through the pipeline
  // while the hold is on, with one submission attempt, and calls `done` once
  // with true when the terminal accepted it (false on every other way out,
  // the stop included).
  void probeWithFile(const std::string& path, std::function<void(bool)> done);

  // The recovery of a file found in the processing folder with its in-flight
  // marker and no answer: its outcome is settled from the terminal's journal
  // (intake/journal.h) in the terminal's turn, without delaying the start.
  void resolveInFlight(const std::string& path, const SubmissionRecord& record);

  // Asks the terminal's journal, in the terminal's turn, about the INP at
  // `errorInpPath` (in the error folder), by the request kept beside it
  // (".request.json"); waits for the answer. Found once, the file is archived
  // with the journal's answer and its reason record removed.
  JournalAnswer askJournalAbout(const std::string& errorInpPath);
  // The same on the pipeline pool; `done` gets the answer there.
  void askJournalLater(const std::string& errorInpPath, std::function<void(JournalAnswer)> done);

  // True when the file is complete: two looks one poll apart see the same
  // size above zero and no writer holds it (platform::freeOfWriters).
  // False when a look at or after the readiness deadline still found it
  // incomplete, it cannot be opened for reading, or the stop was requested. Sleeps in the calling
  // thread; processFile makes the same looks without.
  bool waitForFileReady(const std::string& path);

  // Returns the file at `processingPath` to the inbox and turns the hold on
  // with `cause`, the failure `why` (as its text says it, and in plain words)
  // (on already: only the file goes back); see hold.h.
  void holdFile(const std::string& processingPath, const Error& why, const std::string& terminalId,
                TerminalStep step);

  // What filing uses, for the pipeline's configuration, log and record.
  FilingUses filing() const;

  // The installer's alerts (telemetry/alerts.h), for the parts of intake
  // that raise their own conditions; none in tests that give none.
  Alerts* alerts() const { return uses_.alerts; }

  // Tasks queued, waiting or running.
  int filesInFlight() { return inFlight_.count(); }
  // Waits until no task is in flight or `grace` passed; true when none is.
  bool waitForFiles(std::chrono::milliseconds grace) { return inFlight_.waitFor(grace); }

  // Filings that failed after the terminal had accepted the invoice; tried
  // again at every periodic scan and once more at the stop.
  PendingFilings& pendingFilings() { return pendingFilings_; }

  // Closes the pools in the order in which their tasks hand work on (the
  // terminal's turn to filing on the pipeline pool): queued tasks are
  // dropped, running ones finish. Idempotent.
  void close();

 private:
  struct FileTask;
  using Task = std::shared_ptr<FileTask>;

  void claimAndProcess(const std::string& path, std::function<void(bool accepted)> probeDone);
  void claimWhenSettled(Task task, const std::string& path);
  void continueWhenReady(Task task);
  void prepareAndQueue(const Task& task);
  bool prepare(const Task& task, InvoiceRequest request);
  void processCompleteFile(const Task& task);
  void submit(const Task& task);
  void accepted(const Task& task, Acceptance acceptance);
  JournalLook lookUp(const Config& config, JournalQuery query, const std::string& file);
  // Counts the task's request among the unsettled ones until the task ends.
  void unsettled(const Task& task);
  // `signedLine`: the terminal's acceptance, logged with the filing.
  void fileAccepted(const std::string& path, const InvoiceResponse& answer, std::string signedLine);
  void outcomeUnknown(const Task& task, const Error& cause);
  void lookInJournal(const Task& task);
  void lookAgainAt(const Task& task, std::chrono::system_clock::time_point when);
  std::chrono::milliseconds nextPause(const Task& task) const;
  void keepAsLast(const InvoiceResponse& answer, const InvoiceData& request,
                  std::chrono::system_clock::time_point sentAt);
  void fileUnknown(const Task& task, const std::string& numbers, const std::string& why);
  void leaveForNextStart(const std::string& file);
  bool holding(TerminalStep step, const Error& err) const;
  Result<InvoiceRequest> assemble(const std::vector<INPLine>& lines, const Config& config);
  void startHeartbeat(const std::string& terminalId);
  void startErrorTelemetry(const std::string& terminalId, const std::string& message);

  // The hold's probe (hold.cpp).
  void probe();
  bool probeOnce(std::stop_token stop);
  // The terminal's readiness check, its outcome noted in the status record
  // for the page.
  Result<std::string> checkReadiness();
  void release();

  const PipelineUses uses_;
  WaitGroup inFlight_;
  // Accepted submissions whose answers are still being read.
  WaitGroup answersUnread_;
  // The requests of the files whose outcome is unknown, by file: each look
  // into the journal knows the others (JournalQuery::othersUnsettled).
  mutable Mutex unsettledMu_;
  std::map<std::string, InvoiceData> unsettled_ GUARDED_BY(unsettledMu_);
  PendingFilings pendingFilings_;
  // Claims of one inbox file are one at a time. On Windows a rename opens
  // its source and then renames the open file, and on POSIX a move links the
  // file before it unlinks the source, so two tasks racing for one file
  // could both succeed: the second would move the file again, under another
  // free name, and both would submit it. Claims of different files take
  // their turns side by side, so that they share the flushes of the inbox
  // and the processing folder. A file's claims take the lock its name
  // (letter case aside, as Windows compares names) falls on.
  static constexpr std::size_t kClaimLocks = 32;
  std::array<Mutex, kClaimLocks> claims_;
  Mutex& claimLockOf(const std::string& path);
  // Inbox files that a task watches settle before their claim.
  mutable Mutex settlingMu_;
  std::set<std::string> settling_ GUARDED_BY(settlingMu_);
  // Declared last: closed and destroyed first, while what their tasks use
  // still exists. Per-file tasks, bounded; their timed steps (the
  // completeness check's next look) are due at once when the stop is
  // requested.
  TaskPool pipelineTasks_;
  // The terminal's turns: the terminal signs one invoice at a time, so files
  // queue here, where no request time limit runs, instead of inside the
  // terminal.
  TaskPool terminalTasks_;
};

// Number of submission attempts for a RetryAttempts setting: the setting,
// but at least one (a setting of zero or less would never submit at all).
int submissionAttempts(int retryAttempts);

}  // namespace zrn
