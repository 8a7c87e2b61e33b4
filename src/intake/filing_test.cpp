#include "intake/filing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "core/config_store.h"
#include "core/events.h"
#include "core/status.h"
#include "core/terminal_hold.h"
#include "core/timefmt.h"
#include "intake/day_record.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/faulty_fs.h"
#include "support/fixtures.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using platform::joinPath;

namespace fs = std::filesystem;
using platform::FsOp;
using testing::FaultyFs;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

bool exists(const std::string& p) { return fs::exists(p); }

// Gives equal values at every call, so a test can file one copy and compare the file on disk with
// json::write of another. It sets no receipt images; tests about images add them to their own
// copy.
InvoiceResponse sampleAnswer() {
  InvoiceResponse r;
  r.InvoiceNumber = "ABCD1234-ABCD1234-42";
  r.InvoiceCounter = "42/42ПП";
  r.Journal = "=== FISKALNI RACUN ===\nUkupno: 10,00\n";
  r.TotalAmount = 10;
  return r;
}

class Filing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(cfg.ProcessingDir);
    publish();
  }
  void publish() { config.publish(std::make_shared<const Config>(cfg)); }
  // What filing uses, as the pipeline hands it on.
  zrn::FilingUses filing() { return {config, *logger, status, &dayRecord}; }
  // Puts an INP file into the processing folder and returns its path.
  std::string inProcessing(const std::string& name, const std::string& content = "S,1,x\n") {
    std::string p = joinPath(cfg.ProcessingDir, name);
    writeFile(p, content);
    return p;
  }
  std::string today() const { return dayFolderName(platform::localNow()); }
  std::string archiveDay() const { return joinPath(cfg.ArchiveDir, today()); }
  std::string errorDay() const { return joinPath(cfg.ErrorDir, today()); }

  TempDir dir;
  Config cfg = testing::testConfig(dir);
  ConfigStore config{dir.join("config.ini"), std::make_shared<const Config>(cfg)};
  std::shared_ptr<testing::CapturedLog> log = std::make_shared<testing::CapturedLog>();
  std::shared_ptr<Logger> logger = testing::loggerInto(log);
  TerminalHold hold;
  StatusRecord status{dir.join("status.json"), hold};
  DayRecord dayRecord;  // records nothing: the page never starts here
  testing::RecordedEvents events;
};

TEST_F(Filing, ArchiveMovesFileWritesSideFilesCountsAndLogs) {
  std::string src = inProcessing("K0042.INP", "INP CONTENT");
  writeFile(src + kSubmittingSuffix, "x");
  ASSERT_TRUE(saveAnswer(src, sampleAnswer()));

  archiveFile(filing(), src, sampleAnswer());

  std::string day = archiveDay();
  EXPECT_FALSE(exists(src));
  EXPECT_EQ(readFile(joinPath(day, "K0042.INP")), "INP CONTENT");
  EXPECT_EQ(readFile(joinPath(day, "K0042.INP.response.json")), json::write(sampleAnswer()));
  EXPECT_EQ(readFile(joinPath(day, "K0042.INP.receipt.txt")), sampleAnswer().Journal);
  EXPECT_FALSE(exists(src + kSubmittingSuffix)) << "submission record cleared";
  EXPECT_FALSE(exists(src + kAnswerSuffix));
  EXPECT_EQ(status.filesProcessed(), 1);
  EXPECT_EQ(status.lastProcessed(), "K0042.INP");
  EXPECT_NE(readFile(dir.join("status.json")).find("\"last_processed\": \"K0042.INP\""),
            std::string::npos);
  EXPECT_TRUE(log->contains("Successfully processed and archived: K0042.INP"));
  EXPECT_EQ(events.size(), 0u) << "an archived sale is no event";
}

