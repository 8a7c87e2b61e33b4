// The entry point: finds config.ini beside the executable, loads it (writing
// the default file when it is missing), sets up the agent log and the
// terminal client, and then runs one console command, hands a word to the
// service-manager wrapper as a verb, or runs the agent.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/books.h"
#include "app/host.h"
#include "app/service.h"
#include "app/usage.h"
#include "core/config.h"
#include "core/events.h"
#include "core/log.h"
#include "core/timings.h"
#include "core/version.h"
#include "diagnostics/commands.h"
#include "platform/accounts.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "terminal/client.h"

namespace zrn {
namespace {

// config.ini as loaded, and what it asks a person to fix.
struct LoadedConfig {
  std::shared_ptr<Config> config;
  std::vector<std::string> problems;
};

// Loads config.ini at `path`. A missing file is replaced by the default
// template and the process ends (exit 0); any other failure is fatal. Both
// happen before anything else is touched, so a service verb or a start by
// the service manager never proceeds on a bad configuration. What the file
// asks a person to fix is returned for the agent log; when the load fails
// it goes to standard error at once, ahead of the fatal line that it
// explains.
LoadedConfig loadConfiguration(const std::string& path) {
  std::vector<std::string> problems;
  auto config = loadConfig(path, defaultLogger(), &problems);
  if (!config) {
    for (const auto& line : problems) defaultLogger().log(line);
    if (config.error().isNotFound()) {
      if (auto written = createDefaultConfig(path); !written) {
        defaultLogger().fatal("Failed to create default config:" + written.error().message());
      }
      defaultLogger().log("Created default config.ini - please configure and restart");
      std::exit(0);
    }
    defaultLogger().fatal("Failed to load configuration:" + config.error().message());
  }
  return {std::make_shared<Config>(std::move(*config)), std::move(problems)};
}

// A person at the console sees each line once: through the agent log when
// it echoes to the console, else on standard error as well.
void logProblems(Logger& logger, const std::vector<std::string>& problems) {
  for (const auto& line : problems) {
    logger.log(line);
    if (!logger.echoesToConsole()) defaultLogger().log(line);
  }
}

// The log's folder is made before the log is opened, so that the first run
// of an installation already logs into the file (a service has no console
// to catch those lines). A folder that cannot be made shows as the log
// file's open error.
void createLogFolder(const Config& config) {
  auto folder = platform::pathFromUtf8(config.LogFilePath).parent_path();
  if (!folder.empty()) (void)platform::createDirectories(platform::utf8FromPath(folder));
}

// Takes the lock file `path` for the life of the process. Returns nothing
// when another agent holds it (the refusal, `refusal` followed by the lock
// and its holder, is logged and reported: the run must not go on); a null
// lock when no lock can be had at all (a read-only folder): that run goes on
// unguarded, with a warning that names `unguarded`.
std::optional<std::unique_ptr<platform::InstanceLock>> holdLock(Logger& logger,
                                                                const std::string& path,
                                                                std::string_view refusal,
                                                                std::string_view unguarded) {
  auto lock = platform::InstanceLock::acquire(path);
  if (lock) return std::move(*lock);
  if (!lock.error().held) {
    logger.logf("WARNING: Failed to lock {}, {} would not be refused: {}", path, unguarded,
                lock.error().error.message());
    return std::unique_ptr<platform::InstanceLock>();
  }
  std::string holder =
      lock.error().holder ? "process " + std::to_string(*lock.error().holder) : "another process";
  std::string message = fmt::format("{}: {} is locked by {}", refusal, path, holder);
  logger.always(message);
  if (!logger.echoesToConsole()) defaultLogger().log(message);
  reportEvent(Event::fatal, message);
  return std::nullopt;
}

// One running agent per installation: a second one would take the first
// one's files in flight through its recovery and could fiscalise a sale
// twice. The lock is taken before anything touches the folders and held
// until the process ends.
std::optional<std::unique_ptr<platform::InstanceLock>> lockInstallation(AgentHost& host) {
  return holdLock(host.logger(), host.config().beside(kLockFileName),
                  "Another agent is already running on this installation", "a second agent here");
}

// One running agent per set of folders: another installation (a folder and
// config.ini of its own) that names the same processing folder would do the
// same harm. Its lock file lies in the processing folder, made here for it;
// the lock is held until the process ends, and recovery and the scans pass
// it by (it is no INP file and no side file of one). The processing folder
// is the one of the start: a reload that names another one does not move
// the lock.
std::optional<std::unique_ptr<platform::InstanceLock>> lockProcessingFolder(AgentHost& host) {
  const std::string folder = host.config().current()->ProcessingDir;
  // Without a folder there is nothing to share; the run warns about it.
  if (folder.empty()) return std::unique_ptr<platform::InstanceLock>();
  (void)platform::createDirectories(folder);
  const std::string path =
      platform::utf8FromPath(platform::pathFromUtf8(folder) / kProcessingLockFileName);
  return holdLock(host.logger(), path, "Another agent is already running on the processing folder",
                  "a second agent on these folders");
}

// Exit status 1 when the command's check failed, so that a script calling
// it sees what the "❌ FAILED" line tells a person.
int runConsole(AgentHost& host, const std::string& word) {
  auto ran = runConsoleCommand(host.commands(), word);
  if (!ran) {
    host.logger().error(ran.error().message());
    return 1;
  }
  return *ran ? 0 : 1;
}

// Runs the agent (`verb` null) or carries out a service verb.
int runServicePath(AgentHost& host, const std::string* verb) {
  Logger& logger = host.logger();
  host.status().configLoaded(std::chrono::system_clock::now());

  if (verb == nullptr) {
    auto lock = lockInstallation(host);
    if (!lock) return 1;
    auto processingLock = lockProcessingFolder(host);
    if (!processingLock) return 1;
    if (auto ran = runService(host); !ran) {
      logger.always(ran.error().message());
      reportEvent(Event::fatal, ran.error().message());
      return 1;
    }
    return 0;
  }
  // Words outside the five verbs are refused here, not by the wrapper, so
  // the report reads the same whatever the wrapper does with them.
  auto done = isServiceVerb(*verb)
                  ? controlService(*host.config().current(), host.timings().serviceStopPoll, *verb)
                  : Result<void>(fail("Unknown action " + *verb));
  if (!done) {
    const std::string failed =
        fmt::format("Failed to {} {}: {}", *verb, kServiceDisplayName, done.error().message());
    if (isServiceVerb(*verb)) {
      logger.error(failed);
      return 1;
    }
    // A mistyped word: the person at the console reads the one line that
    // names the command meant; the refusal is on record in the log file.
    logger.logToFile(failed);
    defaultLogger().log(unknownCommandText(*verb));
    return 1;
  }
  return 0;
}

// A run as root (a trial run, a service verb, a console command) leaves
// what it made in the service's folders to their owner, the service's
// user, which must go on writing them: the agent log above all.
void leaveFilesToTheirFolders(const std::string& executable, const Config& config) {
  platform::giveToFolderOwner(config.LogFilePath);
  if (!config.ProcessingDir.empty()) {
    platform::giveToFolderOwner(platform::utf8FromPath(
        platform::pathFromUtf8(config.ProcessingDir) / kProcessingLockFileName));
  }
  for (const auto& file : filesBesideTheExecutable(executable, config)) {
    platform::giveToFolderOwner(file);
  }
}

int run(int argc, char** argv) {
  platform::ignoreBrokenPipes();
  // First, so that every fatal error reaches it.
  useSystemEventLog();
  auto exe = platform::executablePath();
  if (!exe) defaultLogger().fatal("Failed to get executable path:" + exe.error().message());
  auto configPath = platform::pathFromUtf8(*exe).parent_path() / kConfigFileName;
  auto startTime = std::chrono::system_clock::now();

  const std::string configFile = platform::utf8FromPath(configPath);

  // Only the first argument counts; words are matched exactly.
  const auto words = platform::commandLineArguments(argc, argv);
  const std::string word = words.empty() ? std::string() : words[0];
  // Asked before config.ini is read: no template written, no log opened.
  if (isHelpWord(word)) {
    (void)platform::writeStdout(usageText(configFile));
    return 0;
  }
  if (isVersionWord(word)) {
    (void)platform::writeStdout(versionText());
    return 0;
  }
  // The MSI package's custom action: config.ini is neither read for it
  // nor written.
  if (word == kInstallerSetupWord) {
    auto done = setUpInstallation(words.size() > 1 ? words[1] : std::string());
    if (!done) {
      defaultLogger().error("Failed to set up the installation: " + done.error().message());
      return 1;
    }
    return 0;
  }
  // A mistyped option of `test` must not send the real invoice that the
  // option was meant to avoid: it is refused before anything is read.
  if (word == "test" && words.size() > 1 && words[1] != kDryRunOption) {
    defaultLogger().log(unknownTestOptionText(words[1]));
    return 1;
  }
  auto loaded = loadConfiguration(configFile);
  if (words.empty()) createLogFolder(*loaded.config);
  // `test --dry-run` runs the test as [Test] DryRun would, in this process
  // only: config.ini, which the running agent reads too, is not touched.
  if (word == "test" && words.size() > 1) loaded.config->DryRun = true;
  auto logger = setupLogging(*loaded.config);
  AgentHost host(configFile, std::move(loaded.config), logger);
  // Tests of the real binary shrink waits of minutes through this variable.
  if (const char* timings = std::getenv("ZRN_TEST_TIMINGS")) {
    applyTimingOverrides(host.timings(), timings);
  }
  host.status().begin(kVersion, startTime);
  logProblems(*logger, loaded.problems);
  int code = 0;
  if (words.empty()) {
    code = runServicePath(host, nullptr);
  } else if (isBooksCommand(word)) {
    code = runBooksCommand(host, words);
  } else if (isConsoleCommand(word)) {
    code = runConsole(host, word);
  } else {
    code = runServicePath(host, &word);
  }
  leaveFilesToTheirFolders(*exe, *host.config().current());
  return code;
}

}  // namespace
}  // namespace zrn

int main(int argc, char** argv) { return zrn::run(argc, argv); }
