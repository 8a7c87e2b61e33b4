#include "platform/service.h"

#include <windows.h>
#include <winsvc.h>

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "base/mutex.h"
#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

using namespace std::chrono_literals;
using win::wideFromUtf8;

// Manager and service handles share the type SC_HANDLE and are both closed by CloseServiceHandle,
// so one deleter serves both.
struct ScHandleCloser {
  void operator()(SC_HANDLE h) const { CloseServiceHandle(h); }
};
using ScHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ScHandleCloser>;

// Ends in a backslash because eventLogKey appends the service name directly.
const wchar_t kEventLogKey[] = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The system's generic message file: it carries one message that shows an
// event's text as written, so the source needs no message file of its own.
const wchar_t kEventMessageFile[] = L"%SystemRoot%\\System32\\EventCreate.exe";

// Recovery: restart 5 s after the first and second failure and 60 s after
// every later one; a day without failure starts the count again.
constexpr DWORD kFailureResetSeconds = 24 * 60 * 60;
constexpr DWORD kRestartDelaysMs[] = {5000, 5000, 60000};

Error notInstalled(const ServiceSpec& definition) {
  return Error("service " + definition.name + " is not installed");
}

Result<ScHandle> openManager(DWORD access) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, access));
  if (!manager) return fail(win::windowsError("OpenSCManager", GetLastError()));
  return manager;
}

// A missing service gets a plain "not installed" message; other failures keep the Windows error.
Result<ScHandle> openService(SC_HANDLE manager, const ServiceSpec& definition, DWORD access) {
  ScHandle service(OpenServiceW(manager, wideFromUtf8(definition.name).c_str(), access));
  if (!service) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return fail(notInstalled(definition));
    return fail(win::windowsError("OpenService", code));
  }
  return service;
}

Result<ScHandle> openInstalled(const ServiceSpec& definition, DWORD access) {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return fail(manager.error());
  // The manager handle closes on return, but the service handle stays usable without it.
  return openService(manager->get(), definition, access);
}

// ---------------------------------------------------------------- event-log source

std::wstring eventLogKey(const ServiceSpec& definition) {
  return kEventLogKey + wideFromUtf8(definition.name);
}

// A source that exists already is left as it is.
Result<void> setupEventLogSource(const ServiceSpec& definition) {
  const std::wstring key = eventLogKey(definition);
  HKEY handle = nullptr;
  DWORD disposition = 0;
  // Creates or opens the key in one step; the disposition tells which happened. Only a key created
  // here goes on to be filled, and deleted again if that fails.
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &handle, &disposition);
  if (rc != ERROR_SUCCESS) return fail(win::systemMessage(static_cast<DWORD>(rc)));
  if (disposition == REG_OPENED_EXISTING_KEY) {
    RegCloseKey(handle);
    return {};
  }
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size counts the terminating null, which a registry string must include. REG_EXPAND_SZ
  // marks %SystemRoot% as a variable for the reader to expand.
  rc = RegSetValueExW(handle, L"EventMessageFile", 0, REG_EXPAND_SZ,
                      reinterpret_cast<const BYTE*>(kEventMessageFile), sizeof kEventMessageFile);
  if (rc == ERROR_SUCCESS) {
    rc = RegSetValueExW(handle, L"TypesSupported", 0, REG_DWORD,
                        reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  RegCloseKey(handle);
  if (rc != ERROR_SUCCESS) {
    // A half-filled key must not stay: the next installation would take it for an existing source
    // and leave it incomplete.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    return fail(win::systemMessage(static_cast<DWORD>(rc)));
  }
  return {};
}

Result<void> removeEventLogSource(const ServiceSpec& definition) {
  LSTATUS rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventLogKey(definition).c_str());
  // A key that is already gone counts as removed, so an uninstall does not fail over it.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return fail(win::systemMessage(static_cast<DWORD>(rc)));
  }
  return {};
}

// ---------------------------------------------------------------- install

