// File operations shared by every OS: shell pattern matching, and the
// test hook around the operations that change the disk.
#include "platform/fs.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/mutex.h"
#include "platform/fs_os.h"

namespace zrn::platform {
namespace {

namespace fs = std::filesystem;

// The hook is looked at on every write of the agent; the flag keeps the
// lock off that path when none is installed, as in the product.
std::atomic<bool> g_hooked{false};
Mutex g_hookMu;
std::shared_ptr<FsHook> g_hook GUARDED_BY(g_hookMu);

std::shared_ptr<FsHook> currentHook() {
  if (!g_hooked.load(std::memory_order_relaxed)) return nullptr;
  MutexLock lock(g_hookMu);
  return g_hook;
}

// Runs `op` (the OS's own operation), through the hook when one is
// installed. The call record, copies of the paths, is made only for a hook.
template <typename MakeCall, typename Op>
Result<void> hooked(MakeCall makeCall, Op op) {
  auto hook = currentHook();
  if (!hook) return op();
  const FsCall call = makeCall();
  Result<void> outcome;
  if (auto failure = hook->before(call)) {
    outcome = fail(osFailure(call, *failure));
  } else {
    outcome = op();
  }
  hook->after(call, outcome);
  return outcome;
}

bool isSeparator(char c) { return c == '/' || c == fs::path::preferred_separator; }

// The group commit of one folder's flushes. A caller takes a ticket; a
// flush covers every ticket taken before it started. While one runs, the
// callers that arrive wait for it to end and then one of them starts the
// next, covering all who waited: under a burst the folder is flushed about
// once per flush time, not once per caller.
class FolderFlushes {
 public:
  Result<void> flush(const std::string& dir) {
    std::unique_lock lock(mu_);
    const uint64_t ticket = ++asked_;
    while (done_ < ticket) {
      if (running_) {
        finished_.wait(lock);
        continue;
      }
      running_ = true;
      const uint64_t covers = asked_;
      lock.unlock();
      auto outcome = os::syncFolder(dir);
      lock.lock();
      running_ = false;
      // A failed flush covers nobody but its caller, who reports it.
      if (outcome) done_ = covers;
      finished_.notify_all();
      if (!outcome) return outcome;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable finished_;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  bool running_ = false;
};

FolderFlushes& flushesOf(const std::string& dir) {
  // A few folders (the agent's own and its day folders), each kept for the
  // process's life.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<FolderFlushes>> byFolder;
  std::lock_guard lock(mu);
  auto& slot = byFolder[dir];
  if (!slot) slot = std::make_unique<FolderFlushes>();
  return *slot;
}

// Matches one set starting after '['; `p` ends past the closing ']'.
// Returns nullopt for a malformed set.
std::optional<bool> matchSet(std::string_view pattern, size_t& p, unsigned char c) {
  bool negate = p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^');
  if (negate) ++p;
  bool matched = false;
  bool first = true;
  while (p < pattern.size() && (pattern[p] != ']' || first)) {
    first = false;
    auto lo = static_cast<unsigned char>(pattern[p]);
    if (lo == '\\' && p + 1 < pattern.size()) lo = static_cast<unsigned char>(pattern[++p]);
    ++p;
    auto hi = lo;
    if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
      hi = static_cast<unsigned char>(pattern[p + 1]);
      if (hi == '\\' && p + 2 < pattern.size()) hi = static_cast<unsigned char>(pattern[++p + 1]);
      p += 2;
    }
    if (lo <= c && c <= hi) matched = true;
  }
  if (p >= pattern.size()) return std::nullopt;
  ++p;  // the ']'
  return matched != negate;
}

}  // namespace

std::shared_ptr<FsHook> setFsHook(std::shared_ptr<FsHook> hook) {
  MutexLock lock(g_hookMu);
  std::swap(g_hook, hook);
  g_hooked.store(g_hook != nullptr);
  return hook;
}

Error osFailure(const FsCall& call, std::errc failure) {
  switch (call.op) {
    case FsOp::Rename:
      return os::failure("rename " + call.path + " " + call.to, failure);
    case FsOp::Link:
      return os::failure("link " + call.path + " " + call.to, failure);
    case FsOp::Remove:
      return os::failure("remove " + call.path, failure);
    case FsOp::MakeDirectory: {
      std::string dir = call.path;
      while (dir.size() > 1 && isSeparator(dir.back()) && dir[dir.size() - 2] != ':')
        dir.pop_back();
      return os::failure("mkdir " + dir, failure);
    }
    case FsOp::SyncFolder:
      return os::failure("sync " + call.path, failure);
    case FsOp::Write:
      break;
  }
  // A full disk shows when the data goes out; anything else when the file
  // is opened (created).
  const std::string file = call.atomic ? os::nextTempPath(call.path) : call.path;
  const bool atWrite = failure == std::errc::no_space_on_device || failure == std::errc::io_error ||
                       failure == std::errc::file_too_large;
  return os::failure((atWrite ? "write " : "open ") + file, failure);
}

Result<void> renameNoReplace(const std::string& from, const std::string& to) {
  return hooked([&] { return FsCall(FsOp::Rename, from, to); },
                [&] { return os::renameNoReplace(from, to); });
}

Result<void> renameReplace(const std::string& from, const std::string& to) {
  return hooked([&] { return FsCall(FsOp::Rename, from, to); },
                [&] { return os::renameReplace(from, to); });
}

Result<void> linkNoReplace(const std::string& from, const std::string& to) {
  return hooked([&] { return FsCall(FsOp::Link, from, to); },
                [&] { return os::linkNoReplace(from, to); });
}

Result<void> overwriteStart(const std::string& path, std::string_view bytes, bool flushed) {
  return hooked(
      [&] {
        FsCall call(FsOp::Write, path, {}, /*atomic=*/false, flushed);
        call.inPlace = true;
        return call;
      },
      [&] { return os::overwriteStart(path, bytes, flushed); });
}

std::string folderOf(const std::string& path) {
  size_t at = path.size();
  while (at > 0 && !isSeparator(path[at - 1])) --at;
  if (at == 0) return ".";
  // The separator goes, unless it is the root's ("/", "C:\\").
  if (at == 1 || (at == 3 && path[1] == ':')) return path.substr(0, at);
  return path.substr(0, at - 1);
}

Result<void> os::syncFolderShared(const std::string& dir) { return flushesOf(dir).flush(dir); }

Result<void> syncFolder(const std::string& dir) {
  return hooked([&] { return FsCall(FsOp::SyncFolder, dir); },
                [&] { return os::syncFolderShared(dir); });
}

Result<void> moveFlushed(const std::string& from, const std::string& to, bool flushSource) {
  bool linked = false;
  auto arrived = hooked(
      [&] {
        return FsCall(FsOp::Rename, from, to, /*atomic=*/false, /*flushed=*/true,
                      /*move=*/true);
      },
      [&] { return os::arriveNoReplace(from, to, linked); });
  if (!arrived) return arrived;
  // A folder that cannot be flushed for a fault of the disk leaves the move
  // done all the same, as a plain rename would be.
  (void)syncFolder(folderOf(to));
  if (linked) {
    if (auto removed = removeFile(from); !removed && !removed.error().isNotFound()) {
      // The file cannot leave `from` (its folder refuses it): the move is
      // undone rather than leaving the file under two names while the
      // caller takes it for not moved.
      (void)removeFile(to);
      return removed;
    }
  }
  if (flushSource) (void)syncFolder(folderOf(from));
  return {};
}

Result<void> writeFileAtomic(const std::string& path, const std::string& content) {
  return hooked([&] { return FsCall(FsOp::Write, path, {}, /*atomic=*/true, /*flushed=*/true); },
                [&] { return os::writeFileAtomic(path, content); });
}

Result<void> writeFileReplacing(const std::string& path, const std::string& content) {
  return hooked([&] { return FsCall(FsOp::Write, path, {}, /*atomic=*/true); },
                [&] { return os::writeFileAtomic(path, content, /*flushed=*/false); });
}

Result<void> writeFile(const std::string& path, const std::string& content) {
  return hooked([&] { return FsCall(FsOp::Write, path); },
                [&] { return os::writeFile(path, content); });
}

Result<void> writeFileFlushed(const std::string& path, const std::string& content) {
  return hooked([&] { return FsCall(FsOp::Write, path, {}, /*atomic=*/false, /*flushed=*/true); },
                [&] { return os::writeFile(path, content, /*flushed=*/true); });
}

Result<void> createDirectories(const std::string& dir) {
  return hooked([&] { return FsCall(FsOp::MakeDirectory, dir); },
                [&] { return os::createDirectories(dir); });
}

Result<void> removeFile(const std::string& path) {
  return hooked([&] { return FsCall(FsOp::Remove, path); }, [&] { return os::removeFile(path); });
}

bool matchesPattern(std::string_view pattern, std::string_view name) {
  // Iterative matching with one backtrack point for the last '*': linear in
  // practice and without recursion on hostile patterns.
  size_t p = 0, n = 0;
  size_t starP = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      char pc = pattern[p];
      if (pc == '*') {
        starP = ++p;
        starN = n;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++n;
        continue;
      }
      if (pc == '[') {
        size_t q = p + 1;
        auto set = matchSet(pattern, q, static_cast<unsigned char>(name[n]));
        if (!set) return false;
        if (*set) {
          p = q;
          ++n;
          continue;
        }
      } else {
        if (pc == '\\' && p + 1 < pattern.size()) pc = pattern[p + 1];
        if (pc == name[n]) {
          p += pattern[p] == '\\' && p + 1 < pattern.size() ? 2 : 1;
          ++n;
          continue;
        }
      }
    }
    if (starP == std::string_view::npos) return false;
    p = starP;
    n = ++starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace zrn::platform
