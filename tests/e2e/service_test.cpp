// The service verbs of the built zrnagent, run as an administrator would,
// against the system's service manager.
//
// Windows (under Wine too): the verbs install, start, stop, restart and
// uninstall the service "Kavrena" for real, and the service run is checked
// through status.json and the agent log. The service name is fixed, so these
// tests hold the CTest resource lock "service Kavrena" and must not run
// side by side; each one removes the service again, even when it fails, as
// an automatic-start service would otherwise start with the next boot of the
// Wine prefix.
//
// Linux: systemd does not run on the test machines, so only the refusal is
// checked here; the unit file and the systemctl calls are tested in
// src/platform/posix/systemd_test.cpp.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix/systemd.h"
#endif

#include "app/service.h"
#include "core/config.h"
#include "core/log.h"
#include "core/version.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;

std::string failedLine(const std::string& verb, const std::string& cause) {
  return fmt::format("Failed to {} {}: {}", verb, kServiceDisplayName, cause);
}

bool onWindows() {
  return std::string(platform::serviceManagerName()) == "Service Control Manager";
}

// The service manager takes its time: a minute's patience, asked every 50 ms.
template <typename Pred>
bool eventually(Pred pred) {
  return testing::eventually(pred, 60s, 50ms);
}

// An installation in a temporary folder: the agent binary with a config.ini
// beside it whose terminal is the simulator on 127.0.0.1.
class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = testing::installAgent(dir);
    ASSERT_FALSE(exe.empty()) << "ZRNAGENT is not set (run through CTest)";
  }
  void writeConfig(const std::string& endpoint) {
    testing::writeFile(
        dir.join("config.ini"),
        fmt::format("[Paths]\nWatchDir=`{}`\nArchiveDir=`{}`\nErrorDir=`{}`\n"
                    "ProcessingDir=`{}`\n[API]\nEndpoint={}\n"
                    "BearerToken=e2e-token-0123456789\nTimeout=10\n"
                    "[Logging]\nFilePath=`{}`\nConsole=no\n[Service]\nPollInterval=60\n",
                    dir.join("Inbox"), dir.join("Archive"), dir.join("Error"),
                    dir.join("Processing"), endpoint, dir.join("agent.log")));
  }

  // Runs the agent with one verb; its output must be empty whatever happens
  // (failures go to the agent log).
  int verb(const std::string& word) {
    auto r = platform::runProcess(exe, {word}, {{}, dir.path()}, 3min);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return -1;
    EXPECT_FALSE(r->timedOut) << word;
    EXPECT_EQ(r->out, "") << word;
    EXPECT_EQ(r->err, "") << word;
    return r->exitCode;
  }

  // The agent log's messages (without prefix, date and time).
  std::vector<std::string> logLines() {
    std::vector<std::string> lines;
    if (!platform::exists(dir.join("agent.log"))) return lines;
    std::string text = readFile(dir.join("agent.log"));
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line.size() >= 32 ? line.substr(32) : line);
      at = end + 1;
    }
    return lines;
  }
  std::string lastLogLine() {
    auto lines = logLines();
    return lines.empty() ? "" : lines.back();
  }
  int count(const std::string& message) {
    int n = 0;
    for (const auto& l : logLines()) n += l == message;
    return n;
  }

  TempDir dir;
  std::string exe;
};

// ---------------------------------------------------------------- Linux

TEST_F(Installation, VerbsWithoutSystemdFailWithTheCause) {
  if (onWindows())
    GTEST_SKIP() << "systemd exists on Linux only; Windows uses its Service Control Manager";
  if (platform::exists("/run/systemd/system")) {
    GTEST_SKIP() << "systemd runs on this machine: the verbs would change its services";
  }
  writeConfig("http://127.0.0.1:9/api/invoices");
  for (const std::string word : {"install", "uninstall", "start", "stop", "restart"}) {
    EXPECT_EQ(verb(word), 1) << word;
    EXPECT_EQ(
        lastLogLine(),
        failedLine(word,
                   "systemd is not running on this system (/run/systemd/system does not exist)"));
  }
  EXPECT_FALSE(platform::exists("/etc/systemd/system/Kavrena.service"));
}

