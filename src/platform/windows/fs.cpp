#include "platform/fs.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/fs_os.h"
#include "platform/windows/fserror.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {

// Two system codes fold into each portable one, since Windows tells a missing file from a missing
// folder and callers do not need to. Other codes keep the system's own text through windowsError.
Error win::fileError(const std::string& op, DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return Error(op + ": no such file or directory",
                   std::make_error_code(std::errc::no_such_file_or_directory));
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return Error(op + ": file exists", std::make_error_code(std::errc::file_exists));
    default:
      return windowsError(op, code);
  }
}

namespace {

using win::fileError;
using win::wideFromUtf8;

// Sole owner of a Win32 handle. Copying is deleted because two owners would close the same handle
// twice.
class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so both values count as no
  // handle.
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    bool ok = CloseHandle(h_) != 0;
    // Cleared even when the close failed, so the destructor does not try the same handle again.
    h_ = INVALID_HANDLE_VALUE;
    return ok;
  }

 private:
  HANDLE h_;
};

bool isSep(char c) { return c == '/' || c == '\\'; }

// Writes from the current position in pieces of at most 1 MiB and advances by what the system
// reports as written, so a short write resumes at the right byte. 2.5 MiB takes pieces of 1, 1 and
// 0.5 MiB; empty content makes no call. `path` serves only the error text.
Result<void> writeAll(HANDLE h, const std::string& path, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, content.data() + done, chunk, &written, nullptr)) {
      return fail(fileError("write " + path, GetLastError()));
    }
    done += written;
  }
  return {};
}

}  // namespace

bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(wideFromUtf8(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, the directory bit included, so it must be ruled out
  // first.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY);
}

namespace {

// "C:", "C:\" and the like: nothing to create above them.
bool isDriveRoot(const std::string& dir) {
  return (dir.size() == 2 && dir[1] == ':') || (dir.size() == 3 && dir[1] == ':' && isSep(dir[2]));
}

std::chrono::system_clock::time_point fromFileTime(FILETIME ft) {
  // FILETIME counts 100 ns ticks since 1601-01-01 UTC.
  constexpr int64_t kUnixEpochTicks = 116444736000000000LL;
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  using namespace std::chrono;
  // One tick is 100 ns: a time 10,000,000 ticks past the Unix epoch becomes 1,000,000,000 ns, one
  // second.
  return system_clock::time_point(
      duration_cast<system_clock::duration>(nanoseconds((ticks - kUnixEpochTicks) * 100)));
}

}  // namespace

namespace {

// One MoveFileExW rename; without MOVEFILE_COPY_ALLOWED a move across
// volumes fails instead of copying.
Result<void> moveFile(const std::string& from, const std::string& to, DWORD flags) {
  if (!MoveFileExW(wideFromUtf8(from).c_str(), wideFromUtf8(to).c_str(), flags)) {
    return fail(fileError("rename " + from + " " + to, GetLastError()));
  }
  return {};
}

}  // namespace

// Without MOVEFILE_REPLACE_EXISTING the system refuses an existing target in
// the same step.
Result<void> os::renameNoReplace(const std::string& from, const std::string& to) {
  return moveFile(from, to, 0);
}

Result<void> os::renameReplace(const std::string& from, const std::string& to) {
  return moveFile(from, to, MOVEFILE_REPLACE_EXISTING);
}

// The new name reaches the disk with its folder's next flush.
Result<void> os::linkNoReplace(const std::string& from, const std::string& to) {
  if (!CreateHardLinkW(wideFromUtf8(to).c_str(), wideFromUtf8(from).c_str(), nullptr)) {
    return fail(fileError("link " + from + " " + to, GetLastError()));
  }
  return {};
}

// A handle opened without truncation writes from the file's start.
Result<void> os::overwriteStart(const std::string& path, std::string_view bytes, bool flushed) {
  Handle h(CreateFileW(wideFromUtf8(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (!h.valid()) return fail(fileError("open " + path, GetLastError()));
  if (auto r = writeAll(h.get(), path, std::string(bytes)); !r) return r;
  if (flushed && !FlushFileBuffers(h.get())) return fail(fileError("sync " + path, GetLastError()));
  if (!h.close()) return fail(fileError("close " + path, GetLastError()));
  return {};
}

// Windows has hard links on NTFS only: the move is one write-through
// rename, which NTFS has in its log when it returns; the caller's flush of
// the target folder covers the file systems that keep no such log (FAT32,
// exFAT).
Result<void> os::arriveNoReplace(const std::string& from, const std::string& to, bool& linked) {
  linked = false;
  return moveFile(from, to, MOVEFILE_WRITE_THROUGH);
}

// FlushFileBuffers on a folder needs a handle opened for writing, which
// FILE_FLAG_BACKUP_SEMANTICS gives on a folder. A folder that refuses it (a
// share, a file system without the call) counts as flushed.
Result<void> os::syncFolder(const std::string& dir) {
  Handle h(CreateFileW(wideFromUtf8(dir).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED) return {};
    return fail(fileError("open " + dir, err));
  }
  if (!FlushFileBuffers(h.get())) {
    DWORD err = GetLastError();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_FUNCTION || err == ERROR_NOT_SUPPORTED) {
      return {};
    }
    return fail(fileError("sync " + dir, err));
  }
  return {};
}

// Overwrites in place: CREATE_ALWAYS empties an existing file at once, so a failure midway leaves
// it incomplete. Others may read or delete it meanwhile but not open it for writing. Use
// writeFileAtomic where readers must not see a partial file.
Result<void> os::writeFile(const std::string& path, const std::string& content, bool flushed) {
  Handle h(CreateFileW(wideFromUtf8(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(fileError("open " + path, GetLastError()));
  if (auto r = writeAll(h.get(), path, content); !r) return r;
  if (flushed && !FlushFileBuffers(h.get())) return fail(fileError("sync " + path, GetLastError()));
  // Closed by hand because the destructor would drop a close error.
  if (!h.close()) return fail(fileError("close " + path, GetLastError()));
  return {};
}

Result<void> os::writeFileAtomic(const std::string& path, const std::string& content,
                                 bool flushed) {
  const std::string tmp = os::nextTempPath(path);
  std::wstring wtmp = wideFromUtf8(tmp);
  Handle h(CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr));
  if (!h.valid()) return fail(fileError("open " + tmp, GetLastError()));
  auto written = writeAll(h.get(), tmp, content);
  if (written && flushed && !FlushFileBuffers(h.get()))
    written = fail(fileError("sync " + tmp, GetLastError()));
  if (written && !h.close()) written = fail(fileError("close " + tmp, GetLastError()));
  if (written) {
    const DWORD how = MOVEFILE_REPLACE_EXISTING | (flushed ? MOVEFILE_WRITE_THROUGH : 0);
    // A reader that opened the target without FILE_SHARE_DELETE (a virus
    // scanner, an indexer, a monitor reading status.json) blocks the
    // replacement for a moment; wait that out briefly before failing.
    for (int attempt = 0;; ++attempt) {
      if (MoveFileExW(wtmp.c_str(), wideFromUtf8(path).c_str(), how)) break;
      DWORD err = GetLastError();
      if ((err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) && attempt < 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      written = fail(fileError("rename " + tmp + " " + path, err));
      break;
    }
  }
  if (!written) DeleteFileW(wtmp.c_str());
  return written;
}

namespace {

Result<std::string> readAll(HANDLE h, const std::string& path) {
  std::string content;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      return fail(fileError("read " + path, GetLastError()));
    }
    if (n == 0) break;
    content.append(buf, n);
  }
  return content;
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Handle h(CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(fileError("open " + path, GetLastError()));
  return readAll(h.get(), path);
}

Result<std::string> readRegularFile(const std::string& path) {
  // Opened as the reparse point itself, never its target: what the handle
  // names is then checked, not the path, which may have changed since.
  Handle h(CreateFileW(wideFromUtf8(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                       nullptr));
  if (!h.valid()) return fail(fileError("open " + path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    return fail("read " + path + ": not a regular file");
  }
  return readAll(h.get(), path);
}

// Creates missing parents first by recursion, and an existing directory counts as success. For
// "C:\data\inbox" the parent is "C:\data", whose own parent "C:" is a drive root and ends the
// recursion; then "data" and "inbox" are created in turn.
Result<void> os::createDirectories(const std::string& path) {
  std::string dir = path;
  while (dir.size() > 1 && isSep(dir.back()) && !isDriveRoot(dir)) dir.pop_back();
  if (dir.empty()) return fail(fileError("mkdir " + path, ERROR_PATH_NOT_FOUND));
  if (isDirectory(dir)) return {};
  auto sep = dir.find_last_of("/\\");
  if (sep != std::string::npos && sep > 0) {
    std::string parent = dir.substr(0, sep);
    if (!isDriveRoot(parent) && !isDriveRoot(parent + "\\")) {
      if (auto r = os::createDirectories(parent); !r) return r;
    }
  }
  if (!CreateDirectoryW(wideFromUtf8(dir).c_str(), nullptr)) {
    // Saved before isDirectory runs, as its system call can change the last error. A plain file of
    // that name still fails, with "file exists".
    DWORD err = GetLastError();
    // Another process may have created it in between.
    if (err == ERROR_ALREADY_EXISTS && isDirectory(dir)) return {};
    return fail(fileError("mkdir " + dir, err));
  }
  return {};
}

Result<FileInfo> statFile(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wideFromUtf8(path).c_str(), GetFileExInfoStandard, &data)) {
    return fail(fileError("stat " + path, GetLastError()));
  }
  FileInfo info;
  // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301 bytes. Without the cast
  // the shift would lose the high half.
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  info.modified = fromFileTime(data.ftLastWriteTime);
  return info;
}

Result<bool> freeOfWriters(const std::string& path) {
  // Fails with a sharing violation while a writer holds the file without
  // letting others write, which is how a file still being written shows.
  const std::wstring wide = wideFromUtf8(path);
  auto isSharing = [](DWORD code) {
    return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
  };
  {
    Handle h(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.valid()) return true;
    const DWORD code = GetLastError();
    if (isSharing(code)) return false;
    if (code != ERROR_ACCESS_DENIED) return fail(fileError("open " + path, code));
  }
  // Not writable for the agent (a read-only file, an ACL): opened for
  // reading while refusing to share writing, which a writer's handle
  // refuses in turn.
  Handle h(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (h.valid()) return true;
  const DWORD code = GetLastError();
  if (isSharing(code)) return false;
  return fail(fileError("open " + path, code));
}

std::vector<std::string> listMatching(const std::string& dir, const std::string& pattern) {
  // The system's own wildcard matching ignores letter case and also matches
  // 8.3 short names, so every name is listed and matched here.
  std::vector<std::string> names;
  WIN32_FIND_DATAW data{};
  std::wstring all = wideFromUtf8(dir);
  if (!all.empty() && all.back() != L'\\' && all.back() != L'/') all += L'\\';
  all += L'*';
  HANDLE find = FindFirstFileExW(all.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                 nullptr, FIND_FIRST_EX_LARGE_FETCH);
  // A folder that cannot be listed looks the same to the caller as one without matches.
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    // In a do-while loop `continue` jumps to the condition, so the search still advances. This
    // also drops "." and "..".
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    std::string name = win::utf8FromWide(data.cFileName);
    if (matchesPattern(pattern, name)) names.push_back(std::move(name));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  // Gives callers a fixed order by byte value, in which "B" sorts before "a".
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  return GetFileAttributesW(wideFromUtf8(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Unlike exists, refuses directories and devices.
bool isRegularFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(wideFromUtf8(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         !(attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE));
}

// Counts UTF-16 units, not bytes or characters: "Š" is two bytes in UTF-8 but counts 1, and an
// emoji outside the BMP counts 2.
size_t nameLength(std::string_view name) { return wideFromUtf8(name).size(); }

EntryKind entryKind(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(wideFromUtf8(path).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  // Symbolic links, junctions and mount points alike.
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

namespace {

// "CON", "nul", "COM1" ...: the system opens the device for such a name in
// any folder, with any extension ("NUL.INP").
bool isDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

bool isPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || nameLength(name) > kMaxNameLength) {
    return false;
  }
  for (unsigned char c : name) {
    // Separators, the drive and stream colon, wildcards and the characters
    // the system refuses in a name.
    if (c < 0x20 ||
        std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // The system drops a trailing dot or blank: "K1.INP." names "K1.INP".
  return name.back() != '.' && name.back() != ' ' && !isDeviceName(name);
}

// The process id separates running processes and the atomic counter separates calls and threads
// within one: "status.json" in process 4120 first gives "status.json.tmp-4120-0". The suffix keeps
// the file in the target's folder, so the final rename stays on one volume.
std::string os::nextTempPath(const std::string& path) {
  static std::atomic<unsigned> counter{0};
  return path + ".tmp-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++);
}

// Builds the Error a real failure of this kind would give, by mapping the portable code to a
// system code and passing it through fileError. A code outside the table becomes
// ERROR_GEN_FAILURE.
Error os::failure(const std::string& step, std::errc failure) {
  // The system's own code for the failure, as the file functions report it.
  static constexpr struct {
    std::errc failure;
    DWORD code;
  } kCodes[] = {
      {std::errc::no_space_on_device, ERROR_DISK_FULL},
      {std::errc::permission_denied, ERROR_ACCESS_DENIED},
      {std::errc::cross_device_link, ERROR_NOT_SAME_DEVICE},
      {std::errc::file_exists, ERROR_FILE_EXISTS},
      {std::errc::no_such_file_or_directory, ERROR_PATH_NOT_FOUND},
      {std::errc::read_only_file_system, ERROR_WRITE_PROTECT},
      {std::errc::device_or_resource_busy, ERROR_SHARING_VIOLATION},
      {std::errc::io_error, ERROR_IO_DEVICE},
  };
  DWORD code = ERROR_GEN_FAILURE;
  for (const auto& c : kCodes) {
    if (c.failure == failure) code = c.code;
  }
  return fileError(step, code);
}

// A missing file is an error here, recognisable by no_such_file_or_directory; DeleteFileW does not
// remove directories.
Result<void> os::removeFile(const std::string& path) {
  if (!DeleteFileW(wideFromUtf8(path).c_str())) {
    return fail(fileError("remove " + path, GetLastError()));
  }
  return {};
}

}  // namespace zrn::platform
