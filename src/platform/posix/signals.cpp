#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/posix/oserror.h"

namespace zrn::platform {
namespace {

// The self-pipe: the handler may only do async-signal-safe work, so it
// writes the signal number into a pipe that the waiting thread polls.
int gSignalPipe[2] = {-1, -1};

extern "C" void onShutdownSignal(int sig) {
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

Result<void> install() {
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return fail(posixError("pipe", errno));
  struct sigaction sa{};
  sa.sa_handler = onShutdownSignal;
  sigemptyset(&sa.sa_mask);
  // The first signal is ours; the handler then reverts to the default, so
  // a second Ctrl+C ends a stop that hangs.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int sig : {SIGINT, SIGTERM}) {
    if (::sigaction(sig, &sa, nullptr) != 0) return fail(posixError("sigaction", errno));
  }
  return {};
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace

Result<void> installShutdownHandlers() {
  static std::once_flag once;
  static Result<void> result;
  std::call_once(once, [] { result = install(); });
  return result;
}

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

std::string waitForShutdownSignal(std::stop_token stop) {
  if (!installShutdownHandlers()) return "";
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return "";
  std::string name;
  {
    std::stop_callback onStop(stop, [wake] {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      unsigned char byte;
      if ((fds[0].revents & POLLIN) && ::read(gSignalPipe[0], &byte, 1) == 1) {
        name = signalName(byte);
        break;
      }
    }
  }
  ::close(wake);
  return name;
}

}  // namespace zrn::platform
