// The shop's page of the real zrnagent binary (ZRNAGENT): the setting turns
// it on and off, a reload moves it, and an address it cannot take never
// stops the agent. Against zrnsim (ZRNSIM) on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/page_client.h"
#include "support/samples.h"
#include "support/sim.h"
#include "terminal/json.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kSale;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class PageE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = testing::installAgent(dir);
    if (exe.empty()) GTEST_SKIP() << "ZRNAGENT names no zrnagent binary";
    ZRN_SIM_OR_SKIP(sim);
  }
  void TearDown() override {
    if (agent) {
      agent->kill();
      agent->waitFor(10s);
    }
  }
  void writeConfig(const std::string& listen, int timeoutSeconds = 10) {
    std::string text = fmt::format(
        "[Paths]\nWatchDir=`{}`\nArchiveDir=`{}`\nErrorDir=`{}`\nProcessingDir=`{}`\n"
        "[API]\nEndpoint={}\nBearerToken=page-e2e-token\nTimeout={}\n"
        "[Logging]\nFilePath=`{}`\nConsole=no\n",
        dir.join("Inbox"), dir.join("Archive"), dir.join("Error"), dir.join("Processing"),
        sim.endpoint(), timeoutSeconds, dir.join("agent.log"));
    if (!listen.empty()) text += "[Web]\nListen=" + listen + "\n";
    testing::saveByRename(dir.join("config.ini"), text);
  }
  void start() {
    auto spawned = platform::Process::spawn(exe, {}, {{}, dir.path()});
    ASSERT_TRUE(spawned) << spawned.error().message();
    agent = std::move(*spawned);
    ASSERT_TRUE(waitForLog("Agent is running")) << log();
  }
  std::string log() const { return readFile(dir.join("agent.log")); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) {
    return testing::eventually([&] { return log().find(text) != std::string::npos; }, limit);
  }
  size_t count(const std::string& text) const { return testing::countIn(log(), text); }
  bool answers(uint16_t port) { return testing::pageGet(port, "/api/state").status == 200; }
  std::string archived(const std::string& name) const {
    return dir.join("Archive/" + dayFolderName(platform::localNow()) + "/" + name);
  }
  void dropAndExpectArchived(const std::string& name) {
    writeFile(dir.join(name + ".part"), kSale);
    fs::rename(platform::pathFromUtf8(dir.join(name + ".part")),
               platform::pathFromUtf8(dir.join("Inbox/" + name)));
    EXPECT_TRUE(testing::eventually([&] {
      return fs::exists(platform::pathFromUtf8(archived(name)));
    })) << log();
  }

  // Starts the agent with its page on a free port; returns the port.
  uint16_t startWithPage(int timeoutSeconds = 10) {
    const uint16_t port = testing::freeLoopbackPort();
    writeConfig(fmt::format("127.0.0.1:{}", port), timeoutSeconds);
    start();
    EXPECT_TRUE(waitForLog(fmt::format("Shop page at http://127.0.0.1:{}/", port))) << log();
    readToken(port);
    return port;
  }
  // The token is made at each start, and the page carries it.
  void readToken(uint16_t port) {
    const std::string page = testing::pageGet(port, "/").body;
    const std::string mark = "name=\"page-token\" content=\"";
    const auto at = page.find(mark);
    EXPECT_NE(at, std::string::npos) << page;
    if (at != std::string::npos) token = page.substr(at + mark.size(), 64);
  }
  std::string today() const { return dayFolderName(platform::localNow()); }
  std::string failed(const std::string& name) const {
    return dir.join("Error/" + today() + "/" + name);
  }
  // Puts `name` into today's error folder as filing does, with `reason`.
  void fileAsError(const std::string& name, const std::string& reason,
                   const std::string& content = kSale) {
    fs::create_directories(platform::pathFromUtf8(dir.join("Error/" + today())));
    writeFile(failed(name), content);
    writeReason(name, reason);
  }
  void writeReason(const std::string& name, const std::string& reason) {
    writeFile(failed(name) + ".error.txt",
              "Timestamp: 2025-03-14T09:00:00+01:00\nFile: " + name + "\nReason: " + reason + "\n");
  }
  testing::PageAnswer act(uint16_t port, const std::string& action, const std::string& name) {
    std::string escaped;
    for (unsigned char c : name) escaped += fmt::format("%{:02X}", c);
    return testing::pagePost(port, "/api/" + action, "day=" + today() + "&file=" + escaped, token);
  }
  nlohmann::json pageState(uint16_t port) {
    return nlohmann::json::parse(testing::pageGet(port, "/api/state").body);
  }
  // The outcome shown beside the error `name`, null when none.
  nlohmann::json outcomeOf(const nlohmann::json& state, const std::string& name) {
    for (const auto& e : state["errors"]) {
      if (e["file"] == name && e.contains("outcome")) return e["outcome"];
    }
    return nullptr;
  }

  testing::SimServer sim;
  TempDir dir;
  std::string token;
  std::string exe;
  std::unique_ptr<platform::Process> agent;
};

