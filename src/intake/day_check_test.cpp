/*
 * Runs the daily check, its helpers for days and amounts, and the books export against a shop
 * built in a temporary directory. The fixture writes INP files and their answers into the archive
 * or error folder and keeps the terminal's journal as a map from counter to entry, which the check
 * reads through a callback that counts look-ups. A test arranges files and journal entries first,
 * then calls checkDay or exportBooks, then compares the returned report with what was written to
 * disk, logged, put into the status or published on the board. Look-up counts are asserted as
 * well, because they show how far the walk went and where it ended.
 */
#include "intake/day_check.h"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "core/timefmt.h"
#include "intake/books_export.h"
#include "intake/filing.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/fixtures.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using testing::CapturedLog;
using testing::TempDir;
using Kind = DayCheckFinding::Kind;
using Json = nlohmann::json;

// Shared by both directions: answerFor puts it before the counter to form an invoice number, and
// the journal callback strips it to get the counter back as the map key.
constexpr const char* kPrefix = "ZRN0SIM1-ZRN0SIM1-";

// A sale of one item at `price`, named `name`, paid in cash.
std::string saleInp(const std::string& name, double price, int backOffice,
                    const std::string& refund = "") {
  // The back office number matters only to the export tests, which expect it in the last column of
  // a sale's row.
  std::string text = fmt::format("V;BR. RN U PROGRAMU: {}, 14.03.2025\r\n", backOffice);
  // This line alone turns the sale into a refund; the items and amounts stay positive in the INP.
  // The export then shows this number, not the one in the V line, as the back office number.
  if (!refund.empty()) text += "Q;;Br.rekl.RN u prog.: " + refund + "\r\n";
  text += "K;0;7;;;;;;\r\n";
  text += fmt::format("S;{};{:.2f};1;KOM;17;2;0;3870001000012\r\n", name, price);
  // The check and the export both name this payment "Cash". It equals the item's price because the
  // quantity is 1.
  text += fmt::format("T;0;{:.2f}\r\n", price);
  return text;
}

// A day of one shop: its folders, its terminal's journal as a table of
// entries by counter (the in-process double of GET /api/invoices/<n>), and
// what the check is given.
class DayCheck : public ::testing::Test {
 protected:
  // The day's folders must exist before a test files anything, since the helpers write straight
  // into them. The reports folder is left out, so a test that puts a report there itself creates
  // it first. The zero look-up gap keeps walks of dozens of numbers from waiting between requests.
  DayCheck() {
    cfg = testing::testConfig(dir);
    store = std::make_unique<ConfigStore>(dir.join("config.ini"), std::make_shared<Config>(cfg));
    timings.checkLookupGap = std::chrono::milliseconds(0);
    for (const auto& d : {cfg.ArchiveDir, cfg.ErrorDir, cfg.ProcessingDir}) {
      EXPECT_TRUE(platform::createDirectories(platform::joinPath(d, day)));
    }
  }

  // Copies saleWaits as it is at the time of the call, so a test must set it before calling this.
  // The journal callback instead reads the fixture's members at each look-up, so later changes to
  // journal or failAt take effect.
  DayCheckUses uses() {
    return {.config = *store,
            .logger = *logger,
            .timings = timings,
            .journal = [this](const std::string& number) -> Result<std::optional<std::string>> {
              // Counted before the failure is decided, so a look-up that fails is included in the
              // number. Since the count moves on, exactly one look-up fails for a given failAt.
              ++lookups;
              if (failAt && lookups == failAt) return fail("connection refused");
              EXPECT_TRUE(number.starts_with(kPrefix)) << number;
              auto it = journal.find(std::stoll(number.substr(std::string(kPrefix).size())));
              // An absent number is a successful answer with no entry, not an error. The check
              // tells the two apart: the first can become a gap or end the walk, the second cuts
              // the check short.
              if (it == journal.end()) return std::optional<std::string>();
              return std::optional<std::string>(it->second);
            },
            .saleWaits = saleWaits,
            .status = &status,
            .board = &board};
  }

