#include "intake/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/events.h"
#include "core/status.h"
#include "core/stop_signals.h"
#include "core/timefmt.h"
#include "inp/inp.h"
#include "inp/invoice.h"
#include "intake/detection.h"
#include "intake/filing.h"
#include "intake/hold.h"
#include "intake/pending_filings.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "support/fake_terminal.h"
#include "support/faulty_fs.h"
#include "support/fixtures.h"
#include "support/samples.h"
#include "support/sim.h"
#include "telemetry/alerts.h"
#include "terminal/client.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using platform::joinPath;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer;
using testing::FakeTerminal;
using testing::kNoItems;
using testing::kSale;
using testing::readFile;
using testing::SimAnswer;
using testing::SimServer;
using testing::TempDir;
using testing::writeFile;

// An agent whose terminal client reaches the fake terminals (a terminal of
// its own for each test, in memory: the pipeline's rules need no process).
testing::TestAgent agentOn(const TempDir& dir, const Config& config) {
  return testing::makeTestAgent(
      dir, config,
      FakeTerminal::client(std::chrono::duration_cast<std::chrono::milliseconds>(config.Timeout)));
}

// The same agent against the real simulator process, for the tests that
// must also hold against zrnsim itself.
testing::TestAgent agentOn(const TempDir& dir, const Config& config, const SimServer&) {
  return testing::makeTestAgent(dir, config);
}
testing::TestAgent agentOn(const TempDir& dir, const Config& config, const FakeTerminal&) {
  return agentOn(dir, config);
}

// The pipeline's fixture over a terminal: the in-memory one (Pipeline) or
// the simulator process (PipelineOnZrnsim); both take the same controls.
template <typename Terminal>
class PipelineOn : public ::testing::Test {
 protected:
  void SetUp() override {
    if constexpr (std::is_same_v<Terminal, SimServer>) ZRN_SIM_OR_SKIP(sim);
    cfg.Endpoint = sim.endpoint();
    cfg.RetryDelay = 1;
    for (auto* d : {&cfg.WatchDir, &cfg.ProcessingDir}) fs::create_directories(*d);
    publish();
    auto& tm = agent().timings();
    tm.readinessPoll = 10ms;
    tm.readinessDeadline = 500ms;
    tm.retryDelayUnit = 5ms;
  }
  void publish() { agent().config().publish(std::make_shared<const Config>(cfg)); }
  AgentHost& agent() { return *t.host; }
  std::string inbox(const std::string& name) { return joinPath(cfg.WatchDir, name); }
  std::string processing(const std::string& name) { return joinPath(cfg.ProcessingDir, name); }
  std::string archived(const std::string& name) {
    return joinPath(joinPath(cfg.ArchiveDir, dayFolderName(platform::localNow())), name);
  }
  std::string failed(const std::string& name) {
    return joinPath(joinPath(cfg.ErrorDir, dayFolderName(platform::localNow())), name);
  }
  // Drops `content` into the inbox and runs one task for it to its end (the
  // pool runs it on from its completeness wait).
  void process(const std::string& name, const std::string& content = kSale) {
    writeFile(inbox(name), content);
    agent().pipeline().processFile(inbox(name));
    EXPECT_TRUE(agent().pipeline().waitForFiles(60s)) << name << " is still in the pipeline";
  }
  std::string reason(const std::string& name) {
    std::string record = readFile(failed(name) + ".error.txt");
    auto at = record.find("Reason: ");
    return at == std::string::npos ? "" : record.substr(at + 8, record.size() - at - 9);
  }
  int submissions() {
    int n = 0;
    for (auto& r : sim.requests()) n += r.method == "POST" && r.path == "/api/invoices";
    return n;
  }
  std::vector<std::string> linesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : t.log->lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }
  // Nothing of the file may be left in the processing folder.
  void expectProcessingEmpty() {
    for (auto& e : fs::directory_iterator(cfg.ProcessingDir)) ADD_FAILURE() << "left: " << e.path();
  }

  void everyTerminalsJournal();

  Terminal sim;
  TempDir dir;
  Config cfg = testing::testConfig(dir);
  testing::TestAgent t = agentOn(dir, cfg, sim);
};

using Pipeline = PipelineOn<FakeTerminal>;
class PipelineOnZrnsim : public PipelineOn<SimServer> {};

