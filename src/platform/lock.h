// InstanceLock: the one-agent-per-installation lock, an exclusive lock on a
// file held for the life of the running agent.
//
// The lock belongs to the open handle, not to the file: flock() on POSIX, a
// handle opened without write sharing on Windows. The OS releases it when the
// process ends however it ends (a kill included), so a lock left behind by a
// killed agent never blocks the next start, and the file itself is never
// deleted (deleting it would let two processes lock two different files of
// the same name).
//
// After locking, the holder writes its process id (decimal, a line end) into
// the file, so that a refused run can name the process that holds the lock.
// Not copyable; release by destruction. acquire() is safe to call from any
// thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zrn::platform {

class InstanceLock {
 public:
  // Why acquire() did not take the lock.
  struct Refusal {
    bool held = false;           // another process holds it
    std::optional<long> holder;  // its process id, when it could be read
    Error error;                 // the OS error, when not `held`
  };

  // Creates `path` when missing (permission bits 0644 on POSIX) and takes the
  // lock without waiting. Fails with `held` set when another process (or
  // another handle of this process) holds it; otherwise with the OS error
  // ("lock <path>: <cause>").
  [[nodiscard]] static std::expected<std::unique_ptr<InstanceLock>, Refusal> acquire(
      const std::string& path);

  virtual ~InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 protected:
  InstanceLock() = default;
};

// This process's id, as the lock file records it.
long currentProcessId();

// The process id that the text of a lock file records, none when it holds
// none (empty: its holder has not written it yet).
std::optional<long> holderFromLockText(std::string_view text);

}  // namespace zrn::platform
