#include "platform/watcher.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "base/mutex.h"
#include "platform/queued_watcher.h"
#include "platform/watchpath.h"
#include "platform/windows/fserror.h"
#include "platform/windows/rdcw.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {

unsigned win::opsFromAction(DWORD action) {
  switch (action) {
    case FILE_ACTION_ADDED:
      return WatchEvent::Create;
    case FILE_ACTION_RENAMED_NEW_NAME:
      return WatchEvent::Create | WatchEvent::MovedIn;
    case FILE_ACTION_MODIFIED:
      return WatchEvent::Write;
    case FILE_ACTION_REMOVED:
      return WatchEvent::Remove;
    case FILE_ACTION_RENAMED_OLD_NAME:
      return WatchEvent::Rename;
    default:
      return 0;
  }
}

void win::decodeNotifyRecords(const BYTE* buf, DWORD len, const std::string& dir,
                              std::deque<WatchEvent>& out) {
  if (len == 0) {
    WatchEvent e;
    e.overflow = true;
    out.push_back(std::move(e));
    return;
  }
  DWORD off = 0;
  for (;;) {
    if (off + offsetof(FILE_NOTIFY_INFORMATION, FileName) > len) break;
    FILE_NOTIFY_INFORMATION info;
    std::memcpy(&info, buf + off, offsetof(FILE_NOTIFY_INFORMATION, FileName));
    DWORD nameAt = off + offsetof(FILE_NOTIFY_INFORMATION, FileName);
    if (nameAt + info.FileNameLength > len) break;
    std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
    std::memcpy(name.data(), buf + nameAt, name.size() * sizeof(wchar_t));
    if (unsigned ops = opsFromAction(info.Action); ops != 0) {
      WatchEvent e;
      e.ops = ops;
      e.path = watchEventPath(dir, utf8FromWide(name));
      out.push_back(std::move(e));
    }
    if (info.NextEntryOffset == 0) break;
    off += info.NextEntryOffset;
  }
}

namespace {

// Size, time and name changes; attribute changes would arrive as
// FILE_ACTION_MODIFIED, indistinguishable from writes.
constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE;

// 64 KiB is the most a watch on a network share accepts.
constexpr size_t kBufferBytes = 64 * 1024;

// One watched folder with its outstanding read.
struct Watch {
  std::string dir;
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE done = nullptr;  // the overlapped read's event
  // What the system writes into while a read is pending, on a block of its
  // own so that a read that will not end can be left with its memory.
  struct Io {
    OVERLAPPED overlapped{};
    std::vector<DWORD> buffer = std::vector<DWORD>(kBufferBytes / sizeof(DWORD));
  };
  std::unique_ptr<Io> io = std::make_unique<Io>();
  OVERLAPPED& overlapped = io->overlapped;
  std::vector<DWORD>& buffer = io->buffer;
  bool pending = false;

  Watch() = default;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    if (pending) {
      // The system writes into `buffer` until the read is over: cancel it
      // and wait for that before the memory goes. Wine does not always end
      // a cancelled folder read; closing the handle ends it too, and a read
      // that survives even that keeps its block and event (a few KiB
      // leaked) rather than hang the stop.
      CancelIoEx(handle, &overlapped);
      bool ended = WaitForSingleObject(done, 2000) == WAIT_OBJECT_0;
      if (!ended && handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
        ended = WaitForSingleObject(done, 2000) == WAIT_OBJECT_0;
      }
      if (!ended) {
        (void)io.release();
        done = nullptr;
      }
    }
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    if (done) CloseHandle(done);
  }

  // Starts the next read; the changes that happen meanwhile are kept by the
  // system in a buffer of the same size.
  std::optional<Error> issue() {
    overlapped = OVERLAPPED{};
    overlapped.hEvent = done;
    if (!ReadDirectoryChangesW(handle, buffer.data(), static_cast<DWORD>(kBufferBytes), FALSE,
                               kFilter, nullptr, &overlapped, nullptr)) {
      pending = false;
      return win::fileError("watch " + dir, GetLastError());
    }
    pending = true;
    return std::nullopt;
  }
};

class ReadDirectoryChangesWatcher final : public QueuedWatcher {
 public:
  explicit ReadDirectoryChangesWatcher(HANDLE wake) : wake_(wake) {}
  ~ReadDirectoryChangesWatcher() override {
    watches_.clear();
    CloseHandle(wake_);
  }