TEST_F(Filing, ArchiveKeepsNameCaseAndHonoursReceiptSwitchesAndDryRun) {
  struct Case {
    bool saveText;
    bool dryRun;
    std::string journal;
    bool receiptExpected;
    std::string line;
  };
  const Case cases[] = {
      {true, false, "", false, "Successfully processed and archived: a.inp"},
      {false, false, "J\n", false, "Successfully processed and archived: a.inp"},
      {true, true, "J\n", true, "DRY RUN - Successfully processed and archived: a.inp"},
  };
  for (const auto& c : cases) {
    cfg.SaveReceiptText = c.saveText;
    cfg.DryRun = c.dryRun;
    cfg.ArchiveDir = dir.join("Archive" + std::to_string(&c - cases));
    publish();
    auto answer = sampleAnswer();
    answer.Journal = c.journal;
    archiveFile(filing(), inProcessing("a.inp"), answer);
    EXPECT_TRUE(exists(joinPath(archiveDay(), "a.inp")));
    EXPECT_TRUE(exists(joinPath(archiveDay(), "a.inp.response.json")));
    EXPECT_EQ(exists(joinPath(archiveDay(), "a.inp.receipt.txt")), c.receiptExpected) << c.line;
    EXPECT_TRUE(log->contains(c.line));
  }
}

TEST_F(Filing, ReceiptImagesAreDecodedAndLoggedEachOnItsOwn) {
  cfg.SaveReceiptImage = true;
  publish();
  auto answer = sampleAnswer();
  answer.InvoiceImagePngBase64 = "iVBORw0KGgo=";  // the PNG signature
  answer.InvoiceImagePdfBase64 = "not base64!";
  answer.InvoiceImageHtml = "<html>receipt</html>";
  archiveFile(filing(), inProcessing("K1.INP"), answer);

  std::string day = archiveDay();
  EXPECT_EQ(readFile(joinPath(day, "K1.INP.png")), "\x89PNG\r\n\x1a\n");
  EXPECT_FALSE(exists(joinPath(day, "K1.INP.pdf")));
  EXPECT_EQ(readFile(joinPath(day, "K1.INP.html")), "<html>receipt</html>");
  EXPECT_TRUE(log->contains("Saved receipt image: K1.INP.png"));
  EXPECT_FALSE(log->contains("Saved receipt image: K1.INP.pdf"));
  EXPECT_TRUE(log->contains("Saved receipt image: K1.INP.html"));
}

TEST_F(Filing, ReceiptImagesGoToImageDirWithoutDayFolder) {
  cfg.SaveReceiptImage = true;
  // Neither Images nor sub exists yet, so the filing has to create the missing parent as well.
  cfg.ReceiptImageDir = dir.join("Images/sub");
  publish();
  auto answer = sampleAnswer();
  answer.InvoiceImagePdfBase64 = "JVBERi0=";
  archiveFile(filing(), inProcessing("K2.INP"), answer);
  EXPECT_EQ(readFile(joinPath(cfg.ReceiptImageDir, "K2.INP.pdf")), "%PDF-");
  EXPECT_FALSE(exists(joinPath(archiveDay(), "K2.INP.pdf")));
}

TEST_F(Filing, ErrorFilingWritesReasonRecordCountsAndLogs) {
  std::string src = inProcessing("K0043.INP");
  std::string reason = "API error: first\nsecond";
  moveToError(filing(), src, reason, std::nullopt);

  std::string day = errorDay();
  EXPECT_TRUE(exists(joinPath(day, "K0043.INP")));
  std::string record = readFile(joinPath(day, "K0043.INP.error.txt"));
  EXPECT_TRUE(std::regex_match(
      record,
      std::regex("Timestamp: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\n"
                 "File: K0043.INP\nReason: API error: first\nsecond\n")))
      << record;
  EXPECT_FALSE(exists(joinPath(day, "K0043.INP.response.json")));
  EXPECT_EQ(status.filesError(), 1);
  EXPECT_EQ(status.lastError(), reason);
  EXPECT_TRUE(log->contains("Moved to error: K0043.INP - " + reason));

  moveToError(filing(), inProcessing("K0044.INP"), "x", sampleAnswer());
  EXPECT_EQ(readFile(joinPath(day, "K0044.INP.response.json")), json::write(sampleAnswer()));
  // One event-log entry per file, with the reason, as the log line reads.
  EXPECT_EQ(events.of(Event::errorFiling),
            (std::vector<std::string>{"Moved to error: K0043.INP - " + reason,
                                      "Moved to error: K0044.INP - x"}));
  EXPECT_EQ(events.size(), 2u);
}