  // The answer the terminal gives for `request` as counter `c`.
  InvoiceResponse answerFor(int64_t c, const InvoiceData& request) {
    InvoiceResponse a;
    a.InvoiceNumber = kPrefix + std::to_string(c);
    a.InvoiceCounter = fmt::format("{}/{}ПП", c, c);
    a.TotalCounter = static_cast<int32_t>(c);
    // Signed now, which puts the entry on the fixture's day and so inside the walk. A test that
    // needs a sale of another day overwrites this.
    a.SDCDateTime = isoMillisOffset(platform::localNow());
    a.Signature = "signature-" + std::to_string(c);
    for (const auto& item : request.Items) a.TotalAmount += item.TotalAmount;
    // The price includes the tax, so the tax is 17/117 of the total, rounded to cents: 2.50 gives
    // 0.3632, kept as 0.36, and 3.10 gives 0.45.
    a.TaxItems.push_back({std::round(a.TotalAmount * 17 / 117 * 100) / 100, "E", 0, "Е", 17});
    return a;
  }
  // The written request is already wrapped in an "invoiceRequest" object, so the inner object is
  // taken out; otherwise it would be nested twice. The answer has no such wrapper and goes in
  // whole.
  std::string entry(const InvoiceData& request, const InvoiceResponse& answer) {
    Json j;
    j["invoiceRequest"] = Json::parse(json::write(InvoiceRequest{request}))["invoiceRequest"];
    j["invoiceResponse"] = Json::parse(json::write(answer));
    return j.dump();
  }
  // Assembles the request from the INP on disk, so the file must be written first. On failure the
  // expectation reports the path and an empty request lets the test run on.
  InvoiceData requestOf(const std::string& path) {
    auto r = requestOfInp(cfg, path);
    EXPECT_TRUE(r) << path;
    return r.value_or(InvoiceData{});
  }
  // Files `inp` as `name` in the archive with its answer for counter `c`,
  // and puts the sale into the journal.
  InvoiceResponse archive(int64_t c, const std::string& name, const std::string& inp) {
    const std::string path = platform::joinPath(platform::joinPath(cfg.ArchiveDir, day), name);
    EXPECT_TRUE(platform::writeFile(path, inp));
    auto request = requestOf(path);
    auto answer = answerFor(c, request);
    EXPECT_TRUE(platform::writeFile(path + kResponseSuffix, json::write(answer)));
    // The journal gets the same request and answer as the archive, so the two agree until a test
    // changes one of them. The answer is returned so that tests can add up expected totals.
    journal[c] = entry(request, answer);
    return answer;
  }
  // Files `inp` as `name` in the error folder (with the request kept beside
  // it when `keep`); signed as counter `c` when it is not 0.
  void fileAsError(int64_t c, const std::string& name, const std::string& inp, bool keep) {
    const std::string path = platform::joinPath(platform::joinPath(cfg.ErrorDir, day), name);
    EXPECT_TRUE(platform::writeFile(path, inp));
    EXPECT_TRUE(platform::writeFile(path + kErrorSuffix, "Reason: outcome unknown\n"));
    auto request = requestOf(path);
    // With the request kept, the check can match the journal's entry directly; without it, the
    // match depends on assembling the INP again.
    if (keep) {
      EXPECT_TRUE(platform::writeFile(
          path + kPreparedSuffix,
          preparedRecord(InvoiceRequest{request}, std::nullopt, std::chrono::system_clock::now())));
    }
    // Counter 0 leaves the journal untouched: the file lies in the error folder, but the terminal
    // never signed it.
    if (c) journal[c] = entry(request, answerFor(c, request));
  }
  // Another till's sale, signed as counter `c`.
  void anotherTill(int64_t c, double price) {
    // Cashier, item and payment type differ from everything saleInp produces, so no file of this
    // shop can match the entry.
    InvoiceData other;
    other.InvoiceType = "Normal";
    other.TransactionType = "Sale";
    other.Cashier = "Till 2";
    other.Items.push_back({"KAFA", "", {"Е"}, price, price, 1});
    other.Payment.push_back({price, "Card"});
    journal[c] = entry(other, answerFor(c, other));
  }

  // Keeps the order of the findings, so comparing the result also checks that they come in counter
  // order.
  std::vector<std::pair<Kind, std::string>> kinds(const DayCheckReport& r) {
    std::vector<std::pair<Kind, std::string>> out;
    for (const auto& f : r.findings) out.emplace_back(f.kind, f.number);
    return out;
  }
  std::string n(int64_t c) { return kPrefix + std::to_string(c); }

