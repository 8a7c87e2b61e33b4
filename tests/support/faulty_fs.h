// FaultyFs: the disk as tests need it to misbehave. While it lives it is
// the process's file-system hook (platform::setFsHook): it fails chosen
// operations as the OS would (a full disk, a refused folder, a rename
// across volumes) and records every operation that changes the disk, in
// order, so that a test can assert the exact moves and writes of the agent.
// Its end puts back the hook it replaced (none, outside a nested double).
//
//   testing::FaultyFs disk;
//   disk.fail(FsOp::Rename, std::errc::no_space_on_device, disk.under(archive));
//   ... file ...
//   EXPECT_EQ(disk.moves().size(), 1u);
//
// Thread-safe: the agent's tasks write from many threads.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/fs.h"

namespace zrn::testing {

class FaultyFs {
 public:
  using FsOp = platform::FsOp;
  // Which paths a fault applies to: the path written, made or removed, a
  // rename's target.
  using PathMatch = std::function<bool(const std::string& path)>;
  static constexpr int kAlways = -1;

  FaultyFs();
  ~FaultyFs();
  FaultyFs(const FaultyFs&) = delete;
  FaultyFs& operator=(const FaultyFs&) = delete;

  // Fails operations `op` on paths that `match` with `failure`: counting
  // only those, the `nth` one (1: the next) and the `times` - 1 after it
  // (kAlways: every one from the nth on). Faults added earlier are asked
  // first; each operation fails with at most one.
  void fail(FsOp op, std::errc failure, PathMatch match = anyPath(), int nth = 1,
            int times = kAlways);
  // Drops every fault: the disk works again. The record stays.
  void heal();

  // Paths at or under `dir`; paths whose last element matches the shell
  // pattern `pattern` (platform::matchesPattern); every path.
  static PathMatch under(const std::string& dir);
  static PathMatch named(const std::string& pattern);
  static PathMatch anyPath();

  struct Call {
    platform::FsCall call;
    bool ok = false;
    std::string error;  // the failure's text when !ok
  };
  // Every operation since the start, in the order they ended.
  std::vector<Call> calls() const;
  // The renames that succeeded, (from, to), in order.
  std::vector<std::pair<std::string, std::string>> moves() const;
  // The paths written successfully, in order.
  std::vector<std::string> writes() const;
  // The successful changes, in order, as lines a test can compare whole,
  // with paths relative to `root` ('/' as separator, a temporary file's
  // ending ".tmp-..." shortened to ".tmp"):
  //   "write P" ("write P (flushed)" when on the disk on return),
  //   "overwrite P" (overwriteStart; "overwrite P (flushed)"),
  //   "A -> B" a rename ("A => B" for moveFlushed, whose removal of A
  //   where it was linked is left out, so that both systems read alike),
  //   "link A B" (linkNoReplace), "mkdir P", "remove P", "sync P" (a
  //   folder's flush).
  std::vector<std::string> changes(const std::string& root) const;
  // How many operations failed through a fault of this double.
  int injected() const;

 private:
  class Hook;
  std::shared_ptr<Hook> hook_;
  std::shared_ptr<platform::FsHook> previous_;
};

}  // namespace zrn::testing