Result<void> configureService(SC_HANDLE service, const ServiceSpec& definition) {
  // A local copy, since SERVICE_DESCRIPTIONW takes a pointer to non-const text that must live
  // through the call.
  std::wstring description = wideFromUtf8(definition.description);
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) {
    return fail(win::windowsError("ChangeServiceConfig2 description", GetLastError()));
  }
  SC_ACTION actions[std::size(kRestartDelaysMs)];
  for (size_t i = 0; i < std::size(kRestartDelaysMs); ++i) {
    actions[i] = {SC_ACTION_RESTART, kRestartDelaysMs[i]};
  }
  SERVICE_FAILURE_ACTIONSW failure{};
  // Setting a restart action requires SERVICE_START on the service handle in addition to the right
  // to change the configuration; installService passes a handle with full access.
  failure.dwResetPeriod = kFailureResetSeconds;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  // Recovery also when the service reports its own stop with an error,
  // not only when the process ends without reporting.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  for (auto [level, info] : {std::pair<DWORD, void*>{SERVICE_CONFIG_FAILURE_ACTIONS, &failure},
                             std::pair<DWORD, void*>{SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag}}) {
    // A service manager without the setting (Wine's) runs the service
    // without recovery rather than not at all.
    if (ChangeServiceConfig2W(service, level, info)) continue;
    DWORD code = GetLastError();
    if (code != ERROR_INVALID_LEVEL)
      return fail(win::windowsError("ChangeServiceConfig2 recovery actions", code));
  }
  return {};
}

// ---------------------------------------------------------------- stop

Result<void> waitStopped(SC_HANDLE service, const ServiceSpec& definition, SERVICE_STATUS status,
                         std::chrono::milliseconds poll) {
  DWORD checkpoint = status.dwCheckPoint;
  // Time of the last sign of progress. The limit below runs from here and not from the start of
  // the stop, so a slow service may take long as long as its checkpoint keeps changing.
  auto progress = std::chrono::steady_clock::now();
  while (status.dwCurrentState != SERVICE_STOPPED) {
    // At least 1 ms, so that a zero or negative poll interval does not turn the loop into a busy
    // wait.
    Sleep(static_cast<DWORD>(std::max<std::chrono::milliseconds>(poll, 1ms).count()));
    if (!QueryServiceStatus(service, &status)) {
      return fail(win::windowsError("QueryServiceStatus", GetLastError()));
    }
    auto now = std::chrono::steady_clock::now();
    if (status.dwCheckPoint != checkpoint) {
      checkpoint = status.dwCheckPoint;
      progress = now;
    } else if (now - progress > std::chrono::milliseconds(status.dwWaitHint) + 10s) {
      // The service announced how long its stop takes and overran it.
      return fail("service " + definition.name + " did not stop in time");
    }
  }
  return {};
}

// ERROR_SERVICE_NOT_ACTIVE: the service was not running; the caller decides.
Result<void> stopWith(const ServiceSpec& definition, std::chrono::milliseconds poll,
                      bool* wasNotActive) {
  auto service = openInstalled(definition, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return fail(service.error());
  SERVICE_STATUS status{};
  // On success this fills in the status after the request, which waitStopped takes as its starting
  // point; a service that has stopped by then needs no polling.
  if (!ControlService(service->get(), SERVICE_CONTROL_STOP, &status)) {
    DWORD code = GetLastError();
    // Only a caller that passes the flag accepts a service that was not running; with a null
    // pointer the same code becomes an error.
    if (code == ERROR_SERVICE_NOT_ACTIVE && wasNotActive != nullptr) {
      *wasNotActive = true;
      return {};
    }
    return fail(win::windowsError("ControlService", code));
  }
  return waitStopped(service->get(), definition, status, poll);
}

ServiceState stateOf(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return ServiceState::stopped;
    case SERVICE_START_PENDING:
      return ServiceState::startPending;
    case SERVICE_STOP_PENDING:
      return ServiceState::stopPending;
    case SERVICE_RUNNING:
      return ServiceState::running;
    // Covers the paused state and the transitions into and out of it.
    default:
      return ServiceState::other;
  }
}