  // Declaration order matters here: status is initialised from dir and hold, and logger from log,
  // so those must come first.
  TempDir dir;
  Config cfg;
  std::unique_ptr<ConfigStore> store;
  std::shared_ptr<CapturedLog> log = std::make_shared<CapturedLog>();
  std::shared_ptr<Logger> logger = testing::loggerInto(log);
  TerminalHold hold;
  StatusRecord status{dir.join("status.json"), hold};
  DayCheckBoard board;
  Timings timings;
  std::function<bool()> saleWaits;
  std::map<int64_t, std::string> journal;
  int lookups = 0;
  int failAt = 0;  // the look-up that fails once (counting from 1); 0: none
  // Taken once per test, so the folders, the report's name and the expected texts all use the same
  // day.
  const std::string day = dayFolderName(platform::localNow());
};

// The archived range is 1 to 8. Counters 9 to 11 are found only because the walk goes on past the
// last archived invoice, and it ends at 12, which the journal lacks.
TEST_F(DayCheck, NamesEachEntryOfTheJournalAndSumsTheArchivedAnswers) {
  std::vector<InvoiceResponse> answers;
  answers.push_back(archive(1, "K0001.INP", saleInp("ČOKOLADA", 2.50, 1)));
  answers.push_back(archive(2, "K0002.INP", saleInp("ŽITO", 3.10, 2)));
  anotherTill(3, 9.99);
  answers.push_back(archive(4, "K0004.INP", saleInp("MLIJEKO", 1.85, 4)));
  // 5 and 6: not in the journal
  answers.push_back(archive(7, "K0007.INP", saleInp("HLJEB", 1.20, 7)));
  {  // the journal's copy of 7 is another sale than the archive holds
    // Only the request half changes. The answer in the journal still has the archived total of
    // 1.20 and the same signature, so the finding must come from comparing the sale itself.
    Json j = Json::parse(journal[7]);
    j["invoiceRequest"]["items"][0]["quantity"] = 2;
    j["invoiceRequest"]["items"][0]["totalAmount"] = 2.40;
    journal[7] = j.dump();
  }
  answers.push_back(archive(8, "K0008.INP", saleInp("SIR", 7.00, 8)));
  fileAsError(9, "K0009.INP", saleInp("JAJA", 4.40, 9), /*keep=*/true);
  fileAsError(10, "K0010.INP", saleInp("ULJE", 5.60, 10), /*keep=*/false);
  fileAsError(0, "K0011.INP", saleInp("SOK", 2.20, 11), /*keep=*/true);  // never signed
  anotherTill(11, 4.00);

  auto report = checkDay(uses(), day, {});
  const auto& v = report.verdict;
  EXPECT_TRUE(v.complete) << v.failure;
  EXPECT_FALSE(v.ok);
  // The missing numbers 5 and 6 make one finding, and gaps counts such runs, not numbers.
  // K0011.INP yields nothing, because findings follow the journal's numbers and it has none.
  EXPECT_EQ(kinds(report), (std::vector<std::pair<Kind, std::string>>{
                               {Kind::OtherTill, n(3)},
                               {Kind::Gap, n(5) + " to " + n(6)},
                               {Kind::NotRecorded, n(7)},
                               {Kind::NotRecorded, n(9)},
                               {Kind::NotRecorded, n(10)},
                               {Kind::OtherTill, n(11)},
                           }));
  EXPECT_EQ(report.findings[3].file, "Error/" + day + "/K0009.INP");
  EXPECT_EQ(report.findings[4].file, "Error/" + day + "/K0010.INP");
  EXPECT_EQ(report.findings[2].file, "Archive/" + day + "/K0007.INP");
  // Sales counts the archived answers 1, 2, 4, 7 and 8. Number 7 is among them but moves from
  // archivedHere to notRecorded, where it joins 9 and 10.
  EXPECT_EQ(v.sales, 5);
  EXPECT_EQ(v.archivedHere, 4);
  EXPECT_EQ(v.notRecorded, 3);
  EXPECT_EQ(v.otherTills, 2);
  EXPECT_EQ(v.gaps, 1);
  // Expected sums come from the archived answers: 2.50 + 3.10 + 1.85 + 1.20 + 7.00 = 15.65. Number
  // 7 counts with its archived 1.20, not the 2.40 in the journal, and the error folder's sales are
  // left out.
  double total = 0, tax = 0;
  for (const auto& a : answers) {
    total += a.TotalAmount;
    tax += a.TaxItems[0].Amount;
  }
  EXPECT_NEAR(v.salesTotal, total, 1e-9);
  EXPECT_NEAR(report.totals.sales.tax["Е"], tax, 1e-9);
  EXPECT_NEAR(report.totals.sales.payment["Cash"], total, 1e-9);

  const std::string text = testing::readFile(dayReportPath(cfg, day));
  EXPECT_TRUE(
      text.starts_with("\xEF\xBB\xBF"
                       "Section,Name,Count,Amount,Invoice,File,Detail\r\n"));
  EXPECT_NE(text.find(fmt::format("sales,,5,{:.2f},", total)), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("sales tax,Е,,{:.2f},", tax)), std::string::npos) << text;
  // The finding's name is quoted because it contains a comma; the gap's name below has none and
  // stays bare. The 4.40 is the total of the journal's entry.
  EXPECT_NE(text.find("finding,\"signed, not recorded here\",,4.40," + n(9) + ",Error/" + day +
                      "/K0009.INP,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("finding,gap in the counter,,," + n(5) + " to " + n(6) + ","),
            std::string::npos);
  EXPECT_TRUE(log->contains("WARNING: Daily check of " + day + ": 5 sales, " + amountShown(total) +
                            " — 3 signed, not recorded here; 1 gap in the counter; 2 another "
                            "till's"))
      << ::testing::PrintToString(log->lines());
  ASSERT_TRUE(board.latest());
  EXPECT_EQ(board.latest()->notRecorded, 3);
  const std::string json = status.json();
  EXPECT_NE(json.find("\"last_check_day\": \"" + day + "\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"last_check_ok\": false"), std::string::npos);
  EXPECT_NE(json.find("\"last_check_not_recorded\": 3"), std::string::npos);
}

