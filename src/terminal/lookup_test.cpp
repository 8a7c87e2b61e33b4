/*
 * Runs the terminal's invoice lookup against a simulated server and checks what a refund makes of
 * the outcome. A test first calls start(), which fills t_, then queues the simulator's answer, and
 * then goes one of two ways. parseRefund() decodes INP text and hands assembleInvoice a callback
 * that does the lookup, while lookup() calls invoice() directly, so its error arrives unchanged.
 * The tests then compare the result, the captured log and the requests the simulator received. The
 * RefundLookup test at the end of the first block needs no simulator, as it covers failures that
 * come before an answer.
 */
#include "terminal/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "inp/invoice.h"
#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::SimAnswer;
using testing::SimServer;
using ::testing::StartsWith;
using testing::TempDir;

// Used with regex_match, so the whole text must fit: "2025-01-15T10:20:30.123+01:00" does, a time
// without milliseconds or ending in "Z" does not.
const std::regex kIsoMillisOffset(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d)");

// The prefix plus the reference "40" of the INP text in parseRefund gives kFullNumber, and
// kDetailsPath ends in that same number. Change one and the others must follow.
constexpr const char* kPrefix = "ABC12XYZ-ABC12XYZ-";
constexpr const char* kFullNumber = "ABC12XYZ-ABC12XYZ-40";
constexpr const char* kDetailsPath = "/api/invoices/ABC12XYZ-ABC12XYZ-40";

// An invoice-details answer as the terminal writes it.
std::string detailsBody(const std::string& number, const std::string& sdcTime) {
  return R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale","payment":[]},)"
         R"("invoiceResponse":{"invoiceNumber":")" +
         number + R"(","sdcDateTime":")" + sdcTime + R"(","totalAmount":3.49}})";
}

// The simulator's canned answer to the lookup of kFullNumber.
SimAnswer detailsAnswer(int status, std::string body, std::string contentType = "",
                        int delayMs = 0) {
  SimAnswer a =
      testing::answer("GET", kDetailsPath, status, std::move(body), std::move(contentType));
  a.delayMs = delayMs;
  return a;
}

class RefundTest : public ::testing::Test {
 protected:
  // `edit` runs after the defaults are set, so a test can replace the endpoint or the prefix too.
  // A second call in the same test puts a new terminal with a fresh log in place of the old one.
  void start(const std::function<void(Config&)>& edit = {}) {
    Config config = testing::testConfig(dir_);
    config.Endpoint = sim_.endpoint();
    config.InvoiceNumberPrefix = kPrefix;
    if (edit) edit(config);
    t_ = testing::makeTestTerminal(dir_, std::move(config));
  }

  // A refund of invoice 40, its reference looked up as the pipeline does.
  Result<InvoiceRequest> parseRefund() {
    const auto config = t_.host->config().current();
    // The 40 in the K line is the reference number that the refund's log lines report and that the
    // prefix completes.
    auto lines =
        decodeINPLines("K;40;1;;\r\nS;JAJA L 10/1;3.49;1;PAK;17;2;0;3870001000036\r\n", *config);
    if (!lines) return fail(lines.error());
    // Assembly and lookup share one configuration snapshot. The callback holds it by reference,
    // which is valid because `config` lives until parseRefund returns.
    return assembleInvoice(*lines, *config, t_.host->logger(), [&](const std::string& number) {
      return t_.host->terminal().invoice(*config, number);
    });
  }

  Result<InvoiceDetailsResponse> lookup(const std::string& number = kFullNumber) {
    return t_.host->terminal().invoice(*t_.host->config().current(), number);
  }

  std::vector<std::string> logged() const { return t_.log->lines(); }

  // Members are destroyed in reverse order, so the terminal goes first, while the simulator and
  // the directory it was given still exist.
  TempDir dir_;
  SimServer sim_;
  testing::TestTerminal t_;
};

TEST_F(RefundTest, FoundInvoiceGivesTheTerminalsNumberAndTime) {
  ZRN_SIM_OR_SKIP(sim_);
  start([](Config& c) { c.RequestID = "req-7"; });
  // The answer's number ends in "/T" where the requested one does not, so the expectations below
  // show that the refund takes the number from the answer and not the one it asked for.
  sim_.script(
      detailsAnswer(200, detailsBody("ABC12XYZ-ABC12XYZ-40/T", "2025-01-15T10:20:30.123+01:00")));
  auto r = parseRefund();
  ASSERT_TRUE(r) << r.error().message();
  const auto& d = r->InvoiceRequest;
  EXPECT_EQ(d.TransactionType, "Refund");
  EXPECT_EQ(d.ReferentDocumentNumber, "ABC12XYZ-ABC12XYZ-40/T");
  EXPECT_EQ(d.ReferentDocumentDT, "2025-01-15T10:20:30.123+01:00");
  auto all = logged();
  // Must hold before begin() + 5 is formed, which would be undefined on a shorter log. Lines after
  // the fifth are left open.
  ASSERT_GE(all.size(), 5u);
  EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 5),
              ElementsAre("Detected refund with reference number: 40",
                          "Constructing full invoice number: ABC12XYZ-ABC12XYZ-40",
                          "Fetching invoice details for refund: ABC12XYZ-ABC12XYZ-40",
                          "Successfully fetched invoice ABC12XYZ-ABC12XYZ-40/T, sdcDateTime: "
                          "2025-01-15T10:20:30.123+01:00",
                          "Refund references invoice ABC12XYZ-ABC12XYZ-40/T from "
                          "2025-01-15T10:20:30.123+01:00"));

  auto requests = sim_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, kDetailsPath);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer test-token");
  EXPECT_EQ(requests[0].header("RequestId"), "req-7");
  EXPECT_EQ(requests[0].body, "");
}