// QueryServiceConfig2W for one info level into a buffer of the size asked for.
Result<std::vector<BYTE>> queryConfig2(SC_HANDLE service, DWORD level) {
  DWORD needed = 0;
  // Expected to fail: with no buffer it just reports the size needed. The second call is the one
  // whose result counts.
  QueryServiceConfig2W(service, level, nullptr, 0, &needed);
  std::vector<BYTE> buffer(std::max<DWORD>(needed, 1));
  if (!QueryServiceConfig2W(service, level, buffer.data(), static_cast<DWORD>(buffer.size()),
                            &needed)) {
    return fail(win::windowsError("QueryServiceConfig2", GetLastError()));
  }
  // The structure at the start holds pointers into this same buffer, so the caller must keep it
  // until the strings are copied out.
  return buffer;
}

// The service manager leaves the pointer null for a text that was never set, such as a missing
// description.
std::string narrow(const wchar_t* text) { return text ? win::utf8FromWide(text) : std::string(); }

// ---------------------------------------------------------------- the service run

// The one service run of the process. ServiceMain has no context argument,
// so the dispatcher finds it here; set before the dispatcher starts and
// cleared after it returned.
struct ServiceRun {
  std::wstring name;
  // Borrowed from the caller of runAsService, who is blocked there for the whole run.
  const ServiceCallbacks* callbacks = nullptr;
  // Set by onControl, awaited by serviceMain; created and closed by runAsService.
  HANDLE stopRequested = nullptr;
  SERVICE_STATUS_HANDLE handle = nullptr;
  // Carries a failed handler registration out of serviceMain, which cannot return a value; read
  // after the dispatcher has returned.
  DWORD registerError = 0;
  // serviceMain and onControl both report, from different threads.
  Mutex mu;
  SERVICE_STATUS status GUARDED_BY(mu) = {};
};
ServiceRun* gRun = nullptr;

DWORD stopWaitHint(const ServiceRun& run) {
  // Stop waits up to stopTime for files in flight, then ends the workers.
  return static_cast<DWORD>((run.callbacks->stopTime + 15s).count());
}

// Rebuilds and sends the status under the lock, so that reports from the two threads reach the
// service manager whole and in order. Stop and shutdown are accepted only while running. The
// checkpoint rises with each pending report and falls back to 0 otherwise: start pending gives 1,
// running 0, stop pending 1 again.
void report(ServiceRun& run, DWORD state, DWORD waitHint, DWORD exitCode = NO_ERROR) {
  MutexLock lock(run.mu);
  run.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  run.status.dwCurrentState = state;
  run.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  run.status.dwWin32ExitCode = exitCode;
  run.status.dwWaitHint = waitHint;
  bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  run.status.dwCheckPoint = pending ? run.status.dwCheckPoint + 1 : 0;
  SetServiceStatus(run.handle, &run.status);
}

// Runs on the dispatcher's thread and must return at once: the stop itself
// happens on the thread of serviceMain.
DWORD WINAPI onControl(DWORD control, DWORD, LPVOID, LPVOID context) noexcept {
  auto& run = *static_cast<ServiceRun*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      bool first;
      {
        MutexLock lock(run.mu);
        // Only the first request acts. A shutdown that follows a stop finds the state already at
        // stop pending and is just acknowledged.
        first = run.status.dwCurrentState == SERVICE_RUNNING;
      }
      if (first) {
        // Reported before the event is set: once awake, serviceMain may report stopped at any
        // moment, and a stop-pending report after that would overwrite the final state.
        report(run, SERVICE_STOP_PENDING, stopWaitHint(run));
        SetEvent(run.stopRequested);
      }
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
  // Valid here because runAsService sets the pointer before it enters the dispatcher.
  ServiceRun& run = *gRun;
  run.handle = RegisterServiceCtrlHandlerExW(run.name.c_str(), onControl, &run);
  if (run.handle == nullptr) {
    // Without a status handle nothing can be reported; the dispatcher
    // returns once the service manager sees this thread end.
    run.registerError = GetLastError();
    return;
  }
  // The hint gives start() 10 s; no further checkpoint is reported while it runs.
  report(run, SERVICE_START_PENDING, 10000);
  run.callbacks->start();
  // From here on stop requests are accepted, so start() must have finished its work and returned
  // by now.
  report(run, SERVICE_RUNNING, 0);
  WaitForSingleObject(run.stopRequested, INFINITE);
  run.callbacks->stop();
  // Must come last: after this report the dispatcher may return and the process may end. The exit
  // code stays NO_ERROR, so a requested stop does not count as a failure and triggers no recovery.
  report(run, SERVICE_STOPPED, 0);
}

