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
// A complete file waits for its turn at the terminal in Agent::terminalTasks
// ([Service] MaxConcurrent exchanges at a time, at least one): readiness
// check, PIN unlock, parse with its refund lookup, submission attempts. No
// request time limit runs while it waits. Accepted invoices are filed back
// on the pipeline pool, so the terminal's turn passes on at once.
//
// After the agent's stop has been requested a task leaves its file where it
// is instead of starting new work on it: a task that had not yet started
// ends at once (the file stays in the inbox); a task in its completeness
// wait, waiting for its turn, in a readiness check or refund lookup (both
// are cancelled by the stop) or in a pause between attempts ends and leaves
// the file in the processing folder, from which the next start recovers
// it. A submission or PIN unlock already sent is not cancelled by the stop:
// it may finish within its time limit and the stop's grace
// (Agent::exchangeCtx), and its file is filed as usual; one still running
// when the grace ends is abandoned, and the submission record tells the
// next start what became of it.
//
// With the terminal hold on (hold.h), a task that had not yet started ends
// at once and one whose turn at the terminal comes returns its file to the
// inbox; a readiness check, PIN unlock or last submission attempt that
// fails for the terminal's sake returns its file there and turns the hold on.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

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
