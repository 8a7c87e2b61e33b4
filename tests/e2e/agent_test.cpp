// End-to-end tests of the running agent: the real zrnagent binary (ZRNAGENT)
// against the terminal simulator zrnsim (ZRNSIM) on 127.0.0.1, in temporary
// folders, started and stopped as a user would (Ctrl+C / SIGTERM).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "core/timefmt.h"
#include "intake/filing.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/samples.h"
#include "support/sim.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using platform::joinPath;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer;
using testing::delayed;
using testing::kNoItems;
using testing::kSale;
using testing::readFile;
using testing::SimAnswer;
using testing::SimServer;
using testing::TempDir;
using testing::writeFile;

// A sale whose first item carries a tag (ZRNTAG-nnnn), by which the
// terminal's record of signed invoices is tied back to the file.
std::string taggedSale(const std::string& tag) {
  return "V;BR. RN U PROGRAMU: 1001, 14.03.2025\r\n"
         "K;0;1;;;;;;\r\n"
         "S;" +
         tag +
         ";1.20;2;KOM;17;2;0;3870001000012\r\n"
         "T;0;2.40\r\n";
}

const std::string kUnavailable =
    "API error (HTTP 503): Service temporarily unavailable, try again later";

fs::path p(const std::string& s) { return platform::pathFromUtf8(s); }

// One installation of the agent in a temporary folder: the binary with its
// config.ini beside it, the four folders and the log file.
class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = testing::installAgent(dir);
    if (exe.empty()) GTEST_SKIP() << "ZRNAGENT names no zrnagent binary";
    ZRN_SIM_OR_SKIP(sim);
    settings = {
        {"Paths", "WatchDir", dir.join("Inbox")},
        {"Paths", "ArchiveDir", dir.join("Archive")},
        {"Paths", "ErrorDir", dir.join("Error")},
        {"Paths", "ProcessingDir", dir.join("Processing")},
        {"API", "Endpoint", sim.endpoint()},
        {"API", "BearerToken", "e2e-token-0123456789"},
        {"API", "Timeout", "10"},
        {"Logging", "FilePath", dir.join("agent.log")},
        {"Logging", "Console", "no"},
        {"Service", "PollInterval", "60"},
    };
    writeConfig();
  }
  void TearDown() override {
    if (agent) {
      agent->kill();
      agent->waitFor(10s);
    }
  }

  // Sets one setting (replacing an earlier value) for the next writeConfig.
  void set(const std::string& section, const std::string& key, const std::string& value) {
    for (auto& s : settings) {
      if (s[0] == section && s[1] == key) {
        s[2] = value;
        return;
      }
    }
    settings.push_back({section, key, value});
  }
  std::string configText() const {
    std::string text;
    for (const char* section :
         {"Paths", "API", "Invoice", "Test", "Logging", "Service", "Receipt", "Portal"}) {
      text += fmt::format("[{}]\n", section);
      for (const auto& s : settings) {
        // Backquotes keep Windows paths (backslashes) literal.
        if (s[0] == section) text += fmt::format("{}=`{}`\n", s[1], s[2]);
      }
    }
    return text;
  }
  void writeConfig() { writeFile(dir.join("config.ini"), configText()); }

  void start() {
    log.clear();
    logOffset = fs::exists(p(dir.join("agent.log"))) ? fs::file_size(p(dir.join("agent.log"))) : 0;
    auto spawned = platform::Process::spawn(exe, {}, {environment, dir.path()});
    ASSERT_TRUE(spawned) << spawned.error().message();
    agent = std::move(*spawned);
    ASSERT_TRUE(waitForLine("Agent is running")) << dump();
  }
  // Ctrl+C (SIGTERM on POSIX, Ctrl+Break on Windows): the clean stop.
  void stop() {
    ASSERT_TRUE(agent);
    agent->terminate();
    auto code = agent->waitFor(60s);
    ASSERT_TRUE(code) << "the agent did not end\n" << dump();
    EXPECT_EQ(*code, 0) << dump();
    agent.reset();
    readLog();
  }
  // The end of a process that gets no chance to clean up.
  void crash() {
    agent->kill();
    agent->waitFor(10s);
    agent.reset();
  }

  // The agent log of the current run, without prefix and time.
  const std::vector<std::string>& readLog() {
    std::string text = readFile(dir.join("agent.log"));
    text = text.size() > logOffset ? text.substr(logOffset) : "";
    log.clear();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      std::string line = text.substr(at, end - at);
      if (line.starts_with("[ZRN-Agent] ") && line.size() >= 32) line = line.substr(32);
      log.push_back(line);
      at = end + 1;
    }
    return log;
  }
  bool hasLine(const std::string& line) {
    for (const auto& l : readLog()) {
      if (l == line) return true;
    }
    return false;
  }
  size_t indexOf(const std::string& prefix) {
    readLog();
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].starts_with(prefix)) return i;
    }
    return SIZE_MAX;
  }
  bool waitForLine(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return testing::eventually([&] { return hasLine(line); }, limit);
  }
  bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds limit = 30s) {
    return testing::eventually([&] { return indexOf(prefix) != SIZE_MAX; }, limit);
  }
  std::string dump() {
    std::string out = "agent log:\n";
    for (const auto& l : readLog()) out += "  " + l + "\n";
    if (agent) out += "stderr:\n" + agent->err();
    return out;
  }

  // Puts a file into the inbox in one step (written beside, then renamed).
  void drop(const std::string& name, const std::string& content = kSale) {
    std::string staging = dir.join("staging-" + name);
    writeFile(staging, content);
    fs::rename(p(staging), p(dir.join("Inbox/" + name)));
  }
  std::string today() const { return dayFolderName(platform::localNow()); }
  std::string archived(const std::string& name) {
    return dir.join("Archive/" + today() + "/" + name);
  }
  std::string failed(const std::string& name) { return dir.join("Error/" + today() + "/" + name); }
  std::string reasonOf(const std::string& name) {
    std::string record = readFile(failed(name) + ".error.txt");
    auto at = record.find("Reason: ");
    return at == std::string::npos ? "" : record.substr(at + 8, record.size() - at - 9);
  }
  // INP files filed under `root` (Archive or Error), in every day folder.
  int filedCount(const std::string& root) {
    int n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(p(root), ec), end; !ec && it != end;
         it.increment(ec)) {
      n += it->is_regular_file() && it->path().extension() == ".INP";
    }
    return n;
  }
  // INP files waiting in the inbox or the processing folder.
  int waitingCount() {
    int n = 0;
    for (const char* folder : {"Inbox", "Processing"}) {
      std::error_code ec;
      for (fs::directory_iterator it(p(dir.join(folder)), ec), end; !ec && it != end;
           it.increment(ec)) {
        n += it->is_regular_file() && it->path().extension() == ".INP";
      }
    }
    return n;
  }
  // What the processing folder holds besides the running agent's lock file.
  std::vector<std::string> leftInProcessing() {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(p(dir.join("Processing")), ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = platform::utf8FromPath(it->path().filename());
      if (name != "zrnagent-processing.lock") names.push_back(name);
    }
    return names;
  }
  // How often the terminal signed each tagged sale (see taggedSale).
  std::map<std::string, int> signingsByTag(SimServer& terminal) {
    std::map<std::string, int> out;
    for (const auto& i : terminal.invoices()) {
      auto at = i.requestBody.find("ZRNTAG-");
      out[at == std::string::npos ? "" : i.requestBody.substr(at, 11)]++;
    }
    return out;
  }
  // Every tag signed exactly once by `terminal`, and nothing else signed.
  void expectEachSignedOnce(const std::vector<std::string>& tags, SimServer& terminal) {
    auto signings = signingsByTag(terminal);
    for (const auto& t : tags) EXPECT_EQ(signings[t], 1) << t;
    EXPECT_EQ(signings.size(), tags.size());
  }
  int submissions() {
    int n = 0;
    for (const auto& r : sim.requests()) n += r.method == "POST" && r.path == "/api/invoices";
    return n;
  }
  std::string statusWord() {
    std::string s = readFile(dir.join("status.json"));
    auto at = s.find("\"status\": \"");
    return at == std::string::npos ? "" : s.substr(at + 11, s.find('"', at + 11) - at - 11);
  }

  SimServer sim;
  TempDir dir;
  std::string exe;
  std::vector<std::array<std::string, 3>> settings;
  // Added to the agent's environment (ZRN_TEST_TIMINGS shrinks its waits).
  std::vector<std::pair<std::string, std::string>> environment;
  std::unique_ptr<platform::Process> agent;
  std::vector<std::string> log;
  uintmax_t logOffset = 0;
};