// Whether the service manager started this very process as the service:
// while it starts a service it holds the new process's id. Asked before the
// dispatcher, because Wine's dispatcher connects to the control pipe of the
// service started last, which need not be this one. Unknown (no answer)
// counts as yes: the dispatcher then decides.
bool startedAsService(const ServiceSpec& definition) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return true;
  ScHandle service(
      OpenServiceW(manager.get(), wideFromUtf8(definition.name).c_str(), SERVICE_QUERY_STATUS));
  // A service that does not exist cannot have started this process; any other failure, such as
  // denied access, leaves the question open.
  if (!service) return GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                            sizeof status, &needed)) {
    return true;
  }
  // A stopped service has process id 0, which never matches, so a run from a console gives false
  // even when the service is installed.
  return status.dwProcessId == GetCurrentProcessId();
}

}  // namespace

const char* serviceManagerName() { return "Service Control Manager"; }

// Creates the service, then its settings, then the event-log source. If a later step fails, the
// service is deleted again, so a failed installation can be repeated.
Result<void> installService(const ServiceSpec& definition) {
  auto manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (!manager) return fail(manager.error());
  const std::wstring name = wideFromUtf8(definition.name);
  // Catches the usual case before anything is created. ERROR_SERVICE_EXISTS below covers a service
  // created by someone else between this check and CreateService.
  if (ScHandle existing(OpenServiceW(manager->get(), name.c_str(), SERVICE_QUERY_STATUS));
      existing) {
    return fail("service " + definition.name + " already exists");
  }
  // Quoted: an unquoted path with blanks would let C:\Program.exe run in
  // its place.
  const std::wstring command = L"\"" + wideFromUtf8(definition.executable) + L"\"";
  // The trailing nulls mean no load group, tag or dependencies and no account name, so the service
  // runs as LocalSystem.
  ScHandle service(CreateServiceW(
      manager->get(), name.c_str(), wideFromUtf8(definition.displayName).c_str(),
      SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
      command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    DWORD code = GetLastError();
    if (code == ERROR_SERVICE_EXISTS) return fail("service " + definition.name + " already exists");
    return fail(win::windowsError("CreateService", code));
  }
  auto configured = configureService(service.get(), definition);
  if (configured) {
    if (auto source = setupEventLogSource(definition); !source) {
      configured = fail("SetupEventLogSource() failed: " + source.error().message());
    }
  }
  if (!configured) {
    // Marks the service for deletion; it disappears once the open handles, including this one, are
    // closed.
    DeleteService(service.get());
    return configured;
  }
  return {};
}

Result<void> configureInstalledService(const ServiceSpec& definition) {
  auto service = openInstalled(definition, SERVICE_CHANGE_CONFIG);
  if (!service) return fail(service.error());
  return configureService(service->get(), definition);
}

Result<void> uninstallService(const ServiceSpec& definition) {
  auto service = openInstalled(definition, DELETE);
  if (!service) return fail(service.error());
  // Does not stop a running service: the service manager removes the entry only after the service
  // has ended and its handles are closed.
  if (!DeleteService(service->get()))
    return fail(win::windowsError("DeleteService", GetLastError()));
  if (auto removed = removeEventLogSource(definition); !removed) {
    return fail("RemoveEventLogSource() failed: " + removed.error().message());
  }
  return {};
}

Result<void> startService(const ServiceSpec& definition) {
  auto service = openInstalled(definition, SERVICE_START);
  if (!service) return fail(service.error());
  // Returns once the start is under way, without waiting for the running state; success therefore
  // does not mean that start() has completed.
  if (!StartServiceW(service->get(), 0, nullptr)) {
    return fail(win::windowsError("StartService", GetLastError()));
  }
  return {};
}

Result<void> stopService(const ServiceSpec& definition, std::chrono::milliseconds poll) {
  // The null pointer makes stopping a service that is not running an error, unlike in
  // restartService.
  return stopWith(definition, poll, nullptr);
}

Result<void> restartService(const ServiceSpec& definition, std::chrono::milliseconds poll) {
  bool wasNotActive = false;
  // Passing the flag is what lets an inactive service through. Its value is not looked at, because
  // both cases continue with the start.
  if (auto stopped = stopWith(definition, poll, &wasNotActive); !stopped) return stopped;
  return startService(definition);
}

Result<std::optional<ServiceInfo>> queryService(const ServiceSpec& definition) {
  auto manager = openManager(SC_MANAGER_CONNECT);
  if (!manager) return fail(manager.error());
  ScHandle service(OpenServiceW(manager->get(), wideFromUtf8(definition.name).c_str(),
                                SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!service) {
    DWORD code = GetLastError();
    // Not being installed is a valid answer here: an empty optional, not an error.
    if (code == ERROR_SERVICE_DOES_NOT_EXIST) return std::optional<ServiceInfo>();
    return fail(win::windowsError("OpenService", code));
  }
  ServiceInfo info;
  SERVICE_STATUS status{};
  if (!QueryServiceStatus(service.get(), &status)) {
    return fail(win::windowsError("QueryServiceStatus", GetLastError()));
  }
  info.state = stateOf(status.dwCurrentState);

  DWORD needed = 0;
  QueryServiceConfigW(service.get(), nullptr, 0, &needed);
  // The strings lie behind the structure in the same buffer, so the size needed exceeds the
  // structure's own. The lower bound applies when the size query gave nothing.
  std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed)) {
    return fail(win::windowsError("QueryServiceConfig", GetLastError()));
  }
  info.command = narrow(config->lpBinaryPathName);
  info.automaticStart = config->dwStartType == SERVICE_AUTO_START;
  info.displayName = narrow(config->lpDisplayName);

  auto description = queryConfig2(service.get(), SERVICE_CONFIG_DESCRIPTION);
  if (!description) return fail(description.error());
  info.description =
      narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(description->data())->lpDescription);

  // Unlike the description, recovery settings are optional: if the query fails, the fields keep
  // their defaults and the rest is still returned.
  if (auto failure = queryConfig2(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS); failure) {
    const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(failure->data());
    info.failureResetPeriod = std::chrono::seconds(actions->dwResetPeriod);
    for (DWORD i = 0; i < actions->cActions; ++i) {
      // Other action types are left out, so the list can be shorter than cActions. The settings
      // from configureService come back as 5000, 5000 and 60000 ms.
      if (actions->lpsaActions[i].Type == SC_ACTION_RESTART) {
        info.restartDelays.emplace_back(actions->lpsaActions[i].Delay);
      }
    }
  }
  return std::optional<ServiceInfo>(std::move(info));
}