// The system's event log (the Application log on Windows, none on Linux)
// never keeps a sale from its error folder, however many come at once.
TEST_F(Filing, ErrorFilingsGoOnWithTheSystemEventLog) {
  useSystemEventLog();
  std::vector<std::jthread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([this, i] {
      moveToError(filing(), inProcessing("E" + std::to_string(i) + ".INP"),
                  "Parse error: " + std::to_string(i), std::nullopt);
    });
  }
  tasks.clear();
  for (int i = 0; i < 8; ++i) {
    EXPECT_TRUE(exists(joinPath(errorDay(), "E" + std::to_string(i) + ".INP"))) << i;
  }
  EXPECT_EQ(status.filesError(), 8);
}

TEST_F(Filing, FailedMovesLeaveFileAndRecordAndCountNothing) {
  writeFile(dir.join("blocker"), "");
  cfg.ArchiveDir = dir.join("blocker/Archive");
  cfg.ErrorDir = dir.join("blocker/Error");
  publish();
  std::string src = inProcessing("K7.INP");
  ASSERT_TRUE(saveAnswer(src, sampleAnswer()));

  archiveFile(filing(), src, sampleAnswer());
  moveToError(filing(), src, "Parse error: x", std::nullopt);

  EXPECT_TRUE(exists(src));
  EXPECT_TRUE(exists(src + kAnswerSuffix)) << "the saved answer must survive a failed archive move";
  EXPECT_EQ(status.filesProcessed(), 0);
  EXPECT_EQ(status.filesError(), 0);
  auto lines = log->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Failed to archive file: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Failed to move file to error directory: ")) << lines[1];
  EXPECT_EQ(events.size(), 0u) << "a file still in processing is not filed";
}

// The answer files go into the archive before the INP, so a kill at any
// moment never leaves an archived INP without its answer; the next start
// resumes the killed try under the name it had claimed.
TEST_F(Filing, ArchiveWritesTheAnswerFirstAndResumesAKilledTry) {
  fs::create_directories(archiveDay());
  writeFile(joinPath(archiveDay(), "K0042.INP.response.json"), json::write(sampleAnswer()));
  writeFile(joinPath(archiveDay(), "K0042.INP.receipt.txt"), sampleAnswer().Journal);
  std::string src = inProcessing("K0042.INP", "INP 42");
  ASSERT_TRUE(saveAnswer(src, sampleAnswer()));

  archiveFile(filing(), src, sampleAnswer());

  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0042.INP")), "INP 42");
  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0042.INP.response.json")),
            json::write(sampleAnswer()));
  EXPECT_FALSE(exists(joinPath(archiveDay(), "K0042 (2).INP")));
  EXPECT_TRUE(log->contains("Successfully processed and archived: K0042.INP"));

  // Another invoice's answer without its INP still holds its name.
  auto other = sampleAnswer();
  other.InvoiceNumber = "ABCD1234-ABCD1234-43";
  writeFile(joinPath(archiveDay(), "K0043.INP.response.json"), json::write(other));
  archiveFile(filing(), inProcessing("K0043.INP", "INP 43"), sampleAnswer());
  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0043.INP.response.json")), json::write(other));
  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0043 (2).INP")), "INP 43");

  // A move that fails takes back the answer files it wrote.
  archiveFile(filing(), joinPath(cfg.ProcessingDir, "vanished.INP"), sampleAnswer());
  EXPECT_FALSE(exists(joinPath(archiveDay(), "vanished.INP.response.json")));
  EXPECT_FALSE(exists(joinPath(archiveDay(), "vanished.INP.receipt.txt")));
  EXPECT_EQ(status.filesProcessed(), 2);
}

