// The proof for the books, end to end: the real agent fiscalises sales on
// zrnsim, other tills sign on the same terminal, a sale signed lies in the
// error folder, the counter has a gap and a journal copy changes; then the
// console's `check` names each of them in the day's report, and `export`
// writes what a spreadsheet program reads back with its letters right.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/timefmt.h"
#include "intake/archive_reader.h"
#include "intake/day_check.h"
#include "intake/filing.h"
#include "platform/clock.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/sim.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::readFile;
using testing::writeFile;
namespace fs = std::filesystem;

constexpr const char* kToken = "e2e-token-0123456789";

std::string sale(const std::string& name, double price, int number) {
  return fmt::format(
      "V;BR. RN U PROGRAMU: {}, 14.03.2025\r\nK;0;7;;;;;;\r\n"
      "S;{};{:.2f};1;KOM;17;2;0;3870001000012\r\nT;0;{:.2f}\r\n",
      number, name, price, price);
}

using Row = std::vector<std::string>;

// The rows of the CSV file at `path` as Python's csv module reads them
// (UTF-8 with its byte-order mark), the reader that spreadsheet imports
// follow.
std::vector<Row> csvRows(const std::string& path) {
  auto r = platform::runProcess("/usr/bin/python3",
                                {"-c",
                                 "import csv, json, sys\n"
                                 "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                                 "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                                 path},
                                {}, 30s);
  EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().message());
  if (!r || r->exitCode != 0) return {};
  return Json::parse(r->out).get<std::vector<Row>>();
}

class BooksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "reads the reports with the host's Python";
#endif
    exe = testing::installAgent(dir);
    if (exe.empty()) GTEST_SKIP() << "ZRNAGENT names no zrnagent binary";
    ZRN_SIM_OR_SKIP(sim);
    std::string text = "[Paths]\n";
    for (const char* f :
         {"WatchDir=Inbox", "ArchiveDir=Archive", "ErrorDir=Error", "ProcessingDir=Processing"}) {
      const std::string s(f);
      text +=
          fmt::format("{}=`{}`\n", s.substr(0, s.find('=')), dir.join(s.substr(s.find('=') + 1)));
    }
    text +=
        fmt::format("[API]\nEndpoint=`{}`\nBearerToken={}\nTimeout=10\n", sim.endpoint(), kToken);
    text += fmt::format("[Logging]\nFilePath=`{}`\nConsole=no\n", dir.join("agent.log"));
    writeFile(dir.join("config.ini"), text);
    auto loaded = loadConfig(dir.join("config.ini"), defaultLogger());
    ASSERT_TRUE(loaded) << loaded.error().message();
    cfg = *loaded;
  }
  void TearDown() override {
    if (agent) {
      agent->kill();
      agent->waitFor(10s);
    }
  }

  std::string today() const { return dayFolderName(platform::localNow()); }
  std::string archived(const std::string& name) const {
    return dir.join("Archive/" + today() + "/" + name);
  }
  void drop(const std::string& name, const std::string& content) {
    writeFile(dir.join("staging"), content);
    fs::rename(platform::pathFromUtf8(dir.join("staging")),
               platform::pathFromUtf8(dir.join("Inbox/" + name)));
    ASSERT_TRUE(testing::eventually([&] {
      return fs::exists(platform::pathFromUtf8(archived(name) + kResponseSuffix));
    })) << readFile(dir.join("agent.log"));
  }
  // Another till signs `request` on the same terminal; its answer.
  Json signElsewhere(const InvoiceData& request) {
    auto http = platform::HttpClient::create({10s, {}});
    auto r = http->send(
        {"POST",
         sim.endpoint(),
         {{"Authorization", std::string("Bearer ") + kToken}, {"Content-Type", "application/json"}},
         json::write(InvoiceRequest{request})});
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }
  Json answerOf(const std::string& name) {
    return Json::parse(readFile(archived(name) + kResponseSuffix));
  }
  platform::ProcessResult run(const std::vector<std::string>& args) {
    auto r = platform::runProcess(exe, args, {{}, dir.path()}, 2min);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(platform::ProcessResult{});
  }

  testing::SimServer sim;
  testing::TempDir dir;
  std::string exe;
  Config cfg;
  std::unique_ptr<platform::Process> agent;
};