TEST_F(DayCheck, ADayAllInTheJournalIsInOrder) {
  archive(41, "A.INP", saleInp("A", 1000.00, 1));
  archive(42, "B.INP", saleInp("B", 1345.60, 2));
  archive(43, "C.INP", saleInp("C", 20.00, 3, "55"));  // a refund
  auto report = checkDay(uses(), day, {});
  EXPECT_TRUE(report.verdict.ok) << report.verdict.failure;
  EXPECT_EQ(report.verdict.summary,
            dayShown(day) + ": 2 sales, 2,345.60, 1 refund, 20.00 — all in the terminal's journal");
  EXPECT_EQ(report.verdict.refunds, 1);
  EXPECT_TRUE(
      log->contains("Daily check of " + day +
                    ": 2 sales, 2,345.60, 1 refund, 20.00 — all in the terminal's journal"));
  // Past the last and before the first the journal has nothing.
  EXPECT_EQ(report.lookups, 3 + 2);
  // Progress is kept only for an unfinished check; a completed one leaves no such file.
  EXPECT_FALSE(platform::exists(platform::joinPath(reportsDir(cfg), "check-" + day + ".progress")));
}

TEST_F(DayCheck, ASaleFiledDaysAfterItWasSignedDoesNotStretchTheWalk) {
  for (int c = 100; c <= 102; ++c) archive(c, fmt::format("K{}.INP", c), saleInp("A", 1.00, c));
  // Recovered at a start days later: signed on another day, long before.
  const std::string late = platform::joinPath(platform::joinPath(cfg.ArchiveDir, day), "OLD.INP");
  ASSERT_TRUE(platform::writeFile(late, saleInp("B", 2.00, 5)));
  auto request = requestOf(late);
  auto answer = answerFor(5, request);
  answer.SDCDateTime = isoMillisOffset(
      platform::toLocalTime(std::chrono::system_clock::now() - std::chrono::hours(24 * 5)));
  ASSERT_TRUE(platform::writeFile(late + kResponseSuffix, json::write(answer)));
  journal[5] = entry(request, answer);
  // Counters 6 to 99 get the late sale's signing time. Number 99 therefore ends the walk back from
  // 100 after one look-up; signed today, all 94 would be walked and reported as another till's.
  for (int c = 6; c < 100; ++c) {  // the days between
    anotherTill(c, 1.0);
    Json j = Json::parse(journal[c]);
    j["invoiceResponse"]["sdcDateTime"] = answer.SDCDateTime;
    journal[c] = j.dump();
  }

  auto report = checkDay(uses(), day, {});
  EXPECT_TRUE(report.verdict.ok) << report.verdict.summary;
  EXPECT_EQ(report.verdict.archivedHere, 4);
  // The day's three, one past them, the edge before them (another day's
  // entry), and the late one.
  EXPECT_EQ(report.lookups, 3 + 1 + 1 + 1);
}

