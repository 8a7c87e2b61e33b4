// The command line of the built zrnagent, run as a user would: a copy of the
// executable in an empty folder, with or without a config.ini beside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "core/config.h"
#include "core/version.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/agent_binary.h"
#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;

const std::regex kAgentLine(R"(\[ZRN-Agent\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");
const std::regex kDefaultLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

// The messages of log text whose every line has the form `form`.
std::vector<std::string> messages(const std::string& text, const std::regex& form) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line in: " << text;
    std::string line = text.substr(start, end - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << "line: " << line;
    out.push_back(m.size() > 1 ? m[1].str() : line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class Cli : public testing::AgentBinaryTest {
 protected:
  // A valid config.ini; its terminal is a closed loopback port.
  void writeConfig(const std::string& logging, const std::string& extra = "") {
    testing::writeFile(configPath(), "[Paths]\nWatchDir=" + dir_.join("Inbox") +
                                         "\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\n"
                                         "BearerToken=test-token\nTimeout=5\n[Logging]\n" +
                                         logging + extra);
  }
};

TEST_F(Cli, FirstRunWritesTheTemplateAndStops) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"install"}, {"status"}}) {
    SCOPED_TRACE(args.empty() ? "(no argument)" : args[0]);
    fs::remove(platform::pathFromUtf8(configPath()));
    auto r = run(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        messages(r.err, kDefaultLine),
        std::vector<std::string>{"Created default config.ini - please configure and restart"});

    // The template loads back to the defaults, with this system's folders.
    auto loaded = loadConfig(configPath());
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->WatchDir, platform::defaultLocations().watchDir);
    EXPECT_EQ(loaded->CharacterMapping, defaultCharacterMapping());
    // The token and the PIN go into it: readable by its owner only (on
    // Windows the folder's permissions decide).
    if (fs::path::preferred_separator == '/') {
      EXPECT_EQ(fs::status(platform::pathFromUtf8(configPath())).permissions(),
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  EXPECT_FALSE(fs::exists(platform::pathFromUtf8(logPath())));
}

TEST_F(Cli, BadConfigurationIsFatal) {
  // A missing required field is named ahead of the fatal line.
  const struct {
    std::string text;
    std::string arg;
    std::vector<std::string> want;
  } cases[] = {
      {"[Paths\n", "", {"Failed to load configuration:unclosed section: [Paths"}},
      {"[Paths]\nWatchDir=/in\n[API]\nEndpoint=http://127.0.0.1:9/api/invoices\n",
       "status",
       {"WARNING: [API] BearerToken is missing or empty: it is required (the terminal's token)",
        "Failed to load configuration:missing required configuration fields"}},
      {"[API]\nBearerToken=t\nEndpoint=http://127.0.0.1:9/api/invoices\n",
       "stop",
       {"WARNING: [Paths] WatchDir is missing or empty: it is required (the inbox folder)",
        "Failed to load configuration:missing required configuration fields"}},
  };
  for (const auto& c : cases) {
    testing::writeFile(configPath(), c.text);
    auto r = run(c.arg.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.arg});
    EXPECT_EQ(r.exitCode, 1) << c.want.back();
    EXPECT_EQ(messages(r.err, kDefaultLine), c.want);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, UnknownWordIsRefusedAsAVerb) {
  const std::string want =
      "Failed to TEST Kavrena - Automatic Fiscal Invoice Processing: Unknown action TEST";
  writeConfig("FilePath=" + logPath() + "\nConsole=yes\n");
  auto r = run({"TEST"});
  EXPECT_EQ(r.exitCode, 1);
  // The console has the one line naming the command meant (standard
  // error); the refusal goes to the log file only.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(messages(testing::readFile(logPath()), kAgentLine), std::vector<std::string>{want});

  // Console off: the file alone, appended to.
  writeConfig("FilePath=" + logPath() + "\nConsole=no\n");
  r = run({"Status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(
      messages(testing::readFile(logPath()), kAgentLine),
      (std::vector<std::string>{want,
                                "Failed to Status Kavrena - Automatic Fiscal Invoice Processing: "
                                "Unknown action Status"}));
}

// config.ini is read once per run: what it warns about shows once, for a
// console command and for a word taken as a service verb alike.
TEST_F(Cli, ConfigurationWarningsShowOnce) {
  writeConfig("FilePath=" + logPath() + "\nConsole=no\n", "[Test]\nTestMode=yes\n");
  for (const char* word : {"TEST", "status"}) {
    SCOPED_TRACE(word);
    auto r = run({word});
    std::vector<std::string> want = {
        "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: TestMode is enabled but InvoiceType is 'Normal'",
        "   Automatically overriding to 'Training' to prevent real fiscal invoices"};
    if (std::string(word) == "TEST") {
      want.push_back("unknown command TEST: did you mean test? (" +
                     platform::defaultLocations().programName + " --help)");
    }
    EXPECT_EQ(messages(r.err, kDefaultLine), want);
  }
}

TEST_F(Cli, UnopenableLogFileFallsBackToStandardOutput) {
  std::string path = dir_.join("no-such-folder/agent.log");
  writeConfig("FilePath=" + path + "\nConsole=no\n");
  auto r = run({"TEST"});
  EXPECT_EQ(r.exitCode, 1);
  auto errs = messages(r.err, kDefaultLine);
  // Standard error ends with the line that points at the command meant.
  ASSERT_FALSE(errs.empty());
  EXPECT_EQ(errs.back(), "unknown command TEST: did you mean test? (" +
                             platform::defaultLocations().programName + " --help)");
  errs.pop_back();
  ASSERT_FALSE(errs.empty());
  for (const auto& e : errs) {
    EXPECT_TRUE(e.starts_with("Failed to open log file " + path + ": ")) << e;
  }
  EXPECT_EQ(
      messages(r.out, kAgentLine),
      std::vector<std::string>{
          "Failed to TEST Kavrena - Automatic Fiscal Invoice Processing: Unknown action TEST"});
}

// Only the first argument counts.
TEST_F(Cli, FurtherArgumentsAreIgnored) {
  writeConfig("FilePath=" + logPath() + "\nConsole=yes\n");
  auto withWords = run({"status", "extra", "words"});
  auto alone = run({"status"});
  EXPECT_EQ(withWords.exitCode, alone.exitCode);
  // Standard output holds the command's own lines and the agent log lines.
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_EQ(std::regex_replace(withWords.out, stamp, ""), std::regex_replace(alone.out, stamp, ""));
  EXPECT_EQ(messages(withWords.err, kDefaultLine), messages(alone.err, kDefaultLine));

  auto refused = run({"TEST", "status"});
  EXPECT_EQ(refused.exitCode, 1);
}

// A setting that could not be read is named on standard error and in the
// log, once, whatever the command.
TEST_F(Cli, UnreadableSettingIsNamedOnceOnStandardErrorAndInTheLog) {
  const std::string want =
      "WARNING: [API] RetryDelay=soon is not a whole number; using the default 1";
  for (const char* verb : {"attention", "TEST"}) {
    SCOPED_TRACE(verb);
    fs::remove(platform::pathFromUtf8(logPath()));
    writeConfig("FilePath=" + logPath() + "\nConsole=no\n", "[API]\nRetryDelay=soon\n");
    auto r = run({verb});
    EXPECT_EQ(r.exitCode, 1);
    std::vector<std::string> wantErr = {want};
    if (std::string(verb) == "TEST") {
      wantErr.push_back("unknown command TEST: did you mean test? (" +
                        platform::defaultLocations().programName + " --help)");
    }
    EXPECT_EQ(messages(r.err, kDefaultLine), wantErr);
    auto logged = messages(testing::readFile(logPath()), kAgentLine);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), want), 1) << testing::readFile(logPath());
  }
}