// The text the OS gives for `failure`, after the operation and its paths.
std::string osText(std::errc failure) {
  // The system's wording differs between platforms, so it is taken from a made-up failure instead
  // of being spelled out. The message starts with "remove p: ", ten characters, and what follows
  // them is the text wanted.
  const std::string message = platform::osFailure({FsOp::Remove, "p"}, failure).message();
  return message.substr(std::string("remove p: ").size());
}

// A disk that fails a filing leaves the INP in the processing folder, with
// nothing written for it left behind, so that the retry files it once under
// its own name; a side file that follows the claimed name may fail without
// keeping the INP from its folder.
TEST_F(Filing, DiskFailuresKeepTheFileForARetryOrFileItWithItsRecord) {
  fs::create_directories(cfg.ArchiveDir);
  fs::create_directories(cfg.ErrorDir);
  const std::string aDay = archiveDay();
  const std::string eDay = errorDay();
  enum class Ends { Processing, Archive, Error };
  struct Fault {
    FsOp op;
    std::errc failure;
    FaultyFs::PathMatch where;
  };
  struct Case {
    std::string name;
    bool toError;  // moveToError with an answer, else archiveFile with one
    std::vector<Fault> faults;
    Ends ends;
    std::string line;                 // the log line that tells the outcome
    std::vector<std::string> beside;  // side files beside the filed INP
    std::vector<std::string> absent;  // side files not there
  };
  const auto nospace = std::errc::no_space_on_device;
  const auto denied = std::errc::permission_denied;
  const Case cases[] = {
      {"A1.INP",
       false,
       {{FsOp::Rename, nospace, FaultyFs::named("A1.INP")}},
       Ends::Processing,
       "Failed to archive file: rename " + joinPath(cfg.ProcessingDir, "A1.INP") + " " +
           joinPath(aDay, "A1.INP") + ": " + osText(nospace),
       {},
       {kResponseSuffix, kReceiptSuffix}},
      // The saved answer cannot take its archived name, nor can a copy.
      {"A2.INP",
       false,
       {{FsOp::Link, nospace, FaultyFs::named("A2.INP.response.json")},
        {FsOp::Write, nospace, FaultyFs::named("A2.INP.response.json.tmp-*")}},
       Ends::Processing,
       "Failed to archive file: write " + joinPath(aDay, "A2.INP.response.json.tmp-"),
       {},
       {kResponseSuffix, kReceiptSuffix}},
      // A file system without hard links: the answer is written anew.
      {"A4.INP",
       false,
       {{FsOp::Link, std::errc::operation_not_permitted, FaultyFs::named("A4.INP.response.json")}},
       Ends::Archive,
       "Successfully processed and archived: A4.INP",
       {kResponseSuffix, kReceiptSuffix},
       {}},
      {"A3.INP",
       false,
       {{FsOp::Write, nospace, FaultyFs::named("A3.INP.receipt.txt")}},
       Ends::Archive,
       "Successfully processed and archived: A3.INP",
       {kResponseSuffix},
       {kReceiptSuffix}},
      {"E1.INP",
       true,
       {{FsOp::Rename, std::errc::cross_device_link, FaultyFs::named("E1.INP")}},
       Ends::Processing,
       "Failed to move file to error directory: rename " + joinPath(cfg.ProcessingDir, "E1.INP") +
           " " + joinPath(eDay, "E1.INP") + ": " + osText(std::errc::cross_device_link),
       {},
       {kErrorSuffix, kResponseSuffix}},
      {"E2.INP",
       true,
       {{FsOp::Write, denied, FaultyFs::named("E2.INP.response.json")}},
       Ends::Error,
       "Moved to error: E2.INP - Parse error: 2",
       {kErrorSuffix},
       {kResponseSuffix}},
      // The error folder refuses everything: its day folder is the cause named.
      {"E3.INP",
       true,
       {{FsOp::MakeDirectory, denied, FaultyFs::under(cfg.ErrorDir)},
        {FsOp::Write, denied, FaultyFs::under(cfg.ErrorDir)}},
       Ends::Processing,
       "Failed to move file to error directory: mkdir " + eDay + ": " + osText(denied),
       {},
       {kErrorSuffix, kResponseSuffix}},
  };
  auto file = [&](const Case& c, const std::string& src) {
    if (c.toError) {
      moveToError(filing(), src, "Parse error: " + c.name.substr(1, 1), sampleAnswer());
    } else {
      archiveFile(filing(), src, sampleAnswer());
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = inProcessing(c.name, "INP " + c.name);
    ASSERT_TRUE(saveAnswer(src, sampleAnswer()));
    const std::string day = c.toError ? eDay : aDay;
    const int processed = status.filesProcessed();
    const int errors = status.filesError();
    {
      FaultyFs disk;
      for (const auto& f : c.faults) disk.fail(f.op, f.failure, f.where);
      file(c, src);
      EXPECT_GE(disk.injected(), 1);
    }
    const auto lines = log->lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.line)) << lines.back();
    const std::string filed = joinPath(day, c.name);
    for (const auto& suffix : c.beside) EXPECT_TRUE(exists(filed + suffix)) << suffix;
    for (const auto& suffix : c.absent) EXPECT_FALSE(exists(filed + suffix)) << suffix;
    EXPECT_EQ(status.filesProcessed(), processed + (c.ends == Ends::Archive));
    EXPECT_EQ(status.filesError(), errors + (c.ends == Ends::Error));
    if (c.ends != Ends::Processing) {
      EXPECT_EQ(readFile(filed), "INP " + c.name);
      EXPECT_FALSE(exists(src + kAnswerSuffix)) << "the record goes with the filed INP";
      continue;
    }
    EXPECT_TRUE(exists(src));
    EXPECT_TRUE(exists(src + kAnswerSuffix)) << "the answer waits for the retry";
    if (!c.toError) {
      EXPECT_TRUE(lines.back().ends_with(": " + osText(nospace))) << lines.back();
    }

    file(c, src);  // the disk works again
    EXPECT_EQ(readFile(filed), "INP " + c.name) << "filed once, under its own name";
    EXPECT_TRUE(exists(filed + (c.toError ? kErrorSuffix : kResponseSuffix)));
    EXPECT_FALSE(exists(src));
    EXPECT_EQ(status.filesProcessed() + status.filesError(), processed + errors + 1);
  }
}

