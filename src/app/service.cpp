// Service side of the entry point: the service-manager wrapper around
// platform/service.h.
#include "app/service.h"

#include <cstdlib>

#include "core/version.h"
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
}

}  // namespace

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
    addOwnership(*definition, config);
    return platform::installService(*definition);
  }
  if (verb == "uninstall") return platform::uninstallService(*definition);
  if (verb == "start") return platform::startService(*definition);
  if (verb == "stop") return platform::stopService(*definition, poll);
  if (verb == "restart") return platform::restartService(*definition, poll);
  return fail("Unknown action " + verb);
}

}  // namespace zrn
