#include "platform/threads.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace zrn::platform {

void nameThisThread(const char* name) {
  // Linux takes at most 15 bytes and refuses a longer name whole.
  const std::string shortened = std::string(name).substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shortened.c_str());
}

void lowerThisThreadPriority() {
  // A thread's nice value is its own on Linux, set through its thread id.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, nice + 5 > 19 ? 19 : nice + 5);
}

}  // namespace zrn::platform
