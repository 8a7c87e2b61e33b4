/*
 * Starts a child program with its standard output and error captured through pipes, and follows it
 * until it has ended. spawn prepares arguments and environment, forks, and waits on a third pipe
 * to learn whether the exec succeeded; only then does it wrap the pid and both read ends in a
 * PosixProcess. From there ChildOutput reads the pipes through lookAt, while waitFor polls for the
 * exit and reaps the child under the mutex that the signalling methods share. commandLineArguments
 * stands apart and lists this process's own arguments.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "platform/capture.h"
#include "platform/posix/oserror.h"

extern char** environ;

namespace zrn::platform {
namespace {

// Everything the child needs, built before fork: after it, only
// async-signal-safe calls are allowed in the child.
struct ExecPlan {
  // argv and envp point into these strings, so the pointers are taken only after both vectors have
  // stopped growing, and the plan must stay unchanged until the exec.
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;

  ExecPlan(const std::string& program, const std::vector<std::string>& args,
           const ProcessOptions& options) {
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      // With PATH among the options, the inherited "PATH=/bin" is left out here and the new value
      // is added below, so the child does not see both.
      std::string_view name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& [k, v] : options.environment) replaced = replaced || k == name;
      if (!replaced) envStrings.emplace_back(entry);
    }
    for (const auto& [k, v] : options.environment) envStrings.push_back(k + "=" + v);
    for (auto& s : argStrings) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
  }
};

// The look at a pipe for Capture (platform/capture.h): waits up to 50 ms for
// bytes, not at all once stopping.
std::optional<size_t> lookAt(int fd, char* buf, size_t size, bool stopping) {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, stopping ? 0 : 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    // 0 means nothing yet, nullopt that no more will come: at end of file poll reports the
    // descriptor ready and read returns 0, which the n <= 0 test catches.
    if (ready == 0) return 0;
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    return static_cast<size_t>(n);
  }
}

Capture::Look looksAt(int fd) {
  return [fd](char* buf, size_t size, bool stopping) { return lookAt(fd, buf, size, stopping); };
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int outFd, int errFd) : pid_(pid) {
    output_.start(
        looksAt(outFd), [outFd] { ::close(outFd); }, looksAt(errFd), [errFd] { ::close(errFd); });
  }

  ~PosixProcess() override {
    // A zero timeout still reaps a child that has already ended; one still running is killed and
    // waited for, so that no zombie outlives the object.
    if (!waitFor(std::chrono::milliseconds::zero())) {
      kill();
      waitFor(std::chrono::milliseconds::max());
    }
  }

  int pid() const override { return static_cast<int>(pid_); }

  bool terminate() override {
    // Held across both the test and the signal: otherwise reap on another thread could free the
    // pid in between, and the signal could hit an unrelated process.
    MutexLock lock(mu_);
    return !exited_ && ::kill(pid_, SIGTERM) == 0;
  }

  void kill() override {
    MutexLock lock(mu_);
    if (!exited_) ::kill(pid_, SIGKILL);
  }

  std::optional<int> waitFor(std::chrono::milliseconds timeout) override {
    using clock = std::chrono::steady_clock;
    // Adding milliseconds::max() to now() would overflow the clock's finer unit, so anything
    // beyond a year counts as no deadline.
    const bool forever = timeout > std::chrono::hours(24 * 365);
    const auto deadline = forever ? clock::time_point::max() : clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      // The child is looked at before the deadline, so even a timeout of zero gets one look.
      // Between looks the pause grows 1, 2, 4, 8, 16 and then stays at 20 ms.
      if (auto code = reap()) {
        output_.finish();
        return code;
      }
      if (clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(
          forever ? pause : std::min<clock::duration>(pause, deadline - clock::now()));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }

  std::string out() const override { return output_.out(); }
  std::string err() const override { return output_.err(); }

 private:
  // The exit code once the child has ended (reaping it the first time).
  std::optional<int> reap() {
    MutexLock lock(mu_);
    if (exited_) return exitCode_;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // Still running, or interrupted: the caller may ask again. Any other failure of waitpid counts
    // as ended with code -1, as does death by a signal.
    if (r == 0 || (r < 0 && errno == EINTR)) return std::nullopt;
    exited_ = true;
    exitCode_ = r == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
  }

  const pid_t pid_;
  Mutex mu_;
  bool exited_ GUARDED_BY(mu_) = false;  // once true, pid_ may belong to another process
  int exitCode_ GUARDED_BY(mu_) = -1;
  ChildOutput output_;
};

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

Result<std::unique_ptr<Process>> Process::spawn(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  ExecPlan plan(program, args, options);
  const char* workingDir = options.workingDir.empty() ? nullptr : options.workingDir.c_str();

  // -1 marks an end not opened yet, which closeAll passes over when a later pipe2 fails.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll({out[0], out[1], err[0], err[1], report[0], report[1]});
    return fail(posixError("pipe", e));
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    // The child. Signal masks and ignored signals survive exec; the parent
    // may block or ignore some (its shutdown handling, SIGPIPE), so the
    // program starts with the defaults instead.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    int failure[2] = {0, 0};  // {step: 0 chdir, 1 exec; errno}
    if (workingDir && ::chdir(workingDir) != 0) {
      failure[1] = errno;
    } else {
      ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
      failure[0] = 1;
      failure[1] = errno;
    }
    ssize_t ignored = ::write(report[1], failure, sizeof failure);
    (void)ignored;
    ::_exit(127);
  }
  // Saved first, since the closes may overwrite errno. The parent must drop its write ends before
  // reading below, or the report pipe would never reach end of file.
  int forkErr = errno;
  closeAll({out[1], err[1], report[1], devnull});
  if (pid < 0) {
    closeAll({out[0], err[0], report[0]});
    return fail(posixError("fork/exec " + program, forkErr));
  }

  // The report pipe closes on a successful exec; otherwise it carries errno.
  int failure[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A failed exec with ENOENT arrives as {1, 2}; a successful one gives n == 0. The failed child
  // is reaped here because no PosixProcess will exist to do it.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    closeAll({out[0], err[0]});
    std::string op = failure[0] == 0 ? "chdir " + options.workingDir : "fork/exec " + program;
    return fail(posixError(op, failure[1]));
  }
  return std::make_unique<PosixProcess>(pid, out[0], err[0]);
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
  std::vector<std::string> words;
  if (argv) {
    for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
    return words;
  }
  // Without argv the kernel's copy is read, words ended by NUL: "prog\0-a\0b\0" gives {"-a", "b"},
  // the program's name being skipped as in the loop above.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string word;
  bool first = true;
  while (std::getline(in, word, '\0')) {
    if (!first) words.push_back(word);
    first = false;
  }
  return words;
}

}  // namespace zrn::platform
