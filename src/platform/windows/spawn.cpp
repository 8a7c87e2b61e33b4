/*
 * Starts a program from UTF-8 strings and returns an object that polls and kills it.
 * Spawned::start builds one quoted command line, connects input and output to NUL and shares this
 * process's standard error. The returned object owns the process and thread handles, and
 * destroying it ends a child that still runs. spawnedPath translates a path for a program started
 * under Wine.
 */
#include <windows.h>

#include "platform/spawn.h"

namespace zrn::platform {
namespace {

std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a length of zero as an error.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// One argument quoted so that CommandLineToArgvW gives it back unchanged.
std::wstring quoted(const std::wstring& arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only in front of a quote: one backslash and a quote become three
    // backslashes and a quote, while the one in C:\dir stays single.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  // Doubled so that the last one does not escape the closing quote.
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

class WinSpawned final : public Spawned {
 public:
  explicit WinSpawned(PROCESS_INFORMATION pi) : pi_(pi) {}
  ~WinSpawned() override {
    stop();
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
  }

  // Wine starts a Linux program for a Windows caller without a Windows
  // process behind it (process id 0): there is nothing to follow.
  bool tracked() const { return pi_.dwProcessId != 0; }

  // A child that cannot be followed counts as running.
  bool running() override {
    if (!tracked()) return true;
    return WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT;
  }

  void stop() override {
    if (!tracked() || !running()) return;
    TerminateProcess(pi_.hProcess, 1);
    // TerminateProcess only starts the ending, so this waits up to 5 s for it.
    WaitForSingleObject(pi_.hProcess, 5000);
  }

 private:
  PROCESS_INFORMATION pi_;
};

}  // namespace

std::string spawnedPath(const std::string& path) {
  // Wine's own export; absent on Windows, where paths need no translation.
  using ToUnix = char*(CDECL*)(const wchar_t*);
  auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (toUnix == nullptr) return path;
  char* unixPath = toUnix(wide(path).c_str());
  if (unixPath == nullptr) return path;
  // Copied before the buffer goes back to the process heap.
  std::string out = unixPath;
  HeapFree(GetProcessHeap(), 0, unixPath);
  return out;
}

Result<std::unique_ptr<Spawned>> Spawned::start(const std::string& program,
                                                const std::vector<std::string>& args) {
  const std::wstring app = wide(program);
  std::wstring cmd = quoted(app);
  for (const auto& a : args) cmd += L" " + quoted(wide(a));

  // TRUE makes the NUL handle inheritable, which the child needs to use it.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &sa, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                           &si, &pi);
  // Read before CloseHandle, which could replace the error code.
  DWORD err = ok ? 0 : GetLastError();
  // The child has its own inherited copy by now.
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) return fail("start " + program + ": Windows error " + std::to_string(err));
  return std::make_unique<WinSpawned>(pi);
}

}  // namespace zrn::platform