TEST_F(Pipeline, AcceptedInvoiceIsArchivedWithItsAnswerOnce) {
  process("K0001.INP");
  ASSERT_EQ(sim.invoices().size(), 1u);
  auto answer = json::readInvoiceResponse(readFile(archived("K0001.INP.response.json")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->InvoiceNumber, sim.invoices()[0].invoiceNumber);
  EXPECT_EQ(readFile(archived("K0001.INP.receipt.txt")), answer->Journal);
  EXPECT_EQ(readFile(archived("K0001.INP")), kSale);
  expectProcessingEmpty();
  EXPECT_EQ(t.log->lines().front(), "Processing file: K0001.INP");
  EXPECT_TRUE(t.log->contains("Successfully processed and archived: K0001.INP"));
  EXPECT_EQ(agent().status().currentlyProcessing(), 0);
  EXPECT_EQ(agent().pipeline().filesInFlight(), 0);
}

// Once every file has settled, status.json shows none in the pipeline: the
// filing writes it while its task still counts, and nothing else may be
// needed (the periodic refresh does not run here).
TEST_F(Pipeline, StatusFileShowsNoFileInThePipelineOnceEveryFileSettled) {
  const struct {
    const char* name;
    std::string content;
    const char* filed;
  } cases[] = {
      {"ok.INP", kSale, "\"files_processed\": 1,"},
      {"bad.INP", "K;0;1;;\nS;A;x;1;;;2;;1\nT;0;1\n", "\"files_error\": 1,"},
  };
  for (const auto& c : cases) {
    process(c.name, c.content);
    ASSERT_TRUE(testing::eventually([&] { return agent().status().currentlyProcessing() == 0; }));
    const std::string status = readFile(agent().status().filePath());
    EXPECT_NE(status.find(c.filed), std::string::npos) << status;
    EXPECT_NE(status.find("\"currently_processing\": 0,"), std::string::npos) << status;
    EXPECT_NE(status.find("\"waiting_for_terminal\": 0,"), std::string::npos) << status;
  }
}

TEST_F(Pipeline, RetryableErrorsPauseLinearlyAndEndInOneErrorFiling) {
  cfg.RetryAttempts = 3;
  publish();
  sim.config({{"fail5xx", 3}});
  process("K1.INP");

  EXPECT_EQ(submissions(), 3);
  auto retries = linesStartingWith("Retry ");
  ASSERT_EQ(retries.size(), 2u);
  const std::string err = "API error (HTTP 503): Service temporarily unavailable, try again later";
  EXPECT_EQ(retries[0], "Retry 1/3 after 1s: " + err);
  EXPECT_EQ(retries[1], "Retry 2/3 after 2s: " + err);
  EXPECT_EQ(reason("K1.INP"), "API error: " + err);
  EXPECT_TRUE(t.log->contains("Moved to error: K1.INP - API error: " + err));
  EXPECT_TRUE(linesStartingWith("Non-retryable error: ").empty());
  expectProcessingEmpty();

  // One refusal, then the terminal signs it.
  sim.config({{"fail5xx", 1}});
  process("K2.INP");
  EXPECT_TRUE(fs::exists(archived("K2.INP")));
}

// Failure paths that end after one attempt or before any: each files the
// INP once, with its reason.
TEST_F(Pipeline, EachFailurePathFilesOneErrorWithItsReason) {
  // Files that do not look like a whole sale are taken at once (settling
  // has tests of its own).
  cfg.SettleSeconds = 0;
  publish();
  struct Case {
    std::string name;
    std::vector<SimAnswer> script;
    std::string content;
    std::string reason;
    std::string logged;  // the line before the filing, if any
    int submissions;
  };
  const std::string refusal = R"({"message":"Invalid tax label","statusCode":2310})";
  const Case cases[] = {
      {"notready.INP",
       {answer("GET", "/api/status", 500, "terminal busy", "text/plain")},
       kSale,
       "POS terminal not ready: POS terminal not ready (HTTP 500): terminal busy",
       "POS terminal not ready: POS terminal not ready (HTTP 500): terminal busy",
       0},
      {"noitems.INP", {}, kNoItems, "Parse error: no items found in invoice", "", 0},
      {"empty.INP", {}, "", "File not ready after timeout", "", 0},
      {"refused.INP",
       {answer("POST", "/api/invoices", 400, refusal)},
       kSale,
       "API error: API error (HTTP 400): Invalid tax label",
       "Non-retryable error: API error (HTTP 400): Invalid tax label",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    t.log->clear();
    if (!c.script.empty()) sim.script(c.script);
    process(c.name, c.content);
    EXPECT_EQ(reason(c.name), c.reason);
    EXPECT_TRUE(t.log->contains("Moved to error: " + c.name + " - " + c.reason));
    if (!c.logged.empty()) {
      EXPECT_TRUE(t.log->contains(c.logged));
    }
    EXPECT_EQ(submissions(), c.submissions);
    expectProcessingEmpty();
  }
  EXPECT_EQ(agent().status().filesError(), 4);
  // Refused or unreadable sales were never signed: no person is called for.
  EXPECT_TRUE(agent().alerts().keysOn(AlertKind::fileLeft).empty());
}

// A submission that ends without a refusal may have been signed: the
// reason says so, so that the operator checks the terminal's journal before
// the file goes back into the inbox.
TEST_F(Pipeline, SubmissionWithoutARefusalIsFiledAsOfUnknownOutcome) {
  agent().terminal().setTimeout(300ms);
  struct Case {
    std::string name;
    SimAnswer fault;
    std::string cause;
    std::string query = "";
  };
  SimAnswer slow{.method = "POST", .path = "/api/invoices", .delayMs = 1000};
  SimAnswer dropped{.method = "POST", .path = "/api/invoices", .drop = true};
  const Case cases[] = {
      // The PIN words in the failure's text are the address's, not the
      // terminal's: no unlock, and above all no second submission.
      {"quoted.INP", dropped, "", "?from=[1500]+PIN+code+is+required"},
      {"slow.INP", slow, "context deadline exceeded"},
      {"dropped.INP", dropped, ""},  // the words differ by OS
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    sim.script(c.fault);
    cfg.Endpoint = sim.endpoint() + c.query;
    publish();
    process(c.name);
    std::string r = reason(c.name);
    EXPECT_TRUE(r.starts_with("API error: request failed: Post \"" + cfg.Endpoint + "\": ")) << r;
    EXPECT_NE(r.find(c.cause), std::string::npos) << r;
    // No invoice number is known to look after: the journal cannot settle it.
    EXPECT_NE(r.find(std::string(" - ") + kOutcomeUnknownNote +
                     " (terminal's journal: no invoice "
                     "number is known to look after"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("; numbers looked at: none; sent at "), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("; invoice total 4.25)")) << r;
    EXPECT_EQ(submissions(), 1);
    EXPECT_FALSE(t.log->contains("PIN required - attempting to unlock security element..."));
    expectProcessingEmpty();
    // The installer is told where it lies, until it leaves the error folder.
    EXPECT_TRUE(agent().alerts().isOn(AlertKind::fileLeft, failed(c.name)));
    EXPECT_EQ(
        linesStartingWith("WARNING: Alert: " + fileLeftText(failed(c.name), r) + " (since ").size(),
        1u);
  }
  // The slow terminal signed after the client gave up.
  EXPECT_TRUE(testing::eventually([&] { return !sim.invoices().empty(); }, 2s));
  EXPECT_EQ(sim.invoices().size(), 1u);
}

// An outcome that is unknown is settled from the terminal's journal: an
// invoice it signed is archived with the journal's answer and never sent
// again; one it proves it never signed (absent at a second look, twice the
// time limit after sending) is submitted again.
TEST_F(Pipeline, UnknownOutcomeIsSettledFromTheTerminalsJournal) {
  agent().terminal().setTimeout(400ms);
  agent().timings().journalRecheckMin = 0ms;  // the second look comes 800 ms after sending
  agent().timings().holdProbeFirst = 50ms;    // the terminal's journal asked again when away
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  struct Case {
    std::string name;
    nlohmann::json simConfig;  // the terminal's fault
    std::vector<SimAnswer> script;
    int submissions;
    std::string line;  // logged before the filing
  };
  const Case cases[] = {
      {"dropped.INP",
       {{"dropAfterSign", 1}},
       {},
       1,
       "Found dropped.INP in the terminal's journal as invoice "},
      // The terminal is away for the first look-ups: the file waits.
      {"away.INP",
       {{"dropAfterSign", 1}},
       {SimAnswer{.method = "GET", .path = "/api/invoices/*", .drop = true, .count = 2}},
       1,
       "Terminal's journal not reachable for away.INP: "},
      // Signed 500 ms after it arrived, after the client gave up and before
      // the second look.
      {"late.INP",
       nullptr,
       {SimAnswer{.method = "POST", .path = "/api/invoices", .delayMs = 500}},
       1,
       "Found late.INP in the terminal's journal as invoice "},
      {"lost.INP",
       nullptr,
       {SimAnswer{.method = "POST", .path = "/api/invoices", .drop = true}},
       2,
       "lost.INP was not signed - submitting it again"},
      // Accepted with an answer that is no invoice answer (read after the
      // turn passed on), here unsigned.
      {"garbled.INP",
       nullptr,
       {SimAnswer{.method = "POST", .path = "/api/invoices", .status = 200, .body = "<html>"}},
       2,
       "garbled.INP was not signed - submitting it again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    if (!c.simConfig.is_null()) sim.config(c.simConfig);
    if (!c.script.empty()) sim.script(c.script);
    const size_t signedBefore = sim.invoices().size();
    process(c.name);
    EXPECT_EQ(submissions(), c.submissions);
    ASSERT_EQ(sim.invoices().size(), signedBefore + 1) << "signed exactly once";
    auto saved = json::readInvoiceResponse(readFile(archived(c.name + ".response.json")));
    ASSERT_TRUE(saved) << c.name << " is not archived";
    EXPECT_EQ(saved->InvoiceNumber, sim.invoices().back().invoiceNumber);
    EXPECT_FALSE(readFile(archived(c.name + ".receipt.txt")).empty());
    bool logged = false;
    for (const auto& l : t.log->lines()) logged |= l.find(c.line) != std::string::npos;
    EXPECT_TRUE(logged) << c.line;
    expectProcessingEmpty();
  }
  EXPECT_EQ(agent().status().filesProcessed(), 5);
  EXPECT_EQ(agent().status().filesError(), 0);
}

// Terminals hand their journal back in their own ways. Whatever the way,
// an unknown outcome ends archived from the journal, waiting, or with a
// person, and a sale is never signed twice: absence is concluded only from
// a journal that reads back the agent's last invoice as it was sent, and an
// entry that cannot be told apart is never taken for absence.
template <typename Terminal>
void PipelineOn<Terminal>::everyTerminalsJournal() {
  agent().terminal().setTimeout(400ms);
  agent().timings().journalRecheckMin = 0ms;  // the second look comes 800 ms after sending
  agent().timings().holdProbeFirst = 50ms;
  agent().timings().holdProbeMax = 100ms;
  agent().timings().journalCalibrationPatience = 1s;
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  cfg.PINCode = "1234";
  publish();
  process("first.INP");  // the agent's last invoice, which calibrates the journal
  ASSERT_TRUE(fs::exists(archived("first.INP")));

  enum class End { Archived, Person };
  constexpr const char* kSigned = "dropAfterSign";  // signed, the answer lost
  constexpr const char* kLost = "drop";             // never signed
  auto lookups = [](int status, int count) {
    return std::vector<SimAnswer>{SimAnswer{.method = "GET",
                                            .path = "/api/invoices/*",
                                            .status = status,
                                            .body = "{}",
                                            .count = count}};
  };
  struct Case {
    std::string name;
    std::string journalMode;
    const char* fault;
    std::vector<SimAnswer> script;  // faults of the look-ups
    End end;
    int signings;          // of this sale
    std::string expected;  // in the reason (Person) or the log (Archived)
    bool restartAfterSigning = false;
  };
  const Case cases[] = {
      {"exact-signed.INP", "exact", kSigned, {}, End::Archived, 1, "Found exact-signed.INP"},
      {"exact-lost.INP",
       "exact",
       kLost,
       {},
       End::Archived,
       1,
       "exact-lost.INP was not signed - submitting it again"},
      {"bare404-signed.INP",
       "bare-404",
       kSigned,
       {},
       End::Person,
       1,
       "as it was sent: it answers that it has no such invoice"},
      {"bare404-lost.INP",
       "bare-404",
       kLost,
       {},
       End::Person,
       0,
       "it answers that it has no such invoice"},
      {"nogtin-signed.INP", "no-gtin", kSigned, {}, End::Person, 1, ".gtin is missing"},
      {"nogtin-lost.INP",
       "no-gtin",
       kLost,
       {},
       End::Person,
       0,
       "as it was sent: invoiceRequest.items[1].gtin is missing"},
      {"defaults-signed.INP",
       "defaults",
       kSigned,
       {},
       End::Archived,
       1,
       "Found defaults-signed.INP"},
      {"defaults-lost.INP",
       "defaults",
       kLost,
       {},
       End::Archived,
       1,
       "defaults-lost.INP was not signed - submitting it again"},
      {"recased-signed.INP", "recased", kSigned, {}, End::Person, 1, ".name reads \"hljeb"},
      {"answeronly-signed.INP",
       "answer-only",
       kSigned,
       {},
       End::Person,
       1,
       "the entry holds no copy of the request"},
      {"strings-signed.INP", "strings", kSigned, {}, End::Archived, 1, "Found strings-signed.INP"},
      {"busy-signed.INP", "exact", kSigned, lookups(503, 3), End::Archived, 1,
       "Terminal's journal not reachable for busy-signed.INP"},
      {"error-lost.INP", "exact", kLost, lookups(500, 1), End::Archived, 1,
       "error-lost.INP was not signed - submitting it again"},
      {"restarted-signed.INP",
       "exact",
       kSigned,
       {},
       End::Archived,
       1,
       "Found restarted-signed.INP",
       /*restartAfterSigning=*/true},
      {"token-signed.INP", "exact", kSigned, lookups(401, -1), End::Person, 1,
       "the terminal refused the look-up: journal entry "},
      {"forbidden-lost.INP", "exact", kLost, lookups(403, -1), End::Person, 0,
       "the terminal refused the look-up: journal entry "},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row's sale its own (a sale left to a person stays in the journal
    // beside the next one).
    ++row;
    const std::string sale = fmt::format(
        "K;0;1;;;;;;\r\nS;HLJEB BIJELI 500G;1.{:02};2;KOM;17;2;0;3870001000012\r\nT;0;2.{:02}\r\n",
        row, 2 * row);
    sim.reset();
    sim.config({{"journalMode", c.journalMode},
                {"lookupDemandsPin", c.restartAfterSigning},
                {c.fault, 1}});
    if (!c.script.empty()) sim.script(c.script);
    const size_t signedBefore = sim.invoices().size();
    // A terminal restarted after signing: its PIN is demanded again, also
    // for the look-ups.
    if (c.restartAfterSigning) sim.config({{"pin", "1234"}, {"restartAfterSign", 1}});
    const size_t logBefore = t.log->lines().size();
    process(c.name, sale);
    EXPECT_EQ(sim.invoices().size(), signedBefore + c.signings) << "signed once at most";
    int looks = 0;
    for (const auto& r : sim.requests())
      looks += r.method == "GET" && r.path.starts_with("/api/invoices/");
    std::printf("  journal %-11s %-5s -> %s after %d look-ups\n", c.journalMode.c_str(),
                c.fault == kSigned ? "signed" : "lost",
                c.end == End::Archived ? "archived" : "with a person", looks);
    if (c.end == End::Archived) {
      auto saved = json::readInvoiceResponse(readFile(archived(c.name + ".response.json")));
      ASSERT_TRUE(saved) << c.name << " is not archived: " << reason(c.name);
      EXPECT_EQ(saved->InvoiceNumber, sim.invoices().back().invoiceNumber);
      bool logged = false;
      const auto lines = t.log->lines();
      for (size_t i = logBefore; i < lines.size(); ++i)
        logged |= lines[i].find(c.expected) != std::string::npos;
      EXPECT_TRUE(logged) << c.expected;
      if (c.restartAfterSigning) {
        int unlocks = 0;
        for (size_t i = logBefore; i < lines.size(); ++i)
          unlocks += lines[i].find("Unlocking security element with PIN") != std::string::npos;
        EXPECT_EQ(unlocks, 2) << "before the submission and for the look-up";
      }
    } else {
      const std::string r = reason(c.name);
      EXPECT_NE(r.find(c.expected), std::string::npos) << r;
      EXPECT_NE(r.find("the outcome is unknown"), std::string::npos) << r;
      EXPECT_TRUE(fs::exists(failed(c.name + ".request.json")));
    }
    expectProcessingEmpty();
  }
}

TEST_F(Pipeline, EveryTerminalsJournalSettlesAnUnknownOutcomeOnlyOnEvidence) {
  everyTerminalsJournal();
}

// The same table against the simulator process itself.
TEST_F(PipelineOnZrnsim, EveryTerminalsJournalSettlesAnUnknownOutcomeOnlyOnEvidence) {
  everyTerminalsJournal();
}

// The last invoice the terminal gave the agent is its own record: with the
// archive moved away, a restarted agent still knows where to look and what
// to check the journal against.
TEST_F(Pipeline, TheLastInvoiceOutlivesAnEmptiedArchive) {
  agent().terminal().setTimeout(400ms);
  agent().timings().journalRecheckMin = 0ms;
  agent().timings().lastInvoiceWriteEvery = 0ms;
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  // Another till's sales, signed an hour before on the terminal's clock.
  auto http = FakeTerminal::client();
  auto post = [&](const std::string& body) {
    platform::HttpRequest r;
    r.method = "POST";
    r.url = sim.endpoint();
    r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer test-token"}};
    r.body = body;
    return http->send(r).has_value();
  };
  // The terminal's clock runs an hour behind.
  sim.config({{"clockOffsetSeconds", -3600}});
  process("first.INP");
  const std::string sale = sim.invoices().back().requestBody;
  for (int i = 0; i < 70; ++i) ASSERT_TRUE(post(sale));
  process("second.INP");
  const std::string second = sim.invoices().back().invoiceNumber;
  ASSERT_TRUE(fs::exists(archived("second.INP")));
  EXPECT_NE(readFile(joinPath(dir.path(), "last_invoice.txt")).find("Invoice: " + second + "\n"),
            std::string::npos);

  struct Case {
    const char* name;
    bool keepLastInvoice;  // the agent's own record survives; else only its prefix is known
    int clockOffset;       // of the terminal, in seconds
    const char* expected;
  };
  const Case cases[] = {
      // The last invoice shows that the terminal's clock is off: an entry's
      // time tells nothing, yet its copy of the request does.
      {"known.INP", true, -3600, "Found known.INP in the terminal's journal as invoice "},
      // Neither record, and the clock set right: 73 entries after the
      // prefix's 0, all signed an hour before this sale; found by bisection
      // of the signing times.
      {"bisected.INP", false, 0, "Found bisected.INP in the terminal's journal as invoice "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cfg.ArchiveDir);
    if (!c.keepLastInvoice) fs::remove(joinPath(dir.path(), "last_invoice.txt"));
    t = agentOn(dir, cfg);  // a restart
    agent().terminal().setTimeout(400ms);
    agent().timings().journalRecheckMin = 0ms;
    recoverProcessingFiles(agent().scans());
    sim.reset();
    sim.config({{"dropAfterSign", 1}, {"clockOffsetSeconds", c.clockOffset}});
    const size_t signedBefore = sim.invoices().size();
    process(c.name);
    EXPECT_EQ(sim.invoices().size(), signedBefore + 1);
    EXPECT_TRUE(fs::exists(archived(c.name))) << reason(c.name);
    bool logged = false;
    for (const auto& l : t.log->lines()) logged |= l.find(c.expected) != std::string::npos;
    EXPECT_TRUE(logged) << c.expected;
  }
}

// Files in flight together when the agent ended: each one's look into the
// journal meets the other's entry, a sale of this agent that differs only by
// its items' names. Knowing the other's request, it passes over it: the
// signed one is archived from the journal, the unsigned one submitted again,
// and neither waits for a person.
TEST_F(Pipeline, FilesInFlightTogetherAreToldApartInTheJournal) {
  agent().terminal().setTimeout(400ms);
  agent().timings().journalRecheckMin = 0ms;
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  process("first.INP");  // the last invoice
  auto sale = [](const std::string& item) {
    return "K;0;1;;;;;;\r\nS;" + item + ";1.20;2;KOM;17;2;0;\r\nT;0;2.40\r\n";
  };
  const auto config = agent().config().current();
  auto http = FakeTerminal::client();
  // Both were marked in flight; the terminal signed the first only.
  for (const auto& [name, item, signedIt] :
       {std::tuple{"signed.INP", "KAFA", true}, std::tuple{"unsigned.INP", "CAJ", false}}) {
    writeFile(processing(name), sale(item));
    auto lines = decodeINPLines(sale(item), *config);
    ASSERT_TRUE(lines);
    auto request = assembleInvoice(*lines, *config, agent().logger(), {});
    ASSERT_TRUE(request) << request.error().message();
    ASSERT_TRUE(prepareSubmission(processing(name), *request,
                                  journalStart(agent().invoiceNumbers(), *config)));
    ASSERT_TRUE(markSubmitting(processing(name)));
    if (signedIt) {
      platform::HttpRequest post;
      post.method = "POST";
      post.url = sim.endpoint();
      post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer test-token"}};
      post.body = json::write(*request);
      ASSERT_TRUE(http->send(post));
    }
  }
  ASSERT_EQ(sim.invoices().size(), 2u);
  recoverProcessingFiles(agent().scans());
  ASSERT_TRUE(agent().pipeline().waitForFiles(60s));
  for (const char* name : {"signed.INP", "unsigned.INP"}) {
    EXPECT_TRUE(fs::exists(archived(name))) << name << ": " << reason(name);
  }
  EXPECT_EQ(sim.invoices().size(), 3u) << "each signed once";
  EXPECT_EQ(submissions(), 3) << "the unsigned one was sent again, the signed one not";
}

// A file found in flight at start counts its second journal look from the
// time it was sent, which its marker keeps, not from the start: sent two
// minutes before an agent that ended, it is proven unsigned and submitted
// again at once instead of a minute later.
TEST_F(Pipeline, ARecoveredFileCountsFromItsSendingNotFromTheStart) {
  agent().terminal().setTimeout(400ms);
  agent().timings().journalRecheckMin = 60s;
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  process("first.INP");  // the last invoice
  const auto config = agent().config().current();
  auto lines = decodeINPLines(kSale, *config);
  ASSERT_TRUE(lines);
  auto request = assembleInvoice(*lines, *config, agent().logger(), {});
  ASSERT_TRUE(request);
  const auto twoMinutesAgo = std::chrono::system_clock::now() - 2min;
  writeFile(processing("sent.INP"), kSale);
  ASSERT_TRUE(prepareSubmission(processing("sent.INP"), *request,
                                journalStart(agent().invoiceNumbers(), *config),
                                twoMinutesAgo - 1s));
  ASSERT_TRUE(markSubmitting(processing("sent.INP"), twoMinutesAgo));
  const auto started = std::chrono::steady_clock::now();
  recoverProcessingFiles(agent().scans());
  ASSERT_TRUE(agent().pipeline().waitForFiles(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_TRUE(fs::exists(archived("sent.INP"))) << reason("sent.INP");
  EXPECT_EQ(sim.invoices().size(), 2u);
  const auto proof = linesStartingWith("Not in the terminal's journal (");
  ASSERT_EQ(proof.size(), 1u);
  // Two minutes and the few seconds the look took, whole seconds.
  EXPECT_TRUE(std::regex_search(
      proof[0], std::regex(R"( 2m[0-9]s after it was sent: sent\.INP was not signed)")))
      << proof[0];
}

// An accepted answer that cannot be read is read after the turn has passed
// on, but the journal look it leads to waits for its own turn: it never runs
// beside the next file's exchange with a terminal that serves one at a time.
TEST_F(Pipeline, UnreadableAnswerIsLookedUpInItsOwnTurn) {
  agent().terminal().setTimeout(1s);
  agent().timings().journalRecheckMin = 0ms;
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  // The first submission is accepted, unreadably, after 300 ms (the other
  // file has queued for its turn by then); the next turn's readiness check
  // takes 600 ms.
  sim.script({SimAnswer{.method = "POST",
                        .path = "/api/invoices",
                        .status = 200,
                        .body = "<html>",
                        .delayMs = 300},
              SimAnswer{.method = "GET", .path = "/api/status"},
              SimAnswer{.method = "GET", .path = "/api/status", .delayMs = 600}});
  for (const char* name : {"first.INP", "second.INP"}) writeFile(inbox(name), kSale);
  for (const char* name : {"first.INP", "second.INP"}) agent().pipeline().processFile(inbox(name));
  ASSERT_TRUE(agent().pipeline().waitForFiles(60s));
  std::vector<std::string> order;
  for (const auto& r : sim.requests()) {
    if (r.path == "/api/invoices" && r.method == "POST") order.push_back("POST");
    if (r.path.starts_with("/api/invoices/")) order.push_back("look");
  }
  ASSERT_GE(order.size(), 3u);
  EXPECT_EQ(order[0], "POST");
  EXPECT_EQ(order[1], "POST") << "the journal was asked during the next file's turn";
  for (const char* name : {"first.INP", "second.INP"}) {
    EXPECT_TRUE(fs::exists(archived(name))) << name;
  }
  EXPECT_EQ(sim.invoices().size(), 2u);
}

// Two invoices in the journal match the one whose outcome is unknown (a
// second till signed the same sale): the agent cannot tell which is its own
// and leaves the file to a person, with what they need to find it.
TEST_F(Pipeline, JournalThatCannotTellTheInvoiceApartLeavesItToAPerson) {
  agent().terminal().setTimeout(400ms);
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  process("first.INP");
  ASSERT_EQ(sim.invoices().size(), 1u);
  // The same sale signed by another till.
  auto http = FakeTerminal::client();
  platform::HttpRequest post;
  post.method = "POST";
  post.url = sim.endpoint();
  post.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer test-token"}};
  post.body = sim.invoices()[0].requestBody;
  ASSERT_TRUE(http->send(post));
  sim.config({{"dropAfterSign", 1}});
  process("twin.INP");
  ASSERT_EQ(sim.invoices().size(), 3u);
  std::string r = reason("twin.INP");
  EXPECT_TRUE(r.starts_with("API error: request failed: ")) << r;
  // Looked at up to the first number the terminal does not have.
  EXPECT_NE(r.find(fmt::format("(terminal's journal: 2 invoices in the journal match it; numbers "
                               "looked at: {} to ZRN0SIM1-ZRN0SIM1-4; sent at ",
                               sim.invoices()[1].invoiceNumber)),
            std::string::npos)
      << r;
  EXPECT_TRUE(r.ends_with("; invoice total 4.25)")) << r;
  EXPECT_EQ(submissions(), 3);
}

// A shop sells the same thing again and again. A sale left to a person
// (signed, its answer lost, the journal refused the look) and the same sale
// later, dropped before the terminal signed it: the twin's look meets the
// first one's entry, as much the one sale as the other. It is not taken for
// the twin (which would archive the twin unsigned, under the other's
// number): the twin goes to a person too.
TEST_F(Pipeline, ASaleLikeOneLeftToAPersonIsNotTakenForIt) {
  agent().terminal().setTimeout(400ms);
  agent().timings().journalRecheckMin = 0ms;
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  process("first.INP");  // the last invoice
  sim.config({{"dropAfterSign", 1}});
  sim.script(
      {SimAnswer{.method = "GET", .path = "/api/status"},
       SimAnswer{
           .method = "GET", .path = "/api/invoices/*", .status = 401, .body = "{}", .count = 1}});
  process("left.INP");
  ASSERT_TRUE(fs::exists(failed("left.INP.request.json"))) << reason("left.INP");
  ASSERT_EQ(sim.invoices().size(), 2u);
  const std::string leftNumber = sim.invoices().back().invoiceNumber;

  sim.script(SimAnswer{.method = "POST", .path = "/api/invoices", .drop = true});
  process("twin.INP");
  EXPECT_FALSE(fs::exists(archived("twin.INP")))
      << "archived unsigned as " << readFile(archived("twin.INP.response.json"));
  const std::string r = reason("twin.INP");
  EXPECT_NE(r.find("it is as much another file's request of this agent"), std::string::npos) << r;
  EXPECT_NE(r.find(leftNumber), std::string::npos) << r;
  EXPECT_EQ(sim.invoices().size(), 2u) << "the twin was never signed";
}

// A file left to a person (here: the journal refused the look-ups) keeps
// the request it was sent with; asking the journal later settles it.
TEST_F(Pipeline, AskingTheJournalLaterSettlesAFileLeftToAPerson) {
  agent().terminal().setTimeout(400ms);
  agent().timings().journalRecheckMin = 0ms;
  cfg.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
  publish();
  struct Case {
    std::string name;
    SimAnswer fault;
    JournalAnswer::Verdict verdict;
  };
  const Case cases[] = {
      {"signed.INP", SimAnswer{.method = "GET", .path = "/api/status"},
       JournalAnswer::Verdict::Archived},
      {"unsigned.INP", SimAnswer{.method = "POST", .path = "/api/invoices", .drop = true},
       JournalAnswer::Verdict::NotSigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    if (c.verdict == JournalAnswer::Verdict::Archived) sim.config({{"dropAfterSign", 1}});
    sim.script(
        {c.fault,
         SimAnswer{
             .method = "GET", .path = "/api/invoices/*", .status = 401, .body = "{}", .count = 1}});
    const size_t signedBefore = sim.invoices().size();
    process(c.name);
    ASSERT_TRUE(fs::exists(failed(c.name + ".request.json"))) << reason(c.name);
    std::this_thread::sleep_for(900ms);  // twice the time limit since it was sent
    auto answer = agent().pipeline().askJournalAbout(failed(c.name));
    EXPECT_EQ(answer.verdict, c.verdict) << answer.message;
    if (c.verdict == JournalAnswer::Verdict::Archived) {
      ASSERT_EQ(sim.invoices().size(), signedBefore + 1);
      const std::string number = sim.invoices().back().invoiceNumber;
      EXPECT_EQ(answer.message,
                "Found in the terminal's journal as invoice " + number + ": archived");
      auto saved = json::readInvoiceResponse(readFile(archived(c.name + ".response.json")));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->InvoiceNumber, number);
      for (const char* left : {"", ".error.txt", ".request.json"}) {
        EXPECT_FALSE(fs::exists(failed(c.name + left))) << left;
      }
    } else {
      EXPECT_EQ(sim.invoices().size(), signedBefore);
      EXPECT_TRUE(
          answer.message.ends_with("the terminal did not sign it, so it can be submitted again"))
          << answer.message;
      EXPECT_TRUE(fs::exists(failed(c.name)));
    }
    EXPECT_EQ(submissions(), 1) << "asking submits nothing";
  }
}

TEST_F(Pipeline, PINRefusalIsUnlockedAndTheUnlockUsesUpAnAttempt) {
  FakeTerminal pinSim({"--pin", "1234", "--status-ignores-pin"});
  cfg.Endpoint = pinSim.endpoint();
  cfg.PINCode = "1234";
  publish();
  process("pin.INP");
  EXPECT_TRUE(t.log->contains("PIN required - attempting to unlock security element..."));
  EXPECT_TRUE(t.log->contains("PIN unlocked, retrying invoice..."));
  EXPECT_TRUE(fs::exists(archived("pin.INP")));
  EXPECT_EQ(pinSim.invoices().size(), 1u);

  // With one attempt the unlock is made but no attempt follows.
  pinSim.lock();
  cfg.RetryAttempts = 1;
  publish();
  t.log->clear();
  process("last.INP");
  EXPECT_TRUE(t.log->contains("PIN unlocked, retrying invoice..."));
  EXPECT_EQ(reason("last.INP"), "API error: API error (HTTP 400): PIN code is required");
  EXPECT_EQ(pinSim.invoices().size(), 1u);

  // A wrong PIN files the INP with the unlock's error.
  pinSim.lock();
  cfg.PINCode = "9999";
  cfg.RetryAttempts = 3;
  publish();
  t.log->clear();
  process("wrong.INP");
  auto failedUnlock = linesStartingWith("Failed to unlock PIN: ");
  ASSERT_EQ(failedUnlock.size(), 1u);
  EXPECT_EQ(reason("wrong.INP"), "PIN unlock failed: " + failedUnlock[0].substr(22));
  EXPECT_TRUE(reason("wrong.INP").starts_with("PIN unlock failed: PIN unlock failed (HTTP "));
}

TEST_F(Pipeline, NonPositiveRetryAttemptsMakeOneAttempt) {
  EXPECT_EQ(submissionAttempts(0), 1);
  EXPECT_EQ(submissionAttempts(-2), 1);
  EXPECT_EQ(submissionAttempts(4), 4);
  cfg.RetryAttempts = 0;
  publish();
  sim.config({{"fail5xx", 1}});
  process("zero.INP");
  EXPECT_EQ(submissions(), 1);
  EXPECT_EQ(reason("zero.INP"),
            "API error: API error (HTTP 503): Service temporarily unavailable, try again later");
}

TEST_F(Pipeline, TasksRacingForOneFileFileItOnce) {
  writeFile(inbox("race.INP"), kSale);
  std::jthread a([&] { agent().pipeline().processFile(inbox("race.INP")); });
  std::jthread b([&] { agent().pipeline().processFile(inbox("race.INP")); });
  a.join();
  b.join();
  ASSERT_TRUE(agent().pipeline().waitForFiles(60s));
  EXPECT_EQ(linesStartingWith("Processing file: race.INP").size(), 2u);
  EXPECT_TRUE(linesStartingWith("Failed to move file to processing").empty());
  EXPECT_EQ(sim.invoices().size(), 1u);
  EXPECT_EQ(agent().status().filesProcessed(), 1);
}

// A second file of the same name never replaces the first in the
// processing folder.
TEST_F(Pipeline, SameNameInProcessingTakesANumberedName) {
  writeFile(processing("dup.INP"), "FIRST, STILL IN WORK");
  process("dup.INP");
  EXPECT_EQ(readFile(processing("dup.INP")), "FIRST, STILL IN WORK");
  EXPECT_TRUE(t.log->contains("File name dup.INP is taken in " + cfg.ProcessingDir +
                              " - moved as dup (2).INP"));
  EXPECT_TRUE(t.log->contains("Successfully processed and archived: dup (2).INP"));
}

// The answer is saved before the archive move: when the move fails, the
// next start archives the INP with that answer instead of submitting again.
TEST_F(Pipeline, AnswerSurvivesAFailedArchiveMoveAndIsNeverResubmitted) {
  writeFile(dir.join("blocker"), "");
  cfg.ArchiveDir = dir.join("blocker/Archive");
  publish();
  process("kept.INP");
  ASSERT_TRUE(linesStartingWith("Failed to archive file: ").size() == 1);
  ASSERT_TRUE(fs::exists(processing("kept.INP")));
  ASSERT_TRUE(fs::exists(processing("kept.INP") + kAnswerSuffix));

  cfg.ArchiveDir = dir.join("Archive");
  publish();
  recoverProcessingFiles(agent().scans());
  auto answer = json::readInvoiceResponse(readFile(archived("kept.INP.response.json")));
  ASSERT_TRUE(answer);
  ASSERT_EQ(sim.invoices().size(), 1u);
  EXPECT_EQ(answer->InvoiceNumber, sim.invoices()[0].invoiceNumber);
  EXPECT_EQ(submissions(), 1);
  expectProcessingEmpty();
}

// The in-flight marker is on the disk before the invoice is sent: a power
// cut while the terminal signs must not leave a file that the next start
// takes for one never sent. Its overwrite of the prepared request is the
// flushed one, and it comes before the answer is written.
TEST_F(Pipeline, InFlightMarkerIsFlushedBeforeTheInvoiceIsSent) {
  testing::FaultyFs disk;
  process("flushed.INP");
  ASSERT_EQ(sim.invoices().size(), 1u);
  const auto calls = disk.calls();
  auto isMarker = [](const testing::FaultyFs::Call& c) {
    return c.call.op == platform::FsOp::Write && c.call.inPlace &&
           c.call.path.ends_with(kPreparedSuffix);
  };
  auto isAnswer = [](const testing::FaultyFs::Call& c) {
    return c.call.op == platform::FsOp::Write && c.call.path.ends_with(kAnswerSuffix);
  };
  auto marker = std::find_if(calls.begin(), calls.end(), isMarker);
  ASSERT_NE(marker, calls.end());
  EXPECT_TRUE(marker->ok);
  EXPECT_TRUE(marker->call.flushed) << "an unflushed mark can be undone by a power cut";
  EXPECT_LT(marker - calls.begin(),
            std::find_if(calls.begin(), calls.end(), isAnswer) - calls.begin());
}

// The claim out of the inbox is on the disk in both folders before the
// request is written, and so before it is sent: the processing folder
// first (a power cut in between leaves the file in both, never in
// neither), then the inbox (the file cannot come back there beside a copy
// the terminal may sign).
TEST_F(Pipeline, ClaimIsFlushedInBothFoldersBeforeTheRequestIsWritten) {
  testing::FaultyFs disk;
  process("claimed.INP");
  ASSERT_EQ(sim.invoices().size(), 1u);
  auto changes = disk.changes(dir.path());
  changes.resize(std::min<size_t>(changes.size(), 4));
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "Inbox/claimed.INP => Processing/claimed.INP",
                         "sync Processing",
                         "sync Inbox",
                         "write Processing/claimed.INP.request.json (flushed)",
                     }));
}

// The recovery at start tells apart the copies a power cut leaves when it
// comes between a move's arrival and its source's removal: a file filed
// with its answer (or, in flight, into the error folder with its request)
// or still in the inbox is not filed or claimed a second time.
TEST_F(Pipeline, RecoveryRemovesTheCopiesAPowerCutLeftUnderTwoNames) {
  process("filed.INP");
  ASSERT_EQ(sim.invoices().size(), 1u);
  ASSERT_TRUE(fs::exists(archived("filed.INP")));
  // As the cut left it: the INP and its answer in the processing folder too.
  writeFile(processing("filed.INP"), kSale);
  writeFile(processing("filed.INP") + kAnswerSuffix, readFile(archived("filed.INP.response.json")));

  // In flight and filed as an unknown outcome with its request kept.
  auto sent = json::readInvoiceRequest(sim.invoices()[0].requestBody);
  ASSERT_TRUE(sent);
  const InvoiceRequest request = *sent;
  fs::create_directories(fs::path(failed("unknown.INP")).parent_path());
  writeFile(failed("unknown.INP"), kSale);
  writeFile(failed("unknown.INP") + ".error.txt", "Reason: " + std::string(kOutcomeUnknownReason));
  writeFile(failed("unknown.INP") + kPreparedSuffix,
            preparedRecord(request, std::nullopt, std::nullopt));
  writeFile(processing("unknown.INP"), kSale);
  writeFile(processing("unknown.INP") + kSubmittingSuffix,
            preparedRecord(request, std::nullopt, std::nullopt));

  // Claimed, never sent, and still in the inbox; and one whose inbox copy
  // differs (another file of that name), which goes back beside it.
  writeFile(inbox("claimed.INP"), kSale);
  writeFile(processing("claimed.INP"), kSale);
  writeFile(inbox("other.INP"), kSale);
  writeFile(processing("other.INP"), kSale + std::string("S;X;1;1;KOM;17;2;0;1\r\n"));

  recoverProcessingFiles(agent().scans());
  EXPECT_TRUE(agent().pipeline().waitForFiles(30s));
  EXPECT_EQ(sim.invoices().size(), 1u) << "nothing is signed again";
  EXPECT_FALSE(fs::exists(archived("filed (2).INP")));
  EXPECT_FALSE(fs::exists(failed("unknown (2).INP")));
  EXPECT_FALSE(fs::exists(archived("unknown.INP")));
  for (const char* name : {"filed.INP", "unknown.INP", "claimed.INP"}) {
    EXPECT_EQ(linesStartingWith(std::string(name) + " lies in ").size(), 1u) << name;
  }
  EXPECT_TRUE(fs::exists(inbox("claimed.INP")));
  EXPECT_FALSE(fs::exists(inbox("claimed (2).INP")));
  EXPECT_TRUE(fs::exists(inbox("other (2).INP"))) << "a different file is returned beside it";
  expectProcessingEmpty();
}

// A file returned to the inbox at start is on the disk there (the inbox
// flushed) before its prepared request leaves the processing folder.
TEST_F(Pipeline, ReturnToTheInboxIsFlushedBeforeTheRecordGoes) {
  writeFile(processing("back.INP"), kSale);
  writeFile(processing("back.INP") + kPreparedSuffix, "prepared");
  testing::FaultyFs disk;
  recoverProcessingFiles(agent().scans());
  auto changes = disk.changes(dir.path());
  changes.resize(std::min<size_t>(changes.size(), 3));
  EXPECT_EQ(changes, (std::vector<std::string>{
                         "Processing/back.INP => Inbox/back.INP",
                         "sync Inbox",
                         "remove Processing/back.INP.request.json",
                     }));
}

// An accepted answer that cannot be saved or archived (a full disk) is kept
// in memory and filed by a later retry, its failure logged once. When the
// agent ends first, the marker says that the terminal accepted it, and the
// next start files it with that reason instead of "outcome unknown".
TEST_F(Pipeline, AcceptedAnswerOnAFullDiskIsKeptAndFiledLater) {
  const std::string archive = cfg.ArchiveDir;
  // Full where it matters: the answer beside the INP and all of the
  // archive. The submission's record already exists and is rewritten in
  // place.
  testing::FaultyFs disk;
  auto fillDisk = [&] {
    auto where = [&](const std::string& path) {
      return path.find(kAnswerSuffix) != std::string::npos || path.starts_with(archive);
    };
    for (auto op : {platform::FsOp::Write, platform::FsOp::Rename, platform::FsOp::MakeDirectory})
      disk.fail(op, std::errc::no_space_on_device, where);
  };

  for (bool agentEnds : {true, false}) {
    const std::string name = agentEnds ? "ended.INP" : "later.INP";
    SCOPED_TRACE(name);
    disk.heal();
    fillDisk();
    const size_t failures = linesStartingWith("Failed to archive file: ").size();
    process(name);
    ASSERT_FALSE(sim.invoices().empty()) << "the terminal must have signed it";
    const std::string number = sim.invoices().back().invoiceNumber;
    ASSERT_EQ(agent().pipeline().pendingFilings().size(), 1u);
    for (int tick = 0; tick < 3; ++tick) agent().pipeline().pendingFilings().retryAll();
    EXPECT_EQ(linesStartingWith("Failed to archive file: ").size(), failures + 1)
        << "logged once per file, not per tick";
    // Counted where monitors look, with the cause the log named.
    EXPECT_EQ(agent().status().pendingFilings(), 1);
    EXPECT_EQ("Failed to archive file: " + agent().status().pendingFilingReason(),
              linesStartingWith("Failed to archive file: ").back());
    EXPECT_NE(agent().status().json().find("\"pending_filings\": 1,"), std::string::npos);
    EXPECT_NE(readFile(processing(name) + kPreparedSuffix)
                  .find("Accepted by the POS terminal: " + number),
              std::string::npos);
    if (agentEnds) {
      recoverProcessingFiles(agent().scans());
      EXPECT_EQ(reason(name), acceptedUnsavedReason(number));
      // Signed, not recorded: the installer is told.
      EXPECT_TRUE(agent().alerts().isOn(AlertKind::fileLeft, failed(name)));
      agent().pipeline().pendingFilings().retryAll();  // the file has gone: forgotten
    } else {
      disk.heal();
      agent().pipeline().pendingFilings().retryAll();
      auto saved = json::readInvoiceResponse(readFile(archived(name + ".response.json")));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->InvoiceNumber, number);
    }
    EXPECT_EQ(agent().pipeline().pendingFilings().size(), 0u);
    EXPECT_EQ(agent().status().pendingFilings(), 0);
    EXPECT_EQ(agent().status().pendingFilingReason(), "");
    expectProcessingEmpty();
  }
  EXPECT_EQ(submissions(), 2) << "nothing is submitted twice";
}

TEST_F(Pipeline, StopDuringARetryPauseLeavesTheFileForTheNextStart) {
  cfg.RetryAttempts = 3;
  cfg.RetryDelay = 1000;  // 5 s with the test's delay unit
  publish();
  sim.config({{"fail5xx", 5}});
  writeFile(inbox("paused.INP"), kSale);
  std::jthread task([&] { agent().pipeline().processFile(inbox("paused.INP")); });
  ASSERT_TRUE(testing::eventually([&] { return !linesStartingWith("Retry 1/3").empty(); }))
      << "the first attempt must fail and pause";
  agent().stops().stop();
  EXPECT_TRUE(agent().pipeline().waitForFiles(4s)) << "the pause must end with the stop";
  task.join();
  EXPECT_TRUE(fs::exists(processing("paused.INP")));
  EXPECT_FALSE(fs::exists(processing("paused.INP") + kSubmittingSuffix))
      << "the terminal refused the attempt: nothing is in flight";
  EXPECT_EQ(agent().status().filesError(), 0);
}

// A stop while the terminal signs does not throw the answer away: the
// submission finishes within the stop's grace and its file is archived.
// Only when the grace runs out is the exchange abandoned; the submission
// record then tells the next start that the outcome is unknown.
TEST_F(Pipeline, StopWhileTheTerminalSignsKeepsTheAnswerUntilTheGraceEnds) {
  struct Case {
    const char* name;
    bool graceEnds;
  };
  for (const Case c : {Case{"waited.INP", false}, Case{"abandoned.INP", true}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    Config cf = testing::testConfig(d);
    cf.Endpoint = sim.endpoint();
    cf.InvoiceNumberPrefix = "ZRN0SIM1-ZRN0SIM1-";
    for (auto* f : {&cf.WatchDir, &cf.ProcessingDir}) fs::create_directories(*f);
    auto ta = agentOn(d, cf);
    AgentHost& a = *ta.host;
    a.timings().readinessPoll = 10ms;
    const size_t signedBefore = sim.invoices().size();
    sim.config({{"answerDelayMs", c.graceEnds ? 20000 : 1500}});

    // Sales of their own: the journal tells them apart.
    std::string sale = kSale;
    writeFile(joinPath(cf.WatchDir, c.name), sale.replace(sale.find("HLJEB"), 5, c.name));
    a.pipeline().processFile(joinPath(cf.WatchDir, c.name));
    ASSERT_TRUE(testing::eventually([&] { return sim.invoices().size() == signedBefore + 1; }))
        << "the terminal never signed it";
    a.stops().stop();
    const std::string left = joinPath(cf.ProcessingDir, c.name);
    if (c.graceEnds) {
      EXPECT_FALSE(a.pipeline().waitForFiles(300ms))
          << "the stop alone must not cancel the submission";
      a.stops().abandon();
      ASSERT_TRUE(a.pipeline().waitForFiles(10s));
      EXPECT_TRUE(fs::exists(left));
      EXPECT_TRUE(readSubmissionRecord(left).inFlight);
      EXPECT_EQ(a.status().filesError(), 0) << "filing belongs to the next start";
      // The next start finds the invoice in the terminal's journal.
      auto next = agentOn(d, cf);
      recoverProcessingFiles(next.host->scans());
      ASSERT_TRUE(next.host->pipeline().waitForFiles(30s));
      std::string day = joinPath(cf.ArchiveDir, dayFolderName(platform::localNow()));
      auto saved = json::readInvoiceResponse(
          readFile(joinPath(day, std::string(c.name) + ".response.json")));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->InvoiceNumber, sim.invoices().back().invoiceNumber);
      const std::string found = fmt::format("Found {} in the terminal's journal as invoice {} (",
                                            c.name, saved->InvoiceNumber);
      bool logged = false;
      for (const auto& l : next.log->lines()) logged |= l.starts_with(found);
      EXPECT_TRUE(logged) << found;
      EXPECT_FALSE(fs::exists(left));
    } else {
      ASSERT_TRUE(a.pipeline().waitForFiles(30s));
      std::string day = joinPath(cf.ArchiveDir, dayFolderName(platform::localNow()));
      auto saved = json::readInvoiceResponse(
          readFile(joinPath(day, std::string(c.name) + ".response.json")));
      ASSERT_TRUE(saved);
      EXPECT_EQ(saved->InvoiceNumber, sim.invoices().back().invoiceNumber);
      EXPECT_FALSE(fs::exists(left));
      EXPECT_EQ(a.status().filesError(), 0);
    }
    EXPECT_EQ(sim.invoices().size(), signedBefore + 1) << "signed once";
  }
}

// A readiness check that the stop interrupts has sent nothing that could
// sign the sale: the file is left for the next start, which returns it to
// the inbox, instead of being filed as an error.
TEST_F(Pipeline, StopDuringTheReadinessCheckLeavesTheFileForTheNextStart) {
  sim.config({{"delayMs", 20000}});
  writeFile(inbox("early.INP"), kSale);
  agent().pipeline().processFile(inbox("early.INP"));
  // The stop comes once the readiness check has reached the terminal.
  ASSERT_TRUE(testing::eventually([&] { return !sim.requests().empty(); }))
      << "the readiness check must ask the terminal";
  agent().stops().stop();
  ASSERT_TRUE(agent().pipeline().waitForFiles(10s)) << "the stop must cancel the readiness check";
  EXPECT_TRUE(fs::exists(processing("early.INP")));
  EXPECT_FALSE(fs::exists(processing("early.INP") + kSubmittingSuffix));
  EXPECT_EQ(agent().status().filesError(), 0);
  EXPECT_TRUE(sim.invoices().empty());

  recoverProcessingFiles(agent().scans());
  EXPECT_EQ(readFile(inbox("early.INP")), kSale);
  expectProcessingEmpty();
}

TEST_F(Pipeline, BurstOfFilesQueuesOnTheBoundedPoolAndCompletes) {
  cfg.DryRun = true;
  publish();
  const int n = 400;
  for (int i = 0; i < n; ++i) writeFile(inbox(fmt::format("B{:04}.INP", i)), kSale);
  for (int i = 0; i < n; ++i) agent().pipeline().start(inbox(fmt::format("B{:04}.INP", i)));
  EXPECT_GE(agent().pipeline().filesInFlight(), 1);
  ASSERT_TRUE(agent().pipeline().waitForFiles(120s));
  EXPECT_EQ(agent().status().filesProcessed(), n);
  EXPECT_EQ(agent().status().currentlyProcessing(), 0);
}

TEST(RetryRule, WordsDecideAndTheRefusalWordsWin) {
  const std::pair<const char*, bool> cases[] = {
      {"API error (HTTP 503): busy", true},
      {"request failed: dial tcp 127.0.0.1:9: connect: connection refused", true},
      {"request failed: connect: network unreachable", true},
      {"API error (HTTP 400): bad", false},
      {"API error (HTTP 503): timeout", false},
      {"request failed: context deadline exceeded", false},
      {"request failed: context canceled", false},
      {"failed to parse response: unexpected end of JSON input", false},
      {"API error (HTTP 302): moved", false},
  };
  for (const auto& [text, retryable] : cases)
    EXPECT_EQ(isRetryableError(Error(text)), retryable) << text;
}

TEST(HoldRule, TerminalCausesHoldAndTheSalesOwnOrUncertainOnesFileErrors) {
  using S = TerminalStep;
  using K = ErrorKind;
  const std::string post = "request failed: Post \"http://127.0.0.1:9/api/invoices\": ";
  const struct {
    S step;
    Error error;
    bool holds;
  } cases[] = {
      // Neither the readiness check nor the unlock carries the sale.
      {S::Readiness,
       {"status request failed: Get \"x\": dial tcp 127.0.0.1:9: connect: connection refused",
        K::Refused},
       true},
      {S::Readiness,
       {"status request failed: context deadline exceeded (Client.Timeout exceeded while awaiting "
        "headers)",
        K::TimedOut},
       true},
      {S::Readiness, {"POS terminal not ready (HTTP 503): restarting", K::HttpStatus, 503}, true},
      {S::Readiness, {"POS terminal not ready (HTTP 401): bad token", K::HttpStatus, 401}, true},
      {S::Readiness,
       {"PIN unlock failed: PIN unlock failed earlier today, retry tomorrow", K::Other},
       true},
      {S::Readiness, {"status request failed: context canceled", K::Cancelled}, false},  // the stop
      // The terminal's words are not the stop.
      {S::Readiness,
       {"POS terminal not ready (HTTP 503): context canceled", K::HttpStatus, 503},
       true},
      {S::PINUnlock, {"PIN unlock failed (HTTP 400): wrong PIN", K::HttpStatus, 400}, true},
      {S::PINUnlock, {"PIN unlock failed earlier today, retry tomorrow", K::Other}, true},
      {S::PINUnlock, {"PIN request failed: connect: network unreachable", K::Unreachable}, true},
      {S::PINUnlock, {"PIN request failed: context canceled", K::Cancelled}, false},
      // A submission: certain and the terminal's.
      {S::Submission,
       {"API error (HTTP 503): Service temporarily unavailable", K::HttpStatus, 503},
       true},
      {S::Submission, {"API error (HTTP 500): internal", K::HttpStatus, 500}, true},
      {S::Submission, {"API error (HTTP 401): Unauthorized", K::HttpStatus, 401}, true},
      {S::Submission, {"API error (HTTP 403): Forbidden", K::HttpStatus, 403}, true},
      {S::Submission, {"API error (HTTP 401): PIN code is required", K::PinRequired, 401}, true},
      {S::Submission,
       {post + "dial tcp 127.0.0.1:9: connect: connection refused", K::Refused},
       true},
      {S::Submission,
       {post + "dial tcp 127.0.0.1:9: connect: network unreachable", K::Unreachable},
       true},
      {S::Submission,
       {post + "dial tcp 127.0.0.1:9: connect: no route to host", K::Unreachable},
       true},
      {S::Submission, {post + "dial tcp: lookup terminal.lan: no such host", K::Unreachable}, true},
      {S::Submission,
       {"failed to create request: parse \"::\": missing protocol scheme", K::InvalidRequest},
       true},
      // The sale's own faults.
      {S::Submission, {"API error (HTTP 400): Invalid tax label", K::HttpStatus, 400}, false},
      {S::Submission, {"API error (HTTP 422): Unprocessable", K::HttpStatus, 422}, false},
      {S::Submission, {"API error (HTTP 400): PIN code is required", K::PinRequired, 400}, false},
      {S::Submission, {"failed to marshal invoice: bad number", K::Unencodable}, false},
      // The terminal's words are not the client's: a refusal of the sale
      // that quotes a connection failure is still the sale's.
      {S::Submission,
       {"API error (HTTP 400): upstream connection refused", K::HttpStatus, 400},
       false},
      // Not certain: the terminal may have signed it.
      {S::Submission,
       {post + "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
        K::TimedOut},
       false},
      {S::Submission, {post + "EOF", K::Other}, false},
      {S::Submission, {post + "read: connection reset by peer", K::Other}, false},
      {S::Submission,
       {"failed to parse response: unexpected end of JSON input", K::Unreadable},
       false},
      {S::Submission, {post + "context canceled", K::Cancelled}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holdsFiles(c.step, c.error), c.holds)
        << static_cast<int>(c.step) << " " << c.error.message();
  }
}

// With the hold on, each way the terminal can be away returns the file to
// the inbox untouched and stops the intake; when the terminal is back the
// probe takes the waiting files, oldest first, and each is signed once.
class Hold : public Pipeline {
 protected:
  void SetUp() override {
    Pipeline::SetUp();
    if (IsSkipped()) return;
    cfg.HoldWhenTerminalUnavailable = true;
    cfg.RetryAttempts = 2;
    publish();
    auto& tm = agent().timings();
    tm.holdProbeFirst = 20ms;
    tm.holdProbeMax = 80ms;
    tm.startupScanPause = 50ms;
    tm.holdReminder = 0ms;  // every failed look says so
  }
  void TearDown() override {
    if (t.host) {
      agent().stops().stop();
      agent().background().joinAll();
    }
  }
  std::string sale(int n) {
    return fmt::format(
        "V;BR. RN U PROGRAMU: {}, 14.03.2025\r\nK;0;1;;;;;;\r\n"
        "S;HLJEB BIJELI 500G;1.20;2;KOM;17;2;0;3870001000012\r\nT;0;2.40\r\n",
        n);
  }
  // The file as the back office left it, made older by `age`.
  void drop(const std::string& name, const std::string& content, std::chrono::seconds age) {
    writeFile(inbox(name), content);
    fs::last_write_time(inbox(name), fs::file_time_type::clock::now() - age);
  }

  testing::RecordedEvents events;
};

TEST_F(Hold, TerminalAwayHoldsFilesInTheInboxAndTakesThemOldestFirstWhenBack) {
  FakeTerminal pinSim({"--pin", "1234"});
  struct Case {
    std::string name;
    std::function<void()> breakIt;  // makes the terminal unavailable
    std::function<void()> fixIt;    // what the operator or the terminal does
    std::string cause;              // the start of the hold line's cause
    int submissions;                // attempts sent while it was away
  };
  const Case cases[] = {
      {"status503.INP",
       [&] {
         sim.script({{.method = "GET",
                      .path = "/api/status",
                      .status = 503,
                      .body = "restarting",
                      .count = -1}});
       },
       [&] { sim.reset(); },
       "POS terminal not ready: POS terminal not ready (HTTP 503): restarting", 0},
      // The readiness check passes while submissions are refused: the probe
      // submits the oldest waiting file; here it waits for the wake.
      {"submit503.INP",
       [&] {
         sim.config({{"fail5xx", 1000}});
         agent().timings().holdProbeFirst = 10min;
       },
       [&] {
         sim.reset();
         agent().hold().wake();
       },
       "API error (HTTP 503): ", 2},
      {"token401.INP", [&] { sim.config({{"token", "other"}}); }, [&] { sim.reset(); },
       "POS terminal not ready: POS terminal not ready (HTTP 401)", 0},
      {"refused.INP",
       [&] {
         cfg.Endpoint = "http://127.0.0.1:9/api/invoices";
         publish();
       },
       [&] {
         cfg.Endpoint = sim.endpoint();
         publish();
         agent().hold().wake();
       },
       "POS terminal not ready: status request failed: ", 0},
      {"wrongpin.INP",
       [&] {
         cfg.Endpoint = pinSim.endpoint();
         cfg.PINCode = "9999";
         publish();
       },
       [&] {
         // As a reload with a new PIN does: the block of the day is lifted.
         cfg.PINCode = "1234";
         publish();
         agent().terminal().setPinFailure(std::nullopt);
         agent().hold().wake();
       },
       "POS terminal not ready: PIN unlock failed: PIN unlock failed (HTTP ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    t.log->clear();
    events.clear();
    agent().timings().holdProbeFirst = 20ms;
    c.breakIt();
    const size_t signedBefore = sim.invoices().size() + pinSim.invoices().size();
    process(c.name, sale(1));
    EXPECT_EQ(readFile(inbox(c.name)), sale(1)) << "back in the inbox, untouched";
    expectProcessingEmpty();
    EXPECT_EQ(submissions(), c.submissions);
    ASSERT_TRUE(agent().hold().active());
    auto started = linesStartingWith("Terminal unavailable - holding new files in the inbox: ");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(
        started[0].starts_with("Terminal unavailable - holding new files in the inbox: " + c.cause))
        << started[0];
    EXPECT_EQ(events.of(Event::holdStarted), started)
        << "the event log has the start with its cause";

    // Files that come meanwhile wait in the inbox: no task starts for them.
    drop("newer.INP", sale(2), 10s);
    drop("older.INP", sale(3), 20s);
    agent().pipeline().start(inbox("newer.INP"));
    EXPECT_EQ(agent().pipeline().filesInFlight(), 0);
    agent().status().rewrite();
    EXPECT_NE(readFile(agent().status().filePath()).find("\"terminal_hold\": true"),
              std::string::npos);

    // The probe's readiness check fails too (with the wrong PIN: at once,
    // by the day's block, without sending the PIN again).
    if (c.submissions == 0) {
      EXPECT_TRUE(testing::eventually([&] {
        for (auto& l : linesStartingWith("Terminal still unavailable (held since ")) {
          if (l.find("): POS terminal not ready: ") != std::string::npos) return true;
        }
        return false;
      }));
    }

    c.fixIt();
    ASSERT_TRUE(testing::eventually([&] { return !agent().hold().active(); }, 30s));
    EXPECT_TRUE(testing::eventually([&] {
      return fs::exists(archived(c.name)) && fs::exists(archived("newer.INP")) &&
             fs::exists(archived("older.INP"));
    }));
    ASSERT_TRUE(agent().pipeline().waitForFiles(30s));
    // A hold that refused submissions began is probed by submitting the
    // oldest waiting file; the rest are taken when it is accepted.
    const std::string ended =
        fmt::format("Terminal ready again - taking {} waiting files", c.submissions > 0 ? 2 : 3);
    EXPECT_TRUE(t.log->contains(ended));
    EXPECT_EQ(events.of(Event::holdEnded), std::vector<std::string>{ended});
    EXPECT_EQ(events.of(Event::holdStarted).size(), 1u) << "reminders are no events";
    EXPECT_TRUE(events.of(Event::errorFiling).empty());
    auto order = linesStartingWith("Processing file: ");
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[order.size() - 3], "Processing file: older.INP");
    EXPECT_EQ(order[order.size() - 2], "Processing file: newer.INP");
    EXPECT_EQ(order[order.size() - 1], "Processing file: " + c.name);
    EXPECT_EQ(sim.invoices().size() + pinSim.invoices().size(), signedBefore + 3)
        << "each signed once";
    EXPECT_EQ(agent().status().filesError(), 0);
    expectProcessingEmpty();
    cfg.Endpoint = sim.endpoint();
    cfg.PINCode.clear();
    publish();
  }
}

// With the hold on, the sale's own faults and uncertain outcomes still go
// to the error folder, and the intake goes on.
TEST_F(Hold, SalesOwnFaultsAndUncertainOutcomesAreFiledAsErrors) {
  agent().terminal().setTimeout(300ms);
  cfg.SettleSeconds = 0;  // a file that is no whole sale is taken at once
  publish();
  const std::string refusal = R"({"message":"Invalid tax label","statusCode":2310})";
  const struct {
    std::string name;
    std::vector<SimAnswer> script;
    std::string content;
  } cases[] = {
      {"refused.INP", {answer("POST", "/api/invoices", 400, refusal)}, kSale},
      {"noitems.INP", {}, kNoItems},
      {"slow.INP", {SimAnswer{.method = "POST", .path = "/api/invoices", .delayMs = 1000}}, kSale},
      {"dropped.INP", {SimAnswer{.method = "POST", .path = "/api/invoices", .drop = true}}, kSale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    if (!c.script.empty()) sim.script(c.script);
    process(c.name, c.content);
    EXPECT_TRUE(fs::exists(failed(c.name)));
    EXPECT_FALSE(agent().hold().active());
  }
  EXPECT_EQ(agent().status().filesError(), 4);
}

class FileReadiness : public ::testing::Test {
 protected:
  TempDir dir;
  testing::TestAgent t = testing::makeTestAgent(dir, testing::testConfig(dir));
};

TEST_F(FileReadiness, WaitsUntilTheSizeStaysAndGivesUpAtTheDeadline) {
  auto& tm = t.host->timings();
  tm.readinessPoll = 200ms;
  tm.readinessDeadline = 3s;
  std::string path = dir.join("growing.INP");
  writeFile(path, "S");
  std::atomic<bool> writing{true};
  std::jthread writer([&] {
    for (int i = 0; i < 15; ++i) {
      std::this_thread::sleep_for(10ms);
      std::ofstream(path, std::ios::app) << "S;x;1;1\r\n";
    }
    writing = false;
  });
  EXPECT_TRUE(t.host->pipeline().waitForFileReady(path));
  EXPECT_FALSE(writing.load()) << "ready while still growing";

  tm.readinessDeadline = 300ms;
  writeFile(dir.join("empty.INP"), "");
  EXPECT_FALSE(t.host->pipeline().waitForFileReady(dir.join("empty.INP")));
  EXPECT_FALSE(t.host->pipeline().waitForFileReady(dir.join("missing.INP")));
}

}  // namespace
}  // namespace zrn