TEST_F(AgentE2E, DroppedFileIsArchivedWithSideFilesAndStatusMovesThroughItsWords) {
  // Watch status.json from before the start; a fast start may hide "starting".
  std::vector<std::string> words;
  std::atomic<bool> watching{true};
  std::jthread watcher([&] {
    while (watching) {
      std::string w = statusWord();
      if (!w.empty() && (words.empty() || words.back() != w)) words.push_back(w);
      std::this_thread::sleep_for(1ms);
    }
  });
  start();
  EXPECT_EQ(log.front(), "Kavrena v1.0.10 starting...");
  EXPECT_EQ(statusWord(), "running");

  drop("K0001.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0001.INP")) << dump();
  EXPECT_EQ(readFile(archived("K0001.INP")), kSale);
  auto answer = json::readInvoiceResponse(readFile(archived("K0001.INP.response.json")));
  ASSERT_TRUE(answer);
  ASSERT_EQ(sim.invoices().size(), 1u);
  EXPECT_EQ(answer->InvoiceNumber, sim.invoices()[0].invoiceNumber);
  EXPECT_EQ(readFile(archived("K0001.INP.receipt.txt")), answer->Journal);
  EXPECT_NE(readFile(dir.join("status.json")).find("\"last_processed\": \"K0001.INP\""),
            std::string::npos);
  EXPECT_EQ(leftInProcessing(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(p(dir.join("Inbox"))));

  stop();
  watching = false;
  watcher.join();
  EXPECT_EQ(log[log.size() - 2], "Service stopping...");
  EXPECT_EQ(log.back(), "All processing completed");
  EXPECT_EQ(statusWord(), "stopped");
  const std::vector<std::string> order{"starting", "running", "stopping", "stopped"};
  size_t next = 0;
  for (const auto& w : words) {
    while (next < order.size() && order[next] != w) ++next;
    EXPECT_LT(next, order.size()) << "word out of order: " << w;
  }
  EXPECT_NE(std::find(words.begin(), words.end(), "running"), words.end());
}

// The configuration names no HoldWhenTerminalUnavailable: a terminal that is
// not ready files the sale as an error, as before the setting existed.
TEST_F(AgentE2E, EachFailurePathFilesOneErrorWithItsReason) {
  start();
  struct Case {
    std::string name;
    std::vector<SimAnswer> script;
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"noitems.INP", {}, kNoItems, "Parse error: no items found in invoice"},
      {"refused.INP",
       {answer("POST", "/api/invoices", 400,
               R"({"message":"Invalid tax label","statusCode":2310})")},
       kSale,
       "API error: API error (HTTP 400): Invalid tax label"},
      {"notready.INP",
       {answer("GET", "/api/status", 500, "terminal busy", "text/plain")},
       kSale,
       "POS terminal not ready: POS terminal not ready (HTTP 500): terminal busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.script.empty()) sim.script(c.script);
    drop(c.name, c.content);
    ASSERT_TRUE(waitForLine("Moved to error: " + c.name + " - " + c.reason)) << dump();
    EXPECT_EQ(reasonOf(c.name), c.reason);
  }
  EXPECT_TRUE(hasLine("Non-retryable error: API error (HTTP 400): Invalid tax label"));
  EXPECT_TRUE(hasLine("POS terminal not ready: POS terminal not ready (HTTP 500): terminal busy"));
  EXPECT_EQ(submissions(), 1);
  EXPECT_TRUE(sim.invoices().empty());
  stop();
  std::string status = readFile(dir.join("status.json"));
  EXPECT_NE(status.find("\"files_error\": 3,"), std::string::npos) << status;
  EXPECT_NE(status.find("\"last_error\": \"POS terminal not ready: "), std::string::npos) << status;
}

// A price or an amount that is not a number is never signed as 0.00: the
// file goes to the error folder with a reason a person can act on, and the
// terminal gets nothing.
TEST_F(AgentE2E, UnreadableNumberIsFiledAsAnErrorAndNeverSubmitted) {
  start();
  const struct {
    std::string name;
    std::string content;
    std::string reason;
  } cases[] = {
      {"comma.INP", "K;0;1;;\r\nS;KRUH;12,50;1;KOM;17;2;0;3870001000012\r\nT;0;12,50\r\n",
       R"(Parse error: line 2: unit price (field 2) is not a number: "12,50")"},
      {"letter.INP", "K;0;1;;\r\nS;KRUH;1.20;1;KOM;17;2;0;3870001000012\r\nT;0;12,5O\r\n",
       R"(Parse error: line 3: payment amount (field 2) is not a number: "12,5O")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop(c.name, c.content);
    ASSERT_TRUE(waitForLine("Moved to error: " + c.name + " - " + c.reason)) << dump();
    EXPECT_EQ(reasonOf(c.name), c.reason);
    EXPECT_EQ(readFile(failed(c.name)), c.content);
  }
  stop();
  EXPECT_EQ(submissions(), 0);
  EXPECT_TRUE(sim.invoices().empty());
  EXPECT_EQ(filedCount(dir.join("Archive")), 0);
  std::string status = readFile(dir.join("status.json"));
  EXPECT_NE(status.find("\"files_error\": 2,"), std::string::npos) << status;
}

// A back office that writes a sale into the inbox in pieces, closing the
// file in between: the pieces that do not look like a whole sale (no
// payment line yet, a line cut in its middle) stay in the inbox until the
// file has been unchanged for SettleSeconds, and the sale is signed once,
// whole, with every item.
TEST_F(AgentE2E, FileWrittenInPiecesIsSignedOnceWhole) {
  set("Service", "SettleSeconds", "5");
  writeConfig();
  start();
  const std::string pieces[] = {
      "V;BR. RN U PROGRAMU: 1001, 14.03.2025\r\nK;0;1;;;;;;\r\n"
      "S;ZRNTAG-0001;1.20;2;KOM;17;2;0;3870001000012\r\n",
      "S;MLIJEKO 1L;1.50;2;KOM;17;2;0;3871234567890\r\nS;MLIJ",
      "EKO 2L;2.50;1;KOM;17;2;0;3871234567891\r\nT;0;8.40\r\n",
  };
  const std::string path = dir.join("Inbox/SLOW0.INP");
  std::string whole;
  for (const auto& piece : pieces) {
    {
      std::ofstream out(p(path), std::ios::binary | std::ios::app);
      out << piece;
    }
    whole += piece;
    // The writer's pauses between its goes: up to 3 seconds.
    std::this_thread::sleep_for(piece == pieces[0] ? 3s : 500ms);
  }
  ASSERT_TRUE(waitForLine("Successfully processed and archived: SLOW0.INP")) << dump();
  EXPECT_TRUE(hasLine(
      "SLOW0.INP does not look like a whole sale yet - it is taken once it has stayed unchanged "
      "for 5s ([Service] SettleSeconds)"))
      << dump();
  EXPECT_EQ(readFile(archived("SLOW0.INP")), whole);
  ASSERT_EQ(sim.invoices().size(), 1u) << dump();
  auto request = json::readInvoiceRequest(sim.invoices()[0].requestBody);
  ASSERT_TRUE(request);
  ASSERT_EQ(request->InvoiceRequest.Items.size(), 3u);
  EXPECT_EQ(request->InvoiceRequest.Items[2].Name, "MLIJEKO 2L");
  EXPECT_EQ(filedCount(dir.join("Archive")), 1);
  EXPECT_EQ(filedCount(dir.join("Error")), 0);
  stop();
}

#ifndef _WIN32
// The agent as its service user, the back office as another user of its
// group: a 0644 file of the back office is signed (the completeness check
// only reads it), and a file the agent may not read is filed at once with a
// reason that names the permission, the file's owner and the agent's user.
// Needs root to run the agent as another user (setpriv); uids without an
// account name are shown by number.
TEST_F(AgentE2E, FileOfAnotherUserIsSignedWhenReadableAndRefusedAtOnceWhenNot) {
  const std::string setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !fs::exists(setpriv)) GTEST_SKIP() << "needs root and setpriv";
  const int agentUid = 64411, officeUid = 64412, group = 64411;
  set("Service", "SettleSeconds", "1");
  writeConfig();
  for (const char* folder : {"Inbox", "Archive", "Error", "Processing"}) {
    fs::create_directories(p(dir.join(folder)));
  }
  for (auto& e : fs::recursive_directory_iterator(p(dir.path()))) {
    ASSERT_EQ(::chown(e.path().c_str(), agentUid, group), 0) << e.path();
  }
  ASSERT_EQ(::chown(dir.path().c_str(), agentUid, group), 0);
  fs::permissions(p(dir.join("Inbox")), fs::perms(0775));

  log.clear();
  auto spawned =
      platform::Process::spawn(setpriv,
                               {"--reuid=" + std::to_string(agentUid),
                                "--regid=" + std::to_string(group), "--clear-groups", exe},
                               {{}, dir.path()});
  ASSERT_TRUE(spawned) << spawned.error().message();
  agent = std::move(*spawned);
  ASSERT_TRUE(waitForLine("Agent is running")) << dump();

  auto dropAs = [&](const std::string& name, fs::perms mode) {
    std::string staging = dir.join("staging-" + name);
    writeFile(staging, kSale);
    ASSERT_EQ(::chown(staging.c_str(), officeUid, group), 0);
    fs::permissions(p(staging), mode);
    fs::rename(p(staging), p(dir.join("Inbox/" + name)));
  };
  dropAs("READABLE.INP", fs::perms(0644));
  ASSERT_TRUE(waitForLine("Successfully processed and archived: READABLE.INP")) << dump();
  EXPECT_EQ(sim.invoices().size(), 1u);

  dropAs("PRIVATE.INP", fs::perms(0600));
  const std::string reason = "Cannot read the file: open " + dir.join("Processing/PRIVATE.INP") +
                             ": permission denied (the file belongs to uid " +
                             std::to_string(officeUid) + "; the agent runs as uid " +
                             std::to_string(agentUid) +
                             "): give the agent's user read access to the files the back office "
                             "writes";
  ASSERT_TRUE(waitForPrefix("Moved to error: PRIVATE.INP - ")) << dump();
  EXPECT_EQ(reasonOf("PRIVATE.INP"), reason) << dump();
  EXPECT_EQ(sim.invoices().size(), 1u);
  stop();
}
#endif

