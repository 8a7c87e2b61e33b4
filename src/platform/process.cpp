/*
 * Runs a child to its end by spawning a Process and waiting on it; a stop request or an expired
 * time limit kills it, and a stop takes precedence over both a timeout and a normal exit.
 */
#include "platform/process.h"

namespace zrn::platform {

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options, std::chrono::milliseconds timeLimit,
                                 std::stop_token stop) {
  auto child = Process::spawn(program, args, options);
  if (!child) return std::unexpected(child.error());
  Process& p = **child;
  ProcessResult result;
  std::optional<int> code;
  {
    // The kill ends the wait below; the callback is gone before the child is.
    std::stop_callback onStop(stop, [&p] { p.kill(); });
    code =
        p.waitFor(timeLimit > std::chrono::milliseconds::zero() ? timeLimit
                                                                : std::chrono::milliseconds::max());
  }
  if (stop.stop_requested()) {
    p.kill();
    p.waitFor(std::chrono::milliseconds::max());
    return fail(Error::cancelled());
  }
  if (!code) {
    p.kill();
    // The second wait has no limit: it lets the killed child finish, so out() and err() below are
    // complete. exitCode keeps its default of -1.
    p.waitFor(std::chrono::milliseconds::max());
    result.timedOut = true;
  } else {
    result.exitCode = *code;
  }
  result.out = p.out();
  result.err = p.err();
  return result;
}

}  // namespace zrn::platform
