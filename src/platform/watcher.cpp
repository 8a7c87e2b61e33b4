// The single-file watcher, built on the folder watcher of each OS.
#include "platform/watcher.h"

#include <filesystem>
#include <mutex>

#include "platform/paths.h"
#include "platform/watchpath.h"

namespace zrn::platform {
namespace {

constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

bool isSep(char c) { return c == '/' || c == kSep; }

// Windows file names ignore letter case; config.ini and CONFIG.INI are one
// file there.
bool samePath(std::string_view a, std::string_view b) {
  if (kSep == '/') return a == b;
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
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
  files_.push_back(Watched{file, dir, watchEventPath(dir, name)});
  return {};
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
      for (const auto& w : files_) {
        WatchEvent lost;
        lost.path = w.path;
        lost.ops = WatchEvent::Write;
        lost.overflow = true;
        pending_.push_back(std::move(lost));
      }
      continue;
    }
    for (const auto& w : files_) {
      if (!samePath(e->path, w.eventPath)) continue;
      WatchEvent out;
      out.path = w.path;
      out.ops = e->ops;
      // A new file under the watched name (an editor's rename over it, or a
      // delete-and-recreate) is new content.
      if (out.has(WatchEvent::Create)) out.ops |= WatchEvent::Write;
      return out;
    }
  }
}

void FileWatcher::close() { dirs_->close(); }

}  // namespace zrn::platform