TEST_F(PageE2E, WithoutTheSettingNothingListensAndAReloadOpensAndMovesThePage) {
  const uint16_t first = testing::freeLoopbackPort();
  const uint16_t second = testing::freeLoopbackPort();
  writeConfig("");
  start();
  EXPECT_EQ(log().find("Shop page"), std::string::npos);
  EXPECT_FALSE(testing::acceptsConnections(first));

  writeConfig(fmt::format("127.0.0.1:{}", first));
  ASSERT_TRUE(waitForLog(fmt::format("Shop page at http://127.0.0.1:{}/", first))) << log();
  EXPECT_TRUE(answers(first));

  writeConfig(fmt::format("localhost:{}", second));
  ASSERT_TRUE(waitForLog(fmt::format("Shop page at http://127.0.0.1:{}/", second))) << log();
  EXPECT_TRUE(answers(second));
  // Polled, because the log line about the new address does not say that the old port is closed
  // yet.
  EXPECT_TRUE(testing::eventually([&] { return !testing::acceptsConnections(first); }));

  writeConfig("");
  ASSERT_TRUE(waitForLog("Shop page stopped")) << log();
  // Checked once without polling: by the time the stop is logged, the port must already be closed.
  EXPECT_FALSE(testing::acceptsConnections(second));
  dropAndExpectArchived("K0001.INP");
}

TEST_F(PageE2E, AnAddressThatIsNotLoopbackIsRefusedAndTheAgentRunsOn) {
  const uint16_t port = testing::freeLoopbackPort();
  writeConfig(fmt::format("0.0.0.0:{}", port));
  start();
  // Read without waiting, so the refusal has to be logged before "Agent is running", the line
  // start() waits for.
  EXPECT_NE(log().find(fmt::format("WARNING: [Web] Listen=0.0.0.0:{} is refused: not a loopback "
                                   "address",
                                   port)),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("Shop page at"), std::string::npos);
  EXPECT_FALSE(testing::acceptsConnections(port));
  dropAndExpectArchived("K0002.INP");
}

TEST_F(PageE2E, APortInUseGivesOneWarningAndTheAgentRunsOn) {
  // The port is held by a page already: a second agent's page cannot take it.
  const uint16_t port = testing::freeLoopbackPort();
  writeConfig(fmt::format("127.0.0.1:{}", port));
  TempDir other;
  const std::string otherExe = testing::installAgent(other);
  fs::copy_file(platform::pathFromUtf8(dir.join("config.ini")),
                platform::pathFromUtf8(other.join("config.ini")));
  // The other installation keeps its own folders.
  std::string text = readFile(other.join("config.ini"));
  for (const char* folder : {"Inbox", "Archive", "Error", "Processing", "agent.log"}) {
    // Only the folders and the log path are redirected. Endpoint and Listen stay as copied, which
    // makes both agents want the same port. Each path must be present, as replace() throws when
    // find() returned npos.
    auto at = text.find(dir.join(folder));
    text.replace(at, dir.join(folder).size(), other.join(folder));
  }
  writeFile(other.join("config.ini"), text);
  auto holder = platform::Process::spawn(otherExe, {}, {{}, other.path()});
  ASSERT_TRUE(holder);
  // The first agent must be serving before the second starts, or chance would decide which of them
  // gets the port.
  ASSERT_TRUE(testing::eventually([&] { return answers(port); }))
      << readFile(other.join("agent.log"));

  start();
  const std::string warning =
      fmt::format("WARNING: [Web] Listen=127.0.0.1:{}: the page cannot be served", port);
  EXPECT_TRUE(waitForLog(warning)) << log();
  dropAndExpectArchived("K0003.INP");
  // Counted after a file has gone through, so a warning repeated during that work would show up as
  // 2.
  EXPECT_EQ(count(warning), 1u) << log();
  (*holder)->kill();
  (*holder)->waitFor(10s);
}