// The record of a sale goes into the archive before the INP, in one step
// each and on the disk (a power cut must not leave it empty beside an
// archived INP once the answer in the processing folder is gone), and
// status.json follows: the exact order of the disk's changes. Every name
// change the removal of the file's records depends on is flushed first:
// the day folder's entry in the archive, the record's and the INP's
// arrival in the day folder.
TEST_F(Filing, ArchiveWritesTheRecordThenMovesTheFileThenTheStatus) {
  const std::string src = inProcessing("K9.INP");
  ASSERT_TRUE(saveAnswer(src, sampleAnswer()));
  fs::create_directories(cfg.ArchiveDir);
  FaultyFs disk;
  archiveFile(filing(), src, sampleAnswer());

  const std::string day = "Archive/" + today();
  EXPECT_EQ(disk.changes(dir.path()),
            (std::vector<std::string>{
                "mkdir " + day,
                "sync Archive",
                "link Processing/K9.INP.answer.json " + day + "/K9.INP.response.json",
                "write " + day + "/K9.INP.receipt.txt (flushed)",
                "Processing/K9.INP => " + day + "/K9.INP",
                "sync " + day,
                "remove Processing/K9.INP.answer.json",
                "write status.json (flushed)",
            }));
  EXPECT_EQ(disk.moves().size(), 1u);

  // The next filing into the same day folder finds its entry flushed.
  const std::string next = inProcessing("K10.INP");
  FaultyFs again;
  archiveFile(filing(), next, sampleAnswer());
  const auto changes = again.changes(dir.path());
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "sync Archive"), 0);
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "sync " + day), 1);
}

