#include "platform/process.h"

#include "base/mutex.h"
#include "platform/capture.h"
#include "platform/windows/winutil.h"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <cwctype>
#include <stop_token>
#include <thread>

namespace zrn::platform {
namespace {

// One argument quoted so that the C runtime's command-line splitting (and
// CommandLineToArgvW) gives it back unchanged: backslashes are literal
// except before a double quote, where they are doubled, and the quote is
// escaped.
std::wstring quoteArgument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return std::towupper(x) == std::towupper(y); });
}

// The inherited environment with `extra` added or replacing variables of
// the same name, as a CREATE_UNICODE_ENVIRONMENT block.
std::wstring environmentBlock(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::pair<std::wstring, std::wstring>> added;
  for (const auto& [k, v] : extra) added.emplace_back(win::wideFromUtf8(k), win::wideFromUtf8(v));
  std::wstring block;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p; p += wcslen(p) + 1) {
      std::wstring_view entry(p);
      // Names may start with '=' ("=C:=C:\dir"): the separator is the
      // first '=' after the first character.
      size_t eq = entry.find(L'=', 1);
      std::wstring_view name = entry.substr(0, eq);
      bool replaced = std::any_of(added.begin(), added.end(),
                                  [&](const auto& kv) { return sameName(kv.first, name); });
      if (!replaced) block.append(entry).push_back(L'\0');
    }
    FreeEnvironmentStringsW(env);
  }
  for (const auto& [k, v] : added) block.append(k).append(L"=").append(v).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// The look at a pipe for Capture (platform/capture.h). Peeking keeps the
// reader able to notice the stop; a blocking read could wait forever on a
// pipe a grandchild still holds.
std::optional<size_t> lookAt(HANDLE pipe, char* buf, size_t size, bool stopping) {
  DWORD avail = 0;
  if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return std::nullopt;
  if (avail == 0) {
    if (!stopping) Sleep(10);
    return 0;
  }
  DWORD n = 0;
  if (!ReadFile(pipe, buf, std::min<DWORD>(avail, static_cast<DWORD>(size)), &n, nullptr) || n == 0)
    return std::nullopt;
  return static_cast<size_t>(n);
}

Capture::Look looksAt(HANDLE pipe) {
  return
      [pipe](char* buf, size_t size, bool stopping) { return lookAt(pipe, buf, size, stopping); };
}

class WindowsProcess final : public Process {
 public:
  WindowsProcess(HANDLE process, DWORD pid, HANDLE out, HANDLE err) : process_(process), pid_(pid) {
    output_.start(
        looksAt(out), [out] { CloseHandle(out); }, looksAt(err), [err] { CloseHandle(err); });
  }

  ~WindowsProcess() override {
    if (!waitFor(std::chrono::milliseconds::zero())) {
      kill();
      waitFor(std::chrono::milliseconds::max());
    }
    CloseHandle(process_);
  }

  int pid() const override { return static_cast<int>(pid_); }

  bool terminate() override {
    if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return false;
    // A foreground run of the agent takes a stop request through its named
    // event, with or without a console between us.
    if (HANDLE stop = OpenEventW(EVENT_MODIFY_STATE, FALSE, win::stopEventName(pid_).c_str())) {
      BOOL set = SetEvent(stop);
      CloseHandle(stop);
      if (set) return true;
    }
    // Other programs: the child leads its own process group, so Ctrl+Break
    // reaches it alone; it can only arrive when both share a console.
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid_)) return true;
    TerminateProcess(process_, 1);
    return false;
  }

  void kill() override {
    if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
  }

  std::optional<int> waitFor(std::chrono::milliseconds timeout) override {
    DWORD ms = timeout >= std::chrono::milliseconds(INFINITE - 1)
                   ? INFINITE
                   : static_cast<DWORD>(std::max<int64_t>(timeout.count(), 0));
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    output_.finish();
    return static_cast<int>(code);
  }

  std::string out() const override { return output_.out(); }
  std::string err() const override { return output_.err(); }

 private:
  HANDLE process_;  // kept open until destruction, so pid_ stays this child's
  DWORD pid_;
  ChildOutput output_;
};

// A pipe whose read end stays here and whose write end the child inherits.
bool makePipe(HANDLE& readEnd, HANDLE& writeEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::spawn(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const ProcessOptions& options) {
  std::wstring application = win::wideFromUtf8(program);
  std::wstring commandLine = quoteArgument(application);
  for (const auto& a : args) commandLine.append(L" ").append(quoteArgument(win::wideFromUtf8(a)));
  std::wstring environment = environmentBlock(options.environment);
  std::wstring workingDir = win::wideFromUtf8(options.workingDir);

  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite)) {
    DWORD e = GetLastError();
    for (HANDLE h : {outRead, outWrite, errRead, errWrite}) {
      if (h) CloseHandle(h);
    }
    return fail(win::windowsError("pipe", e));
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr);

  // Only these handles are inherited, so that a child started at the same
  // time by another thread cannot hold this child's pipes open.
  std::vector<HANDLE> inherited = {outWrite, errWrite};
  if (nul != INVALID_HANDLE_VALUE) inherited.push_back(nul);
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuffer(attrSize);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  bool haveAttrs = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
  if (haveAttrs &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    haveAttrs = false;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = haveAttrs ? sizeof si : sizeof si.StartupInfo;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul == INVALID_HANDLE_VALUE ? nullptr : nul;
  si.StartupInfo.hStdOutput = outWrite;
  si.StartupInfo.hStdError = errWrite;
  si.lpAttributeList = haveAttrs ? attrs : nullptr;

  // Without a console of our own (a service), a console program would get a
  // new console window; CREATE_NO_WINDOW gives it a hidden one.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP;
  if (haveAttrs) flags |= EXTENDED_STARTUPINFO_PRESENT;
  if (GetConsoleWindow() == nullptr) flags |= CREATE_NO_WINDOW;

  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(
      application.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, environment.data(),
      workingDir.empty() ? nullptr : workingDir.c_str(), &si.StartupInfo, &pi);
  DWORD startError = started ? 0 : GetLastError();
  if (haveAttrs) DeleteProcThreadAttributeList(attrs);
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    return fail(win::windowsError("fork/exec " + program, startError));
  }
  CloseHandle(pi.hThread);
  return std::make_unique<WindowsProcess>(pi.hProcess, pi.dwProcessId, outRead, errRead);
}

std::vector<std::string> commandLineArguments(int, char**) {
  std::vector<std::string> words;
  int n = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return words;
  for (int i = 1; i < n; ++i) words.push_back(win::utf8FromWide(argv[i]));
  LocalFree(argv);
  return words;
}

}  // namespace zrn::platform
