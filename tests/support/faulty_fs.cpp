/*
 * Injects failures into file-system operations and records their outcomes through one hook
 * installed for the whole process. The hook's before() decides whether an operation fails, and
 * after() stores how it ended; faults, record and failure count share the hook's one mutex. A test
 * adds or clears faults under that mutex. The derived lists (moves, writes, changes) work on a
 * copy taken by calls(), so they hold no lock while they filter and format.
 */
#include "support/faulty_fs.h"

#include <algorithm>
#include <optional>

#include "base/mutex.h"

namespace zrn::testing {

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

class FaultyFs::Hook : public platform::FsHook {
 public:
  struct Fault {
    FsOp op;
    std::errc failure;
    PathMatch match;
    int nth;
    int times;
    int seen = 0;
  };

  std::optional<std::errc> before(const platform::FsCall& call) override {
    // Renames and links are matched by their target, so a fault under the archive folder hits
    // moves into it, not moves out of it.
    const std::string& path =
        call.op == FsOp::Rename || call.op == FsOp::Link ? call.to : call.path;
    MutexLock lock(mu_);
    for (auto& f : faults_) {
      if (f.op != call.op || !f.match(path)) continue;
      // Counts every matching operation, including those let through. A fault that fires ends the
      // loop, so faults after it do not count that operation.
      const int index = ++f.seen;
      // With nth 2 and times 2, match 1 passes, 2 and 3 fail, and 4 passes again, since 4 >= 2 +
      // 2.
      if (index < f.nth || (f.times != kAlways && index >= f.nth + f.times)) continue;
      ++injected_;
      return f.failure;
    }
    return std::nullopt;
  }

  void after(const platform::FsCall& call, const Result<void>& outcome) override {
    MutexLock lock(mu_);
    calls_.push_back({call, outcome.has_value(), outcome ? "" : outcome.error().message()});
  }

  Mutex mu_;
  std::vector<Fault> faults_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
  int injected_ GUARDED_BY(mu_) = 0;
};

// hook_ must stay declared before previous_: members are initialised in that order, and the second
// initialiser installs the first.
FaultyFs::FaultyFs() : hook_(std::make_shared<Hook>()), previous_(platform::setFsHook(hook_)) {}

// Nested doubles must end in reverse order of creation, because each puts back the hook it found.
FaultyFs::~FaultyFs() { platform::setFsHook(std::move(previous_)); }

void FaultyFs::fail(FsOp op, std::errc failure, PathMatch match, int nth, int times) {
  MutexLock lock(hook_->mu_);
  hook_->faults_.push_back({op, failure, std::move(match), nth, times});
}

void FaultyFs::heal() {
  MutexLock lock(hook_->mu_);
  hook_->faults_.clear();
}

FaultyFs::PathMatch FaultyFs::under(const std::string& dir) {
  return [dir](const std::string& path) {
    // The separator check keeps "/t/Archive" from matching "/t/Archive2/a"; `dir` is expected
    // without a trailing separator.
    return path.starts_with(dir) && (path.size() == dir.size() || isSeparator(path[dir.size()]));
  };
}

FaultyFs::PathMatch FaultyFs::named(const std::string& pattern) {
  return [pattern](const std::string& path) {
    size_t at = path.size();
    while (at > 0 && !isSeparator(path[at - 1])) --at;
    return platform::matchesPattern(pattern, std::string_view(path).substr(at));
  };
}

FaultyFs::PathMatch FaultyFs::anyPath() {
  return [](const std::string&) { return true; };
}

std::vector<FaultyFs::Call> FaultyFs::calls() const {
  MutexLock lock(hook_->mu_);
  return hook_->calls_;
}

std::vector<std::pair<std::string, std::string>> FaultyFs::moves() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& c : calls()) {
    if (c.ok && c.call.op == FsOp::Rename) out.emplace_back(c.call.path, c.call.to);
  }
  return out;
}

std::vector<std::string> FaultyFs::writes() const {
  std::vector<std::string> out;
  for (const auto& c : calls()) {
    if (c.ok && c.call.op == FsOp::Write) out.push_back(c.call.path);
  }
  return out;
}

std::vector<std::string> FaultyFs::changes(const std::string& root) const {
  auto rel = [&](std::string path) {
    // Skips the root and its separator: with root "/t", "/t/Inbox/a" becomes "Inbox/a". The min()
    // turns the root itself into "" where substr would throw.
    if (path.starts_with(root)) path = path.substr(std::min(path.size(), root.size() + 1));
    std::replace(path.begin(), path.end(), '\\', '/');
    auto tmp = path.find(".tmp-");
    return tmp == std::string::npos ? path : path.substr(0, tmp) + ".tmp";
  };
  std::vector<std::string> out;
  std::vector<std::string> movedFrom;  // sources of moveFlushed not yet removed
  for (const auto& c : calls()) {
    if (!c.ok) continue;
    const auto& call = c.call;
    switch (call.op) {
      case FsOp::Write:
        out.push_back((call.inPlace ? "overwrite " : "write ") + rel(call.path) +
                      (call.flushed ? " (flushed)" : ""));
        break;
      case FsOp::Rename:
        out.push_back(rel(call.path) + (call.move ? " => " : " -> ") + rel(call.to));
        if (call.move) movedFrom.push_back(call.path);
        break;
      case FsOp::Link:
        out.push_back("link " + rel(call.path) + " " + rel(call.to));
        break;
      case FsOp::MakeDirectory:
        out.push_back("mkdir " + rel(call.path));
        break;
      case FsOp::Remove: {
        // Each remembered move swallows one removal of its source; a second removal of the same
        // path is listed.
        auto at = std::find(movedFrom.begin(), movedFrom.end(), call.path);
        if (at != movedFrom.end()) {
          movedFrom.erase(at);
          break;
        }
        out.push_back("remove " + rel(call.path));
        break;
      }
      case FsOp::SyncFolder:
        out.push_back("sync " + rel(call.path));
        break;
    }
  }
  return out;
}

int FaultyFs::injected() const {
  MutexLock lock(hook_->mu_);
  return hook_->injected_;
}

}  // namespace zrn::testing
