// Shutdown requests for a run in the foreground: SIGINT and SIGTERM on
// POSIX; Ctrl+C, Ctrl+Break and closing the console window on Windows, and
// there also a stop request from another program of the same user through a
// named event (Process::terminate sends it).
//
// installShutdownHandlers() takes over these signals for the whole process;
// call it once, early (before the run starts), from the main thread. A
// request that arrives before anyone waits is kept. The first request is
// caught; a second one ends the process the default way (a stuck stop can
// still be broken off with another Ctrl+C).
//
// On Windows, closing the console gives the process a few seconds only;
// the handler keeps the process alive until main returns or the system's
// limit ends it.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"

namespace zrn::platform {

[[nodiscard]] Result<void> installShutdownHandlers();

// Makes a write to a pipe whose reader has gone (`zrnagent | head -1`, a
// supervisor's log pipe that closed) fail with an error instead of ending
// the process with SIGPIPE. Process-wide and inherited by nothing: children
// get the default handling back before they start (Process::spawn). Call
// once at the start of main. Nothing to do on Windows, where such a write
// only fails.
void ignoreBrokenPipes();

// Waits until a shutdown request arrives (returns its name: "interrupt",
// "terminated", "break", "close", "stop request") or `stop` is requested (returns an empty
// string). Installs the handlers first when that was not done. Call from
// one thread at a time.
std::string waitForShutdownSignal(std::stop_token stop);

}  // namespace zrn::platform
