#include "platform/outfile.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace zrn::platform {
namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text, int length) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The system's own message for `code`, without its trailing line end.
std::string systemMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text =
      n ? narrow(buffer, static_cast<int>(n)) : std::string("error ").append(std::to_string(code));
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::error_code codeFor(DWORD err) {
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
    return std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (err == ERROR_ACCESS_DENIED) return std::make_error_code(std::errc::permission_denied);
  return std::error_code(static_cast<int>(err), std::system_category());
}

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
  HANDLE h = CreateFileW(widen(path).c_str(), access,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    return fail(Error("open " + path + ": " + systemMessage(err), codeFor(err)));
  }
  return std::make_unique<WindowsOutputFile>(h);
}

}  // namespace zrn::platform