// The error folder's road is the archive's: its day folder and the reason's
// and the INP's arrival there are on the disk before the records go.
TEST_F(Filing, ErrorFilingFlushesItsDayFolderBeforeTheRecordsGo) {
  const std::string src = inProcessing("E9.INP");
  writeFile(src + kPreparedSuffix, "prepared");
  fs::create_directories(cfg.ErrorDir);
  FaultyFs disk;
  moveToError(filing(), src, "Parse error: bad line", std::nullopt);

  const std::string day = "Error/" + today();
  EXPECT_EQ(disk.changes(dir.path()),
            (std::vector<std::string>{
                "mkdir " + day,
                "sync Error",
                "write " + day + "/E9.INP.error.txt.tmp (flushed)",
                day + "/E9.INP.error.txt.tmp -> " + day + "/E9.INP.error.txt",
                "Processing/E9.INP => " + day + "/E9.INP",
                "sync " + day,
                "remove Processing/E9.INP.request.json",
            }));
}

// Receipt images are written flushed and their folder flushed before the
// answer in the processing folder goes: nothing could make them again.
TEST_F(Filing, ReceiptImagesAreOnTheDiskBeforeTheAnswerGoes) {
  for (bool ownFolder : {false, true}) {
    SCOPED_TRACE(ownFolder ? "ImageDir" : "day folder");
    cfg.SaveReceiptImage = true;
    cfg.ReceiptImageDir = ownFolder ? dir.join("Images") : "";
    publish();
    const std::string name = ownFolder ? "I2.INP" : "I1.INP";
    const std::string src = inProcessing(name);
    ASSERT_TRUE(saveAnswer(src, sampleAnswer()));
    auto answer = sampleAnswer();
    answer.InvoiceImageHtml = "<p>receipt</p>";
    FaultyFs disk;
    archiveFile(filing(), src, answer);

    const std::string images = ownFolder ? "Images" : "Archive/" + today();
    const auto changes = disk.changes(dir.path());
    auto at = [&](const std::string& line) {
      return std::find(changes.begin(), changes.end(), line) - changes.begin();
    };
    const auto image = at("write " + images + "/" + name + ".html (flushed)");
    const auto flushed = std::find(changes.begin() + std::min<long>(image, changes.size()),
                                   changes.end(), "sync " + images) -
                         changes.begin();
    const auto removed = at("remove Processing/" + name + ".answer.json");
    ASSERT_LT(removed, static_cast<long>(changes.size())) << ::testing::PrintToString(changes);
    EXPECT_LT(image, flushed) << ::testing::PrintToString(changes);
    EXPECT_LT(flushed, removed) << ::testing::PrintToString(changes);
  }
}

// status.json that cannot be written stops nothing: the filing goes on and
// the next write brings the file up to date.
TEST_F(Filing, AStatusFileThatCannotBeWrittenStopsNothing) {
  {
    FaultyFs disk;
    disk.fail(FsOp::Write, std::errc::no_space_on_device, FaultyFs::named("status.json"));
    archiveFile(filing(), inProcessing("S1.INP"), sampleAnswer());
    EXPECT_EQ(disk.injected(), 1);
  }
  EXPECT_TRUE(exists(joinPath(archiveDay(), "S1.INP")));
  EXPECT_TRUE(log->contains("Successfully processed and archived: S1.INP"));
  EXPECT_FALSE(exists(dir.join("status.json")));

  archiveFile(filing(), inProcessing("S2.INP"), sampleAnswer());
  const std::string written = readFile(dir.join("status.json"));
  EXPECT_NE(written.find("\"files_processed\": 2"), std::string::npos) << written;
  EXPECT_NE(written.find("\"last_processed\": \"S2.INP\""), std::string::npos) << written;
}