// What the back office never finished is not signed in part: a file cut in
// the middle of a sale line, once it has settled, goes to the error folder
// naming the line; a file in another code page than FileEncoding names goes
// there naming the line and the setting. The terminal gets neither.
TEST_F(AgentE2E, CutOrMisencodedFileIsFiledAsAnErrorNamingTheLine) {
  set("Service", "SettleSeconds", "1");
  set("Service", "FileEncoding", "UTF-8");
  writeConfig();
  start();
  const struct {
    std::string name;
    std::string content;
    std::string reason;
  } cases[] = {
      {"CUT.INP", "K;0;1;;\r\nS;MLIJEKO 1L;1.50;2;KOM;17;2;0;3871234567890\r\nS;MLIJEKO 2.",
       "Parse error: line 3: Sale line has 2 parts, expected at least 9: S;MLIJEKO 2."},
      {"CP1250.INP",
       "K;0;1;;\r\nS;\x8A"
       "E\xC8"
       "ER KRISTAL 1KG;1.20;1;KOM;17;2;0;1\r\nT;0;1.20\r\n",
       "Parse error: line 2 is not valid UTF-8 text (byte 0x8A at column 3), but [Service] "
       "FileEncoding is \"UTF-8\": if the back office writes Windows-1250, set "
       "FileEncoding=Windows-1250 in config.ini"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop(c.name, c.content);
    ASSERT_TRUE(waitForLine("Moved to error: " + c.name + " - " + c.reason)) << dump();
    EXPECT_EQ(reasonOf(c.name), c.reason);
    EXPECT_EQ(readFile(failed(c.name)), c.content);
  }
  stop();
  EXPECT_EQ(submissions(), 0);
  EXPECT_TRUE(sim.invoices().empty());
}

TEST_F(AgentE2E, RetriesPauseLinearlyAndThePINIsUnlockedWhenAsked) {
  SimServer pinSim({"--pin", "4321"});
  ZRN_SIM_OR_SKIP(pinSim);
  set("API", "Endpoint", pinSim.endpoint());
  set("API", "PINCode", "4321");
  writeConfig();
  start();

  // Locked at start: the readiness check unlocks.
  pinSim.config({{"fail5xx", 2}});
  drop("retry.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: retry.INP")) << dump();
  EXPECT_TRUE(hasLine("POS terminal requires PIN unlock"));
  EXPECT_TRUE(hasLine("Retry 1/3 after 1s: " + kUnavailable));
  EXPECT_TRUE(hasLine("Retry 2/3 after 2s: " + kUnavailable));

  // Locked again, the status answer no longer asks: the submission does.
  pinSim.config({{"statusDemandsPin", false}});
  pinSim.lock();
  drop("pin.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: pin.INP")) << dump();
  EXPECT_LT(indexOf("PIN required - attempting to unlock security element..."),
            indexOf("PIN unlocked, retrying invoice..."));
  EXPECT_EQ(pinSim.invoices().size(), 2u);
  stop();
}

TEST_F(AgentE2E, ReloadTakesEffectAfterARenameOverSave) {
  start();
  set("Test", "DryRun", "yes");
  testing::saveByRename(dir.join("config.ini"), configText());
  ASSERT_TRUE(waitForLine("Configuration reloaded successfully")) << dump();
  EXPECT_EQ(statusWord(), "running");

  drop("dry.INP");
  ASSERT_TRUE(waitForLine("DRY RUN - Successfully processed and archived: dry.INP")) << dump();
  EXPECT_EQ(submissions(), 0);

  // A broken save keeps the settings in force.
  writeFile(dir.join("config.ini"), "[Paths\n");
  ASSERT_TRUE(waitForLine("Failed to reload configuration: unclosed section: [Paths")) << dump();
  drop("dry2.INP");
  ASSERT_TRUE(waitForLine("DRY RUN - Successfully processed and archived: dry2.INP")) << dump();
  stop();
}

// A stop cancels a readiness check under way: nothing was sent that could
// sign the sale, so the file waits in the processing folder for the next
// start, which returns it to the inbox and submits it once.
TEST_F(AgentE2E, StopWaitsForFilesInFlight) {
  start();
  sim.script(delayed("GET", "/api/status", 3000));
  drop("slow.INP");
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& r : sim.requests()) {
      if (r.path == "/api/status") return true;
    }
    return false;
  }));
  stop();
  auto stopping = indexOf("Service stopping...");
  auto left = indexOf("Agent stopping - slow.INP is left for the next start");
  auto completed = indexOf("All processing completed");
  ASSERT_NE(left, SIZE_MAX) << dump();
  EXPECT_LT(stopping, left);
  EXPECT_LT(left, completed);
  EXPECT_EQ(statusWord(), "stopped");
  EXPECT_TRUE(fs::exists(p(dir.join("Processing/slow.INP"))));
  EXPECT_EQ(indexOf("Moved to error: slow.INP"), SIZE_MAX) << "nothing went wrong with the sale";

  start();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: slow.INP")) << dump();
  EXPECT_EQ(sim.invoices().size(), 1u);
}

