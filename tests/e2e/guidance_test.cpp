// What the built zrnagent tells the person who runs it: the safe way to try
// `test`, the warning while DryRun is on, messages that name the fix, and a
// log file that keeps to its size and level.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/reload.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/agent_binary.h"
#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The message of one default log line on standard error ("YYYY/MM/DD
// HH:MM:SS message\n"), with its line end; the whole text when it has no
// such form.
std::string message(const std::string& err) {
  static const std::regex form(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ([^\n]*\n))");
  std::smatch m;
  return std::regex_match(err, m, form) ? m[1].str() : err;
}

class Guidance : public testing::AgentBinaryTest {
 protected:
  std::string configText(const std::string& endpoint, const std::string& extra = "",
                         const std::string& token = "good-token-0123456789") const {
    return "[Paths]\nWatchDir=" + dir_.join("Inbox") + "\nArchiveDir=" + dir_.join("Archive") +
           "\nErrorDir=" + dir_.join("Error") + "\nProcessingDir=" + dir_.join("Processing") +
           "\n[API]\nEndpoint=" + endpoint + "\nBearerToken=" + token +
           "\nTimeout=10\nRetryAttempts=0\n" + extra + "[Logging]\nFilePath=" + logPath() +
           "\nConsole=yes\n";
  }
  std::string log() const {
    return fs::exists(platform::pathFromUtf8(logPath())) ? testing::readFile(logPath()) : "";
  }
};

