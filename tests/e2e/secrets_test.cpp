// The bearer token and the PIN stay in config.ini. A distinctive token and
// PIN go through every path of the real zrnagent against zrnsim on
// 127.0.0.1: the console commands (with and without a terminal, with a PIN
// demand and a wrong PIN), the service run (PIN unlock, a signed invoice, a
// refund lookup, a refused invoice, a wrong PIN, the dry run after a reload,
// portal reports over HTTPS) and its stop. Afterwards neither secret stands
// in anything the agent wrote: its standard output and error, the log, the
// status file, the archive, the error folder, the saved answers. Only the
// masked token and the token's SHA-256 digest may appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/samples.h"
#include "support/sim.h"
#include "telemetry/telemetry.h"
#include "terminal/submit.h"

namespace zrn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kSale;
using testing::readFile;
using testing::SimAnswer;
using testing::SimServer;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kToken = "Zq7Kx-BEARER-c0ffee-5ecret-91ab";
constexpr const char* kPin = "P1N-73x9q";

const char* const kRefund =
    "K;40;1;;;;;;\r\n"
    "S;JAJA L 10/1;3.49;1;PAK;17;2;0;3870001000036\r\n"
    "T;0\r\n";

fs::path p(const std::string& s) { return platform::pathFromUtf8(s); }

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    exe = testing::installAgent(dir);
    if (exe.empty()) GTEST_SKIP() << "ZRNAGENT names no zrnagent binary";
    ZRN_SIM_OR_SKIP(sim);
    writeFile(dir.join("portal-ca.pem"), sim.certificatePem());
  }
  void TearDown() override {
    if (agent) agent->kill();
  }

  std::string configText(const std::string& endpoint, bool dryRun = false) const {
    // Backquotes keep Windows paths (backslashes) literal.
    return fmt::format(
        "[Paths]\nWatchDir=`{0}`\nArchiveDir=`{1}`\nErrorDir=`{2}`\nProcessingDir=`{3}`\n"
        "[API]\nEndpoint={4}\nBearerToken={5}\nPINCode={6}\nRequestID=77\nTimeout=10\n"
        "RetryAttempts=1\n"
        "[Invoice]\nInvoiceNumberPrefix=AB-\n"
        "[Test]\nDryRun={7}\n"
        "[Logging]\nLevel=DEBUG\nFilePath=`{8}`\nConsole=yes\n"
        "[Service]\nPollInterval=60\n"
        "[Portal]\nURL={9}\nCAFile=`{10}`\n",
        dir.join("Inbox"), dir.join("Archive"), dir.join("Error"), dir.join("Processing"), endpoint,
        kToken, kPin, dryRun ? "yes" : "no", dir.join("agent.log"), sim.tlsBaseUrl(),
        dir.join("portal-ca.pem"));
  }
  void writeConfig(const std::string& endpoint, bool dryRun = false) {
    writeFile(dir.join("config.ini"), configText(endpoint, dryRun));
  }

  // Runs a console command; keeps what it printed.
  void command(const std::string& word) {
    SCOPED_TRACE(word);
    auto r = platform::runProcess(exe, {word}, {{}, dir.path()}, 2min);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_FALSE(r->timedOut);
    printed += r->out + r->err;
  }

  void drop(const std::string& name, const std::string& content) {
    std::string staging = dir.join("staging-" + name);
    writeFile(staging, content);
    fs::rename(p(staging), p(dir.join("Inbox/" + name)));
  }
  bool logHas(const std::string& part) {
    return readFile(dir.join("agent.log")).find(part) != std::string::npos;
  }
  bool waitForLog(const std::string& part) {
    return testing::eventually([&] { return logHas(part); });
  }
  std::string dump() { return readFile(dir.join("agent.log")); }

  SimServer sim{{"--token", kToken, "--pin", kPin, "--tls-port", "0"}};
  TempDir dir;
  std::string exe;
  std::unique_ptr<platform::Process> agent;
  std::string printed;  // standard output and error of every run
};