TEST_F(DayCheck, AJournalWithoutTheAgentsInvoicesProvesNothing) {
  archive(1, "A.INP", saleInp("A", 1.00, 1));
  archive(2, "B.INP", saleInp("B", 2.00, 2));
  // The archive still holds both answers, so the first look-up of the day's first invoice comes
  // back empty. No report is written, which leaves the day due for another check, yet the board is
  // told of the failure.
  journal.clear();
  auto report = checkDay(uses(), day, {});
  EXPECT_FALSE(report.verdict.complete);
  EXPECT_FALSE(report.verdict.ok);
  EXPECT_NE(report.verdict.failure.find("proves nothing"), std::string::npos);
  EXPECT_TRUE(report.findings.empty());
  EXPECT_FALSE(platform::exists(dayReportPath(cfg, day)));
  ASSERT_TRUE(board.latest());
  EXPECT_FALSE(board.latest()->complete);
}

TEST_F(DayCheck, ACheckCutShortGoesOnWhereItStopped) {
  for (int c = 1; c <= 30; ++c) {
    if (c % 7 == 0) {
      anotherTill(c, 1.5);
    } else {
      archive(c, fmt::format("K{:04}.INP", c), saleInp("X", c, c));
    }
  }
  // The walk starts at counter 1, so the 25th look-up asks for number 25, and 24 answers are in
  // hand when it fails.
  failAt = 25;  // the terminal goes away during the walk
  auto first = checkDay(uses(), day, {});
  EXPECT_FALSE(first.verdict.complete);
  EXPECT_NE(first.verdict.failure.find("connection refused"), std::string::npos);
  EXPECT_FALSE(platform::exists(dayReportPath(cfg, day)));
  failAt = 0;
  const int before = lookups;
  auto second = checkDay(uses(), day, {});
  EXPECT_TRUE(second.verdict.complete) << second.verdict.failure;
  // Resumed at the look-up that failed, not from the start: 30 in the
  // range and one past its end in all (none before counter 1).
  EXPECT_EQ(before - 1 + (lookups - before), 31);
  // Counters 7, 14, 21 and 28 are the other till's; the other 26 are archived. Entries of another
  // till alone do not spoil the verdict.
  EXPECT_EQ(second.verdict.otherTills, 4);
  EXPECT_EQ(second.verdict.archivedHere, 26);
  EXPECT_TRUE(second.verdict.ok);
}

TEST_F(DayCheck, AsksNothingWhileASaleWaits) {
  archive(1, "A.INP", saleInp("A", 1.00, 1));
  int asked = 0;
  // Says a sale waits on the first five questions and not from the sixth on, so a look-up is
  // allowed only once asked exceeds 5.
  saleWaits = [&] { return ++asked <= 5; };
  auto u = uses();
  // The original callback is copied before being replaced, so that the wrapper can still reach the
  // fixture's journal.
  auto journalOf = u.journal;
  u.journal = [&](const std::string& number) {
    EXPECT_GT(asked, 5) << "a look-up while a sale waited";
    return journalOf(number);
  };
  EXPECT_TRUE(checkDay(u, day, {}).verdict.ok);
}

