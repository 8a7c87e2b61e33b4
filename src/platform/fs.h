// File-system operations the intake needs, with OS errors translated into
// Error values whose text reads the same on every OS, e.g.
// "rename Inbox/K0042.INP Processing/K0042.INP: no such file or directory".
// A missing source maps onto std::errc::no_such_file_or_directory
// (Error::isNotFound). Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zrn::platform {

// One-step rename within a volume that never replaces an existing target:
// fails with std::errc::file_exists when `to` exists.
[[nodiscard]] Result<void> renameNoReplace(const std::string& from, const std::string& to);

// One-step rename that replaces an existing target (used for temporary-file
// publication: write "x.tmp", flush, rename over "x").
[[nodiscard]] Result<void> renameReplace(const std::string& from, const std::string& to);

// Gives the file at `from` a second name `to` (a hard link, within a
// volume), never replacing an existing `to` (std::errc::file_exists): the
// same file under both names, with no copy of its data. A file system
// without hard links (FAT32, exFAT, some shares) fails it; callers then
// write a copy. The new name is on the disk with its folder's next flush.
[[nodiscard]] Result<void> linkNoReplace(const std::string& from, const std::string& to);

// Writes `bytes` over the start of the existing file at `path`, in place:
// its name, its size beyond them and its other content stay as they are.
// With `flushed`, the bytes are on the disk when it returns (POSIX:
// fdatasync; Windows: FlushFileBuffers). A file system with a journal needs
// no commit of its own for it when the bytes lie within what the file held
// and was flushed before (no name, size or block changes), so that it costs
// one write to the disk, not a journal's round. Meant for a few bytes at
// the start of a small file, which a disk writes whole (within one sector):
// a power cut leaves the old bytes or the new ones.
[[nodiscard]] Result<void> overwriteStart(const std::string& path, std::string_view bytes,
                                          bool flushed);

// Moves `from` to `to` (within a volume, never replacing an existing `to`:
// std::errc::file_exists) so that a power cut at any moment leaves the
// file under at least one of the two names, never under neither: `to` is
// on the disk (its folder flushed) before `from` goes. On POSIX the file is
// linked under `to`, the folder of `to` flushed, then `from` removed (a
// plain rename's two halves reach the disk with the flush of each folder,
// in either order, and the removal may come first); where the file system
// has no hard links, a rename and the flush. On Windows a write-through
// move, then the flush of the folder of `to`. With `flushSource` the folder
// of `from` is flushed last, so that the file cannot come back there
// either. A power cut in between leaves both names: the caller's recovery
// must tell that case apart. The hook sees the arrival as a Rename
// (`flushed`), then the SyncFolder of `to`'s folder, the Remove of `from`
// where it was linked, and the SyncFolder of `from`'s folder.
[[nodiscard]] Result<void> moveFlushed(const std::string& from, const std::string& to,
                                       bool flushSource);

// Makes the names in `dir` durable: every create, rename and remove made
// in it before the call is on the disk when it returns (POSIX: fsync of the
// folder; Windows: FlushFileBuffers on a handle of the folder). Callers that
// flush one folder at the same time share the flush (a group commit): one
// that starts after a caller asked covers that caller. A file system that
// cannot flush a folder (some network and FUSE ones) counts as flushed.
Result<void> syncFolder(const std::string& dir);

// The folder part of `path` ("." for a bare name).
std::string folderOf(const std::string& path);

// Writes `content` to `path` whole: a temporary file in the same folder,
// flushed to disk, then renamed over `path`. Permission bits 0644 on POSIX.
[[nodiscard]] Result<void> writeFileAtomic(const std::string& path, const std::string& content);

// writeFileAtomic without its flushes: a reader sees the old content or the
// new one, whole, never a part; a power cut may take the new one back, and
// on a file system that keeps no order between a file's data and its name
// may leave the file empty. For views that are written again soon and that
// nothing is read back from (status.json between its flushed writes).
[[nodiscard]] Result<void> writeFileReplacing(const std::string& path, const std::string& content);

// Creates or truncates `path` and writes `content` (0644 on POSIX).
[[nodiscard]] Result<void> writeFile(const std::string& path, const std::string& content);

// writeFile whose content is on the disk when it returns, so that a power
// cut cannot leave the file empty. Its name in the folder becomes durable
// with the folder's next flush, or in the order of the file system's
// journal (ext4, NTFS) with any later flush.
[[nodiscard]] Result<void> writeFileFlushed(const std::string& path, const std::string& content);

// Reads a whole file.
[[nodiscard]] Result<std::string> readFile(const std::string& path);

// Creates `dir` with all missing parents (0755 on POSIX). An existing folder
// is success.
[[nodiscard]] Result<void> createDirectories(const std::string& dir);

struct FileInfo {
  uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};
[[nodiscard]] Result<FileInfo> statFile(const std::string& path);

// Whether the file is free of writers right now, as far as the OS tells:
// false while a writer holds it (on Windows: opening it for reading and
// writing, or else for reading while refusing writers, meets a sharing
// violation; on Linux: a read lease is refused, where the file system
// grants leases to this process; elsewhere on POSIX: never), true
// otherwise. On POSIX the file is only opened for reading: a file the
// agent may read and move but not write is free. Fails with the OS error of
// the open ("open <path>: permission denied") when the file cannot be
// opened for reading at all.
[[nodiscard]] Result<bool> freeOfWriters(const std::string& path);