// Files of the error folder whose names hold characters that are legal in
// a name ("K..7.INP"; '<', '>' and '"' where the system allows them) are
// listed after a start and submitted again; a link planted in the folder
// to a sale elsewhere is neither listed nor signed.
TEST_F(PageE2E, AfterAStartEveryFileOfTheErrorFolderIsListedAndOnlyFilesAreSubmitted) {
  std::vector<std::string> names = {"K..7.INP"};
  if (platform::isPlainName("<q> \"1\".INP")) names.push_back("<q> \"1\".INP");
  for (const auto& name : names) fileAsError(name, "Parse error: no payment line");
  writeFile(dir.join("outside.INP"), kSale);
  std::error_code ec;
  fs::create_symlink(platform::pathFromUtf8(dir.join("outside.INP")),
                     platform::pathFromUtf8(failed("L.INP")), ec);
  const bool links = !ec;
  if (links) writeReason("L.INP", "Parse error: no payment line");
  const uint16_t port = startWithPage();

  std::vector<std::string> listed;
  const auto state = pageState(port);
  for (const auto& e : state["errors"]) listed.push_back(e["file"]);
  std::sort(listed.begin(), listed.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(listed, names) << state;
  if (links) {
    auto refused = act(port, "submit-again", "L.INP");
    EXPECT_EQ(refused.status, 409);
    EXPECT_NE(refused.body.find("is a link to another place, not a file"), std::string::npos)
        << refused.body;
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto a = act(port, "submit-again", name);
    EXPECT_EQ(a.status, 202) << a.body;
    EXPECT_TRUE(testing::eventually([&] {
      return fs::exists(platform::pathFromUtf8(archived(name)));
    })) << log();
  }
  EXPECT_EQ(sim.invoices().size(), names.size()) << "only the files were signed";
  EXPECT_EQ(readFile(dir.join("outside.INP")), kSale);
  if (links) {
    EXPECT_EQ(platform::entryKind(failed("L.INP")), platform::EntryKind::Link);
  }
}

// "Ask the terminal" while the terminal takes longer than its time limit:
// the page answers meanwhile and shows the question under way; the agent
// says that the terminal did not answer and when it asked again, and the
// answer, when it comes, is shown beside the file.
TEST_F(PageE2E, AnAskThatWaitsForTheTerminalNeverHoldsThePageAndItsAnswerIsShown) {
  const uint16_t port = startWithPage(/*timeoutSeconds=*/1);
  // A sale signed by the terminal whose answer never reached the agent:
  // the request it was sent with is kept beside it, as filing keeps it.
  dropAndExpectArchived("S0001.INP");
  ASSERT_EQ(sim.invoices().size(), 1u);
  auto http = platform::HttpClient::create({});
  platform::HttpRequest post;
  post.method = "POST";
  post.url = sim.endpoint();
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer page-e2e-token"}};
  post.body = sim.invoices()[0].requestBody;
  ASSERT_TRUE(http->send(post));
  ASSERT_EQ(sim.invoices().size(), 2u);
  const std::string lost = sim.invoices()[1].invoiceNumber;
  auto request = json::readInvoiceRequest(post.body);
  ASSERT_TRUE(request);
  auto after = splitInvoiceNumber(sim.invoices()[0].invoiceNumber);
  ASSERT_TRUE(after);
  fileAsError("U0001.INP", kOutcomeUnknownReason);
  writeFile(failed("U0001.INP") + kPreparedSuffix,
            preparedRecord(*request, *after, std::chrono::system_clock::now() - 1min));
  // The terminal's journal answers its first look-up after the time limit.
  sim.script(testing::delayed("GET", "/api/invoices/*", 3000));
  // The page's list is the live one now: it learns of the file at a start.
  agent->kill();
  agent->waitFor(10s);
  fs::remove(platform::pathFromUtf8(dir.join("agent.log")));
  start();
  ASSERT_TRUE(waitForLog(fmt::format("Shop page at http://127.0.0.1:{}/", port))) << log();
  readToken(port);

  auto asked = act(port, "ask-terminal", "U0001.INP");
  EXPECT_EQ(asked.status, 202) << asked.body;
  // Answered while the action waits for the terminal.
  const auto during = pageState(port);
  EXPECT_EQ(outcomeOf(during, "U0001.INP")["state"], "running") << during;
  EXPECT_EQ(act(port, "ask-terminal", "U0001.INP").status, 409) << "asked once at a time";
  // The terminal did not answer in time: the page says so and when it asks
  // again (then that it did).
  nlohmann::json shown;
  EXPECT_TRUE(testing::eventually([&] {
    shown = outcomeOf(pageState(port), "U0001.INP");
    return shown.is_object() && shown["text"] != "Asking the terminal's journal about U0001.INP…";
  })) << shown
      << "\n"
      << log();
  EXPECT_EQ(shown["state"], "running");
  EXPECT_TRUE(
      shown["text"].get<std::string>().starts_with("The terminal did not answer: asks again at "))
      << shown;
  // Found the second time: archived, and the answer stays in the state.
  nlohmann::json done;
  EXPECT_TRUE(testing::eventually([&] {
    const auto state = pageState(port);
    for (const auto& a : state["actions"]) {
      if (a["key"] == today() + "/U0001.INP" && a["state"] != "running") done = a;
    }
    return done.is_object();
  })) << log();
  EXPECT_EQ(done["state"], "done") << done;
  EXPECT_EQ(done["text"], "Found in the terminal's journal as invoice " + lost + ": archived");
  EXPECT_TRUE(fs::exists(platform::pathFromUtf8(archived("U0001.INP"))));
  EXPECT_EQ(sim.invoices().size(), 2u) << "asking signs nothing";
}

}  // namespace
}  // namespace zrn