TEST_F(DayCheck, DaysDueAreThoseWithSalesAndNoReport) {
  const std::string d1 = previousDay(day), d2 = previousDay(d1), d3 = previousDay(d2);
  // The folders stay empty: having an archive day folder is enough to make a day due.
  for (const auto& d : {d1, d2, d3}) {
    ASSERT_TRUE(platform::createDirectories(platform::joinPath(cfg.ArchiveDir, d)));
  }
  ASSERT_TRUE(platform::createDirectories(reportsDir(cfg)));
  ASSERT_TRUE(platform::writeFile(dayReportPath(cfg, d2), "x"));
  // d2 drops out because its report exists, whatever it contains. The fixture's own day has an
  // archive folder and no report, but it is today and not listed.
  EXPECT_EQ(daysDueForCheck(cfg, day), (std::vector<std::string>{d3, d1}));
  EXPECT_EQ(reportsDir(cfg), dir.join("Reports"));
}

TEST(DayNames, CalendarDays) {
  // 2024 is a leap year and 2027 is not, so both ends of February are covered.
  EXPECT_EQ(nextDay("2024-02-28"), "2024-02-29");
  EXPECT_EQ(nextDay("2026-12-31"), "2027-01-01");
  EXPECT_EQ(previousDay("2027-03-01"), "2027-02-28");
  EXPECT_FALSE(isDayName("2027-02-29"));
  EXPECT_FALSE(isDayName("2027-1-02"));
  // Both ends are included: 30 and 31 January, 1 and 2 February. A range whose end lies before its
  // start is empty rather than an error.
  EXPECT_EQ(daysBetween("2027-01-30", "2027-02-02").size(), 4u);
  EXPECT_TRUE(daysBetween("2027-02-02", "2027-01-30").empty());
  EXPECT_EQ(dayShown("2027-01-02"), "2 January");
  EXPECT_EQ(amountShown(2345.6), "2,345.60");
  EXPECT_EQ(amountShown(1234567.891), "1,234,567.89");
  EXPECT_EQ(amountShown(-5), "-5.00");
}

TEST_F(DayCheck, ExportHasOneRowPerInvoiceRefundsNegative) {
  archive(1, "K0001.INP", saleInp("ČOKOLADA", 2.50, 101));
  archive(2, "K0002.INP", saleInp("ŽITO", 3.10, 102, "77"));  // a refund
  const std::string file = dir.join("books.csv");
  auto done = exportBooks(cfg, day, day, file);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->invoices, 2);
  EXPECT_EQ(done->days, 1);
  const std::string text = testing::readFile(file);
  ASSERT_TRUE(
      text.starts_with("\xEF\xBB\xBF"
                       "Signed,Day,File,Invoice number,Counter,"
                       "Invoice type,Transaction type,Total,Tax А,Tax Е,Tax К,Other tax,"
                       "Payment type,Payment amount,Other payments,Buyer ID,Cashier,"
                       "Back office number\r\n"))
      << text;
  // The refund's total, tax and payment are negated, though its INP and answer hold positive
  // amounts. Tax columns without an amount stay empty, and the last column has 77 from the refund
  // line instead of 102.
  EXPECT_NE(text.find(",K0002.INP," + n(2) +
                      ",2/2ПП,Normal,Refund,-3.10,,-0.45,,,Cash,-3.10,,,Operator 7,77\r\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(",K0001.INP," + n(1) +
                      ",1/1ПП,Normal,Sale,2.50,,0.36,,,Cash,2.50,,,Operator 7,101\r\n"),
            std::string::npos)
      << text;
  // The export also writes a file of day sums beside the chosen one, named after it. The refund is
  // netted there: 2.50 - 3.10 = -0.60, and the tax 0.36 - 0.45 = -0.09.
  const std::string days = testing::readFile(dir.join("books days.csv"));
  EXPECT_NE(days.find(day + ",1,2.50,1,-3.10,-0.60,0.00,-0.09,0.00,-0.60,0"), std::string::npos)
      << days;
}

// A file name the back office chose to look like a formula is text in the
// sheet, never a formula a spreadsheet program would run.
TEST_F(DayCheck, ExportWritesNoFormula) {
  archive(1, "=HYPERLINK(1).INP", saleInp("ČOKOLADA", 2.50, 101));
  const std::string file = dir.join("books.csv");
  ASSERT_TRUE(exportBooks(cfg, day, day, file));
  const std::string text = testing::readFile(file);
  // The leading apostrophe makes the cell text; the rest of the name follows unchanged.
  EXPECT_NE(text.find(",'=HYPERLINK(1).INP," + n(1) + ","), std::string::npos) << text;
}

}  // namespace
}  // namespace zrn
