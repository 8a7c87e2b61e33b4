#include "platform/lock.h"

#include <windows.h>

#include <string>

#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

// The lock is the handle itself: opened for writing while sharing reading
// only, so a second opener asking for write access fails with a sharing
// violation until this handle closes (also when the process is killed).
class HandleInstanceLock final : public InstanceLock {
 public:
  explicit HandleInstanceLock(HANDLE h) : handle_(h) {}
  ~HandleInstanceLock() override { CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

// The holder's process id; the file can be read beside the holder's handle
// since that one shares reading.
std::optional<long> readHolder(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  char buf[32];
  DWORD n = 0;
  BOOL ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return holderFromLockText(std::string_view(buf, n));
}

}  // namespace

std::expected<std::unique_ptr<InstanceLock>, InstanceLock::Refusal> InstanceLock::acquire(
    const std::string& path) {
  std::wstring wide = win::wideFromUtf8(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    Refusal refusal{err == ERROR_SHARING_VIOLATION, std::nullopt,
                    win::windowsError("lock " + path, err)};
    if (refusal.held) refusal.holder = readHolder(wide);
    return std::unexpected(std::move(refusal));
  }
  std::string pid = std::to_string(currentProcessId()) + "\r\n";
  DWORD written = 0;
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER && SetEndOfFile(h)) {
    WriteFile(h, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
  }
  return std::unique_ptr<InstanceLock>(new HandleInstanceLock(h));
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace zrn::platform
