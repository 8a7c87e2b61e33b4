/*
 * Starts a child process with posix_spawn and returns an object that owns it, so destroying the
 * object ends the child. The pid is valid until waitpid has collected the child; after that it is
 * -1 and further calls do nothing.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/spawn.h"

extern char** environ;

namespace zrn::platform {
namespace {

class PosixSpawned final : public Spawned {
 public:
  explicit PosixSpawned(pid_t pid) : pid_(pid) {}
  ~PosixSpawned() override { stop(); }

  bool running() override {
    if (pid_ <= 0) return false;
    int status = 0;
    // 0 means the child still runs. Any other result clears pid_, so a later stop() cannot signal
    // an unrelated process that was given the same number.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    pid_ = -1;  // reaped (or not ours any more)
    return false;
  }

  void stop() override {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {  // up to 2 seconds for an orderly end
      if (!running()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    int status = 0;
    // SIGKILL cannot be caught, so this wait ends, and it keeps a zombie from staying behind.
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace

std::string spawnedPath(const std::string& path) { return path; }

Result<std::unique_ptr<Spawned>> Spawned::start(const std::string& program,
                                                const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // The error is the return value, not errno.
  int err = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    return fail(Error("start " + program + ": " + std::strerror(err),
                      std::error_code(err, std::generic_category())));
  }
  return std::make_unique<PosixSpawned>(pid);
}

}  // namespace zrn::platform