// The terminal signed the invoice, the archive move failed, and the agent
// died: the next start archives it with the saved answer, never submitting
// it a second time.
TEST_F(AgentE2E, AcceptedInvoiceIsArchivedOnceAfterACrash) {
  writeFile(dir.join("not-a-folder"), "");
  set("Paths", "ArchiveDir", dir.join("not-a-folder/Archive"));
  writeConfig();
  start();
  drop("K0042.INP");
  ASSERT_TRUE(waitForPrefix("Failed to archive file: ")) << dump();
  // The signing is logged although the filing failed, and ahead of it.
  ASSERT_EQ(sim.invoices().size(), 1u);
  const std::string signedLine = "Invoice created successfully: " + sim.invoices()[0].invoiceNumber;
  EXPECT_LT(indexOf(signedLine), indexOf("Failed to archive file: ")) << dump();
  crash();

  set("Paths", "ArchiveDir", dir.join("Archive"));
  writeConfig();
  start();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0042.INP")) << dump();
  EXPECT_TRUE(hasLine("Recovering 1 files from processing directory"));
  // Filed from the answer kept by the run that ended: the signing is logged
  // with the filing, as a running agent logs it.
  EXPECT_EQ(indexOf(signedLine) + 1, indexOf("Successfully processed and archived: K0042.INP"))
      << dump();
  auto answer = json::readInvoiceResponse(readFile(archived("K0042.INP.response.json")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->InvoiceNumber, sim.invoices()[0].invoiceNumber);
  EXPECT_EQ(sim.invoices().size(), 1u);
  EXPECT_EQ(submissions(), 1);
  stop();
  EXPECT_EQ(leftInProcessing(), std::vector<std::string>{});
}

// The agent died while the terminal was signing: the outcome is unknown, so
// the file goes to the operator instead of back to the terminal.
TEST_F(AgentE2E, SubmissionInFlightAtACrashIsFiledForTheOperator) {
  start();
  sim.script(delayed("POST", "/api/invoices", 2000));
  drop("K0043.INP");
  ASSERT_TRUE(testing::eventually([&] { return submissions() == 1; })) << dump();
  crash();
  ASSERT_TRUE(testing::eventually([&] { return sim.invoices().size() == 1; }));  // signed after all

  start();
  ASSERT_TRUE(waitForPrefix("Moved to error: K0043.INP - Submission outcome unknown")) << dump();
  EXPECT_NE(reasonOf("K0043.INP").find("Check the terminal's journal"), std::string::npos);
  // Counted once the agent has ended: nothing it started can submit later.
  stop();
  EXPECT_EQ(submissions(), 1);
  EXPECT_EQ(sim.invoices().size(), 1u);
}

// The same crash with the terminal's numbering known: the next start finds
// the invoice in the terminal's journal and archives it with that answer.
TEST_F(AgentE2E, SubmissionInFlightAtACrashIsFoundInTheTerminalsJournal) {
  set("Invoice", "InvoiceNumberPrefix", "ZRN0SIM1-ZRN0SIM1-");
  writeConfig();
  start();
  sim.script(delayed("POST", "/api/invoices", 2000));
  drop("K0044.INP");
  ASSERT_TRUE(testing::eventually([&] { return submissions() == 1; })) << dump();
  crash();
  ASSERT_TRUE(testing::eventually([&] { return sim.invoices().size() == 1; }));

  start();
  const std::string number = sim.invoices()[0].invoiceNumber;
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0044.INP")) << dump();
  EXPECT_TRUE(waitForPrefix(
      fmt::format("Found K0044.INP in the terminal's journal as invoice {} (", number)))
      << dump();
  auto answer = json::readInvoiceResponse(readFile(archived("K0044.INP.response.json")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->InvoiceNumber, number);
  EXPECT_FALSE(readFile(archived("K0044.INP.receipt.txt")).empty());
  stop();
  EXPECT_EQ(submissions(), 1);
  EXPECT_EQ(sim.invoices().size(), 1u);
  EXPECT_FALSE(fs::exists(p(failed("K0044.INP"))));
}

// Killed while the readiness check waits for a slow terminal: nothing was
// sent, so the next start submits the sale as usual.
TEST_F(AgentE2E, KillBeforeAnythingWasSentIsSubmittedAsUsualAfterARestart) {
  start();
  sim.script(delayed("GET", "/api/status", 3000));
  drop("K0045.INP");
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& r : sim.requests()) {
      if (r.path == "/api/status") return true;
    }
    return false;
  })) << dump();
  crash();
  EXPECT_EQ(submissions(), 0);

  start();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0045.INP")) << dump();
  stop();
  EXPECT_EQ(submissions(), 1);
  EXPECT_EQ(sim.invoices().size(), 1u);
  EXPECT_EQ(filedCount(dir.join("Error")), 0);
}

// A terminal whose status answers while it refuses every invoice: one hold,
// probed by submitting the oldest waiting file, until one is accepted.
TEST_F(AgentE2E, HoldCausedByRefusedSubmissionsDoesNotFlap) {
  set("Service", "HoldWhenTerminalUnavailable", "yes");
  set("API", "RetryAttempts", "1");
  set("Service", "PollInterval", "1");
  writeConfig();
  sim.config({{"fail5xx", 1000000}});
  start();
  for (const char* name : {"H1.INP", "H2.INP", "H3.INP"}) {
    drop(name, taggedSale(std::string("ZRNTAG-") + name));
  }
  ASSERT_TRUE(waitForPrefix("Terminal unavailable - holding new files in the inbox: ")) << dump();
  // Two probes (5 s, then 10 s later) refused.
  ASSERT_TRUE(testing::eventually([&] { return submissions() >= 3; }, 40s)) << dump();
  // The three files may all have been refused before the hold began, so the
  // record is read once it has caught up with the hold's line.
  std::string status;
  EXPECT_TRUE(testing::eventually([&] {
    status = readFile(dir.join("status.json"));
    return status.find("\"terminal_hold\": true") != std::string::npos;
  })) << status;
  EXPECT_NE(status.find("\"terminal_hold_cause\": \"API error (HTTP 503): "), std::string::npos)
      << status;
  sim.config({{"fail5xx", 0}});
  ASSERT_TRUE(waitForPrefix("Terminal ready again - taking ", 60s)) << dump();
  ASSERT_TRUE(testing::eventually([&] { return filedCount(dir.join("Archive")) == 3; }, 30s))
      << dump();
  stop();
  int starts = 0, ends = 0;
  for (const auto& l : log) {
    starts += l.starts_with("Terminal unavailable - holding new files in the inbox: ");
    ends += l.starts_with("Terminal ready again - taking ");
  }
  EXPECT_EQ(starts, 1) << dump();
  EXPECT_EQ(ends, 1) << dump();
  // Quiet while held: no scan line per waiting file, no returned file taken
  // for a new one.
  int detected = 0, scanned = 0;
  for (const auto& l : log) {
    detected += l.starts_with("Detected new file: ");
    scanned += l.starts_with("Periodic scan found file: ");
  }
  EXPECT_LE(detected, 3) << dump();
  EXPECT_EQ(scanned, 0) << dump();
  EXPECT_EQ(sim.invoices().size(), 3u);
  EXPECT_EQ(filedCount(dir.join("Error")), 0);
}

// Files waiting for a slow terminal lie in the processing folder: status.json
// counts them with those of the inbox.
TEST_F(AgentE2E, StatusCountsTheFilesWaitingForTheTerminalWhereverTheyLie) {
  sim.config({{"serialMs", 400}});
  start();
  std::string idle = readFile(dir.join("status.json"));
  EXPECT_NE(idle.find("\"terminal_hold_since\": null"), std::string::npos) << idle;
  EXPECT_NE(idle.find("\"oldest_waiting_since\": null"), std::string::npos) << idle;
  for (int i = 0; i < 8; ++i)
    drop(fmt::format("W{}.INP", i), taggedSale(fmt::format("ZRNTAG-W{:03}", i)));
  ASSERT_TRUE(testing::eventually([&] {
    std::string s = readFile(dir.join("status.json"));
    return s.find("\"inbox_waiting\": 0,") != std::string::npos &&
           s.find("\"waiting_for_terminal\": 0,") == std::string::npos &&
           s.find("\"oldest_waiting_since\": \"") != std::string::npos;
  })) << readFile(dir.join("status.json"));
  ASSERT_TRUE(testing::eventually([&] { return filedCount(dir.join("Archive")) == 8; })) << dump();
  ASSERT_TRUE(testing::eventually([&] {
    std::string s = readFile(dir.join("status.json"));
    return s.find("\"waiting_for_terminal\": 0,") != std::string::npos &&
           s.find("\"oldest_waiting_since\": null") != std::string::npos;
  })) << readFile(dir.join("status.json"));
  stop();
}