  Result<void> add(const std::string& dir) override {
    {
      MutexLock lock(mu_);
      // One wait covers at most MAXIMUM_WAIT_OBJECTS handles, the wake event included.
      if (watches_.size() + 1 >= MAXIMUM_WAIT_OBJECTS)
        return fail("watch " + dir + ": too many folders");
    }
    auto w = std::make_unique<Watch>();
    w->dir = dir;
    w->handle =
        CreateFileW(win::wideFromUtf8(dir).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (w->handle == INVALID_HANDLE_VALUE)
      return fail(win::fileError("watch " + dir, GetLastError()));
    w->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!w->done) return fail(win::fileError("watch " + dir, GetLastError()));
    if (auto e = w->issue()) return fail(std::move(*e));
    MutexLock lock(mu_);
    watches_.push_back(std::move(w));
    SetEvent(wake_);  // a waiting next() takes the new folder into its wait
    return {};
  }

  bool reportsCloses() const override { return false; }

 private:
  std::optional<WatchEvent> waitForEvents() override {
    std::vector<HANDLE> handles{wake_};
    std::vector<Watch*> watches;
    {
      MutexLock lock(mu_);
      for (auto& w : watches_) {
        if (!w->pending) continue;
        handles.push_back(w->done);
        watches.push_back(w.get());
      }
    }
    DWORD r =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return std::nullopt;
    if (r > WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + handles.size())
      return complete(*watches[r - WAIT_OBJECT_0 - 1]);
    failed_ = true;
    WatchEvent e;
    e.error = win::windowsError("wait for folder changes", GetLastError());
    return e;
  }

  void wake() override { SetEvent(wake_); }

  // Takes a finished read's records and starts the next read. Returns an
  // event to hand out at once (an error); records go to the queue.
  std::optional<WatchEvent> complete(Watch& w) {
    DWORD bytes = 0;
    BOOL ok = GetOverlappedResult(w.handle, &w.overlapped, &bytes, FALSE);
    DWORD err = ok ? ERROR_SUCCESS : GetLastError();
    w.pending = false;
    ResetEvent(w.done);
    if (ok) {
      win::decodeNotifyRecords(reinterpret_cast<const BYTE*>(w.buffer.data()), bytes, w.dir,
                               queue_);
    } else if (err == ERROR_NOTIFY_ENUM_DIR) {
      win::decodeNotifyRecords(nullptr, 0, w.dir, queue_);  // lost events
    } else if (err == ERROR_OPERATION_ABORTED && !closed()) {
      // The system cancels a thread's reads when the thread ends: add() may
      // have been called by a thread that has ended since. The read is made
      // again from this thread, and what changed meanwhile counts as lost.
      win::decodeNotifyRecords(nullptr, 0, w.dir, queue_);
    } else {
      // The folder is gone or its handle broke: reading again would fail
      // the same way at once. The other folders stay watched.
      return folderGone(w, win::fileError("watch " + w.dir, err));
    }
    if (auto e = w.issue()) return folderGone(w, std::move(*e));
    return std::nullopt;
  }

  // The folder of `w` can no longer be read (removed: delete-pending while
  // its handle is open); the handle is closed so that it can go.
  WatchEvent folderGone(Watch& w, Error error) {
    WatchEvent e;
    e.error = std::move(error);
    e.path = watchEventPath(w.dir, "");
    e.folderGone = true;
    if (w.handle != INVALID_HANDLE_VALUE) {
      CloseHandle(w.handle);
      w.handle = INVALID_HANDLE_VALUE;
    }
    if (!anyPending()) failed_ = true;
    return e;
  }

  bool anyPending() {
    MutexLock lock(mu_);
    for (auto& w : watches_) {
      if (w->pending) return true;
    }
    return false;
  }

  const HANDLE wake_;  // auto-reset: close(), stop requests and add() interrupt the wait
  Mutex mu_;
  std::vector<std::unique_ptr<Watch>> watches_ GUARDED_BY(mu_);  // (add() may run beside next())
};

}  // namespace

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create() {
  HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!wake) return fail(win::windowsError("create watcher event", GetLastError()));
  return std::unique_ptr<DirectoryWatcher>(new ReadDirectoryChangesWatcher(wake));
}

}  // namespace zrn::platform
