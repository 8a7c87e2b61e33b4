/*
 * Opens a file for appending or from empty and writes whole buffers to it through an owned
 * descriptor. Opening settles the permissions before the object exists, so a caller can't write to
 * an owner-only file that failed to get its mode.
 */
#include "platform/outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/oserror.h"

namespace zrn::platform {
namespace {

class PosixOutputFile final : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}
  ~PosixOutputFile() override { ::close(fd_); }

  // Loops because write(2) may take only part of the bytes. On false, a leading part may already
  // be in the file; empty input succeeds without a system call.
  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::open(const std::string& path, Mode mode,
                                                     Access access) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::Append ? O_APPEND : O_TRUNC);
  mode_t bits = access == Access::OwnerOnly ? 0600 : 0644;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, bits);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(posixError("open " + path, errno));
  }
  // The creation mode applies to new files only; an existing file that is
  // to hold secrets loses its wider bits before anything is written.
  if (access == Access::OwnerOnly && ::fchmod(fd, bits) != 0) {
    // Saved first, as close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(posixError("chmod " + path, err));
  }
  return std::make_unique<PosixOutputFile>(fd);
}

}  // namespace zrn::platform