TEST_F(AgentE2E, PlainFileLeftInProcessingGoesBackThroughTheInbox) {
  fs::create_directories(p(dir.join("Processing")));
  writeFile(dir.join("Processing/left.INP"), kSale);
  start();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: left.INP")) << dump();
  EXPECT_LT(indexOf("Recovering 1 files from processing directory"),
            indexOf("Found 1 existing files"));
  EXPECT_EQ(sim.invoices().size(), 1u);
  stop();
}

// Every letter case of ".inp" is an invoice for recovery and both scans, as
// it is for the watcher.
TEST_F(AgentE2E, AnyLetterCaseOfTheExtensionIsRecoveredAndScanned) {
  fs::create_directories(p(dir.join("Processing")));
  fs::create_directories(p(dir.join("Inbox")));
  writeFile(dir.join("Processing/left.Inp"), kSale);
  writeFile(dir.join("Inbox/waiting.iNp"), kSale);
  start();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: left.Inp")) << dump();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: waiting.iNp")) << dump();
  EXPECT_TRUE(hasLine("Recovering 1 files from processing directory"));
  EXPECT_TRUE(hasLine("Found 2 existing files to process"));
  stop();

  set("Service", "ProcessOnStartup", "no");
  set("Service", "PollInterval", "1");
  writeConfig();
  writeFile(dir.join("Processing/late.inP"), kSale);
  start();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: late.inP")) << dump();
  EXPECT_TRUE(hasLine("Recovering 1 files from processing directory"));
  EXPECT_TRUE(hasLine("Periodic scan found file: late.inP"));
  EXPECT_EQ(sim.invoices().size(), 3u);
  stop();
}

// Processing, archive and error folders removed under the running agent are
// made again, each named once in the log, and the files go their usual way.
TEST_F(AgentE2E, OwnFoldersRemovedWhileRunningComeBack) {
  start();
  const char* const folders[] = {"Processing", "Archive", "Error"};
  std::map<std::string, bool> removed;
  for (const char* f : folders) {
    std::error_code ec;
    fs::remove_all(p(dir.join(f)), ec);
    removed[f] = !fs::exists(p(dir.join(f)));
    // Where a file open without delete sharing cannot be removed (Windows),
    // the agent's lock file keeps the processing folder in place.
    EXPECT_TRUE(removed[f] || std::string(f) == "Processing") << f << ": " << ec.message();
  }
  drop("back.INP");
  drop("noitems.INP", kNoItems);
  ASSERT_TRUE(waitForLine("Successfully processed and archived: back.INP")) << dump();
  ASSERT_TRUE(waitForLine("Moved to error: noitems.INP - Parse error: no items found in invoice"))
      << dump();
  EXPECT_EQ(readFile(archived("back.INP")), kSale);
  for (const char* f : folders) {
    EXPECT_EQ(std::count(log.begin(), log.end(), "Re-created missing directory: " + dir.join(f)),
              removed[f] ? 1 : 0)
        << f << "\n"
        << dump();
  }
  stop();
}

// A folder named like an invoice is no sale: neither the watcher, nor the
// startup scan, nor recovery takes it.
TEST_F(AgentE2E, FoldersNamedLikeInvoicesAreNeverTaken) {
  fs::create_directories(p(dir.join("Processing/left.INP")));
  fs::create_directories(p(dir.join("Inbox/waiting.inp")));
  start();
  fs::create_directory(p(dir.join("Inbox/new.INP")));
  drop("real.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: real.INP")) << dump();
  EXPECT_FALSE(hasLine("Detected new file: new.INP")) << dump();
  EXPECT_EQ(indexOf("Recovering "), SIZE_MAX) << dump();
  EXPECT_EQ(indexOf("Found 1 existing files"), SIZE_MAX) << dump();
  for (const char* d : {"Processing/left.INP", "Inbox/waiting.inp", "Inbox/new.INP"}) {
    EXPECT_TRUE(fs::is_directory(p(dir.join(d)))) << d;
  }
  stop();
}

// A name that leaves no room for the in-flight record's suffix within the
// file system's name limit: the file is filed as an error once, under a
// shortened name that carries its reason file, and never submitted or
// taken again.
// Every name the file system allows is submitted: the records in the
// processing folder take a shortened name, and the archive a shortened
// counted one with the original name beside it.
TEST_F(AgentE2E, NameAsLongAsTheFileSystemAllowsIsSubmittedAndArchived) {
  start();
  const std::string name = std::string(251, 'L') + ".INP";  // 255 characters: the limit
  const std::string shortened = shortenedName(name, 1);
  writeFile(dir.join("long.tmp"), kSale);
  fs::rename(p(dir.join("long.tmp")), p(dir.join("Inbox/" + name)));
  ASSERT_TRUE(waitForLine("Successfully processed and archived: " + shortened)) << dump();
  EXPECT_TRUE(
      hasLine("File name " + name + " is too long for its side files - moved as " + shortened))
      << dump();
  EXPECT_EQ(readFile(archived(shortened)), kSale);
  // The name the back office gave it lies beside it.
  EXPECT_EQ(readFile(archived(shortened + ".name.txt")), name + "\n");
  auto answer = json::readInvoiceResponse(readFile(archived(shortened + ".response.json")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->InvoiceNumber, sim.invoices().at(0).invoiceNumber);
  EXPECT_EQ(submissions(), 1);
  stop();

  start();
  EXPECT_EQ(indexOf("Recovering "), SIZE_MAX) << dump();
  EXPECT_EQ(leftInProcessing(), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(p(dir.join("Inbox"))));
  stop();
  EXPECT_EQ(filedCount(dir.join("Error")), 0);
}

TEST_F(AgentE2E, SecondFileOfTheSameNameNeverReplacesTheFirst) {
  start();
  drop("K0050.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0050.INP")) << dump();
  drop("K0050.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0050 (2).INP")) << dump();
  EXPECT_TRUE(hasLine("File name K0050.INP is taken in " + joinPath(dir.join("Archive"), today()) +
                      " - moved as K0050 (2).INP"))
      << dump();
  auto first = json::readInvoiceResponse(readFile(archived("K0050.INP.response.json")));
  auto second = json::readInvoiceResponse(readFile(archived("K0050 (2).INP.response.json")));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->InvoiceNumber, second->InvoiceNumber);
  stop();
}

// A file that no watcher event announced and that was still fresh at the
// first tick is taken at a later tick.
TEST_F(AgentE2E, PeriodicScanTakesFilesTheWatcherNeverReported) {
  set("Service", "ProcessOnStartup", "no");
  set("Service", "PollInterval", "1");
  writeConfig();
  fs::create_directories(p(dir.join("Inbox")));
  writeFile(dir.join("Inbox/quiet.INP"), kSale);
  start();
  ASSERT_TRUE(waitForLine("Successfully processed and archived: quiet.INP")) << dump();
  EXPECT_TRUE(hasLine("Periodic scan found file: quiet.INP"));
  stop();
}

TEST_F(AgentE2E, NonPositiveRetryAttemptsAndPollIntervalAreSound) {
  set("API", "RetryAttempts", "0");
  set("Service", "PollInterval", "0");
  writeConfig();
  start();
  sim.config({{"fail5xx", 1}});
  drop("once.INP");
  ASSERT_TRUE(waitForLine("Moved to error: once.INP - API error: " + kUnavailable)) << dump();
  EXPECT_EQ(submissions(), 1);
  stop();
}

