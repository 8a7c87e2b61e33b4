/*
 * Keeps a second instance out with a non-blocking flock on a file that also carries the holder's
 * process id as text. The flock alone decides who holds the lock; the text only lets a refused
 * caller name the holder. The lock lasts as long as the returned object, which owns the
 * descriptor.
 */
#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/posix/oserror.h"

namespace zrn::platform {
namespace {

class FlockInstanceLock final : public InstanceLock {
 public:
  explicit FlockInstanceLock(int fd) : fd_(fd) {}
  ~FlockInstanceLock() override { ::close(fd_); }

 private:
  int fd_;
};

std::optional<long> readHolder(int fd) {
  char buf[32];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  // An empty file is possible while the lock is held, since the holder writes its id only after
  // locking.
  if (n <= 0) return std::nullopt;
  return holderFromLockText(std::string_view(buf, static_cast<size_t>(n)));
}

}  // namespace

std::expected<std::unique_ptr<InstanceLock>, InstanceLock::Refusal> InstanceLock::acquire(
    const std::string& path) {
  int fd;
  do {
    // No O_TRUNC here: a caller about to be refused would wipe the holder's id.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return std::unexpected(Refusal{false, std::nullopt, posixError("lock " + path, errno)});
  int locked;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    int err = errno;
    Refusal refusal{err == EWOULDBLOCK, std::nullopt, posixError("lock " + path, err)};
    if (refusal.held) refusal.holder = readHolder(fd);
    ::close(fd);
    return std::unexpected(std::move(refusal));
  }
  // Rewritten in place: the file stays the one that others lock.
  std::string pid = std::to_string(currentProcessId()) + "\n";
  // Without truncation a shorter id would leave old digits behind: "678" over "12345" would read
  // "678", then "5".
  if (::ftruncate(fd, 0) == 0) {
    [[maybe_unused]] auto n = ::pwrite(fd, pid.data(), pid.size(), 0);
  }
  return std::unique_ptr<InstanceLock>(new FlockInstanceLock(fd));
}

long currentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace zrn::platform