TEST_F(Secrets, TokenAndPINNeverLeaveConfigIni) {
  // Console commands: a locked terminal, a wrong PIN, no terminal at all.
  writeConfig(sim.endpoint());
  for (const char* word : {"attention", "status", "settings", "test"}) command(word);
  EXPECT_NE(printed.find("Bearer Token: " + maskToken(kToken)), std::string::npos) << printed;
  sim.config({{"pin", "0000"}});
  sim.lock();
  command("test");
  sim.config({{"pin", kPin}});
  writeConfig("http://127.0.0.1:9/api/invoices");
  for (const char* word : {"attention", "status", "test"}) command(word);

  // The service run: every file path, the portal reports, a reload to the
  // dry run, the stop.
  writeConfig(sim.endpoint());
  sim.lock();
  auto spawned = platform::Process::spawn(exe, {}, {{}, dir.path()});
  ASSERT_TRUE(spawned) << spawned.error().message();
  agent = std::move(*spawned);
  ASSERT_TRUE(waitForLog("Agent is running")) << dump();

  drop("sale.INP", kSale);
  ASSERT_TRUE(waitForLog("Successfully processed and archived: sale.INP")) << dump();
  EXPECT_TRUE(logHas("Security element unlocked successfully"));
  drop("refund.INP", kRefund);
  ASSERT_TRUE(waitForLog("Successfully processed and archived: refund.INP")) << dump();
  sim.script(SimAnswer{.method = "POST",
                       .path = "/api/invoices",
                       .status = 400,
                       .body = R"({"message":"Invalid tax label","statusCode":2310})"});
  drop("refused.INP", kSale);
  ASSERT_TRUE(waitForLog("Moved to error: refused.INP")) << dump();
  sim.config({{"pin", "0000"}});
  sim.lock();
  drop("wrongpin.INP", kSale);
  ASSERT_TRUE(waitForLog("Moved to error: wrongpin.INP")) << dump();
  EXPECT_TRUE(logHas("Will not retry until tomorrow"));

  testing::saveByRename(dir.join("config.ini"), configText(sim.endpoint(), /*dryRun=*/true));
  ASSERT_TRUE(waitForLog("Configuration reloaded successfully")) << dump();
  drop("dry.INP", kSale);
  ASSERT_TRUE(waitForLog("DRY RUN - Successfully processed and archived: dry.INP")) << dump();
  EXPECT_TRUE(logHas("-H 'Authorization: Bearer " + maskToken(kToken) + "'"));

  // Reports run as tasks of their own: let the heartbeat and the error
  // report of the refused invoice arrive.
  const bool portalTrusted = platform::httpClientHonoursCaFile();
  auto reports = [&] {
    std::vector<std::string> bodies;
    for (const auto& r : sim.requests()) {
      if (r.path == "/api/agent/telemetry") bodies.push_back(r.body);
    }
    return bodies;
  };
  if (portalTrusted) {
    ASSERT_TRUE(testing::eventually([&] { return reports().size() >= 2; })) << dump();
  }
  agent->terminate();
  ASSERT_TRUE(agent->waitFor(60s)) << "the agent did not end";
  printed += agent->out() + agent->err();
  agent.reset();

  auto digest = hashToken(kToken);
  ASSERT_TRUE(digest);
  for (const auto& body : reports()) {
    EXPECT_NE(body.find(*digest), std::string::npos) << body;
    EXPECT_EQ(body.find(kToken), std::string::npos) << body;
    EXPECT_EQ(body.find(kPin), std::string::npos) << body;
  }

  // Nothing the agent wrote holds either secret.
  EXPECT_EQ(printed.find(kToken), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kPin), std::string::npos) << printed;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(p(dir.path()))) {
    if (!entry.is_regular_file()) continue;
    const std::string path = platform::utf8FromPath(entry.path());
    if (path == dir.join("config.ini") || path == exe) continue;
    ++files;
    const std::string content = readFile(path);
    EXPECT_EQ(content.find(kToken), std::string::npos) << path;
    EXPECT_EQ(content.find(kPin), std::string::npos) << path;
  }
  // The log, status.json, test_response.json, pos_status.json,
  // pos_settings.json and the filed INPs with their side files at least.
  EXPECT_GE(files, 12);
  EXPECT_TRUE(fs::exists(p(dir.join("status.json"))));
  EXPECT_TRUE(fs::exists(p(dir.join("test_response.json"))));
}

}  // namespace
}  // namespace zrn