TEST_F(AgentE2E, BurstOfFilesQueuesAndCompletes) {
  start();
  const int n = 300;
  fs::create_directories(p(dir.join("staging")));
  for (int i = 0; i < n; ++i) writeFile(dir.join(fmt::format("staging/B{:04}.INP", i)), kSale);
  for (int i = 0; i < n; ++i) {
    fs::rename(p(dir.join(fmt::format("staging/B{:04}.INP", i))),
               p(dir.join(fmt::format("Inbox/B{:04}.INP", i))));
  }
  ASSERT_TRUE(testing::eventually(
      [&] {
        return readFile(dir.join("status.json")).find(fmt::format("\"files_processed\": {},", n)) !=
               std::string::npos;
      },
      300s))
      << dump();
  EXPECT_EQ(sim.invoices().size(), static_cast<size_t>(n));
  stop();
  EXPECT_EQ(std::distance(fs::directory_iterator(p(archived(""))), fs::directory_iterator()),
            3 * n);

  // Each signing is followed at once by the filing of its own file, whose
  // answer holds that number: a person can pair them under a burst.
  const std::string signedPrefix = "Invoice created successfully: ";
  const std::string filedPrefix = "Successfully processed and archived: ";
  const auto& lines = readLog();
  int pairs = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with(signedPrefix)) continue;
    SCOPED_TRACE(lines[i]);
    ASSERT_LT(i + 1, lines.size());
    ASSERT_TRUE(lines[i + 1].starts_with(filedPrefix)) << lines[i + 1];
    const std::string number = lines[i].substr(signedPrefix.size());
    const std::string name = lines[i + 1].substr(filedPrefix.size());
    auto answer = json::readInvoiceResponse(readFile(archived(name + ".response.json")));
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->InvoiceNumber, number);
    ++pairs;
  }
  EXPECT_EQ(pairs, n);
}

// The terminal goes away (every request answered 503) under a stream of
// sales: nothing reaches the error folder, the sales wait in the inbox,
// and when it is back each is signed once and archived once.
TEST_F(AgentE2E, TerminalAwayUnderAStreamOfSalesHoldsThemAndSignsEachOnce) {
  set("Service", "HoldWhenTerminalUnavailable", "yes");
  writeConfig();
  start();
  auto sale = [](int n) {
    std::string text = kSale;
    return text.replace(text.find("HLJEB BIJELI"), 12, fmt::format("HLJEB BR. {:02}", n));
  };
  drop("S00.INP", sale(0));
  ASSERT_TRUE(waitForLine("Successfully processed and archived: S00.INP")) << dump();

  sim.script({SimAnswer{.path = "/api/*",
                        .status = 503,
                        .body = "restarting",
                        .contentType = "text/plain",
                        .count = -1}});
  const int n = 8;
  for (int i = 1; i <= n; ++i) {
    drop(fmt::format("S{:02}.INP", i), sale(i));
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(waitForPrefix("Terminal unavailable - holding new files in the inbox: ")) << dump();
  ASSERT_TRUE(testing::eventually([&] {
    std::string status = readFile(dir.join("status.json"));
    return status.find("\"terminal_hold\": true") != std::string::npos &&
           status.find(fmt::format("\"inbox_waiting\": {},", n)) != std::string::npos;
  })) << readFile(dir.join("status.json"))
      << dump();
  EXPECT_EQ(sim.invoices().size(), 1u);

  sim.reset();  // back: the scripts are gone
  ASSERT_TRUE(waitForLine(fmt::format("Terminal ready again - taking {} waiting files", n), 120s))
      << dump();
  ASSERT_TRUE(testing::eventually(
      [&] {
        return readFile(dir.join("status.json"))
                   .find(fmt::format("\"files_processed\": {},", n + 1)) != std::string::npos;
      },
      120s))
      << dump();
  stop();

  EXPECT_FALSE(fs::exists(p(failed("")))) << "nothing in the error folder";
  auto signedInvoices = sim.invoices();
  ASSERT_EQ(signedInvoices.size(), static_cast<size_t>(n + 1));
  std::set<std::string> bodies;
  for (const auto& inv : signedInvoices) bodies.insert(inv.requestBody);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(n + 1)) << "each sale signed once";
  for (int i = 0; i <= n; ++i) EXPECT_TRUE(fs::exists(p(archived(fmt::format("S{:02}.INP", i)))));
  EXPECT_EQ(std::distance(fs::directory_iterator(p(archived(""))), fs::directory_iterator()),
            3 * (n + 1))
      << "archived once each";
  std::string status = readFile(dir.join("status.json"));
  EXPECT_NE(status.find("\"terminal_hold\": false"), std::string::npos) << status;
  EXPECT_NE(status.find("\"files_error\": 0,"), std::string::npos) << status;
}

TEST_F(AgentE2E, UnwatchableInboxEndsTheProcessWithStatusOne) {
  writeFile(dir.join("blocker"), "");
  set("Paths", "WatchDir", dir.join("blocker/Inbox"));
  writeConfig();
  auto spawned = platform::Process::spawn(exe, {}, {{}, dir.path()});
  ASSERT_TRUE(spawned);
  agent = std::move(*spawned);
  auto code = agent->waitFor(30s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  agent.reset();
  EXPECT_NE(indexOf("Warning: Failed to create directory " + dir.join("blocker/Inbox") + ": "),
            SIZE_MAX)
      << dump();
  EXPECT_NE(indexOf("Failed to start file monitoring:"), SIZE_MAX) << dump();
}

// One agent per installation: a second run on the same config.ini is refused
// before it touches a folder, console commands still run beside the agent,
// and a killed agent's lock does not outlive it.
TEST_F(AgentE2E, SecondAgentIsRefusedWhileTheFirstKeepsWorking) {
  start();
  auto second = platform::runProcess(exe, {}, {{}, dir.path()}, 60s);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->exitCode, 1) << second->out << second->err;
  std::string refusal = "zrnagent.lock is locked by process " + std::to_string(agent->pid());
  EXPECT_NE(second->err.find("Another agent is already running on this installation: "),
            std::string::npos)
      << second->err;
  EXPECT_NE(second->err.find(refusal), std::string::npos) << second->err;
  EXPECT_NE(indexOf("Another agent is already running on this installation: "), SIZE_MAX) << dump();
  const auto& lines = readLog();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Kavrena v1.0.10 starting..."), 1)
      << "the second run got as far as its start\n"
      << dump();

  auto console = platform::runProcess(exe, {"status"}, {{}, dir.path()}, 60s);
  ASSERT_TRUE(console) << console.error().message();
  EXPECT_EQ(console->exitCode, 0) << console->out << console->err;

  drop("K0001.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0001.INP")) << dump();
  EXPECT_EQ(sim.invoices().size(), 1u);

  crash();
  start();
  drop("K0002.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0002.INP")) << dump();
  stop();
}

// Another installation (a folder and config.ini of its own) whose folders
// are the same is refused as well: its start-up recovery would take the
// first agent's file in flight. The first agent's sale is signed once and
// archived; once the first has ended, the second may run on the folders.
TEST_F(AgentE2E, SecondInstallationOnTheSameFoldersIsRefused) {
  TempDir other;
  const std::string otherExe = testing::installAgent(other);
  ASSERT_FALSE(otherExe.empty());
  {
    const auto own = settings;
    set("Logging", "FilePath", other.join("agent.log"));
    writeFile(other.join("config.ini"), configText());
    settings = own;
  }
  start();
  const std::string pid = std::to_string(agent->pid());
  sim.script(delayed("POST", "/api/invoices", 4000));
  drop("K0001.INP");
  ASSERT_TRUE(testing::eventually([&] { return submissions() == 1; })) << dump();

  auto second = platform::runProcess(otherExe, {}, {{}, other.path()}, 60s);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->exitCode, 1) << second->out << second->err;
  const std::string refusal = "Another agent is already running on the processing folder: ";
  const std::string holder = "zrnagent-processing.lock is locked by process " + pid;
  for (const std::string& text : {second->err, readFile(other.join("agent.log"))}) {
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
    EXPECT_NE(text.find(holder), std::string::npos) << text;
    EXPECT_EQ(text.find("starting..."), std::string::npos) << text;
  }

  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0001.INP")) << dump();
  EXPECT_EQ(sim.invoices().size(), 1u);
  EXPECT_EQ(filedCount(dir.join("Error")), 0);
  // The lock file stays where it is, taken by no scan or recovery.
  EXPECT_TRUE(fs::exists(p(dir.join("Processing/zrnagent-processing.lock"))));
  stop();
  EXPECT_TRUE(fs::exists(p(dir.join("Processing/zrnagent-processing.lock"))));

  auto next = platform::Process::spawn(otherExe, {}, {{}, other.path()});
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_TRUE(testing::eventually([&] {
    return readFile(other.join("agent.log")).find("Agent is running") != std::string::npos;
  })) << readFile(other.join("agent.log"))
      << (*next)->err();
  (*next)->terminate();
  EXPECT_EQ((*next)->waitFor(60s), 0);
  EXPECT_EQ(readFile(other.join("agent.log")).find("Recovering"), std::string::npos);
}