// The entries of a folder, by name.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(platform::pathFromUtf8(dir))) {
    out.push_back(platform::utf8FromPath(e.path().filename()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Asking for the usage or the version in an empty folder answers on standard
// output and leaves the folder as it was: no template, no log.
TEST_F(Cli, HelpAndVersionTouchNothing) {
  const auto before = entries(dir_.path());
  std::vector<std::string> helpWords = {"--help", "-h", "help"};
  if (platform::defaultLocations().slashSwitches) helpWords.push_back("/?");
  for (const auto& word : helpWords) {
    SCOPED_TRACE(word);
    auto r = run({word});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    const std::string& usage = r.out;
    EXPECT_TRUE(usage.starts_with(platform::defaultLocations().programName + " " + kVersion))
        << usage;
    // Where the settings are read from, and where to read more.
    EXPECT_NE(usage.find(configPath()), std::string::npos) << usage;
    EXPECT_NE(usage.find("README"), std::string::npos) << usage;
    for (const char* listed : {"  test ", "  status ", "  settings ", "  attention ",
                               "install, uninstall, start, stop, restart", "--version"}) {
      EXPECT_NE(usage.find(listed), std::string::npos) << listed << " missing from\n" << usage;
    }
    // The test command's line warns that it signs a real invoice.
    const auto testLine = usage.find("  test ");
    ASSERT_NE(testLine, std::string::npos);
    EXPECT_NE(usage.substr(testLine, usage.find('\n', testLine) - testLine).find("100.00"),
              std::string::npos)
        << usage;
    EXPECT_EQ(entries(dir_.path()), before);
  }
  for (const char* word : {"--version", "version"}) {
    auto r = run({word});
    EXPECT_EQ(r.exitCode, 0) << word;
    EXPECT_EQ(r.out, std::string("zrnagent ") + kVersion + "\n") << word;
    EXPECT_EQ(r.err, "") << word;
  }
  EXPECT_EQ(entries(dir_.path()), before);
  // Only the exact words: anything else is still a refused verb.
  writeConfig("FilePath=" + logPath() + "\nConsole=no\n");
  EXPECT_EQ(run({"--HELP"}).exitCode, 1);
}

// The console commands tell a script whether their check passed.
TEST_F(Cli, ConsoleCommandsExitWithTheirOutcome) {
  testing::SimServer sim({"--token", "good-token-0123456789"});
  ZRN_SIM_OR_SKIP(sim);
  const struct {
    const char* command;
    std::string endpoint;
    const char* token;
    const char* extra;
    int exitCode;
    const char* shown;  // a line of the printed outcome
  } cases[] = {
      {"attention", sim.endpoint(), "good-token-0123456789", "", 0, "✅ SUCCESS"},
      {"attention", sim.endpoint(), "wrong-token-0123456789", "", 1, "❌ FAILED (HTTP 401)"},
      {"status", sim.endpoint(), "good-token-0123456789", "", 0, "✅ SUCCESS"},
      {"status", "http://127.0.0.1:9/api/invoices", "good-token-0123456789", "", 1, "❌ FAILED"},
      {"settings", sim.endpoint(), "wrong-token-0123456789", "", 1, "❌ FAILED (HTTP 401)"},
      {"settings", sim.endpoint(), "good-token-0123456789", "", 0, "✅ SUCCESS"},
      {"test", sim.endpoint(), "good-token-0123456789", "", 0, "SUCCESS"},
      {"test", sim.endpoint(), "wrong-token-0123456789", "", 1, "FAILED"},
      {"test", "http://127.0.0.1:9/api/invoices", "t-0123456789abcd", "[Test]\nDryRun=yes\n", 0,
       "DRY RUN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.token + " " + c.extra);
    testing::writeFile(
        configPath(),
        "[Paths]\nWatchDir=" + dir_.join("Inbox") + "\nArchiveDir=" + dir_.join("Archive") +
            "\nErrorDir=" + dir_.join("Error") + "\nProcessingDir=" + dir_.join("Processing") +
            "\n[API]\nEndpoint=" + c.endpoint + "\nBearerToken=" + c.token +
            "\nTimeout=10\nRetryAttempts=0\n[Logging]\nFilePath=" + logPath() + "\nConsole=no\n" +
            c.extra);
    auto r = run({c.command});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace zrn
