#include "intake/submission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "intake/filing.h"
#include "platform/fs.h"
#include "support/fixtures.h"

namespace zrn {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;

InvoiceRequest sampleRequest() {
  InvoiceRequest r;
  r.InvoiceRequest.InvoiceType = "Normal";
  r.InvoiceRequest.TransactionType = "Sale";
  r.InvoiceRequest.Cashier = "Operator 2";
  Item item;
  // A name with the marker's own words and a line end: still read back whole.
  item.Name = "X\nAccepted by the POS terminal: 99";
  item.Labels = {"\xD0\x95"};
  item.UnitPrice = 1.2;
  item.Quantity = 2;
  item.TotalAmount = 2.4;
  r.InvoiceRequest.Items = {item};
  r.InvoiceRequest.Payment = {Payment{2.4, "Cash"}};
  return r;
}

// The record of one file moves through prepared, in flight, refused and in
// flight again; each state reads back as the recovery must see it.
TEST(SubmissionRecord, PreparedRequestBecomesTheMarkerAndBackWithoutLosingIt) {
  TempDir dir;
  const std::string inp = dir.join("K0001.INP");
  writeFile(inp, "S;...");
  const auto request = sampleRequest();
  ASSERT_TRUE(prepareSubmission(inp, request, InvoiceNumber{"P-", 41}));

  auto r = readSubmissionRecord(inp);
  EXPECT_FALSE(r.inFlight) << "prepared is not sent";

  const auto sentAt = std::chrono::system_clock::now() - std::chrono::minutes(3);
  ASSERT_TRUE(markSubmitting(inp, sentAt));
  r = readSubmissionRecord(inp);
  EXPECT_TRUE(r.inFlight);
  EXPECT_EQ(r.sentAt, sentAt) << "the mark keeps the time of the sending";
  ASSERT_TRUE(r.sent);
  EXPECT_EQ(*r.sent, request);
  EXPECT_EQ(r.after, (InvoiceNumber{"P-", 41}));
  EXPECT_FALSE(r.accepted) << "an item's name is no acceptance";

  clearSubmittingMark(inp);  // refused: nothing signed
  EXPECT_FALSE(readSubmissionRecord(inp).inFlight);
  ASSERT_TRUE(markSubmitting(inp)) << "the next attempt marks the same request";

  ASSERT_TRUE(noteAccepted(inp, "P-42"));
  r = readSubmissionRecord(inp);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.acceptedInvoiceNumber, "P-42");
  EXPECT_EQ(*r.sent, request);

  clearSubmissionRecord(inp);
  EXPECT_EQ(platform::listMatching(dir.path(), "*"), std::vector<std::string>{"K0001.INP"});
}

// What the recovery reads from each form a record can have on the disk:
// this build's, an earlier build's (a marker renamed ".submitting", its
// time the file's), and what a kill or a power cut can leave.
TEST(SubmissionRecord, EveryFormOnTheDiskReadsAsTheRecoveryMustSeeIt) {
  const auto request = sampleRequest();
  const auto preparedAt = std::chrono::system_clock::now() - std::chrono::hours(1);
  const std::string body = preparedRecord(request, InvoiceNumber{"P-", 7}, preparedAt);
  const auto fileTime = std::chrono::system_clock::now() - std::chrono::minutes(5);
  const struct {
    const char* what;
    std::optional<std::string> record;      // NAME.request.json
    std::optional<std::string> submitting;  // NAME.submitting, an earlier build's marker
    bool inFlight;
    bool timed;  // the time of the sending is known
  } cases[] = {
      {"prepared, never sent", "Sent at: not yet      \n" + body, std::nullopt, false, false},
      {"marked", "Sent at: 2027-01-04T10:00:00.5+01:00\n" + body, std::nullopt, true, true},
      {"a mark whose time does not read", "Sent at: 2027-01-\x01\x02\n" + body, std::nullopt, true,
       false},
      {"cut short before its flush: empty", std::string(), std::nullopt, false, false},
      {"an earlier build's prepared request", body, std::nullopt, false, false},
      {"an earlier build's marker", std::nullopt, body, true, true},
      {"an earlier build's marker without its time of preparing", std::nullopt,
       preparedRecord(request, std::nullopt, std::nullopt), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string inp = dir.join("K0005.INP");
    writeFile(inp, "S;...");
    if (c.record) writeFile(inp + kPreparedSuffix, *c.record);
    if (c.submitting) {
      writeFile(inp + kSubmittingSuffix, *c.submitting);
      std::filesystem::last_write_time(
          inp + kSubmittingSuffix,
          std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    }
    const auto r = readSubmissionRecord(inp);
    EXPECT_EQ(r.inFlight, c.inFlight);
    EXPECT_EQ(r.sentAt.has_value(), c.timed);
    if (c.inFlight) {
      EXPECT_EQ(r.sent, request);
    }
    if (c.submitting && c.timed) {
      EXPECT_LT(std::chrono::abs(*r.sentAt - fileTime), std::chrono::seconds(1));
    }
    if (!c.inFlight) continue;
    // A refusal sets it back to not sent, in this build's form, and the
    // next attempt marks it again.
    clearSubmittingMark(inp);
    EXPECT_FALSE(readSubmissionRecord(inp).inFlight);
    EXPECT_FALSE(std::filesystem::exists(inp + kSubmittingSuffix));
    ASSERT_TRUE(markSubmitting(inp));
    EXPECT_TRUE(readSubmissionRecord(inp).inFlight);
    EXPECT_EQ(readSubmissionRecord(inp).sent, request);
  }
}

TEST(SubmissionRecord, MarkerWithoutANumberToLookAfterReadsAsNone) {
  TempDir dir;
  const std::string inp = dir.join("K0002.INP");
  writeFile(inp, "S;...");
  ASSERT_TRUE(prepareSubmission(inp, sampleRequest(), std::nullopt));
  ASSERT_TRUE(markSubmitting(inp));
  auto r = readSubmissionRecord(inp);
  EXPECT_TRUE(r.sent);
  EXPECT_FALSE(r.after);
}

// A name as long as the file system allows keeps its record beside it under
// a shortened name, which the recovery finds and the clean-up keeps while
// the INP is there.
TEST(SubmissionRecord, NameAsLongAsAllowedKeepsItsRecordUnderAShortenedName) {
  TempDir dir;
  const std::string inp = dir.join(std::string(251, 'L') + ".INP");
  const std::string gone = dir.join(std::string(251, 'G') + ".INP");
  for (const auto& path : {inp, gone}) {
    writeFile(path, "S;...");
    ASSERT_TRUE(prepareSubmission(path, sampleRequest(), std::nullopt));
    ASSERT_TRUE(markSubmitting(path));
    ASSERT_TRUE(saveAnswer(path, InvoiceResponse{}));
  }
  ASSERT_TRUE(platform::removeFile(gone));
  removeOrphanedRecords(dir.path());
  auto r = readSubmissionRecord(inp);
  EXPECT_TRUE(r.inFlight);
  EXPECT_EQ(r.sent, sampleRequest());
  EXPECT_TRUE(r.answer);
  EXPECT_TRUE(hasSavedAnswer(inp));
  EXPECT_FALSE(hasSavedAnswer(gone));
  const auto names = platform::listMatching(dir.path(), "*");
  for (const auto& n : names) EXPECT_LE(platform::nameLength(n), platform::kMaxNameLength);
  EXPECT_EQ(names.size(), 3u) << "the INP, its marker and its answer";
}

}  // namespace
}  // namespace zrn
