/*
 * Checks the logger's line format, locking, level filter and choice of destinations. Console
 * stands in for standard output and standard error by collecting the lines a sink receives, and
 * messages() checks each line against the expected form and strips it to its message, so tests
 * compare plain texts without depending on the time. The AgentLog tests open real files in a
 * temporary folder and compare what reached the file, the console and the error logger.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

// A console stand-in that records whole lines and may refuse them.
struct Console {
  std::vector<std::string> lines;
  bool refuse = false;
  Logger::Sink sink() {
    // The sink keeps a pointer to this Console, which must therefore outlive the logger and stay
    // in place. The line is recorded before it is refused, so tests can see that it was offered.
    // There is no lock here: with several threads, the logger's own lock protects `lines`.
    return [this](std::string_view l) {
      lines.emplace_back(l);
      return !refuse;
    };
  }
};

// The group captures the message alone. A dot does not match a line feed, so two lines run
// together cannot pass as one.
const std::regex kAgentLine(R"(\[ZRN-Agent\] \d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
const std::regex kDefaultLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");

// The messages of `text`, each line checked against `form`.
std::vector<std::string> messages(const std::string& text, const std::regex& form) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // The line keeps its LF, which the forms require; a last line without one fails the check.
    std::string line = text.substr(start, end == std::string::npos ? end : end + 1 - start);
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, form)) << "line: " << line;
    // After a failed match `m` is empty, so the raw line is returned and shows up in the caller's
    // comparison.
    out.push_back(m.size() > 1 ? m[1].str() : line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l;
  return s;
}

TEST(Logger, LineFormsOneLinePerCall) {
  Console out;
  Logger agentLog(std::string(kAgentLogPrefix), {out.sink()});
  Logger plain("", {out.sink()});
  agentLog.log("one");
  // This message brings its own LF, and the form accepts only one, so a second one added by the
  // logger would fail.
  agentLog.log("two\n");
  agentLog.logf("Failed to {} {}: {}", "TEST", "X", "Unknown action TEST");
  plain.log("Failed to load configuration:missing required configuration fields");
  ASSERT_EQ(out.lines.size(), 4u);
  EXPECT_EQ(messages(out.lines[0] + out.lines[1] + out.lines[2], kAgentLine),
            (std::vector<std::string>{"one", "two", "Failed to TEST X: Unknown action TEST"}));
  EXPECT_EQ(messages(out.lines[3], kDefaultLine),
            std::vector<std::string>{
                "Failed to load configuration:missing required configuration fields"});
}

TEST(Logger, ConcurrentLinesNeverMix) {
  Console out;
  Logger log(std::string(kAgentLogPrefix), {out.sink()});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      // Each thread writes one letter only, so a line mixed from two threads would hold two
      // different letters.
      for (int i = 0; i < 200; ++i) log.log(std::string(100, static_cast<char>('a' + t)));
    });
  }
  // Destroying the jthreads joins them, so `lines` is complete and no longer written when it is
  // read below.
  threads.clear();
  auto got = messages(joined(out.lines), kAgentLine);
  // 4 threads with 200 lines each.
  ASSERT_EQ(got.size(), 800u);
  for (const auto& m : got) EXPECT_EQ(m, std::string(100, m[0]));
}

// Each line has its level; the configured Level keeps those at or above it.
// Lines that say why the agent starts and stops pass at every level.
TEST(Logger, LevelKeepsLinesAtOrAboveIt) {
  const struct {
    const char* level;
    std::vector<std::string> kept;
  } cases[] = {
      {"DEBUG", {"debug", "info", "WARNING: warn", "named warn", "error", "always"}},
      {"INFO", {"info", "WARNING: warn", "named warn", "error", "always"}},
      {"WARN", {"WARNING: warn", "named warn", "error", "always"}},
      {"ERROR", {"error", "always"}},
      {"debug", {"info", "WARNING: warn", "named warn", "error", "always"}},  // not a level: INFO
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Console out;
    Logger log("", {out.sink()});
    Config config;
    config.LogLevel = c.level;
    log.apply(config);
    // The same six lines are sent in every case, through both the plain and the formatting calls.
    // "WARNING: warn" gets its level from its text and "named warn" from the call, so both must be
    // kept or dropped together.
    log.debugf("{}", "debug");
    log.log("info");
    log.log("WARNING: warn");
    log.warnf("named {}", "warn");
    log.error("error");
    log.always("always");
    EXPECT_EQ(messages(joined(out.lines), kDefaultLine), c.kept);
  }
  // A logger that no configuration was applied to writes every line.
  Console out;
  Logger fresh("", {out.sink()});
  fresh.debug("debug");
  EXPECT_EQ(out.lines.size(), 1u);
}

class AgentLog : public ::testing::Test {
 protected:
  std::string logPath() const { return dir.join("agent.log"); }
  std::vector<std::string> errorLines() const {
    return messages(joined(errors.lines), kDefaultLine);
  }

  testing::TempDir dir;
  Console console;
  Console errors;
  // Declared after `errors`, because members are initialised in order and the sink points into
  // that object.
  Logger errorLog{"", {errors.sink()}};
};

TEST_F(AgentLog, FileAndConsoleWhenConsoleOn) {
  auto log = openAgentLog(logPath(), true, console.sink(), errorLog);
  log->log("hello");
  // The file is read while the logger is still open, so a line must have reached it by the time
  // log() returns.
  EXPECT_EQ(messages(testing::readFile(logPath()), kAgentLine), std::vector<std::string>{"hello"});
  EXPECT_EQ(messages(joined(console.lines), kAgentLine), std::vector<std::string>{"hello"});
  EXPECT_TRUE(errors.lines.empty());
}

TEST_F(AgentLog, FileAloneWhenConsoleOff) {
  auto log = openAgentLog(logPath(), false, console.sink(), errorLog);
  log->log("hello");
  EXPECT_EQ(messages(testing::readFile(logPath()), kAgentLine), std::vector<std::string>{"hello"});
  EXPECT_TRUE(console.lines.empty());
}

// The file is the log of record: a line the console refuses still reaches it.
TEST_F(AgentLog, LineRefusedByConsoleStillReachesFile) {
  console.refuse = true;
  auto log = openAgentLog(logPath(), true, console.sink(), errorLog);
  log->log("kept");
  // The console was offered the line and refused it, which must not stop the delivery to the file.
  EXPECT_EQ(console.lines.size(), 1u);
  EXPECT_EQ(messages(testing::readFile(logPath()), kAgentLine), std::vector<std::string>{"kept"});
}

TEST_F(AgentLog, ExistingFileIsAppendedTo) {
  testing::writeFile(logPath(), "earlier line\n");
  // The logger is a temporary destroyed at the end of the statement, so the first run's log is
  // closed before the second opens the same file.
  openAgentLog(logPath(), false, console.sink(), errorLog)->log("first run");
  openAgentLog(logPath(), false, console.sink(), errorLog)->log("second run");
  std::string text = testing::readFile(logPath());
  ASSERT_TRUE(text.starts_with("earlier line\n"));
  // 13 is the length of "earlier line" with its LF; that line has no prefix or date and would not
  // match the form.
  EXPECT_EQ(messages(text.substr(13), kAgentLine),
            (std::vector<std::string>{"first run", "second run"}));
}

TEST_F(AgentLog, UnopenableFileFallsBackToConsole) {
  // The folder does not exist and is not created, so opening the file fails.
  std::string path = dir.join("no-such-folder/agent.log");
  // The console is asked to be off, yet must receive the line once the file is unavailable.
  auto log = openAgentLog(path, false, console.sink(), errorLog);
  log->log("still seen");
  auto errs = errorLines();
  // Stops the test before errs[0] is read from an empty list.
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_TRUE(errs[0].starts_with("Failed to open log file " + path + ": ")) << errs[0];
  EXPECT_EQ(messages(joined(console.lines), kAgentLine), std::vector<std::string>{"still seen"});
}

}  // namespace
}  // namespace zrn
