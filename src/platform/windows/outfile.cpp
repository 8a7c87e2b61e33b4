/*
 * Opens a file for appending or rewriting and hands the caller an object that owns the Windows
 * handle until destruction. The mode picks access and disposition together: append keeps an
 * existing file's content, the other mode empties it. Open failures carry the path and the Windows
 * error, while a failed write gives just false.
 */
#include "platform/outfile.h"

#include <windows.h>

#include <string>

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
                                                     Access /*access*/) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at the
  // end of the file, as O_APPEND does.
  DWORD access = mode == Mode::Append ? FILE_APPEND_DATA | SYNCHRONIZE : GENERIC_WRITE;
  DWORD disposition = mode == Mode::Append ? OPEN_ALWAYS : CREATE_ALWAYS;
  HANDLE h = CreateFileW(win::wideFromUtf8(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return fail(win::windowsError("open " + path, GetLastError()));
  }
  return std::make_unique<WindowsOutputFile>(h);
}

}  // namespace zrn::platform
