#include "platform/outfile.h"

#include <windows.h>

#include <string>

#include "platform/windows/security.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

class WindowsOutputFile final : public OutputFile {
 public:
  explicit WindowsOutputFile(HANDLE h) : handle_(h) {}
  ~WindowsOutputFile() override { CloseHandle(handle_); }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return false;
      }
      // WriteFile may take fewer bytes than offered, so the rest is sent in another round.
      bytes.remove_prefix(written);
    }
    return true;
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<OutputFile>> OutputFile::open(const std::string& path, Mode mode,
                                                     Access fileAccess) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end of the file, as O_APPEND does.
  DWORD access = mode == Mode::Append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  DWORD disposition = mode == Mode::Append ? OPEN_ALWAYS : CREATE_ALWAYS;
  // An owner-only file is created with its protected DACL, so that it is
  // never readable by others, not even before its first write; a file that
  // exists already gets the same DACL by its name.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  win::SecurityDescriptor descriptor;
  const bool ownerOnly = fileAccess == Access::OwnerOnly;
  if (ownerOnly) {
    auto sd = win::securityFromSddl(win::ownerOnlySddl());
    if (!sd) return fail(sd.error().wrap("open " + path));
    descriptor = std::move(*sd);
    attributes.lpSecurityDescriptor = descriptor.get();
    access |= WRITE_DAC;
  }
  HANDLE h =
      CreateFileW(win::wideFromUtf8(path).c_str(), access,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  ownerOnly ? &attributes : nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return fail(win::windowsError("open " + path, GetLastError()));
  }
  const bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
  auto file = std::make_unique<WindowsOutputFile>(h);
  if (ownerOnly && existed) {
    if (auto set = win::setDacl(win::wideFromUtf8(path), win::ownerOnlySddl()); !set) {
      return fail(set.error());
    }
  }
  return file;
}

}  // namespace zrn::platform