// A failed lookup does not fail the refund: the number that was asked for stands in, with the
// present time as its date.
TEST_F(RefundTest, NotFoundUsesTheFullNumberAndTheCurrentTime) {
  ZRN_SIM_OR_SKIP(sim_);
  start();
  const std::string body = R"({"message":"Invoice not found","statusCode":404})";
  sim_.script(detailsAnswer(404, body));
  auto r = parseRefund();
  ASSERT_TRUE(r) << r.error().message();
  const auto& d = r->InvoiceRequest;
  EXPECT_EQ(d.TransactionType, "Refund");
  EXPECT_EQ(d.ReferentDocumentNumber, kFullNumber);
  // The current time cannot be known beforehand, so its shape is checked here, and the log line
  // below is compared with the very value the refund carries.
  EXPECT_TRUE(std::regex_match(d.ReferentDocumentDT, kIsoMillisOffset)) << d.ReferentDocumentDT;
  auto all = logged();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(all[3],
            "WARNING: Could not fetch original invoice details: API returned HTTP 404: " + body);
  EXPECT_EQ(all[4], "Using current timestamp for refund: " + d.ReferentDocumentDT);
}

TEST_F(RefundTest, AnswersOtherThan200AreErrorsWithTheBody) {
  ZRN_SIM_OR_SKIP(sim_);
  start();
  // The 201 case carries a complete details answer and still fails, which shows that the status is
  // judged before the body is parsed.
  struct Case {
    int status;
    std::string body;
  } cases[] = {{201, detailsBody(kFullNumber, "x")},
               {204, ""},
               {500, "internal error"},
               {401, R"({"message":"Unauthorized"})"}};
  for (const auto& c : cases) {
    sim_.script(detailsAnswer(c.status, c.body, "text/plain"));
    auto r = lookup();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().message(), fmt::format("API returned HTTP {}: {}", c.status, c.body));
  }
}

TEST_F(RefundTest, UnreadableOrIncompleteAnswerOf200) {
  ZRN_SIM_OR_SKIP(sim_);
  start();
  // One body is no JSON, one is JSON but an array, and one has the right shape but gives
  // totalCounter as text. The cause after the prefix is left open.
  for (const char* body : {"not json", "[1,2]", R"({"invoiceResponse":{"totalCounter":"7"}})"}) {
    sim_.script(detailsAnswer(200, body));
    auto r = lookup();
    ASSERT_FALSE(r) << body;
    EXPECT_THAT(r.error().message(), StartsWith("failed to parse response: ")) << body;
  }
  // Missing fields are empty, and the lookup still succeeds.
  sim_.script(detailsAnswer(200, R"({"invoiceResponse":{}})"));
  // The three failed lookups above have logged as well; without this the exact list below would
  // not match.
  t_.log->clear();
  auto r = lookup();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InvoiceResponse.InvoiceNumber, "");
  EXPECT_THAT(logged(), ElementsAre("Fetching invoice details for refund: ABC12XYZ-ABC12XYZ-40",
                                    "Successfully fetched invoice , sdcDateTime: "));
}

TEST_F(RefundTest, AddressAndHeadersFollowTheConfiguration) {
  ZRN_SIM_OR_SKIP(sim_);
  // The targets show how the base is cut: an Endpoint ending in "/api/invoices" loses that ending
  // before the lookup path is added. With a further "/" the ending no longer matches and the path
  // appears twice, and "/fiscal" has nothing to cut and is kept whole.
  struct Case {
    std::string endpoint;
    std::string token;
    std::string target;
  } cases[] = {
      {sim_.endpoint(), "", kDetailsPath},
      {sim_.endpoint() + "/", "t", std::string("/api/invoices//api/invoices/") + kFullNumber},
      {sim_.baseUrl() + "/fiscal", "t", std::string("/fiscal/api/invoices/") + kFullNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    // Drops the previous case's request, as exactly one is expected below. The lookup's result is
    // ignored because this test looks at what was sent, not at what came back.
    sim_.reset();
    start([&](Config& cfg) {
      cfg.Endpoint = c.endpoint;
      cfg.BearerToken = c.token;
    });
    (void)lookup();
    auto requests = sim_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, c.target);
    // Sent also without a token; the server drops the blank that then ends
    // the value, as HTTP lets it.
    EXPECT_EQ(requests[0].header("Authorization"),
              c.token.empty() ? "Bearer" : "Bearer " + c.token);
    EXPECT_EQ(requests[0].header("RequestId"), std::nullopt);
  }
}

