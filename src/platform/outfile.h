// OutputFile: a file the agent writes through its own handle: the agent log
// (opened once, appended to for the life of the process) and files written
// whole in one go (created or truncated).
//
// Files are created with permission bits 0644 on POSIX (less the umask), or
// 0600 when the file holds secrets (Access::OwnerOnly, which also takes the
// other bits away from an existing file it truncates). On Windows a file
// takes its folder's inherited permissions, and an OwnerOnly one a protected
// DACL of Administrators, SYSTEM and the writing process's user alone
// (platform/windows/security.h), also when it existed already. An
// appending handle writes every call at the current end of the file, also
// when another process appends too. On Windows the file stays open for
// reading, writing and deletion by others.
//
// write() may be called from several threads, but callers that need whole
// lines to stay together serialise their calls (the Logger does).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zrn::platform {

class OutputFile {
 public:
  enum class Mode {
    Append,    // create when missing, keep the content, write at the end
    Truncate,  // create when missing, drop the content
  };

  enum class Access {
    Shared,     // 0644: readable by everyone
    OwnerOnly,  // 0600: readable and writable by its owner only
  };

  // Opens `path` for writing only. The error reads "open <path>: <cause>",
  // with the OS error code kept (a missing folder is Error::isNotFound).
  [[nodiscard]] static Result<std::unique_ptr<OutputFile>> open(const std::string& path, Mode mode,
                                                                Access access = Access::Shared);

  virtual ~OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Writes all of `bytes` (one system call where the OS takes it whole).
  // False when the OS refused them.
  virtual bool write(std::string_view bytes) = 0;

 protected:
  OutputFile() = default;
};

}  // namespace zrn::platform
