// LogFile: the agent log's file, kept within a size by rotation.
//
// Lines are appended to the file at `path`. Before a line that would carry
// the file past `maxBytes`, the file is rotated: the older files move one
// number up ("agent.log.1" to "agent.log.2", ...), those beyond
// `maxBackups` are removed, and the file itself becomes "agent.log.1"; a new,
// empty file takes its place. With `maxBackups` 0 no older file is kept.
// Renames never replace a file: when one cannot be made (another program
// holds the file without allowing it to be renamed, a refused folder) the
// rotation stops where it is and the line goes to the current file, so no
// line is ever lost for the sake of the limit; the rotation is tried again
// before the next line. The file is renamed while it is open, which the
// platform's OutputFile allows on every OS.
//
// Not thread-safe: the Logger serialises every call under its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/outfile.h"

namespace zrn {

struct LogLimits {
  uint64_t maxBytes = 0;  // 0: no limit, never rotated
  int maxBackups = 0;     // older files kept
};

class LogFile {
 public:
  // Opens `path` for appending (created 0644 when missing; its folder is
  // not created). The error is OutputFile::open's.
  [[nodiscard]] static Result<std::unique_ptr<LogFile>> open(const std::string& path,
                                                             LogLimits limits);

  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes one whole line (or lines that belong together, kept in one
  // file), rotating first when it is due. False when the
  // OS refused the bytes.
  bool write(std::string_view line);

  // New limits, from the next line on.
  void setLimits(LogLimits limits) { limits_ = limits; }

  // Why the last rotation failed, once per run of failures: the text of a
  // warning for the log ("rename agent.log agent.log.1: ..."). None when
  // rotations succeed or the failure was reported already.
  std::optional<std::string> takeRotationFailure();

  // "agent.log.3" for `path` "agent.log" and `number` 3.
  static std::string backupPath(const std::string& path, int number);

 private:
  LogFile(std::string path, std::unique_ptr<platform::OutputFile> out, uint64_t size,
          LogLimits limits);
  // Moves the file and its backups along; true when a new file is open.
  Result<void> rotate();

  std::string path_;
  std::unique_ptr<platform::OutputFile> out_;
  uint64_t size_;
  LogLimits limits_;
  uint64_t retryAt_ = 0;                // no rotation before the file has this size
  std::optional<std::string> failure_;  // the current run of failed rotations
  bool failureReported_ = false;
};

}  // namespace zrn
