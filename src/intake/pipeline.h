// The per-file pipeline: one INP file from the inbox to the archive or the
// error folder.
//
// Tasks run on Agent::pipelineTasks, a bounded pool: a burst of files queues.
// The completeness wait holds no worker: between its looks the task waits
// as a timed entry of the pool, so thousands of files wait side by side.
// Agent::processing counts tasks queued, waiting or running (startProcessing
// adds one, the task releases it on every way out);
// Agent::currentlyProcessing counts tasks from the start of processFile to
// their end, their completeness wait included.
//
// A complete file is read and assembled on the pipeline pool and its
// request prepared beside it (submission.h); then it waits for its turn at
// the terminal in Agent::terminalTasks ([Service] MaxConcurrent exchanges at
// a time, at least one), which holds only what must be serial: readiness
// check, a refund's assembly with its lookup, submission attempts with the
// PIN unlock. No request time limit runs while it waits. Accepted invoices
// are filed back on the pipeline pool, so the terminal's turn passes on at
// once.
//
// A submission whose outcome is unknown (a time-out after sending, a
// dropped connection, an unreadable answer) is settled from the terminal's
// journal (journal.h): found there, the file is archived with the journal's
// answer; proven absent at a second look, at least twice the request time
// limit (and Timings::journalRecheckMin) after sending, it is submitted
// again (at most three times); while the terminal does not answer, the file
// waits and is looked up again; anything else leaves it to a person in the
// error folder, with the numbers looked at, the time it was sent and its
// total in the reason.
//
// After the agent's stop has been requested a task leaves its file where it
// is instead of starting new work on it: a task that had not yet started
// ends at once (the file stays in the inbox); a task in its completeness
// wait, waiting for its turn, in a readiness check or refund lookup (both
// are cancelled by the stop), in a pause between attempts or waiting for a
// journal look ends and leaves the file in the processing folder, from which
// the next start recovers it. A submission or PIN unlock already sent is not
// cancelled by the stop: it may finish within its time limit and the stop's
// grace (Agent::exchangeCtx), and its file is filed as usual; one still
// running when the grace ends is abandoned, and the submission record tells
// the next start what became of it.
//
// With the terminal hold on (hold.h), a task that had not yet started ends
// at once and one whose turn at the terminal comes returns its file to the
// inbox (except the hold's own probe file); a readiness check, PIN unlock or
// last submission attempt that fails for the terminal's sake returns its
// file there and turns the hold on.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "intake/submission.h"

namespace zrn {

struct Agent;

// Adds one to Agent::processing and queues processFile(path) on the pool;
// does nothing while the terminal hold is on (hold.h). Thread-safe; used by
// every detector.
void startProcessing(Agent& agent, const std::string& path);

// True while a task for `path` waits in the pool's queue (not yet started).
bool isProcessingQueued(Agent& agent, const std::string& path);

// Carries the INP file at `path` (in the inbox) through the pipeline. The
// caller has added one to Agent::processing; the task releases it. Returns
// once the file lies in the processing folder and its completeness wait has
// begun; the pool runs the rest.
void processFile(Agent& agent, const std::string& path);

// The hold's probe: carries the inbox file `path` through the pipeline
// while the hold is on, with one submission attempt, and calls `done` once
// with true when the terminal accepted it (false on every other way out,
// the stop included). Adds one to Agent::processing itself.
void probeWithFile(Agent& agent, const std::string& path, std::function<void(bool)> done);

// The recovery of a file found in the processing folder with its in-flight
// marker and no answer: its outcome is settled from the terminal's journal
// (intake/journal.h) in the terminal's turn, without delaying the start.
// Adds one to Agent::processing itself.
void resolveInFlight(Agent& agent, const std::string& path, const SubmissionRecord& record);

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

// Asks the terminal's journal, in the terminal's turn, about the INP at
// `errorInpPath` (in the error folder), by the request kept beside it
// (".request.json"); waits for the answer. Found once, the file is archived
// with the journal's answer and its reason record removed. Thread-safe.
JournalAnswer askJournalAbout(Agent& agent, const std::string& errorInpPath);

// True when the file is complete: two looks one poll apart see the same
// size above zero and it can then be opened for reading and writing. False
// when a look at or after the readiness deadline still found it incomplete,
// or the agent's stop was requested.
// Sleeps in the calling thread; processFile makes the same looks without.
bool waitForFileReady(Agent& agent, const std::string& path);

// True when another submission attempt may help ("HTTP 5", "connection
// refused", "network unreachable"); "HTTP 4", "timeout" and "deadline
// exceeded" win over those.
bool isRetryableError(const Error& err);

// Number of submission attempts for a RetryAttempts setting: the setting,
// but at least one (a setting of zero or less would never submit at all).
int submissionAttempts(int retryAttempts);

}  // namespace zrn
