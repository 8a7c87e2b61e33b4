#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "platform/fs_os.h"
#include "platform/posix/oserror.h"

namespace zrn::platform {

Error posixError(const std::string& op, int err) {
  std::error_code code(err, std::generic_category());
  std::string text = code.message();
  // strerror capitalises ("No such file or directory"); the program's error
  // texts are lower-case phrases.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(op + ": " + text, code);
}

namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own error (a delayed write error).
  int release() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void> writeAll(int fd, const std::string& path, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("write " + path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void> os::renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err != EINVAL && err != ENOSYS) return fail(posixError("rename " + from + " " + to, err));
  // The filesystem has no RENAME_NOREPLACE (some network and FUSE ones):
  // link() refuses an existing target just as atomically.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return fail(posixError("rename " + from + " " + to, errno));
  }
  if (::unlink(from.c_str()) != 0) {
    int unlinkErr = errno;
    ::unlink(to.c_str());
    return fail(posixError("rename " + from + " " + to, unlinkErr));
  }
  return {};
}

Result<void> os::renameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return fail(posixError("rename " + from + " " + to, errno));
  }
  return {};
}

Result<void> os::syncFolder(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(posixError("open " + dir, errno));
  if (::fsync(fd.get()) != 0) {
    // Some file systems refuse to sync a folder: nothing more can be done.
    if (errno == EINVAL || errno == EROFS || errno == ENOTSUP || errno == EBADF) return {};
    return fail(posixError("sync " + dir, errno));
  }
  return {};
}

Result<void> os::arriveNoReplace(const std::string& from, const std::string& to, bool& linked) {
  linked = false;
  if (::link(from.c_str(), to.c_str()) == 0) {
    linked = true;
    return {};
  }
  const int err = errno;
  // No hard links here (FAT, some network and FUSE file systems): one rename.
  if (err == EPERM || err == ENOTSUP || err == ENOSYS || err == EMLINK) {
    return os::renameNoReplace(from, to);
  }
  return fail(posixError("rename " + from + " " + to, err));
}

namespace {

// Makes a rename into the folder of `path` durable. Some file systems
// refuse to sync a folder; the rename is done either way, so that is not an
// error.
void syncFolderOf(const std::string& path) { (void)os::syncFolderShared(parentOf(path)); }

}  // namespace

Result<void> os::linkNoReplace(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) != 0) {
    return fail(posixError("link " + from + " " + to, errno));
  }
  return {};
}

// fdatasync: the bytes, without the times the write changed, which a
// journal would have to commit.
Result<void> os::overwriteStart(const std::string& path, std::string_view bytes, bool flushed) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return fail(posixError("open " + path, errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        ::pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("write " + path, errno));
    }
    done += static_cast<size_t>(n);
  }
  if (flushed && ::fdatasync(fd.get()) != 0) return fail(posixError("sync " + path, errno));
  if (fd.release() != 0) return fail(posixError("close " + path, errno));
  return {};
}

Result<void> os::writeFile(const std::string& path, const std::string& content, bool flushed) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(posixError("open " + path, errno));
  if (auto r = writeAll(fd.get(), path, content); !r) return r;
  if (flushed && ::fsync(fd.get()) != 0) return fail(posixError("sync " + path, errno));
  if (fd.release() != 0) return fail(posixError("close " + path, errno));
  return {};
}

Result<void> os::writeFileAtomic(const std::string& path, const std::string& content,
                                 bool flushed) {
  const std::string tmp = os::nextTempPath(path);
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(posixError("open " + tmp, errno));
  auto written = writeAll(fd.get(), tmp, content);
  if (written && flushed && ::fsync(fd.get()) != 0)
    written = fail(posixError("sync " + tmp, errno));
  if (written && fd.release() != 0) written = fail(posixError("close " + tmp, errno));
  if (written) written = os::renameReplace(tmp, path);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (flushed) syncFolderOf(path);
  return {};
}

namespace {

Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(posixError("read " + path, errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(posixError("open " + path, errno));
  return readAll(fd.get(), path);
}

Result<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place does not hold the open.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) return fail("read " + path + ": not a regular file");
    return fail(posixError("open " + path, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(posixError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail("read " + path + ": not a regular file");
  return readAll(fd.get(), path);
}

Result<void> os::createDirectories(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return fail(posixError("mkdir " + path, ENOENT));
  if (isDirectory(dir)) return {};
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = os::createDirectories(dir.substr(0, slash)); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have created it in between.
    if (err == EEXIST && isDirectory(dir)) return {};
    return fail(posixError("mkdir " + dir, err));
  }
  return {};
}

Result<FileInfo> statFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(posixError("stat " + path, errno));
  FileInfo info;
  info.size = static_cast<uint64_t>(st.st_size);
  using namespace std::chrono;
  info.modified = system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

Result<bool> freeOfWriters(const std::string& path) {
  // Opened for reading only: on POSIX an open for writing tells nothing of
  // other writers, and fails on a file that the agent may read and move but
  // not write (another user's 0644 file in a group-writable inbox).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return fail(posixError("open " + path, errno));
  bool writerHolds = false;
#ifdef F_SETLEASE
  // POSIX has no sharing modes, so a writer that still holds the file open
  // (and may write more after a pause) does not keep others out. A read
  // lease is granted only while nobody has the file open for writing; where
  // leases are not available (a file of another owner, a file system
  // without them) nothing more is known. No owner is set on the
  // descriptor, so a lease broken meanwhile signals nobody.
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
  } else {
    writerHolds = errno == EAGAIN || errno == EBUSY;
  }
#endif
  ::close(fd);
  return !writerHolds;
}

std::vector<std::string> listMatching(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!matchesPattern(pattern, name)) continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st{};
      regular = ::stat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

bool isRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

size_t nameLength(std::string_view name) { return name.size(); }

EntryKind entryKind(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
  if (S_ISREG(st.st_mode)) return EntryKind::File;
  if (S_ISLNK(st.st_mode)) return EntryKind::Link;
  if (S_ISDIR(st.st_mode)) return EntryKind::Folder;
  return EntryKind::Other;
}

bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || nameLength(name) > kMaxNameLength) {
    return false;
  }
  return name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string os::nextTempPath(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

Error os::failure(const std::string& step, std::errc failure) {
  return posixError(step, static_cast<int>(failure));  // std::errc holds errno values here
}

Result<void> os::removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(posixError("remove " + path, errno));
  return {};
}

}  // namespace zrn::platform