// Blocks the calling thread for the whole service run. True means the run took place and has
// ended, false that this process was not started as the service, so the caller can carry on as an
// ordinary program.
Result<bool> runAsService(const ServiceSpec& definition, const ServiceCallbacks& callbacks) {
  if (!startedAsService(definition)) return false;
  ServiceRun run;
  run.name = wideFromUtf8(definition.name);
  run.callbacks = &callbacks;
  // Manual reset and initially unset: a stop that arrives before serviceMain starts waiting stays
  // visible to it.
  run.stopRequested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run.stopRequested == nullptr) return fail(win::windowsError("CreateEvent", GetLastError()));
  gRun = &run;
  // The dispatcher finds the end of the table by the null entry.
  SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL dispatched = StartServiceCtrlDispatcherW(table);
  DWORD code = dispatched ? 0 : GetLastError();
  gRun = nullptr;
  CloseHandle(run.stopRequested);
  if (!dispatched) {
    // Settles the cases that startedAsService left open: the process has no service manager to
    // connect to, which gives the same answer as the early check.
    if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return false;
    return fail(win::windowsError("StartServiceCtrlDispatcher", code));
  }
  if (run.registerError != 0) {
    return fail(win::windowsError("RegisterServiceCtrlHandlerEx", run.registerError));
  }
  return true;
}

}  // namespace zrn::platform
