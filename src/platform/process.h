// Running other programs: a finished run with its output captured
// (runProcess), and a program kept running in the background (Process).
//
// Programs are started directly with their argument list, never through a
// shell, so no argument is ever interpreted. `program` is a path (absolute,
// or relative to the current folder); it is not searched for in PATH. On
// Windows the arguments are quoted into one command line by the rules the C
// runtime uses to split it again, and the program is started with
// CreateProcessW (UTF-16 throughout).
//
// Standard input of the child is the null device; its standard output and
// standard error are captured through pipes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zrn::platform {

struct ProcessOptions {
  // Variables added to the inherited environment, replacing ones of the same
  // name (the name compared as the OS does: case-insensitively on Windows).
  std::vector<std::pair<std::string, std::string>> environment;
  // Working folder of the child; empty: the caller's.
  std::string workingDir;
};

struct ProcessResult {
  // The exit status; -1 when the child was ended by a signal (POSIX) or by
  // the time limit.
  int exitCode = -1;
  bool timedOut = false;  // the time limit ended it (killed hard)
  std::string out;        // all it wrote to standard output
  std::string err;        // all it wrote to standard error
};

// Runs `program` with `args` (not counting the program itself) to its end
// and returns its exit code and output. When `timeLimit` is positive and
// passes first, the child is killed hard and the result has timedOut set.
// An error when the program could not be started at all (for example
// "fork/exec /no/such: no such file or directory"). When `stop` is requested
// while the child runs (or before), the child is killed hard and the run
// fails with Error::cancelled().
[[nodiscard]] Result<ProcessResult> runProcess(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const ProcessOptions& options = {},
                                               std::chrono::milliseconds timeLimit = {},
                                               std::stop_token stop = {});

// A child process running in the background. Its output is collected as it
// arrives and can be read at any time. All methods are safe to call from
// several threads. The destructor kills a child that still runs and waits
// for it, so no child outlives its Process.
class Process {
 public:
  [[nodiscard]] static Result<std::unique_ptr<Process>> spawn(const std::string& program,
                                                              const std::vector<std::string>& args,
                                                              const ProcessOptions& options = {});

  virtual ~Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  virtual int pid() const = 0;

  // Asks the child to end: SIGTERM on POSIX; on Windows the stop request
  // event of a foreground agent run (see signals.h) when the child has one,
  // else a Ctrl+Break event to the child's own process group (the child was
  // started as one), and TerminateProcess when that cannot be delivered. Returns false when
  // the gentle request could not be made (the child was then ended hard, or
  // had ended already).
  virtual bool terminate() = 0;

  // Ends the child at once (SIGKILL / TerminateProcess).
  virtual void kill() = 0;

  // Waits up to `timeout` for the child to end; its exit code (-1 when ended
  // by a signal), or nullopt when it still runs. A zero timeout only checks.
  virtual std::optional<int> waitFor(std::chrono::milliseconds timeout) = 0;

  // What the child wrote so far. Once waitFor has reported the end, these
  // hold everything it wrote.
  virtual std::string out() const = 0;
  virtual std::string err() const = 0;

 protected:
  Process() = default;
};

// The arguments of this process after the program name, as UTF-8. On
// Windows they come from the UTF-16 command line (argv would hold them in the
// ANSI code page) and `argc`/`argv` are not used; on POSIX they are argv, or
// /proc/self/cmdline when `argv` is null.
std::vector<std::string> commandLineArguments(int argc = 0, char** argv = nullptr);

}  // namespace zrn::platform
