// Service side of the entry point: the service-manager wrapper around
// platform/service.h.
#include "app/service.h"

#include <cstdlib>

#include "core/log.h"
#include "core/run_marker.h"
#include "core/version.h"
#include "platform/access.h"
#include "platform/paths.h"
#include "platform/service.h"

namespace zrn {

namespace {

Result<platform::ServiceSpec> serviceSpec() {
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error().wrap("failed to get executable path"));
  return platform::ServiceSpec{
      kServiceName, kServiceDisplayName, kServiceDescription, *exe, {}, {}, {}};
}

// The folders the service writes (those of config.ini, a relative one taken
// in the executable's folder, where the service runs), and the executable's
// folder with config.ini, where it writes status.json and its lock file.
void addOwnership(platform::ServiceSpec& definition, const Config& config) {
  const auto home = platform::pathFromUtf8(definition.executable).parent_path();
  auto inHome = [&](const std::string& path) {
    return platform::utf8FromPath((home / platform::pathFromUtf8(path)).lexically_normal());
  };
  definition.account = kServiceAccount;
  for (const std::string* folder : {&config.WatchDir, &config.ArchiveDir, &config.ErrorDir,
                                    &config.ProcessingDir, &config.ReceiptImageDir}) {
    if (!folder->empty()) definition.ownedFolders.push_back(inHome(*folder));
  }
  const auto logFolder = platform::pathFromUtf8(inHome(config.LogFilePath)).parent_path();
  const std::string log = platform::utf8FromPath(logFolder);
  if (log != platform::utf8FromPath(home)) definition.ownedFolders.push_back(log);
  definition.ownedPaths = {platform::utf8FromPath(home),
                           platform::utf8FromPath(home / kConfigFileName)};
  // What a trial run (as root, before the install) left there: the service
  // opens and rewrites these files. Those that do not exist are passed by.
  for (auto& file : filesBesideTheExecutable(definition.executable, config)) {
    definition.ownedPaths.push_back(std::move(file));
  }
}

// The executable's folder may be changed by administrators alone: the
// service runs the program in it as its account (LocalSystem on Windows).
// Wider permissions are the installer's to fix; install names them.
void warnAboutWriters(const platform::ServiceSpec& definition) {
  const std::string home =
      platform::utf8FromPath(platform::pathFromUtf8(definition.executable).parent_path());
  auto writers = platform::nonAdministratorWriters(home);
  if (!writers) {
    defaultLogger().log("WARNING: Could not check who may change " + home + ": " +
                        writers.error().message());
    return;
  }
  if (writers->empty()) return;
  std::string names;
  for (const auto& w : *writers) names += (names.empty() ? "" : ", ") + w;
  defaultLogger().log("WARNING: " + home + " is writable by " + names +
                      ", not only by administrators: they could replace " +
                      platform::pathFromUtf8(definition.executable).filename().string() +
                      ", which the service runs as its system account. Give the folder to "
                      "administrators alone (the MSI package does)");
}

}  // namespace

platform::ServiceSpec installDefinition(const std::string& executable, const Config& config) {
  platform::ServiceSpec definition{
      kServiceName, kServiceDisplayName, kServiceDescription, executable, {}, {}, {}};
  addOwnership(definition, config);
  return definition;
}

std::vector<std::string> filesBesideTheExecutable(const std::string& executable,
                                                  const Config& config) {
  const auto home = platform::pathFromUtf8(executable).parent_path();
  std::vector<std::string> files;
  for (const char* name :
       {kLockFileName, "status.json", "last_invoice.txt", kRunMarkerName, "alerts.json",
        "test_response.json", "pos_status.json", "pos_settings.json"}) {
    files.push_back(platform::utf8FromPath(home / name));
  }
  const auto log = (home / platform::pathFromUtf8(config.LogFilePath)).lexically_normal();
  if (log.parent_path() == home) files.push_back(platform::utf8FromPath(log));
  return files;
}

bool isServiceVerb(const std::string& word) {
  return word == "install" || word == "uninstall" || word == "start" || word == "stop" ||
         word == "restart";
}

Result<void> runService(AgentHost& host) {
  auto definition = serviceSpec();
  if (!definition) return fail(definition.error());
  platform::ServiceCallbacks callbacks{[&host] { host.start(); }, [&host] { (void)host.stop(); },
                                       host.timings().stopWait};
  auto ran = platform::runAsService(*definition, callbacks);
  if (!ran) return fail(ran.error());
  if (!*ran) {
    host.runForeground();
    return {};
  }
  if (host.pipeline().filesInFlight() > 0) {
    // The service manager already has the service as stopped; pipeline
    // tasks still running after the stop wait end with the process.
    std::_Exit(0);
  }
  return {};
}

Result<void> controlService(const Config& config, std::chrono::milliseconds poll,
                            const std::string& verb) {
  auto definition = serviceSpec();
  if (!definition) return fail(definition.error());
  if (verb == "install") {
    definition = installDefinition(definition->executable, config);
    auto installed = platform::installService(*definition);
    if (installed) warnAboutWriters(*definition);
    return installed;
  }
  if (verb == "uninstall") return platform::uninstallService(*definition);
  if (verb == "start") return platform::startService(*definition);
  if (verb == "stop") return platform::stopService(*definition, poll);
  if (verb == "restart") return platform::restartService(*definition, poll);
  return fail("Unknown action " + verb);
}

Result<void> setUpInstallation(const std::string& inboxGroupWord) {
  // The package's property holds a blank when no group was given (an MSI
  // property cannot be empty by default).
  const auto first = inboxGroupWord.find_first_not_of(" \t");
  const std::string inboxGroup =
      first == std::string::npos
          ? std::string()
          : inboxGroupWord.substr(first, inboxGroupWord.find_last_not_of(" \t") - first + 1);
  auto definition = serviceSpec();
  if (!definition) return fail(definition.error());
  const auto home = platform::pathFromUtf8(definition->executable).parent_path();
  const std::string configFile = platform::utf8FromPath(home / kConfigFileName);
  // The inbox of a prepared config.ini, else the one of the template.
  std::string inbox = platform::utf8FromPath(home / "Inbox");
  std::vector<std::string> problems;
  if (auto config = loadConfig(configFile, defaultLogger(), &problems);
      config && !config->WatchDir.empty()) {
    inbox = platform::utf8FromPath(
        (home / platform::pathFromUtf8(config->WatchDir)).lexically_normal());
  }
  if (auto protectedNow = platform::protectInstallation(platform::utf8FromPath(home), configFile,
                                                        inbox, inboxGroup);
      !protectedNow) {
    return protectedNow;
  }
  return platform::configureInstalledService(*definition);
}

}  // namespace zrn
