// The service manager of the system: the Windows Service Control Manager,
// or systemd on Linux.
//
// The control operations (install, uninstall, start, stop, restart, query)
// talk to the service manager and return when it answered; none of them
// prints anything. Their errors are the cause alone, worded by the system
// where it has the words ("OpenService: Access is denied").
//
// Windows: install registers an own-process service with automatic start,
// the executable's full path in quotes and no arguments as its command, the
// description, and recovery actions (restart after 5 s, again after 5 s,
// then after 60 s; the failure count is reset after a day; they also apply
// when the service stops with an error of its own); then the event-log
// source of the same name in the Application log. uninstall deletes both.
//
// Linux: install creates the service's system user when missing, gives it
// the folders the service writes, writes the systemd unit "<name>.service"
// into /etc/systemd/system (the executable's path, run as that user in the
// executable's folder, restart on failure, started after the network is
// online, wanted by multi-user.target), reloads systemd and enables the
// unit; uninstall disables it, removes the file and reloads (the user and
// the folders stay). systemctl is run by its absolute path with an argument list.
// Where systemd is not running, every operation fails and says so.
//
// The control operations may be called from any thread; two of them working
// on one service at the same time see each other's effects as the service
// manager orders them.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace zrn::platform {

// A service as the service manager knows it.
struct ServiceSpec {
  std::string name;         // key of the service, e.g. "Kavrena"
  std::string displayName;  // Windows display name; the unit's Description
  std::string description;
  std::string executable;  // full path of the program the service runs (UTF-8)
  // Linux: the system user the service runs as ("kavrena"); install creates
  // it when missing. Empty: root. Windows: not used (LocalSystem).
  std::string account;
  // Linux: folders install creates when missing and gives, with all they
  // hold, to `account`. Windows: not used.
  std::vector<std::string> ownedFolders;
  // Linux: files and folders install gives to `account` alone, not what
  // they hold (the installation folder, config.ini, the files the agent
  // writes there); a symbolic link is given itself, not what it points at,
  // and a path that does not exist is passed by. Windows: not used.
  std::vector<std::string> ownedPaths;
};

// The name of the service manager of this system ("Service Control Manager"
// or "systemd"), for messages and for tests that need one or the other.
const char* serviceManagerName();

// Registers the service. The error "service <name> already exists" when it
// is registered already. Windows: when the event-log source cannot be
// registered for another reason than that it exists, the service is deleted
// again and the cause reads "SetupEventLogSource() failed: <cause>".
[[nodiscard]] Result<void> installService(const ServiceSpec& definition);

// Gives a service that another installer registered (the MSI package) the
// description and recovery actions that installService gives. Windows only;
// on Linux the unit file carries them, and this does nothing.
[[nodiscard]] Result<void> configureInstalledService(const ServiceSpec& definition);

// Removes the service registration. "service <name> is not installed" when
// there is none. A running service keeps running until it is stopped (and is
// then removed on Windows). Windows: the event-log source is removed too; a
// failure there is "RemoveEventLogSource() failed: <cause>" (a source that
// is already gone is no failure).
[[nodiscard]] Result<void> uninstallService(const ServiceSpec& definition);

// Asks the service manager to start the installed service; does not wait
// for it to run.
[[nodiscard]] Result<void> startService(const ServiceSpec& definition);

// Asks the service manager to stop the service and waits until it is
// stopped, checking every `poll`. Windows: the wait fails when the service
// stays stop-pending without progress for longer than the time it announced
// for its stop. A service that is not running is an error.
[[nodiscard]] Result<void> stopService(const ServiceSpec& definition,
                                       std::chrono::milliseconds poll);

// The stop steps, then start. A service that was not running is started.
[[nodiscard]] Result<void> restartService(const ServiceSpec& definition,
                                          std::chrono::milliseconds poll);

enum class ServiceState { stopped, startPending, stopPending, running, other };

// What the service manager holds about an installed service.
struct ServiceInfo {
  ServiceState state = ServiceState::other;
  std::string command;  // the command line (Windows) or ExecStart (Linux)
  bool automaticStart = false;
  std::string displayName;
  std::string description;
  // Windows recovery actions in order: the delay of each restart; empty when
  // there are none or the system does not report them.
  std::vector<std::chrono::milliseconds> restartDelays;
  std::chrono::seconds failureResetPeriod{0};
};

// The service's state and configuration; nullopt when it is not installed.
[[nodiscard]] Result<std::optional<ServiceInfo>> queryService(const ServiceSpec& definition);

// What the service run calls: `start` once when the service starts (it must
// return promptly), `stop` once on a stop or shutdown request (it may take
// up to `stopTime`). Both are called on a thread of the service manager's
// dispatcher, never concurrently.
struct ServiceCallbacks {
  std::function<void()> start;
  std::function<void()> stop;
  std::chrono::milliseconds stopTime{30000};
};

// Runs this process as the service `definition.name` under the service manager:
// reports start-pending, calls start, reports running (accepting stop and
// shutdown), and on a stop or shutdown request reports stop-pending, calls
// stop and reports stopped; then returns true. Returns false at once,
// having called nothing, when no service manager stands behind this process
// (Windows: the dispatcher refused with error 1063; Linux: always, as
// systemd runs the agent as a plain process and stops it with SIGTERM).
[[nodiscard]] Result<bool> runAsService(const ServiceSpec& definition,
                                        const ServiceCallbacks& callbacks);

}  // namespace zrn::platform
