// The operations of fs.h that change the disk, as each OS implements them
// (src/platform/<os>/fs.cpp), without the test hook: fs.cpp calls these
// around the hook. Platform-internal.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace zrn::platform::os {

[[nodiscard]] Result<void> renameNoReplace(const std::string& from, const std::string& to);
[[nodiscard]] Result<void> renameReplace(const std::string& from, const std::string& to);
[[nodiscard]] Result<void> linkNoReplace(const std::string& from, const std::string& to);
[[nodiscard]] Result<void> overwriteStart(const std::string& path, std::string_view bytes,
                                          bool flushed);
// The arrival half of moveFlushed: `to` made without replacing, as a hard
// link (`linked` set: `from` is still there) or, where the file system has
// none, a rename whose target folder the caller then flushes.
[[nodiscard]] Result<void> arriveNoReplace(const std::string& from, const std::string& to,
                                           bool& linked);
// One flush of the folder `dir`, without the group commit.
[[nodiscard]] Result<void> syncFolder(const std::string& dir);
// syncFolder's group commit, for the OS code's own flushes (the folder of
// a published temporary file, of a flushed rename).
[[nodiscard]] Result<void> syncFolderShared(const std::string& dir);
// `flushed` false: writeFileReplacing.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, const std::string& content,
                                           bool flushed = true);
[[nodiscard]] Result<void> writeFile(const std::string& path, const std::string& content,
                                     bool flushed = false);
[[nodiscard]] Result<void> createDirectories(const std::string& dir);
[[nodiscard]] Result<void> removeFile(const std::string& path);

// The next temporary name writeFileAtomic uses for `path`, unique within
// the process ("<path>.tmp-<pid>-<n>").
std::string nextTempPath(const std::string& path);

// The error a file function of this OS gives when `step` ("rename a b",
// "write x") meets `failure`: its own text and code (see fs.h, osFailure).
Error failure(const std::string& step, std::errc failure);

}  // namespace zrn::platform::os
