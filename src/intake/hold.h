// The terminal hold: sales wait in the inbox while the terminal is
// unavailable, instead of going to the error folder.
//
// With [Service] HoldWhenTerminalUnavailable on, a failure after which the
// terminal certainly holds no signed invoice and whose cause is not the
// sale's own content (holdsFiles) returns the file to the inbox unchanged,
// under a free name there and without side files, and turns the hold on
// (TerminalHold). While it is on, detectors start no task for inbox files,
// and a task whose file is already queued or waiting returns it to the inbox
// when its turn comes. One probe runs on the pipeline's background tasks,
// with pauses from Timings::holdProbeFirst doubling up to
// Timings::holdProbeMax: after a hold caused by submissions it submits the
// oldest waiting file (once, with one attempt; the hold ends when the
// terminal accepts it), after any other it asks for the terminal's status
// (the readiness check). A configuration reload wakes it at once and starts
// the pauses again. When the terminal is ready (or the setting has been
// turned off) the hold ends and the waiting inbox files are taken oldest
// first by their last change. A stop ends the probe and leaves the files in
// the inbox for the next start.
//
// The cause is kept in the failure's own words and in plain ones
// (terminal/plain_words.h) for status.json and the shop's page, whose "Check
// now" wakes the probe as a reload does.
//
// Logs: "Terminal unavailable - holding new files in the inbox: <cause>"
// once at the start (also the telemetry error report and Event::holdStarted,
// core/events.h), "Terminal still unavailable (held since <time>): <cause>"
// at most once per Timings::holdReminder, "Terminal ready again - taking <n>
// waiting files" at the end (also Event::holdEnded).
#pragma once

#include <string>

#include "base/error.h"
#include "intake/filing.h"

namespace zrn {

// Where in a file's turn at the terminal a failure happened.
enum class TerminalStep {
  Readiness,   // the readiness check (with its own PIN unlock)
  PINUnlock,   // the unlock after a submission refused for a missing PIN
  Submission,  // the last submission attempt
};

// True when a failure of `step` lets the file wait in the inbox: the
// terminal certainly signed nothing and the sale's content is not the
// cause. Neither the readiness check nor the PIN unlock carries the sale
// nor signs anything: any failure of theirs holds, except a cancellation
// by the stop (ErrorKind::Cancelled). A submission holds only when the
// terminal answered 5xx, 401 or 403 (HttpStatus, PinRequired), or was never
// reached (Refused, Unreachable) or the request could not be built from the
// configuration (InvalidRequest); a refusal of the sale (other 4xx) or an
// invoice that cannot be encoded files it as an error, and so does every
// outcome that is not certain (a time-out, which the client reports alike
// before and after sending, a dropped connection, an unreadable answer).
// Only the kind decides, never the wording.
bool holdsFiles(TerminalStep step, const Error& err);

// Pipeline::holdFile returns the file at `processingPath` to the inbox and
// turns the hold on with `cause` (on already: only the file goes back).
// `terminalId` is for the telemetry report (may be empty). Turning the hold
// on starts the probe, which restarts the pipeline when it ends.
//
// The hold begins before the file goes back, so that its return is not
// taken for a new file. A hold caused by a submission (TerminalStep::
// Submission) is probed by submitting the oldest waiting file once, since a
// terminal whose status answers may still refuse every invoice; the hold
// ends when one is accepted.

// Returns a file whose turn came while the hold is on to the inbox.
void returnHeldFile(const FilingUses& filing, const std::string& processingPath);

}  // namespace zrn