// `test --dry-run` sends nothing, shows the request once (the log's echo on
// the console does not repeat it) with the invoice's amount, and leaves
// config.ini as it was.
TEST_F(Guidance, TestDryRunSendsNothingAndLeavesConfigAlone) {
  testing::SimServer sim({"--token", "good-token-0123456789"});
  ZRN_SIM_OR_SKIP(sim);
  const std::string config = configText(sim.endpoint(), "[Test]\nDryRun=no\n");
  testing::writeFile(configPath(), config);
  auto r = run({"test", "--dry-run"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(count(r.out, "=== DRY RUN MODE ==="), 1u) << r.out;
  EXPECT_EQ(count(r.out, "curl -X POST"), 1u) << r.out;
  EXPECT_NE(r.out.find("   Total Amount: 100.00\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SUCCESS\n   Invoice Number: DRYRUN-"), std::string::npos) << r.out;
  // The log file still has the command, for the record.
  EXPECT_EQ(count(log(), "DRY RUN - Would execute:\ncurl -X POST"), 1u) << log();
  EXPECT_TRUE(sim.requests().empty());
  EXPECT_EQ(testing::readFile(configPath()), config);

  // A mistyped option sends nothing either.
  r = run({"test", "--dryrun"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(message(r.err),
            fmt::format("unknown option --dryrun for test: nothing was sent; did you mean "
                        "--dry-run? ({} --help)\n",
                        platform::defaultLocations().programName));
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(sim.requests().empty());

  // Without the option the test is the real one.
  r = run({"test"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(sim.requests().size(), 1u);
}

TEST_F(Guidance, HelpRecommendsTheDryRun) {
  auto r = run({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  const std::string& usage = r.out;
  const auto test = usage.find("  test        connection test: SENDS A REAL FISCAL INVOICE");
  const auto dryRun = usage.find(
      "  test --dry-run\n"
      "              the connection test without sending anything: shows the\n"
      "              request it would send; config.ini stays as it is. Start here\n");
  EXPECT_NE(test, std::string::npos) << usage;
  EXPECT_NE(dryRun, std::string::npos) << usage;
  EXPECT_EQ(usage.find("DryRun"), std::string::npos) << usage;
}

// A word that is no command says so on standard error, with the nearest
// word and where to read more; the refusal of the service verb stays.
TEST_F(Guidance, UnknownCommandNamesTheNearestOne) {
  testing::writeFile(configPath(), configText("http://127.0.0.1:9/api/invoices"));
  const std::string program = platform::defaultLocations().programName;
  const struct {
    const char* word;
    std::string err;
  } cases[] = {
      {"statsu", "unknown command statsu: did you mean status? (" + program + " --help)\n"},
      {"TEST", "unknown command TEST: did you mean test? (" + program + " --help)\n"},
      {"atention", "unknown command atention: did you mean attention? (" + program + " --help)\n"},
      {"--hlep", "unknown command --hlep: did you mean --help? (" + program + " --help)\n"},
      {"fiscalise", "unknown command fiscalise (" + program + " --help)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    auto r = run({c.word});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(message(r.err), c.err);
    // One line for the person: the refusal as a service verb is in the
    // log file only, not echoed on the console as a second message.
    const std::string refusal =
        fmt::format("Failed to {} Kavrena - Automatic Fiscal Invoice Processing: Unknown action {}",
                    c.word, c.word);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(count(log(), refusal), 1u) << log();
  }
}

// The query commands end a failure with what to check: the terminal and
// [API] Endpoint when nothing answered, [API] BearerToken on a 401.
TEST_F(Guidance, QueryFailuresNameTheSettingToCheck) {
  testing::SimServer sim({"--token", "good-token-0123456789"});
  ZRN_SIM_OR_SKIP(sim);
  const std::string reach =
      "Hint: Is the terminal switched on and connected, and is [API] Endpoint in config.ini "
      "right?\n";
  const std::string token =
      "Hint: The terminal refused the token: check [API] BearerToken in config.ini\n";
  const struct {
    const char* command;
    std::string endpoint;
    const char* token;
    std::string hint;
  } cases[] = {
      {"status", "http://127.0.0.1:9/api/invoices", "good-token-0123456789", reach},
      {"settings", "http://127.0.0.1:9/api/invoices", "good-token-0123456789", reach},
      {"attention", "http://127.0.0.1:9/api/invoices", "good-token-0123456789", reach},
      {"status", sim.endpoint(), "wrong-token-0123456789", token},
      {"settings", sim.endpoint(), "wrong-token-0123456789", token},
      {"attention", sim.endpoint(), "wrong-token-0123456789", token},
      {"status", sim.endpoint(), "good-token-0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.endpoint + " " + c.token);
    testing::writeFile(configPath(), configText(c.endpoint, "", c.token));
    auto r = run({c.command});
    if (c.hint.empty()) {
      EXPECT_EQ(r.out.find("Hint: "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(count(r.out, c.hint), 1u) << r.out;
    }
  }
}

// A terminal locked until its PIN is entered: the query commands end with
// what to do about [API] PINCode, set or not.
TEST_F(Guidance, PinLockedTerminalNamesPinCode) {
  testing::SimServer sim({"--token", "good-token-0123456789", "--pin", "1234"});
  ZRN_SIM_OR_SKIP(sim);
  const std::string unset =
      "Hint: The terminal is locked and asks for its PIN: set [API] PINCode in config.ini to the "
      "terminal's PIN (the agent then unlocks the terminal before the next sale), or enter the "
      "PIN on the terminal\n";
  const std::string set =
      "Hint: The terminal is locked and asks for its PIN: the agent unlocks it with [API] PINCode "
      "from config.ini before the next sale; if the agent log says the terminal refused the PIN, "
      "correct [API] PINCode\n";
  const struct {
    const char* extra;
    std::string hint;
  } cases[] = {{"", unset}, {"PINCode=\n", unset}, {"PINCode=1234\n", set}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    testing::writeFile(configPath(), configText(sim.endpoint(), c.extra));
    auto r = run({"status"});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("FAILED (HTTP 400)\n"), std::string::npos) << r.out;
    EXPECT_EQ(count(r.out, c.hint), 1u) << r.out;
    EXPECT_EQ(count(r.out, "Hint: "), 1u) << r.out;
    EXPECT_EQ(r.out.find("1234"), std::string::npos) << r.out;
  }
  // Unlocked, the same command has nothing to hint at.
  testing::SimServer unlocked({"--token", "good-token-0123456789"});
  ZRN_SIM_OR_SKIP(unlocked);
  testing::writeFile(configPath(), configText(unlocked.endpoint()));
  auto r = run({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("Hint: "), std::string::npos) << r.out;
}

// A value cut at an unquoted '#' names the key and the backquotes, and the
// backquoted value is read whole.
TEST_F(Guidance, ValueCutAtACommentCharacterIsNamed) {
  testing::SimServer sim({"--token", "good#token-0123456789"});
  ZRN_SIM_OR_SKIP(sim);
  const std::string want =
      "WARNING: [API] BearerToken is cut at the '#' in its value and only the part before it is "
      "used; write a value holding '#' or ';' in backquotes: BearerToken=`...`";
  testing::writeFile(configPath(), configText(sim.endpoint(), "", "good#token-0123456789"));
  auto r = run({"attention"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(count(r.out + r.err, want), 1u) << r.out << r.err;
  EXPECT_EQ(count(log(), want), 1u) << log();
  EXPECT_EQ((r.out + r.err + log()).find("token-0123456789"), std::string::npos);

  testing::writeFile(configPath(), configText(sim.endpoint(), "", "`good#token-0123456789`"));
  r = run({"attention"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ((r.out + r.err).find("is cut at"), std::string::npos) << r.out << r.err;
}

// A refused PIN names the setting and says when the agent tries again.
TEST_F(Guidance, RefusedPinNamesTheSetting) {
  testing::SimServer sim({"--token", "good-token-0123456789", "--pin", "1234"});
  ZRN_SIM_OR_SKIP(sim);
  testing::writeFile(configPath(), configText(sim.endpoint(), "PINCode=9999\n"));
  auto r = run({"test"});
  EXPECT_EQ(r.exitCode, 1) << r.out;
  EXPECT_EQ(count(log(), "WARNING: The terminal refused the PIN: correct [API] PINCode in " +
                             configPath() +
                             " - the agent tries again as soon as the corrected file is saved"),
            1u)
      << log();
}

// A warning about config.ini reaches a person at the console once: with
// Console=yes through the log's echo on standard output, not also on
// standard error.
TEST_F(Guidance, ConfigWarningShownOnceWithConsoleOn) {
  const std::string want =
      "WARNING: [API] RetryDelay=soon is not a whole number; using the default 1";
  testing::writeFile(configPath(),
                     configText("http://127.0.0.1:9/api/invoices", "RetryDelay=soon\n"));
  auto r = run({"attention"});
  EXPECT_EQ(count(r.out + r.err, want), 1u) << r.out << r.err;
  EXPECT_EQ(count(log(), want), 1u);
}

// With DryRun on in config.ini the running agent warns at its start and at
// every reload, and status.json says so while it is on.
TEST_F(Guidance, RunningAgentWarnsWhileDryRunIsOn) {
  testing::writeFile(configPath(), configText("http://127.0.0.1:9/api/invoices",
                                              "[Test]\nDryRun=yes\n[Service]\nPollInterval=60\n"));
  auto spawned = platform::Process::spawn(exe_, {}, {{}, dir_.path()});
  ASSERT_TRUE(spawned) << spawned.error().message();
  auto agent = std::move(*spawned);
  const std::string status = dir_.join("status.json");
  auto statusText = [&] {
    return fs::exists(platform::pathFromUtf8(status)) ? testing::readFile(status) : "";
  };
  ASSERT_TRUE(testing::eventually([&] {
    return log().find("Agent is running") != std::string::npos;
  })) << log();
  EXPECT_EQ(count(log(), kDryRunWarning), 1u) << log();
  EXPECT_TRUE(testing::eventually([&] {
    return statusText().ends_with(",\n  \"dry_run\": true\n}");
  })) << statusText();

  testing::saveByRename(configPath(),
                        configText("http://127.0.0.1:9/api/invoices",
                                   "[Test]\nDryRun=no\n[Service]\nPollInterval=60\n"));
  ASSERT_TRUE(testing::eventually([&] {
    return count(log(), "Configuration reloaded successfully") == 1;
  })) << log();
  EXPECT_TRUE(testing::eventually([&] {
    auto text = statusText();
    return !text.empty() && text.find("dry_run") == std::string::npos;
  })) << statusText();
  EXPECT_EQ(count(log(), kDryRunWarning), 1u);

  testing::saveByRename(configPath(),
                        configText("http://127.0.0.1:9/api/invoices",
                                   "[Test]\nDryRun=yes\n[Service]\nPollInterval=60\n"));
  EXPECT_TRUE(testing::eventually([&] { return count(log(), kDryRunWarning) == 2; })) << log();
  EXPECT_TRUE(testing::eventually(
      [&] { return statusText().find("\"dry_run\": true") != std::string::npos; }));

  agent->terminate();
  auto code = agent->waitFor(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

// The [Logging] settings decide what the log file holds.
class AgentLogFile : public Guidance {
 protected:
  // A config.ini whose `test` sends nothing (DryRun) to a closed loopback
  // port, with `logging` in its [Logging] section.
  void writeConfig(const std::string& logging, const std::string& extra = "") {
    testing::writeFile(
        configPath(),
        "[Paths]\nWatchDir=" + dir_.join("Inbox") + "\nArchiveDir=" + dir_.join("Archive") +
            "\nErrorDir=" + dir_.join("Error") + "\nProcessingDir=" + dir_.join("Processing") +
            "\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\nBearerToken=t-0123456789abcd\n" +
            extra + "[Test]\nDryRun=yes\nTestInvoiceFile=" + dir_.join("invoice.json") +
            "\n[Logging]\nFilePath=" + logPath() + "\nConsole=no\n" + logging);
  }
  // A test invoice whose cashier's name makes each dry run log about
  // `bytes` bytes.
  void writeInvoice(size_t bytes) {
    testing::writeFile(dir_.join("invoice.json"),
                       R"({"invoiceRequest":{"cashier":")" + std::string(bytes, 'c') + R"("}})");
  }
  bool exists(const std::string& path) const { return fs::exists(platform::pathFromUtf8(path)); }
};

TEST_F(AgentLogFile, RotatesAtMaxSizeAndKeepsMaxBackups) {
  writeInvoice(300 * 1024);
  writeConfig("MaxSize=1\nMaxBackups=2\n");
  const uint64_t limit = 1024 * 1024;
  for (int i = 0; i < 12; ++i) {
    auto r = run({"test"});
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  // About 3.6 MB were logged: the file and two older ones remain, each
  // within the limit, the newest run's lines in the file itself.
  const std::vector<std::string> kept = {logPath(), logPath() + ".1", logPath() + ".2"};
  for (const auto& path : kept) {
    ASSERT_TRUE(exists(path)) << path;
    EXPECT_LE(fs::file_size(platform::pathFromUtf8(path)), limit) << path;
    EXPECT_GT(fs::file_size(platform::pathFromUtf8(path)), limit / 2) << path;
  }
  EXPECT_FALSE(exists(logPath() + ".3"));
  EXPECT_NE(log().find("DRY RUN - Would execute:"), std::string::npos);

  // A smaller MaxBackups takes the surplus away at the next rotation.
  writeConfig("MaxSize=1\nMaxBackups=0\n");
  for (int i = 0; i < 4; ++i) ASSERT_EQ(run({"test"}).exitCode, 0);
  EXPECT_TRUE(exists(logPath()));
  EXPECT_FALSE(exists(logPath() + ".1"));
  EXPECT_FALSE(exists(logPath() + ".2"));
}

TEST_F(AgentLogFile, LevelFiltersTheLines) {
  writeInvoice(10);
  const std::string warning =
      "WARNING: [API] RetryDelay=soon is not a whole number; using the default 1";
  const std::string info = "DRY RUN - Would execute:";
  const struct {
    const char* level;
    bool warns;
    bool informs;
  } cases[] = {
      {"DEBUG", true, true},   {"INFO", true, true}, {"WARN", true, false},
      {"ERROR", false, false}, {"", true, true},  // absent: INFO
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    fs::remove(platform::pathFromUtf8(logPath()));
    writeConfig(*c.level ? std::string("Level=") + c.level + "\n" : "", "RetryDelay=soon\n");
    auto r = run({"test"});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(log().find(warning) != std::string::npos, c.warns) << log();
    EXPECT_EQ(log().find(info) != std::string::npos, c.informs) << log();
  }

  // A level the log does not know is named, and INFO is used.
  fs::remove(platform::pathFromUtf8(logPath()));
  writeConfig("Level=debug\n");
  auto r = run({"test"});
  EXPECT_NE(log().find("WARNING: [Logging] Level=debug is not DEBUG, INFO, WARN or ERROR; using "
                       "the default INFO"),
            std::string::npos)
      << log();
  EXPECT_NE(log().find(info), std::string::npos);
}

// The lines that say why the agent started and stopped pass at every level.
TEST_F(AgentLogFile, StartAndFatalStopPassAtLevelError) {
  testing::writeFile(dir_.join("blocker"), "");
  testing::writeFile(
      configPath(),
      "[Paths]\nWatchDir=" + dir_.join("blocker/Inbox") +
          "\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\nBearerToken=t-0123456789abcd"
          "\n[Logging]\nFilePath=" +
          logPath() + "\nConsole=no\nLevel=ERROR\n");
  auto r = run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(log().find("Kavrena v1.0.10 starting..."), std::string::npos) << log();
  EXPECT_NE(log().find("Failed to start file monitoring:"), std::string::npos) << log();
  // A warning is below ERROR.
  EXPECT_EQ(log().find("Warning: Failed to create directory"), std::string::npos) << log();
}

}  // namespace
}  // namespace zrn