// A stop neither cancels nor waits for a portal report: the process ends
// while the portal still holds the day's heartbeat. The portal refuses it
// late, but well within the report's time limit: an exit that waited for
// the answer would log the refusal.
TEST_F(AgentE2E, ExitDoesNotWaitForAPortalReportInFlight) {
  if (!platform::httpClientHonoursCaFile()) {
    GTEST_SKIP() << "this system's client trusts the system store only, not the test portal's CA";
  }
  SimServer portal({"--tls-port", "0"});
  ZRN_SIM_OR_SKIP(portal);
  writeFile(dir.join("portal-ca.pem"), portal.certificatePem());
  set("Portal", "URL", portal.tlsBaseUrl());
  set("Portal", "CAFile", dir.join("portal-ca.pem"));
  writeConfig();
  SimAnswer late = answer("POST", "/api/agent/telemetry", 500, "late", "text/plain");
  late.delayMs = 8000;
  portal.script(late);
  auto reports = [&] {
    int n = 0;
    for (const auto& r : portal.requests()) n += r.path == "/api/agent/telemetry";
    return n;
  };

  start();
  drop("K0001.INP");
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0001.INP")) << dump();
  ASSERT_TRUE(testing::eventually([&] { return reports() == 1; })) << dump();
  stop();
  EXPECT_TRUE(hasLine("Sending daily heartbeat to portal...")) << dump();
  EXPECT_EQ(indexOf("Failed to send heartbeat"), SIZE_MAX) << dump();
  EXPECT_EQ(log.back(), "All processing completed") << dump();
}

// The installer's alerts through the portal on 127.0.0.1, in a run whose
// minute of [Portal] AlertAfterMinutes and alert round are shrunk. Where
// the HTTP client cannot trust the test portal's certificate (WinHTTP),
// the run has no portal and the log alone is looked at.
class AlertE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    if (IsSkipped()) return;
    withPortal = platform::httpClientHonoursCaFile();
    if (withPortal) {
      ZRN_SIM_OR_SKIP(portal);
      writeFile(dir.join("portal-ca.pem"), portal.certificatePem());
      set("Portal", "URL", portal.tlsBaseUrl());
      set("Portal", "CAFile", dir.join("portal-ca.pem"));
      writeConfig();
    }
    environment = {{"ZRN_TEST_TIMINGS",
                    "alertMinute=300,alertPeriod=100,holdProbeFirst=200,holdProbeMax=400"}};
  }
  // The portal's reports whose message begins with `alert`.
  int sent(const std::string& alert) {
    int n = 0;
    for (const auto& r : portal.requests()) {
      n += r.path == "/api/agent/telemetry" &&
           r.body.find(R"("eventType":"error","message":")" + alert) != std::string::npos;
    }
    return n;
  }
  // The log lines of `alert` ("Alert: " is logged as a warning).
  int logged(const std::string& alert) {
    const std::string line = alert.starts_with("Alert: ") ? "WARNING: " + alert : alert;
    int n = 0;
    for (const auto& l : readLog()) n += l.starts_with(line);
    return n;
  }
  // `alert` said `n` times in the log and, with a portal, sent `n` times.
  bool told(const std::string& alert, int n) {
    return logged(alert) == n && (!withPortal || sent(alert) == n);
  }
  // Several alert rounds: what was due has been sent.
  void someRounds() { std::this_thread::sleep_for(1s); }

  bool withPortal = false;
  SimServer portal{{"--tls-port", "0"}};
};

// The terminal stops: sales wait in the inbox; past AlertAfterMinutes the
// installer is alerted once, and once more when the terminal is back.
TEST_F(AlertE2E, HoldLongerThanAlertAfterMinutesIsAlertedOnceAndAtItsEnd) {
  auto terminal = std::make_unique<SimServer>();
  ZRN_SIM_OR_SKIP(*terminal);
  set("API", "Endpoint", terminal->endpoint());
  set("Service", "HoldWhenTerminalUnavailable", "yes");
  set("Portal", "AlertAfterMinutes", "2");  // 600 ms here
  writeConfig();
  start();
  terminal.reset();  // zrnsim stopped
  drop("K0001.INP");
  ASSERT_TRUE(waitForPrefix("Terminal unavailable - holding new files in the inbox: ")) << dump();
  const std::string held = "Alert: Terminal unavailable, sales wait in the inbox: ";
  ASSERT_TRUE(testing::eventually([&] { return told(held, 1); })) << dump();
  someRounds();
  EXPECT_TRUE(told(held, 1)) << dump();

  terminal = std::make_unique<SimServer>();
  ZRN_SIM_OR_SKIP(*terminal);
  set("API", "Endpoint", terminal->endpoint());
  writeConfig();  // the reload wakes the hold's probe
  ASSERT_TRUE(waitForLine("Successfully processed and archived: K0001.INP", 60s)) << dump();
  const std::string ended = "Alert ended: Terminal unavailable, sales wait in the inbox: ";
  ASSERT_TRUE(testing::eventually([&] { return told(ended, 1); })) << dump();
  someRounds();
  stop();
  EXPECT_TRUE(told(held, 1)) << dump();
  EXPECT_TRUE(told(ended, 1)) << dump();
}

// A killed agent: the next start alerts the installer that it did not stop
// cleanly (and that it runs again); a second kill the same day is not
// alerted again, and a clean stop is no alert at all.
TEST_F(AlertE2E, UncleanStopIsAlertedAtTheNextStartOnceADay) {
  const std::string unclean =
      "Alert: The agent did not stop cleanly last time: the run that started ";
  const std::string ended = "Alert ended: The agent did not stop cleanly last time: ";
  start();
  crash();  // kill -9
  start();
  ASSERT_TRUE(testing::eventually([&] { return told(unclean, 1) && told(ended, 1); })) << dump();
  // A kill between the portal's answer and the agent's note of it would
  // send that report once more at the next start: the note is awaited.
  ASSERT_TRUE(testing::eventually([&] {
    return readFile(dir.join("alerts.json")).find(R"("reports": [])") != std::string::npos;
  })) << readFile(dir.join("alerts.json"));

  crash();
  start();
  someRounds();
  EXPECT_EQ(logged("Alert"), 0) << dump();
  stop();
  start();
  someRounds();
  stop();
  EXPECT_EQ(logged("Alert"), 0) << dump();
  if (withPortal) {
    EXPECT_EQ(sent(unclean), 1);
    EXPECT_EQ(sent(ended), 1);
  }

  // Without a portal address: the log says it, the portal hears nothing.
  start();
  crash();
  fs::remove(p(dir.join("alerts.json")));  // a day with nothing said yet
  set("Portal", "URL", "");
  writeConfig();
  start();
  EXPECT_TRUE(testing::eventually([&] { return logged(unclean) == 1; })) << dump();
  someRounds();
  stop();
  if (withPortal) {
    EXPECT_EQ(sent(unclean), 1);
  }
}

