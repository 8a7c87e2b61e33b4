// The single-file watcher, built on the folder watcher of each OS, and
// the loop those folder watchers share (queued_watcher.h).
#include "platform/watcher.h"

#include <filesystem>
#include <mutex>

#include "base/ascii.h"
#include "platform/paths.h"
#include "platform/queued_watcher.h"
#include "platform/watchpath.h"

namespace zrn::platform {
namespace {

constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

bool isSep(char c) { return c == '/' || c == kSep; }

// Windows file names ignore letter case; config.ini and CONFIG.INI are one
// file there.
bool samePath(std::string_view a, std::string_view b) {
  if (kSep == '/') return a == b;
  return ascii::equalsIgnoringCase(a, b);
}

}  // namespace

std::string watchEventPath(std::string_view dir, std::string_view name) {
  size_t end = dir.size();
  while (end > 1 && isSep(dir[end - 1]) && !(end == 3 && dir[1] == ':')) --end;
  std::string path(dir.substr(0, end));
  if (name.empty()) return path;
  if (path.empty() || !isSep(path.back())) path += kSep;
  path += name;
  return path;
}

FileWatcher::FileWatcher(std::unique_ptr<DirectoryWatcher> dirs) : dirs_(std::move(dirs)) {}
FileWatcher::~FileWatcher() = default;

Result<std::unique_ptr<FileWatcher>> FileWatcher::create() {
  auto dirs = DirectoryWatcher::create();
  if (!dirs) return fail(dirs.error());
  return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(*dirs)));
}

Result<void> FileWatcher::add(const std::string& file) {
  if (auto r = watchName(file, file); !r) return r;
  // A linked config.ini is changed through its target: watch that one's
  // folder too. A link that leads nowhere yet is watched by its own name.
  std::error_code ec;
  auto p = pathFromUtf8(file);
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return {};
  auto target = std::filesystem::canonical(p, ec);
  if (ec) return {};
  return watchName(file, utf8FromPath(target));
}

Result<void> FileWatcher::watchName(const std::string& reported, const std::string& file) {
  auto p = pathFromUtf8(file);
  std::string name = utf8FromPath(p.filename());
  std::string dir = utf8FromPath(p.parent_path());
  if (name.empty()) {
    return fail(Error("watch " + file + ": no such file or directory",
                      std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  // (push_back, not = ".": GCC 12 at -O3 warns falsely about the latter.)
  if (dir.empty()) dir.push_back('.');
  bool folderWatched = false;
  for (const auto& w : files_) folderWatched = folderWatched || w.dir == dir;
  if (!folderWatched) {
    if (auto r = dirs_->add(dir); !r) return r;
  }
  files_.push_back(Watched{reported, dir, watchEventPath(dir, name)});
  return {};
}

// Write in the result means "new content": see the contract in the header.
unsigned FileWatcher::contentOps(Watched& w, const WatchEvent& e) const {
  unsigned ops = e.ops & ~static_cast<unsigned>(WatchEvent::Write);
  if (e.has(WatchEvent::MovedIn)) {
    w.written = false;
    return ops | WatchEvent::Write;
  }
  if (!dirs_->reportsCloses()) {
    return e.has(WatchEvent::Create) || e.has(WatchEvent::Write) ? ops | WatchEvent::Write : ops;
  }
  // Reading at the first modification would catch a save half done (an
  // editor truncates, then writes); the close marks its end. A close with
  // nothing written before it is `touch`.
  if (e.has(WatchEvent::Closed)) {
    bool written = w.written;
    w.written = false;
    return written ? ops | WatchEvent::Write : ops;
  }
  if (e.has(WatchEvent::Create) || e.has(WatchEvent::Write)) w.written = true;
  return ops;
}

std::optional<WatchEvent> FileWatcher::next(std::stop_token stop) {
  for (;;) {
    if (!pending_.empty()) {
      WatchEvent e = std::move(pending_.front());
      pending_.erase(pending_.begin());
      return e;
    }
    auto e = dirs_->next(stop);
    if (!e || e->error) return e;
    if (e->overflow) {
      for (auto& w : files_) {
        w.written = false;
        WatchEvent lost;
        lost.path = w.path;
        lost.ops = WatchEvent::Write;
        lost.overflow = true;
        pending_.push_back(std::move(lost));
      }
      continue;
    }
    for (auto& w : files_) {
      if (!samePath(e->path, w.eventPath)) continue;
      WatchEvent out;
      out.path = w.path;
      out.ops = contentOps(w, *e);
      return out;
    }
  }
}

void FileWatcher::close() { dirs_->close(); }

std::optional<WatchEvent> QueuedWatcher::next(std::stop_token stop) {
  for (;;) {
    if (closed() || stop.stop_requested()) return std::nullopt;
    if (!queue_.empty()) {
      WatchEvent e = std::move(queue_.front());
      queue_.pop_front();
      return e;
    }
    if (failed_) return std::nullopt;
    std::stop_callback wakeOnStop(stop, [this] { wake(); });
    if (auto e = waitForEvents()) return e;
  }
}

}  // namespace zrn::platform