TEST_F(RefundTest, LookupIsNotCutShortByTheAgentsCancellation) {
  ZRN_SIM_OR_SKIP(sim_);
  start();
  sim_.script(detailsAnswer(200, detailsBody(kFullNumber, "2025-01-15T10:20:30Z"), "", 300));
  // The stop comes before the lookup and the answer is held back 300 ms, so a lookup that watched
  // the stop token would end as cancelled. Status and PIN requests do end that way.
  t_.host->stops().stop();
  auto r = lookup();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InvoiceResponse.SDCDateTime, "2025-01-15T10:20:30Z");
}

TEST(RefundLookup, FailuresBeforeAnAnswer) {
  TempDir dir;
  // The first endpoint has no scheme, so no request can be built from it. The second is well
  // formed, but nothing is expected to listen on that port.
  struct Case {
    std::string endpoint;
    std::string prefix;
    std::string contains;
  } cases[] = {
      {"127.0.0.1:9/api/invoices", "failed to create request: ", ""},
      {"http://127.0.0.1:9/api/invoices", "failed to fetch invoice: ", "connection refused"},
  };
  for (const auto& c : cases) {
    Config config = testing::testConfig(dir);
    config.Endpoint = c.endpoint;
    auto t = testing::makeTestTerminal(dir, config);
    // invoice() takes the finished number: "P-1" is logged as given, with no prefix put before it.
    auto r = t.host->terminal().invoice(config, "P-1");
    ASSERT_FALSE(r) << c.endpoint;
    EXPECT_THAT(r.error().message(), StartsWith(c.prefix));
    EXPECT_THAT(r.error().message(), HasSubstr(c.contains));
    // Errors are left to the caller to log.
    EXPECT_THAT(t.log->lines(), ElementsAre("Fetching invoice details for refund: P-1"));
  }
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

TEST_F(RefundTest, BodyThatBreaksOffIsAReadFailure) {
  ZRN_SIM_OR_SKIP(sim_);
  start();
  // Bounds the cases whose body pauses; the pause has to outlast these 1500 ms for the deadline
  // message to appear.
  t_.host->terminal().setTimeout(std::chrono::milliseconds(1500));
  for (const auto& broken : testing::brokenBodies(200, detailsBody(kFullNumber, "T"))) {
    SCOPED_TRACE(broken.name);
    // Cases not marked as reported are not expected to end in a read error, so they are left out
    // here.
    if (!broken.reported) continue;
    sim_.script(testing::rawAnswer("GET", kDetailsPath, broken.pieces, broken.pauseMs));
    auto r = lookup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              broken.pauseMs > 0 ? "failed to read response: context deadline exceeded "
                                   "(Client.Timeout or context cancellation while reading body)"
                                 : "failed to read response: unexpected EOF");
  }
}

TEST_F(RefundTest, LoneSurrogatesReadAsReplacementCharacters) {
  ZRN_SIM_OR_SKIP(sim_);
  start();
  sim_.script(detailsAnswer(200, detailsBody(R"(N-\ud800-\udc00-\ud83d\ude00-\\ud800)", "T")));
  auto r = lookup();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->InvoiceResponse.InvoiceNumber,
            "N-\xEF\xBF\xBD-\xEF\xBF\xBD-\xF0\x9F\x98\x80-\\ud800");
}

TEST_F(RefundTest, SettingWithALineBreakIsNeverSent) {
  ZRN_SIM_OR_SKIP(sim_);
  // The error names the HTTP header, the log line the setting in config.ini. The explicit length
  // 12 keeps the NUL in the second value: ten characters, the NUL and "X". Without it the string
  // would end at the NUL and be a valid header value.
  struct Case {
    std::function<void(Config&)> edit;
    std::string header, setting;
  } cases[] = {
      {[](Config& c) { c.BearerToken = "tok-secret\r\nX-Injected: 1"; }, "Authorization",
       "BearerToken"},
      {[](Config& c) { c.RequestID = std::string("req-secret\0X", 12); }, "RequestId", "RequestID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    start(c.edit);
    auto r = lookup();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to create request: invalid header value for \"" + c.header + "\"");
    const auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("[API] " + c.setting + " in config.ini"));
    // Both values contain "secret", so a line that quoted the refused value would be caught here.
    for (const auto& line : lines) EXPECT_THAT(line, ::testing::Not(HasSubstr("secret")));
  }
  // Checked once after the loop: the simulator is not reset between the cases, so this covers
  // both.
  EXPECT_TRUE(sim_.requests().empty());
}

}  // namespace
}  // namespace zrn