#ifndef _WIN32
// A trial run as root before the install, and the verbs as root after it,
// leave nothing that the service's user cannot write: install (against
// stand-ins for systemctl, with the real chown) gives the trial run's files
// over, the verbs give the log they made to its folder's owner, and the
// agent then runs as that user without a complaint.
TEST_F(Installation, ServiceUserWritesEverythingAfterATrialRunAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the trial run and install run as root";
  struct passwd* user = ::getpwnam("nobody");
  if (user == nullptr || !platform::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs the user nobody and setpriv";
  }
  const uid_t serviceUid = user->pw_uid;
  testing::writeFile(
      dir.join("config.ini"),
      fmt::format("[Paths]\nWatchDir=`{}`\nArchiveDir=`{}`\nErrorDir=`{}`\n"
                  "ProcessingDir=`{}`\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\n"
                  "BearerToken=e2e-token-0123456789\nTimeout=10\n"
                  "[Logging]\nFilePath=`{}`\nConsole=no\n[Service]\nPollInterval=60\n",
                  dir.join("Inbox"), dir.join("Archive"), dir.join("Error"), dir.join("Processing"),
                  dir.join("Logs/agent.log")));
  ASSERT_EQ(::chmod(dir.join("config.ini").c_str(), 0600), 0);
  const std::string log = dir.join("Logs/agent.log");
  auto agentRuns = [&](const std::vector<std::string>& prefix) {
    std::vector<std::string> args = prefix;
    std::string program = exe;
    if (!prefix.empty()) {
      program = prefix[0];
      args.erase(args.begin());
      args.push_back(exe);
    }
    auto spawned = platform::Process::spawn(program, args, {{}, dir.path()});
    ASSERT_TRUE(spawned) << spawned.error().message();
    auto agent = std::move(*spawned);
    const size_t before = platform::exists(log) ? readFile(log).size() : 0;
    EXPECT_TRUE(eventually([&] {
      return platform::exists(log) &&
             readFile(log).find("Agent is running", before) != std::string::npos;
    })) << (platform::exists(log) ? readFile(log) : "");
    EXPECT_TRUE(eventually([&] { return platform::exists(dir.join("status.json")); }));
    agent->terminate();
    auto code = agent->waitFor(60s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  };
  // The trial run, as root: its files are root's.
  agentRuns({});
  struct stat st{};
  ASSERT_EQ(::stat(dir.join(kLockFileName).c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 0u);

  // install, against stand-ins for systemd and with the real chown.
  TempDir systemdDir;
  ASSERT_TRUE(platform::createDirectories(systemdDir.join("run")));
  ASSERT_TRUE(platform::createDirectories(systemdDir.join("units")));
  testing::writeFile(systemdDir.join("systemctl"), "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(::chmod(systemdDir.join("systemctl").c_str(), 0755), 0);
  const platform::systemd::Layout layout{systemdDir.join("run"), systemdDir.join("units"),
                                         systemdDir.join("systemctl"), "/bin/false",
                                         platform::systemd::systemLayout().chown};
  std::vector<std::string> problems;
  auto config = loadConfig(dir.join("config.ini"), defaultLogger(), &problems);
  ASSERT_TRUE(config);
  auto definition = installDefinition(exe, *config);
  EXPECT_EQ(definition.account, "kavrena");
  definition.account = "nobody";  // a user of every system, for the test
  ASSERT_TRUE(platform::systemd::install(layout, definition));
  for (const std::string& path :
       {dir.path(), dir.join("config.ini"), dir.join(kLockFileName), dir.join("status.json"),
        dir.join("Logs"), log, dir.join("Inbox"), dir.join("Archive"), dir.join("Error"),
        dir.join("Processing"), dir.join("Processing/zrnagent-processing.lock")}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, serviceUid);
  }
  ASSERT_EQ(::stat(dir.join("config.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A verb as root that makes the log anew leaves it to the service's user.
  ASSERT_TRUE(platform::removeFile(log));
  EXPECT_EQ(verb("start"), 1);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, serviceUid);

  // The service's run: as its user, without a complaint.
  agentRuns({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  const std::string text = readFile(log);
  EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
  EXPECT_EQ(text.find("ermission denied"), std::string::npos) << text;
  ASSERT_EQ(::stat(dir.join("status.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, serviceUid);
}
#endif

// ---------------------------------------------------------------- Windows

class WindowsService : public Installation {
 protected:
  void SetUp() override {
    if (!onWindows()) {
      GTEST_SKIP() << "the Windows Service Control Manager exists on Windows only; on Linux the "
                      "verbs drive systemd (SystemdControl tests)";
    }
    Installation::SetUp();
    ZRN_SIM_OR_SKIP(sim);
    writeConfig(sim.endpoint());
    definition = {kServiceName, kServiceDisplayName, kServiceDescription, exe, {}, {}, {}};
    removeService();
    cleanUp = true;
  }
  void TearDown() override {
    if (cleanUp) removeService();
  }

  // Stops and deletes the service, whatever state an earlier run left.
  void removeService() {
    auto info = platform::queryService(definition);
    if (!info || !info->has_value()) return;
    (void)platform::stopService(definition, 50ms);
    (void)platform::uninstallService(definition);
    EXPECT_TRUE(eventually([&] {
      auto gone = platform::queryService(definition);
      return gone && !gone->has_value();
    })) << "the service Kavrena could not be removed";
  }

  platform::ServiceState state() {
    auto info = platform::queryService(definition);
    EXPECT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info && info->has_value()) << "the service is not installed";
    return info && info->has_value() ? (*info)->state : platform::ServiceState::other;
  }
  std::string statusWord() {
    if (!platform::exists(dir.join("status.json"))) return "";
    std::string s = readFile(dir.join("status.json"));
    auto at = s.find("\"status\": \"");
    return at == std::string::npos ? "" : s.substr(at + 11, s.find('"', at + 11) - at - 11);
  }
  bool eventLogSource() {
    auto r = platform::runProcess(
        "C:\\windows\\system32\\reg.exe",
        {"query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Kavrena", "/v",
         "EventMessageFile"},
        {}, 1min);
    EXPECT_TRUE(r) << r.error().message();
    return r && r->exitCode == 0;
  }

  testing::SimServer sim;
  platform::ServiceSpec definition;
  bool cleanUp = false;
};

TEST_F(WindowsService, InstallRegistersTheServiceAndItsEventSourceUninstallRemovesThem) {
  ASSERT_EQ(verb("install"), 0) << lastLogLine();
  auto info = platform::queryService(definition);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->state, platform::ServiceState::stopped);
  EXPECT_EQ((*info)->command, "\"" + exe + "\"");
  EXPECT_TRUE((*info)->automaticStart);
  EXPECT_EQ((*info)->displayName, kServiceDisplayName);
  EXPECT_EQ((*info)->description, kServiceDescription);
  if (!(*info)->restartDelays.empty()) {  // Wine does not keep recovery actions
    EXPECT_EQ((*info)->restartDelays, (std::vector<std::chrono::milliseconds>{5s, 5s, 60s}));
    EXPECT_EQ((*info)->failureResetPeriod, 24h);
  }
  EXPECT_TRUE(eventLogSource());

  EXPECT_EQ(verb("install"), 1);
  EXPECT_EQ(lastLogLine(), failedLine("install", "service Kavrena already exists"));

  ASSERT_EQ(verb("uninstall"), 0) << lastLogLine();
  ASSERT_TRUE(eventually([&] {
    auto gone = platform::queryService(definition);
    return gone && !gone->has_value();
  }));
  EXPECT_FALSE(eventLogSource());

  for (const std::string word : {"uninstall", "start", "stop", "restart"}) {
    EXPECT_EQ(verb(word), 1) << word;
    EXPECT_EQ(lastLogLine(), failedLine(word, "service Kavrena is not installed"));
  }
  // The service manager never ran the agent: no status file.
  EXPECT_FALSE(platform::exists(dir.join("status.json")));
}

TEST_F(WindowsService, StartStopRestartRunTheAgentUnderTheServiceManager) {
  ASSERT_EQ(verb("install"), 0) << lastLogLine();

  ASSERT_EQ(verb("start"), 0) << lastLogLine();
  ASSERT_TRUE(eventually([&] { return statusWord() == "running"; })) << statusWord();
  EXPECT_EQ(state(), platform::ServiceState::running);
  EXPECT_EQ(count("Kavrena v1.0.10 starting..."), 1);
  EXPECT_EQ(count("Agent is running"), 1);

  // The service does its work: a dropped file is fiscalised and archived.
  testing::writeFile(dir.join("staging.INP"),
                     "V;BR. RN U PROGRAMU: 1001, 14.03.2025\r\nK;0;1;;;;;;\r\n"
                     "S;HLJEB BIJELI 500G;1.20;2;KOM;17;2;0;3870001000012\r\nT;0;2.40\r\n");
  fs::rename(platform::pathFromUtf8(dir.join("staging.INP")),
             platform::pathFromUtf8(dir.join("Inbox/K0001.INP")));
  EXPECT_TRUE(eventually([&] {
    return count("Successfully processed and archived: K0001.INP") == 1;
  })) << lastLogLine();

  // stop returns once the service manager has it stopped.
  ASSERT_EQ(verb("stop"), 0) << lastLogLine();
  EXPECT_EQ(state(), platform::ServiceState::stopped);
  EXPECT_EQ(statusWord(), "stopped");
  EXPECT_EQ(count("Service stopping..."), 1);
  EXPECT_EQ(count("All processing completed"), 1);

  EXPECT_EQ(verb("stop"), 1);
  EXPECT_TRUE(lastLogLine().starts_with(failedLine("stop", "ControlService: "))) << lastLogLine();

  // restart of a stopped service starts it.
  ASSERT_EQ(verb("restart"), 0) << lastLogLine();
  ASSERT_TRUE(eventually([&] { return count("Agent is running") == 2; })) << lastLogLine();
  EXPECT_EQ(statusWord(), "running");

  // restart of a running one stops it first.
  ASSERT_EQ(verb("restart"), 0) << lastLogLine();
  ASSERT_TRUE(eventually([&] { return count("Agent is running") == 3; })) << lastLogLine();
  EXPECT_EQ(count("Service stopping..."), 2);
  EXPECT_EQ(statusWord(), "running");
  EXPECT_EQ(state(), platform::ServiceState::running);

  ASSERT_EQ(verb("stop"), 0) << lastLogLine();
  EXPECT_EQ(statusWord(), "stopped");
  ASSERT_EQ(verb("uninstall"), 0) << lastLogLine();
}

}  // namespace
}  // namespace zrn
