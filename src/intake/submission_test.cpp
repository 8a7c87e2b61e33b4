#include "intake/submission.h"

#include <gtest/gtest.h>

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

  ASSERT_TRUE(markSubmitting(inp));
  r = readSubmissionRecord(inp);
  EXPECT_TRUE(r.inFlight);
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