TEST(NumberedName, CounterGoesBeforeTheLastExtension) {
  EXPECT_EQ(numberedName("K0042.INP", 1), "K0042.INP");
  EXPECT_EQ(numberedName("K0042.INP", 2), "K0042 (2).INP");
  EXPECT_EQ(numberedName("a.b.inp", 12), "a.b (12).inp");
  EXPECT_EQ(numberedName("README", 3), "README (3)");
}

// A second file of the same name never replaces the record of the first.
TEST(FiledName, LongNamesAreCutToCarryTheirSideFiles) {
  // With its extension and " (2)" this name has 208 characters, within the 226 that leave room for
  // side files, so it is numbered and not cut.
  const std::string fits(200, 'a');
  // Too long even without an extension. The cut names below have 226 characters in all: "~1.INP"
  // takes 6 and leaves 220 of the stem, "~12.INP" takes 7 and leaves 219, and a bare "~1" leaves
  // 224.
  const std::string tooLong(240, 'L');
  // "Č" is two bytes in UTF-8; a cut never splits it.
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += "\xC4\x8C";
  const struct {
    std::string name;
    int n;
    std::string want;
  } cases[] = {
      {"K0042.INP", 1, "K0042.INP"},
      {"K0042.INP", 3, "K0042 (3).INP"},
      {fits + ".INP", 2, fits + " (2).INP"},
      {tooLong + ".INP", 1, std::string(226 - 6, 'L') + "~1.INP"},
      {tooLong + ".INP", 12, std::string(226 - 7, 'L') + "~12.INP"},
      {tooLong, 1, std::string(226 - 2, 'L') + "~1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 12) + " " + std::to_string(c.n));
    EXPECT_EQ(filedName(c.name, c.n), c.want);
  }
  // Numbering pushes a name that fits over the limit: shortened as well.
  const std::string edge(222, 'e');
  // 222 and 4 characters make exactly 226, which still fits. The " (2)" of the next try would make
  // it 230, so that try switches to the shortened form.
  EXPECT_EQ(filedName(edge + ".INP", 1), edge + ".INP");
  EXPECT_EQ(filedName(edge + ".INP", 2), shortenedName(edge + ".INP", 2));
  std::string cut = shortenedName(wide + ".inp", 1);
  EXPECT_TRUE(cut.ends_with("\xC4\x8C~1.inp")) << cut;
  EXPECT_LE(platform::nameLength(cut), 226u);
}

TEST_F(Filing, NameTooLongForItsSideFilesIsFiledUnderAShortenedName) {
  const std::string name = std::string(246, 'L') + ".INP";
  moveToError(filing(), inProcessing(name), "Failed to record submission: x", std::nullopt);
  const std::string shortened = shortenedName(name, 1);
  EXPECT_TRUE(exists(joinPath(errorDay(), shortened)));
  EXPECT_NE(
      readFile(joinPath(errorDay(), shortened + kErrorSuffix)).find("File: " + shortened + "\n"),
      std::string::npos);
  EXPECT_TRUE(log->contains("File name " + name + " is too long for its side files - moved as " +
                            shortened));
  EXPECT_TRUE(log->contains("Moved to error: " + shortened + " - Failed to record submission: x"));
  EXPECT_EQ(status.filesError(), 1);
}

// A person finds a sale filed under a shortened name by the name the back
// office gave it: it lies beside the file, in the archive and in the error
// folder, also when the shortened names count on (~1, ~2) because two long
// names share their start.
TEST_F(Filing, ShortenedNameKeepsTheOriginalNameBesideIt) {
  const std::string stem(246, 'L');
  const std::string first = stem + "-A.INP", second = stem + "-B.INP";
  archiveFile(filing(), inProcessing(first), sampleAnswer());
  archiveFile(filing(), inProcessing(second), sampleAnswer());
  moveToError(filing(), inProcessing(first), "Parse error: x", std::nullopt);
  for (const auto& day : {archiveDay(), errorDay()}) {
    EXPECT_EQ(readFile(joinPath(day, shortenedName(first, 1) + kOriginalNameSuffix)), first + "\n");
  }
  EXPECT_EQ(shortenedName(first, 1), shortenedName(second, 1));
  EXPECT_EQ(readFile(joinPath(archiveDay(), shortenedName(second, 2) + kOriginalNameSuffix)),
            second + "\n");
  EXPECT_TRUE(exists(joinPath(archiveDay(), shortenedName(second, 2) + kResponseSuffix)));
  // A name that fits carries no such file.
  archiveFile(filing(), inProcessing("K0042.INP"), sampleAnswer());
  EXPECT_FALSE(exists(joinPath(archiveDay(), std::string("K0042.INP") + kOriginalNameSuffix)));
}

TEST_F(Filing, NameCollisionsInDayFoldersTakeTheFirstFreeNumber) {
  fs::create_directories(archiveDay());
  writeFile(joinPath(archiveDay(), "K0042.INP"), "FIRST");
  writeFile(joinPath(archiveDay(), "K0042.INP.response.json"), "FIRST ANSWER");
  // A lone side file also takes the name.
  writeFile(joinPath(archiveDay(), "K0042 (2).INP.receipt.txt"), "OTHER");

  archiveFile(filing(), inProcessing("K0042.INP", "SECOND"), sampleAnswer());

  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0042.INP")), "FIRST");
  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0042.INP.response.json")), "FIRST ANSWER");
  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0042 (3).INP")), "SECOND");
  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0042 (3).INP.response.json")),
            json::write(sampleAnswer()));
  EXPECT_EQ(readFile(joinPath(archiveDay(), "K0042 (3).INP.receipt.txt")), sampleAnswer().Journal);
  EXPECT_TRUE(log->contains("File name K0042.INP is taken in " + archiveDay() +
                            " - moved as K0042 (3).INP"));
  EXPECT_TRUE(log->contains("Successfully processed and archived: K0042 (3).INP"));

  fs::create_directories(errorDay());
  writeFile(joinPath(errorDay(), "E.INP.error.txt"), "OLD REASON");
  moveToError(filing(), inProcessing("E.INP"), "Parse error: y", std::nullopt);
  EXPECT_EQ(readFile(joinPath(errorDay(), "E.INP.error.txt")), "OLD REASON");
  EXPECT_NE(readFile(joinPath(errorDay(), "E (2).INP.error.txt")).find("File: E (2).INP\n"),
            std::string::npos);
  EXPECT_TRUE(log->contains("Moved to error: E (2).INP - Parse error: y"));
}

TEST_F(Filing, ImagesInSharedImageDirAreNeverOverwritten) {
  cfg.SaveReceiptImage = true;
  cfg.ReceiptImageDir = dir.join("Images");
  publish();
  fs::create_directories(cfg.ReceiptImageDir);
  // The image folder has no day folders, so images from earlier days meet new files of the same
  // name here.
  writeFile(joinPath(cfg.ReceiptImageDir, "K5.INP.png"), "YESTERDAY");
  auto answer = sampleAnswer();
  answer.InvoiceImagePngBase64 = "iVBORw0KGgo=";
  archiveFile(filing(), inProcessing("K5.INP"), answer);
  EXPECT_EQ(readFile(joinPath(cfg.ReceiptImageDir, "K5.INP.png")), "YESTERDAY");
  EXPECT_EQ(readFile(joinPath(cfg.ReceiptImageDir, "K5 (2).INP.png")), "\x89PNG\r\n\x1a\n");
  // The archive's day folder had the plain name free, yet the INP is numbered too: a taken image
  // name counts against the whole filing, which keeps the INP and its image under the same number.
  EXPECT_TRUE(exists(joinPath(archiveDay(), "K5 (2).INP")));
}

}  // namespace
}  // namespace zrn