// Names (not paths) of the regular files in `dir` whose name matches the
// shell pattern `pattern` ("*.inp"), case-sensitively on every OS, in
// ascending byte order. A listing that fails yields an empty list.
std::vector<std::string> listMatching(const std::string& dir, const std::string& pattern);

// Shell pattern test on a whole name, byte by byte and case-sensitive:
// '*' any run of bytes, '?' one byte, "[abc]" / "[a-z]" / "[!abc]" a set,
// '\' quotes the next byte. A malformed set ("[a") matches nothing.
bool matchesPattern(std::string_view pattern, std::string_view name);

bool exists(const std::string& path);

// True when `path` names a regular file, following a symbolic link (false
// for a folder, a device, a missing path).
bool isRegularFile(const std::string& path);

// True when `path` names a folder, following a symbolic link.
bool isDirectory(const std::string& path);

// The longest name (one path element) the file systems the agent runs on
// accept, counted as nameLength counts.
inline constexpr size_t kMaxNameLength = 255;

// The length of a UTF-8 name as the file system limits it: bytes on POSIX,
// UTF-16 code units on Windows.
size_t nameLength(std::string_view name);

// What is at `path` itself: a symbolic link is not followed (lstat). On
// Windows every reparse point (symbolic link, junction, mount point) is a
// Link, whatever it points at.
enum class EntryKind { Missing, File, Link, Folder, Other };
EntryKind entryKind(const std::string& path);

// True when `name`, joined to a folder, can only name an entry directly
// inside it on this system: one path element of at most kMaxNameLength, not
// "." or "..", no separator. Any other character is part of a name
// ("K..7.INP", and on POSIX '<', '>', '"', '\'). On Windows also nothing
// the system reads as more than a name: a drive or stream colon, the
// characters it refuses in names, a trailing dot or blank (dropped by the
// system), a device name ("NUL", "COM1.INP").
bool isPlainName(std::string_view name);

// Reads the regular file at `path` whole without following a symbolic link
// at it, and checks what was opened, not the path: a link or a folder put in
// its place after a look at the path is never read through. POSIX:
// O_NOFOLLOW and fstat of the descriptor; Windows: opened as a reparse
// point (FILE_FLAG_OPEN_REPARSE_POINT) and the handle's own attributes.
// Fails with "read <path>: not a regular file" for a link, a folder, a
// device or a FIFO; otherwise as readFile.
[[nodiscard]] Result<std::string> readRegularFile(const std::string& path);

// Test seam, in the manner of an error-injecting Env: a hook that sees
// every operation that changes the disk (writeFile, writeFileFlushed,
// writeFileAtomic, overwriteStart, renameNoReplace, renameReplace,
// linkNoReplace, moveFlushed, syncFolder, createDirectories, removeFile) before and after it runs,
// and may make it fail as the OS would. Tests use it to show what the agent does when the disk is
// full, a folder is refused or a rename crosses volumes, without root or special mounts, and to
// follow every move the agent makes. The product never installs one.
//
// The hook is one for the whole process rather than an interface handed
// to every caller: the writers sit deep in filing, submission records and
// the status file, which share no object to carry it.
// A SyncFolder is a folder's flush (syncFolder, moveFlushed), with the
// folder as its path.
// A Link is linkNoReplace, `path` the file linked and `to` its new name.
enum class FsOp { Write, Rename, Link, MakeDirectory, Remove, SyncFolder };

struct FsCall {
  FsCall(FsOp op, std::string path, std::string to = {}, bool atomic = false, bool flushed = false,
         bool move = false)
      : op(op),
        path(std::move(path)),
        to(std::move(to)),
        atomic(atomic),
        flushed(flushed),
        move(move) {}
  FsOp op;
  std::string path;      // the file written, made or removed; a rename's or link's source
  std::string to;        // a rename's or link's target; empty otherwise
  bool atomic;           // a Write by writeFileAtomic (through a temporary file)
  bool flushed;          // a Rename or Write on the disk when it returns
                         // (writeFileFlushed, writeFileAtomic, overwriteStart
                         // flushed, moveFlushed)
  bool move;             // a Rename by moveFlushed: the file's arrival at `to`,
                         // which on POSIX a Remove of `path` follows
  bool inPlace = false;  // a Write by overwriteStart: over the file's start
};

class FsHook {
 public:
  virtual ~FsHook() = default;
  // Before `call` runs: an OS failure to report instead (std::errc, e.g.
  // no_space_on_device, permission_denied, cross_device_link), or none.
  // An injected failure does nothing on the disk and reads as the real
  // operation reports that failure on this OS (see osFailure).
  virtual std::optional<std::errc> before(const FsCall& call) = 0;
  // After `call`, with its outcome, injected or real.
  virtual void after(const FsCall& call, const Result<void>& outcome) = 0;
};

// Installs `hook` for the whole process (null: none) and returns the one it
// replaces. Calls already under way finish with the hook they started
// with. Thread-safe; the hook's own methods are called from every thread
// that writes.
std::shared_ptr<FsHook> setFsHook(std::shared_ptr<FsHook> hook);

// The error the real operation `call` gives on this OS when the system
// fails it with `failure`, naming the step that meets it ("open" for a
// refused permission, "write" for a full disk, "rename", "mkdir",
// "remove"), e.g. "rename a b: no space left on device" on POSIX,
// "rename a b: There is not enough space on the disk" on Windows, with the
// same std::error_code the real failure carries.
Error osFailure(const FsCall& call, std::errc failure);

// Deletes a file. A file that does not exist is an error (isNotFound).
[[nodiscard]] Result<void> removeFile(const std::string& path);

}  // namespace zrn::platform
