#include "platform/process.h"

namespace zrn::platform {

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 const ProcessOptions& options,
                                 std::chrono::milliseconds timeLimit) {
  auto child = Process::spawn(program, args, options);
  if (!child) return std::unexpected(child.error());
  Process& p = **child;
  ProcessResult result;
  std::optional<int> code = p.waitFor(
      timeLimit > std::chrono::milliseconds::zero() ? timeLimit : std::chrono::milliseconds::max());
  if (!code) {
    p.kill();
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
