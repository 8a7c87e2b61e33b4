/*
 * Turns inotify records for watched folders into WatchEvents. The waiting thread sleeps in poll()
 * on two descriptors, the inotify one and an eventfd that wake() writes to; when records are
 * ready, one read is decoded into the inherited queue. A map from watch descriptor to folder path
 * ties records to their folders: add() fills it and decoding drops entries as watches end, both
 * under one mutex.
 */
#include "platform/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "platform/posix/inotify.h"
#include "platform/posix/oserror.h"
#include "platform/queued_watcher.h"
#include "platform/watchpath.h"

namespace zrn::platform {

// One record can set several bits: a file renamed into the folder gives Create and MovedIn, and
// IN_CLOSE_WRITE gives Write and Closed, so code that looks only for Create or Write still sees
// both.
unsigned opsFromInotifyMask(uint32_t mask) {
  unsigned ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= WatchEvent::Create;
  if (mask & IN_MOVED_TO) ops |= WatchEvent::MovedIn;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= WatchEvent::Write;
  if (mask & IN_CLOSE_WRITE) ops |= WatchEvent::Closed;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) ops |= WatchEvent::Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= WatchEvent::Rename;
  if (mask & IN_ATTRIB) ops |= WatchEvent::Chmod;
  return ops;
}

void decodeInotifyRecords(const char* buf, size_t len, std::unordered_map<int, std::string>& dirs,
                          std::deque<WatchEvent>& out) {
  size_t off = 0;
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    // A record whose name would run past the buffer ends the decoding: with a 16-byte header,
    // ev.len 16 and len 24, off becomes 32.
    if (off > len) break;
    // Must come before the lookup: an overflow record carries wd -1, which belongs to no folder
    // and would be skipped.
    if (ev.mask & IN_Q_OVERFLOW) {
      WatchEvent e;
      e.overflow = true;
      out.push_back(std::move(e));
      continue;
    }
    auto dir = dirs.find(ev.wd);
    if (dir == dirs.end()) continue;
    if (ev.mask & IN_IGNORED) {
      // Its watch has ended: after IN_DELETE_SELF, or when the file system
      // went away. Once a folder is gone, one event says so.
      WatchEvent e;
      e.path = watchEventPath(dir->second, "");
      e.folderGone = true;
      dirs.erase(dir);
      // IN_DELETE_SELF has already queued a folderGone event for this path and left the map entry
      // in place, so the IN_IGNORED that follows finds that event last in the queue and adds no
      // second one.
      if (out.empty() || !out.back().folderGone || out.back().path != e.path)
        out.push_back(std::move(e));
      continue;
    }
    unsigned ops = opsFromInotifyMask(ev.mask);
    if (ops == 0) continue;
    WatchEvent e;
    e.ops = ops;
    // The name is NUL-padded to `len`; an empty name means the folder itself.
    std::string file(name, strnlen(name, ev.len));
    e.path = watchEventPath(dir->second, file);
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      e.folderGone = true;
      // A moved folder keeps its watch under its new name: its events no
      // longer concern this path.
      if (ev.mask & IN_MOVE_SELF) dirs.erase(dir);
    }
    out.push_back(std::move(e));
  }
}

namespace {

// IN_ONLYDIR makes adding a path that is not a folder fail.
constexpr uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE |
                                IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

class InotifyWatcher final : public QueuedWatcher {
 public:
  InotifyWatcher(int inotifyFd, int wakeFd) : inotify_(inotifyFd), wake_(wakeFd) {}
  ~InotifyWatcher() override {
    ::close(inotify_);
    ::close(wake_);
  }

  Result<void> add(const std::string& dir) override {
    int wd = ::inotify_add_watch(inotify_, dir.c_str(), kWatchMask);
    if (wd < 0) return fail(posixError("watch " + dir, errno));
    MutexLock lock(mu_);
    // Adding the same folder again returns the same wd, so its entry is overwritten, not doubled.
    dirs_[wd] = dir;
    return {};
  }

  bool reportsCloses() const override { return true; }

 private:
  // Returns an event only for a failure; after a wake-up, an interrupted poll or freshly queued
  // records it returns nullopt.
  std::optional<WatchEvent> waitForEvents() override {
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) return std::nullopt;
      return failWith(posixError("poll inotify", errno));
    }
    if (fds[1].revents & POLLIN) {
      // Reading resets the eventfd counter; left unread, it would make every later poll() return
      // at once.
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return failWith(Error("inotify: descriptor failed"));
    if (fds[0].revents & POLLIN) {
      if (auto e = readRecords(); e) return failWith(std::move(*e));
    }
    return std::nullopt;
  }

  void wake() override {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  std::optional<Error> readRecords() {
    // inotify hands out whole records only; this fits hundreds of them.
    alignas(inotify_event) char buf[64 * 1024];
    ssize_t n = ::read(inotify_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return std::nullopt;
      return posixError("read inotify", errno);
    }
    MutexLock lock(mu_);
    decodeInotifyRecords(buf, static_cast<size_t>(n), dirs_, queue_);
    return std::nullopt;
  }

  WatchEvent failWith(Error error) {
    failed_ = true;
    WatchEvent e;
    e.error = std::move(error);
    return e;
  }

  const int inotify_;
  const int wake_;  // eventfd: close() and stop requests interrupt poll()
  Mutex mu_;
  std::unordered_map<int, std::string> dirs_ GUARDED_BY(mu_);  // (add() may run beside next())
};

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create() {
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return fail(posixError("inotify_init", errno));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // Saved first, because close() may change errno.
    int err = errno;
    ::close(in);
    return fail(posixError("eventfd", err));
  }
  return std::unique_ptr<DirectoryWatcher>(new InotifyWatcher(in, wake));
}

}  // namespace zrn::platform