// The log's folder is made before the log is opened: the first run of an
// installation logs into its file from the first line.
TEST_F(AgentE2E, FirstRunLogsIntoALogFolderItMakes) {
  std::string logFile = dir.join("Logs/agent/agent.log");
  set("Logging", "FilePath", logFile);
  writeConfig();
  auto spawned = platform::Process::spawn(exe, {}, {{}, dir.path()});
  ASSERT_TRUE(spawned) << spawned.error().message();
  agent = std::move(*spawned);
  ASSERT_TRUE(testing::eventually([&] {
    return readFile(logFile).find("Agent is running") != std::string::npos;
  })) << agent->err();
  EXPECT_TRUE(readFile(logFile).starts_with("[ZRN-Agent] ")) << readFile(logFile);
  EXPECT_NE(readFile(logFile).find(" Kavrena v1.0.10 starting...\n"), std::string::npos)
      << readFile(logFile);
  EXPECT_EQ(agent->err().find("Failed to open log file"), std::string::npos) << agent->err();
}

// `zrnagent | head -1`: once the reader of standard output has gone, every
// console line fails, and the agent goes on and keeps its file log.
TEST_F(AgentE2E, StandardOutputWithoutAReaderDoesNotEndTheAgent) {
  if (fs::path::preferred_separator != '/') GTEST_SKIP() << "SIGPIPE is a POSIX signal";
  set("Logging", "Console", "yes");
  writeConfig();
  // The shell becomes the agent, its standard output a pipe that `head`
  // reads one line from and closes.
  const std::string script =
      "mkfifo out.pipe && { head -n 1 out.pipe >/dev/null & } && exec \"$0\" >out.pipe";
  auto spawned = platform::Process::spawn("/bin/sh", {"-c", script, exe}, {{}, dir.path()});
  ASSERT_TRUE(spawned) << spawned.error().message();
  agent = std::move(*spawned);
  ASSERT_TRUE(waitForLine("Agent is running")) << dump();

  for (const char* name : {"K0001.INP", "K0002.INP"}) {
    drop(name);
    ASSERT_TRUE(waitForLine(std::string("Successfully processed and archived: ") + name)) << dump();
  }
  EXPECT_FALSE(agent->waitFor(0ms).has_value()) << "the agent ended\n" << dump();
  stop();
}

// A terminal signs one invoice at a time. A burst has to wait inside the
// agent, where no time-out runs, and not in the terminal's queue, where each
// request's time-out would run out while the terminal signs the others (and
// the terminal would sign it anyway). The first case is the figure to
// measure; in the second, a few invoices queued in the terminal already take
// longer than the time-out.
TEST_F(AgentE2E, BurstAgainstASerialTerminalIsSignedOnceEachAndArchived) {
  struct Case {
    int files;
    int signingMs;
    std::string timeout;  // [API] Timeout, seconds
  };
  for (const Case& c : {Case{200, 200, "5"}, Case{20, 600, "3"}}) {
    SCOPED_TRACE(fmt::format("{} files, {} ms each, Timeout {}", c.files, c.signingMs, c.timeout));
    SimServer terminal({"--serial-ms", std::to_string(c.signingMs)});
    ZRN_SIM_OR_SKIP(terminal);
    set("API", "Endpoint", terminal.endpoint());
    set("API", "Timeout", c.timeout);
    set("Service", "MaxConcurrent", "1");
    writeConfig();
    start();

    const std::string batch = std::to_string(c.files);
    std::vector<std::string> tags;
    fs::create_directories(p(dir.join("staging")));
    for (int i = 0; i < c.files; ++i) {
      tags.push_back(fmt::format("ZRNTAG-{:04}", i));
      writeFile(dir.join(fmt::format("staging/S{}-{:04}.INP", batch, i)), taggedSale(tags.back()));
    }
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < c.files; ++i) {
      fs::rename(p(dir.join(fmt::format("staging/S{}-{:04}.INP", batch, i))),
                 p(dir.join(fmt::format("Inbox/S{}-{:04}.INP", batch, i))));
    }
    ASSERT_TRUE(testing::eventually(
        [&] { return filedCount(dir.join("Archive")) + filedCount(dir.join("Error")) == c.files; },
        300s, 100ms))
        << dump();
    const auto elapsed = std::chrono::steady_clock::now() - begin;

    // Measured, not asserted: the bound is the terminal's own signing time
    // with a tenth to spare, plus one completeness pause.
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double bound = 1.1 * c.files * c.signingMs / 1000.0 + 0.5;
    std::cout << fmt::format(
        "[ MEASURED ] {} files against a terminal signing one at a time in {} ms: all filed in "
        "{:.1f} s (bound 1.1 x {} x {} ms + 0.5 s = {:.1f} s)\n",
        c.files, c.signingMs, seconds, c.files, c.signingMs, bound);
    RecordProperty(fmt::format("filed_in_ms_{}", c.files), static_cast<int>(seconds * 1000));
    RecordProperty(fmt::format("bound_ms_{}", c.files), static_cast<int>(bound * 1000));

    EXPECT_EQ(filedCount(dir.join("Error")), 0) << dump();
    EXPECT_EQ(filedCount(dir.join("Archive")), c.files);
    // Requests whose client gave up are still in the terminal's queue: give
    // it the time to sign them before counting.
    (void)testing::eventually([&] { return terminal.invoices().size() >= tags.size(); }, 60s,
                              200ms);
    expectEachSignedOnce(tags, terminal);
    stop();
    for (const char* folder : {"Archive", "Error"}) fs::remove_all(p(dir.join(folder)));
  }
}

// The terminal has signed and its answer is on the way when the stop comes:
// the exchange finishes, the answer is kept and the file archived.
TEST_F(AgentE2E, StopDuringADelayedAnswerArchivesTheSignedInvoice) {
  sim.config({{"answerDelayMs", 5000}});
  start();
  drop("K0060.INP");
  ASSERT_TRUE(testing::eventually([&] { return sim.invoices().size() == 1; })) << dump();
  stop();

  ASSERT_EQ(filedCount(dir.join("Error")), 0) << dump();
  EXPECT_EQ(readFile(archived("K0060.INP")), kSale);
  auto answer = json::readInvoiceResponse(readFile(archived("K0060.INP.response.json")));
  ASSERT_TRUE(answer) << dump();
  ASSERT_EQ(sim.invoices().size(), 1u);
  EXPECT_EQ(answer->InvoiceNumber, sim.invoices()[0].invoiceNumber);
  EXPECT_EQ(submissions(), 1);
  EXPECT_EQ(waitingCount(), 0);
  EXPECT_LT(indexOf("Service stopping..."),
            indexOf("Successfully processed and archived: K0060.INP"));
  EXPECT_LT(indexOf("Successfully processed and archived: K0060.INP"),
            indexOf("All processing completed"));
}

// Files queued behind a slow terminal when the stop comes: what was sent is
// answered and archived, what was not yet sent waits for the next start; no
// file is filed as an error and none is signed twice.
TEST_F(AgentE2E, StopWithFilesQueuedBehindASlowTerminalLeavesTheUnsentForTheNextStart) {
  constexpr int kFiles = 4;
  sim.config({{"serialMs", 1500}});
  start();
  std::vector<std::string> tags;
  for (int i = 0; i < kFiles; ++i) {
    tags.push_back(fmt::format("ZRNTAG-{:04}", i));
    drop(fmt::format("Q{:04}.INP", i), taggedSale(tags.back()));
  }
  ASSERT_TRUE(testing::eventually([&] { return submissions() >= 1; })) << dump();
  stop();

  const int sent = submissions();
  ASSERT_EQ(filedCount(dir.join("Error")), 0) << "sent: " << sent << "\n" << dump();
  EXPECT_EQ(filedCount(dir.join("Archive")), sent) << dump();
  EXPECT_EQ(waitingCount(), kFiles - sent);

  start();
  ASSERT_TRUE(testing::eventually(
      [&] { return filedCount(dir.join("Archive")) + filedCount(dir.join("Error")) == kFiles; },
      60s))
      << dump();
  EXPECT_EQ(filedCount(dir.join("Error")), 0) << dump();
  EXPECT_EQ(filedCount(dir.join("Archive")), kFiles);
  expectEachSignedOnce(tags, sim);
  stop();
}

}  // namespace
}  // namespace zrn