TEST_F(BooksE2E, TheDaysReportNamesEveryEntryAndTheExportReadsBack) {
  auto spawned = platform::Process::spawn(exe, {}, {{}, dir.path()});
  ASSERT_TRUE(spawned) << spawned.error().message();
  agent = std::move(*spawned);
  ASSERT_TRUE(testing::eventually([&] {
    return readFile(dir.join("agent.log")).find("Agent is running") != std::string::npos;
  }));

  InvoiceData otherTill;
  otherTill.InvoiceType = "Normal";
  otherTill.TransactionType = "Sale";
  otherTill.Cashier = "Kasa 2";
  otherTill.Items.push_back({"KAFA", "", {"Е"}, 3.30, 3.30, 1});
  otherTill.Payment.push_back({3.30, "Card"});

  drop("Račun Čaj.INP", sale("ČAJ ŠIPAK", 2.50, 501));
  const Json other = signElsewhere(otherTill);
  drop("K0502.INP", sale("ŽITNI HLJEB", 3.10, 502));
  sim.config({{"skipCounters", 2}});  // two numbers the journal never has
  drop("K0503.INP", sale("MLIJEKO", 1.85, 503));
  drop("K0504.INP", sale("SIR", 7.00, 504));
  agent->terminate();
  ASSERT_TRUE(agent->waitFor(60s));
  agent.reset();

  // A sale signed while the agent could not record it: its file lies in the
  // error folder (no request kept beside it: the check reads the INP).
  const std::string errorDir = dir.join("Error/" + today());
  fs::create_directories(platform::pathFromUtf8(errorDir));
  writeFile(errorDir + "/K0505.INP", sale("JAJA", 4.40, 505));
  writeFile(errorDir + "/K0505.INP.error.txt", "Reason: Submission outcome unknown\n");
  const Json unrecorded = signElsewhere(*requestOfInp(cfg, errorDir + "/K0505.INP"));
  // The journal's copy of an archived sale changes.
  const std::string changed = answerOf("K0502.INP")["invoiceNumber"];
  sim.config({{"alterCopy", changed}});

  const auto checked = run({"check", today()});
  EXPECT_EQ(checked.exitCode, 1) << checked.out;
  EXPECT_NE(checked.out.find("❌ " + dayShown(today()) +
                             ": 4 sales, 14.45 — 2 signed, not recorded "
                             "here; 1 gap in the counter; 1 another till's"),
            std::string::npos)
      << checked.out;

  // status.json is the running agent's: the console's check leaves it be.
  EXPECT_EQ(readFile(dir.join("status.json")).find("last_check"), std::string::npos);

  const std::string prefix = changed.substr(0, changed.size() - 1);
  auto report = csvRows(dir.join("Reports/check-" + today() + ".csv"));
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report[0], (Row{"Section", "Name", "Count", "Amount", "Invoice", "File", "Detail"}));
  std::vector<Row> findings;
  std::map<std::string, std::string> sums;  // section/name -> amount
  for (const auto& r : report) {
    if (r[0] == "finding") findings.push_back({r[1], r[4], r[5]});
    sums[r[0] + "/" + r[1]] = r[3];
  }
  EXPECT_EQ(findings,
            (std::vector<Row>{
                {"another till's", other["invoiceNumber"], ""},
                {"signed, not recorded here", changed, "Archive/" + today() + "/K0502.INP"},
                {"gap in the counter", prefix + "4 to " + prefix + "5", ""},
                {"signed, not recorded here", unrecorded["invoiceNumber"],
                 "Error/" + today() + "/K0505.INP"},
            }));
  // The day's sums are the answers' sums.
  double total = 0, tax = 0;
  for (const char* name : {"Račun Čaj.INP", "K0502.INP", "K0503.INP", "K0504.INP"}) {
    const Json a = answerOf(name);
    total += a["totalAmount"].get<double>();
    for (const auto& t : a["taxItems"]) tax += t["amount"].get<double>();
  }
  EXPECT_EQ(sums["sales/"], fmt::format("{:.2f}", total));
  EXPECT_EQ(sums["sales tax/Е"], fmt::format("{:.2f}", tax));
  EXPECT_EQ(sums["sales payment/Cash"], fmt::format("{:.2f}", total));

  // The export, as a spreadsheet program's CSV reader takes it.
  const auto exported = run({"export", today(), today(), dir.join("books.csv")});
  EXPECT_EQ(exported.exitCode, 0) << exported.out;
  auto rows = csvRows(dir.join("books.csv"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0][0], "Signed");
  EXPECT_EQ(rows[0][9], "Tax Е");
  std::map<std::string, Row> byFile;
  for (size_t i = 1; i < rows.size(); ++i) byFile[rows[i][2]] = rows[i];
  ASSERT_TRUE(byFile.contains("Račun Čaj.INP"));
  const Row& caj = byFile["Račun Čaj.INP"];
  const Json a = answerOf("Račun Čaj.INP");
  EXPECT_EQ(caj[3], a["invoiceNumber"]);
  EXPECT_EQ(caj[4], a["invoiceCounter"]);  // Cyrillic letters in it
  EXPECT_EQ(caj[6], "Sale");
  EXPECT_EQ(caj[7], "2.50");
  EXPECT_EQ(caj[12], "Cash");
  EXPECT_EQ(caj[16], "Operator 7");
  EXPECT_EQ(caj[17], "501");
  auto days = csvRows(dir.join("books days.csv"));
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[1][0], today());
  EXPECT_EQ(days[1][1], "4");
  EXPECT_EQ(days[1][2], fmt::format("{:.2f}", total));
}

}  // namespace
}  // namespace zrn
