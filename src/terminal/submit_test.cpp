/*
 * Exercises invoice submission end to end: token masking, the curl text, the dry run, failures
 * before an answer, and the reading of accepted and refused answers. Fixture builds a test
 * terminal whose log and console output can be compared line by line, and its send passes the
 * configuration in force to sendToAPI. SimFixture puts a simulator server in front of that, points
 * the endpoint and token at it, and lets a test script the next answer before sending. Tests that
 * reuse one fixture for several answers clear the captured log in between wherever they compare it
 * whole.
 */
#include "terminal/submit.h"

#include <cmath>
#include <functional>
#include <mutex>
#include <regex>

#include <gtest/gtest.h>

#include "core/timefmt.h"
#include "support/fixtures.h"
#include "support/sim.h"
#include "terminal/client.h"
#include "terminal/json.h"

namespace zrn {
namespace {

using testing::TempDir;

// An Agent with the test configuration, changed by `adjust`, whose log and
// console output are captured.
struct Fixture {
  // The terminal is built from a finished configuration, so `adjust` has to act before
  // construction; later edits to a Config copy would not reach it. The console writer is installed
  // in the body, once `mu` and `console` exist, since it captures `this` and uses both.
  explicit Fixture(const std::function<void(Config&)>& adjust = {})
      : t(testing::makeTestTerminal(dir, configured(dir, adjust))) {
    t.host->console().writer = [this](std::string_view s) {
      std::lock_guard lock(mu);
      console += s;
    };
  }
  // Static because it runs in the initializer list, before the object is complete; it may use only
  // its arguments. An empty `adjust` is skipped, as calling an empty std::function throws
  // std::bad_function_call.
  static Config configured(const TempDir& d, const std::function<void(Config&)>& adjust) {
    Config c = testing::testConfig(d);
    if (adjust) adjust(c);
    return c;
  }

  testing::TerminalParts& agent() { return *t.host; }
  // Submits `request` under the configuration in force.
  Result<InvoiceResponse> send(const InvoiceRequest& request) {
    // The configuration is fetched anew for each submission, and whatever current() returns by
    // value lives until the end of this full expression, so it outlasts the call that reads
    // through it.
    return sendToAPI(agent().terminal(), agent().logger(), agent().console(),
                     *agent().config().current(), request);
  }
  std::vector<std::string> log() const { return t.log->lines(); }
  // Returns a copy made under the lock, so the caller can compare it while the writer may still
  // append.
  std::string printed() {
    std::lock_guard lock(mu);
    return console;
  }

  // Must stay declared before `t`: members are initialized in declaration order, and `t` is built
  // from the directory. It is also destroyed after `t` for the same reason.
  TempDir dir;
  testing::TestTerminal t;
  std::mutex mu;
  std::string console;
};

// A sale whose amounts agree: 1 x 10 = 10, paid with 10 in cash. The apostrophe in the item name
// is deliberate input for the shell quoting checks, and the label is one two-byte UTF-8 letter.
// ReferentDocumentNumber is left unset, which the refund test relies on.
InvoiceRequest sampleInvoice() {
  InvoiceRequest r;
  auto& d = r.InvoiceRequest;
  d.InvoiceType = "Normal";
  d.TransactionType = "Sale";
  d.Payment.push_back({.Amount = 10, .PaymentType = "Cash"});
  Item item;
  item.Name = "Kid's toy";
  item.Labels.push_back("\xD0\x95");
  item.TotalAmount = 10;
  item.UnitPrice = 10;
  item.Quantity = 1;
  d.Items.push_back(item);
  d.Cashier = "Agent";
  return r;
}

// The cases sit on both sides of the 14-character limit. With 15 characters the cut points are
// starts[10] and starts[11], so only the eleventh character, "1", is left out. The Cyrillic token
// has 17 characters in 27 bytes: starts[10] is byte 20 and starts[13] is byte 23, so the head is
// ten whole letters and the tail "1234". Cutting by bytes would have kept only five letters.
TEST(MaskToken, NeverShowsAShortTokenWhole) {
  struct Case {
    std::string token;
    std::string masked;
  };
  const Case cases[] = {
      {"", ""},
      {"a", "****"},
      {"test-token", "****"},
      {"12345678901234", "****"},  // 14 characters
      {"123456789012345", "1234567890...2345"},
      {"eyJhbGciOiJIUzI1NiJ9.payload.sig", "eyJhbGciOi....sig"},
      // Characters, not bytes: ten Cyrillic letters then "..." and four more.
      {"\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99xyz1234",
       "\xD0\x90\xD0\x91\xD0\x92\xD0\x93\xD0\x94\xD0\x95\xD0\x96\xD0\x97\xD0\x98\xD0\x99...1234"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskToken(c.token), c.masked) << c.token;
}

// A single quote cannot be escaped inside a single-quoted shell word, so each one closes the word,
// adds an escaped quote and opens the word again: Kid's becomes Kid'\''s.
TEST(CurlCommand, PiecesAndQuoting) {
  TempDir dir;
  Config c = testing::testConfig(dir);
  c.Endpoint = "http://127.0.0.1:3566/api/invoices";
  c.BearerToken = "abcdefghij-secret-wxyz";
  EXPECT_EQ(generateCurlCommand(c, "{\"name\": \"Kid's toy\"}"),
            "curl -X POST \\\n"
            "  'http://127.0.0.1:3566/api/invoices' \\\n"
            "  -H 'Authorization: Bearer abcdefghij...wxyz' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -d '{\"name\": \"Kid'\\''s toy\"}'");

  // With RequestID empty, as above, the header line is absent altogether; once set it stands
  // between the content type and the body. The last line has no trailing backslash or line end.
  c.RequestID = "REQ-1";
  EXPECT_EQ(generateCurlCommand(c, "{}"),
            "curl -X POST \\\n"
            "  'http://127.0.0.1:3566/api/invoices' \\\n"
            "  -H 'Authorization: Bearer abcdefghij...wxyz' \\\n"
            "  -H 'Content-Type: application/json' \\\n"
            "  -H 'RequestId: REQ-1' \\\n"
            "  -d '{}'");
}

// Entries and errors are joined by single spaces, with no quotes or commas, and an empty list
// still shows its brackets. These forms become part of the "API error" texts.
TEST(ErrorTextLists, GoStyleBrackets) {
  List<ModelStateEntry> entries;
  EXPECT_EQ(formatModelState(entries), "[]");
  entries.push_back({.Property = "P", .Errors = {}});
  entries[0].Errors.push_back("E1");
  entries[0].Errors.push_back("E2");
  entries.push_back({.Property = "Q", .Errors = {}});
  EXPECT_EQ(formatModelState(entries), "[{P [E1 E2]} {Q []}]");
  EXPECT_EQ(formatList(entries[0].Errors), "[E1 E2]");
}

TEST(SendToAPI, DryRunSendsNothingAndAnswersWithPlaceholder) {
  // DEBUG is set to show that the dry run returns before the "Sending request" line is reached:
  // the log check below allows exactly one entry. The token's middle holds "SECRET" while its last
  // four characters are "TAIL", so a search for "SECRET" detects any unmasked output.
  Fixture f([](Config& c) {
    c.DryRun = true;
    c.LogLevel = "DEBUG";
    c.BearerToken = "0123456789abcdefSECRET-TOKEN-TAIL";
  });

  // Taken before the call to give a lower bound for the time inside the invoice number, which
  // dryRun reads from the clock itself.
  const auto before = platform::localNow();
  auto r = f.send(sampleInvoice());
  ASSERT_TRUE(r) << r.error().message();

  const std::string body = json::write(sampleInvoice());
  // Builds the expected quoting independently of generateCurlCommand. The replacement text holds
  // no "$", so regex_replace inserts it as it stands.
  std::string quoted = std::regex_replace(body, std::regex("'"), "'\\''");
  const std::string command =
      "curl -X POST \\\n"
      "  'http://127.0.0.1:9/api/invoices' \\\n"
      "  -H 'Authorization: Bearer 0123456789...TAIL' \\\n"
      "  -H 'Content-Type: application/json' \\\n"
      "  -d '" +
      quoted + "'";
  // Guards the test itself: if the sample item lost its apostrophe, the comparisons below would
  // pass without testing any quoting.
  EXPECT_NE(quoted.find("Kid'\\''s toy"), std::string::npos);
  EXPECT_EQ(f.log(), std::vector<std::string>{"DRY RUN - Would execute:\n" + command});
  EXPECT_EQ(f.printed(), "\n=== DRY RUN MODE ===\n" + command + "\n===================\n\n");

  EXPECT_TRUE(std::regex_match(r->InvoiceNumber, std::regex("DRYRUN-\\d{8}-\\d{6}")));
  // Position 7 is just past "DRYRUN-". The rest is a fixed-width date and time, so comparing it as
  // text also compares it by time.
  EXPECT_GE(r->InvoiceNumber.substr(7), compactDateTime(before));
  EXPECT_EQ(r->InvoiceCounter, "999/999\xD0\x9F\xD0\x9F");
  EXPECT_EQ(r->Messages, "DRY RUN - No actual API call made");
  EXPECT_EQ(r->MRC, "00-0000-DRYRUN");
  EXPECT_EQ(r->Journal, "=== DRY RUN MODE ===\nNo actual receipt generated\n");
  // The amount of the invoice that would have been sent.
  EXPECT_EQ(r->TotalAmount, 10);
  // Built from a different time on purpose. Only the number depends on the time and only the total
  // on the request, so once those two are copied in, comparing the JSON covers the remaining
  // fields as well.
  InvoiceResponse expected = dryRunResponse(platform::toLocalTime({}));
  expected.InvoiceNumber = r->InvoiceNumber;
  expected.TotalAmount = 10;
  EXPECT_EQ(json::write(*r), json::write(expected));
  EXPECT_NE(json::write(*r).find("\"taxItems\": null,"), std::string::npos);

  for (const auto& line : f.log()) EXPECT_EQ(line.find("SECRET"), std::string::npos);
  EXPECT_EQ(f.printed().find("SECRET"), std::string::npos);
}

TEST(SendToAPI, DryRunCommandShowsReceiptOptionsAndRequestId) {
  Fixture f([](Config& c) {
    c.DryRun = true;
    c.SaveReceiptImage = true;
    c.ReceiptImageFormat = "Pdf";
    c.RequestID = "R-7";
  });
  ASSERT_TRUE(f.send(sampleInvoice()));
  const std::string printed = f.printed();
  // The request id line runs straight into the body, and the body now opens with the
  // invoiceRequest object of InvoiceRequestWithOptions.
  EXPECT_NE(printed.find("  -H 'RequestId: R-7' \\\n  -d '{\n  \"invoiceRequest\": {"),
            std::string::npos);
  EXPECT_NE(printed.find("  },\n  \"renderReceiptImage\": true,\n  \"receiptImageFormat\": "
                         "\"Pdf\",\n  \"receiptLayout\": \"Slip\"\n}'\n==================="),
            std::string::npos);
}

// Single-digit parts are padded with zeros, so 2025-3-4 5:06:07 gives 20250304-050607. The
// resolution is one second: two dry runs within the same second get the same number.
TEST(DryRunResponse, NumberFollowsTheLocalTime) {
  platform::LocalTime t;
  t.year = 2025;
  t.month = 3;
  t.day = 4;
  t.hour = 5;
  t.minute = 6;
  t.second = 7;
  EXPECT_EQ(dryRunResponse(t).InvoiceNumber, "DRYRUN-20250304-050607");
  t.second = 8;
  EXPECT_EQ(dryRunResponse(t).InvoiceNumber, "DRYRUN-20250304-050608");
}

TEST(SendToAPI, FailuresBeforeAnAnswer) {
  {
    Fixture f;
    InvoiceRequest r = sampleInvoice();
    // NaN has no JSON form, so encoding fails and submitInvoice returns before it reaches the dry
    // run check or the terminal.
    r.InvoiceRequest.Items[0].Quantity = std::nan("");
    auto e = f.send(r);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "failed to marshal invoice: json: unsupported value: NaN");
    EXPECT_EQ(e.error().kind(), ErrorKind::Unencodable);
  }
  // Three addresses that cannot become a request: one without a scheme, one with a line break and
  // one with an unclosed bracket. Each ends as InvalidRequest, which keeps a wrong setting
  // distinct from a connection that failed.
  for (const char* endpoint : {"127.0.0.1:3566/api/invoices", "http://127.0.0.1:3566/a\nb",
                               "http://[127.0.0.1/api/invoices"}) {
    Fixture f([&](Config& c) { c.Endpoint = endpoint; });
    auto e = f.send(sampleInvoice());
    ASSERT_FALSE(e) << endpoint;
    EXPECT_EQ(e.error().message().rfind("failed to create request: ", 0), 0u)
        << e.error().message();
    EXPECT_EQ(e.error().kind(), ErrorKind::InvalidRequest);
    EXPECT_TRUE(f.log().empty());
  }
  {
    // Nothing listens on the discard port of the test configuration.
    Fixture f;
    auto e = f.send(sampleInvoice());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message().rfind("request failed: ", 0), 0u) << e.error().message();
    EXPECT_NE(e.error().message().find("connection refused"), std::string::npos);
    EXPECT_EQ(e.error().kind(), ErrorKind::Refused);
    EXPECT_TRUE(f.log().empty());
  }
  {
    // The PIN words in the address are not the terminal's: the refusal
    // stays a refused connection.
    Fixture f([](Config& c) { c.Endpoint = "http://127.0.0.1:1/api/invoices?q=[1500]"; });
    auto e = f.send(sampleInvoice());
    ASSERT_FALSE(e);
    // Confirms that the error text really contains "[1500]", without which the kind check below
    // would prove nothing. The kind stays Refused because refusalError searches only texts built
    // from an answer, and here there was none.
    EXPECT_NE(e.error().message().find("[1500]"), std::string::npos) << e.error().message();
    EXPECT_EQ(e.error().kind(), ErrorKind::Refused);
  }
}

// ------------------------------------------------------------------ against zrnsim

using testing::answer;
using testing::delayed;
using testing::dropped;
using testing::SimServer;

// Long enough to be masked rather than replaced by "****", and distinctive enough that a search of
// the log and console for it cannot match by chance.
constexpr const char* kToken = "zrn-test-bearer-token-0123456789";

// A simulator that demands kToken, and an Agent that talks to it.
struct SimFixture {
  // `adjust` runs after the endpoint and token are filled in, so a test can override either one.
  // Passing other `simOptions` replaces the token demand instead of adding to it.
  explicit SimFixture(const std::function<void(Config&)>& adjust = {},
                      std::vector<std::string> simOptions = {"--token", kToken})
      : sim(std::move(simOptions)), f([&](Config& c) {
          c.Endpoint = sim.endpoint();
          c.BearerToken = kToken;
          if (adjust) adjust(c);
        }) {}

  // Submits the sample invoice against one canned answer.
  Result<InvoiceResponse> answer(int status, const std::string& body,
                                 const std::string& contentType = "application/json") {
    // The answer is scripted before the invoice is sent, as the simulator must have it ready when
    // the request arrives. The call is qualified because inside this class the member `answer`
    // hides the function of the same name.
    sim.script(testing::answer("POST", "/api/invoices", status, body, contentType));
    return f.send(sampleInvoice());
  }

  // No log line and no console output shows the bearer token.
  void expectTokenHidden() {
    for (const auto& line : f.log()) EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(f.printed().find(kToken), std::string::npos);
  }

  // Declared before `f` because the initializer of `f` asks it for its endpoint; it also outlives
  // `f` on destruction.
  SimServer sim;
  Fixture f;
};

TEST(SendToAPISim, SignedInvoiceWithHeadersAndExactBody) {
  SimFixture s([](Config& c) { c.RequestID = "REQ-42"; });
  ZRN_SIM_OR_SKIP(s.sim);
  auto r = s.f.send(sampleInvoice());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->InvoiceNumber.empty());
  EXPECT_EQ(s.f.log(),
            std::vector<std::string>{"Invoice created successfully: " + r->InvoiceNumber});
  EXPECT_EQ(s.f.printed(), "");

  auto requests = s.sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& q = requests[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.target, "/api/invoices");
  // Compares the whole body text, so a change in field order, spacing or number format fails here
  // even if the JSON would mean the same.
  EXPECT_EQ(q.body, json::write(sampleInvoice()));
  EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(q.header("Content-Type"), "application/json");
  EXPECT_EQ(q.header("RequestId"), "REQ-42");
  s.expectTokenHidden();
}

TEST(SendToAPISim, ReceiptOptionsAndNoRequestIdWhenEmpty) {
  SimFixture s([](Config& c) {
    c.SaveReceiptImage = true;
    c.ReceiptImageFormat = "Html";
  });
  ZRN_SIM_OR_SKIP(s.sim);
  auto r = s.f.send(sampleInvoice());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->InvoiceImageHtml.empty());

  InvoiceRequestWithOptions expected;
  expected.InvoiceRequest = sampleInvoice().InvoiceRequest;
  expected.RenderReceiptImage = true;
  expected.ReceiptImageFormat = "Html";
  expected.ReceiptLayout = "Slip";
  auto requests = s.sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, json::write(expected));
  // An empty RequestID leaves the header out rather than sending it with an empty value.
  EXPECT_FALSE(requests[0].header("RequestId"));
}

// The level is compared exactly, so "debug" behaves like "INFO" here. With "DEBUG" the body line
// comes first and the created line second; otherwise only the created line is logged.
TEST(SendToAPISim, DebugBodyLogOnlyForUpperCaseDEBUG) {
  for (const char* level : {"DEBUG", "debug", "INFO"}) {
    SimFixture s([&](Config& c) { c.LogLevel = level; });
    ZRN_SIM_OR_SKIP(s.sim);
    auto r = s.f.send(sampleInvoice());
    ASSERT_TRUE(r) << r.error().message();
    const auto log = s.f.log();
    ASSERT_FALSE(log.empty());
    if (std::string(level) == "DEBUG") {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0], "Sending request: " + json::write(sampleInvoice()));
    } else {
      EXPECT_EQ(log.size(), 1u) << level;
    }
    s.expectTokenHidden();
  }
}

TEST(SendToAPISim, SuccessStatuses) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  // A status other than 200 within the range counts as accepted. The two keys differ in the case
  // of their first letter, and both are still read into their fields.
  auto created = s.answer(201, R"({"invoiceNumber":"AB-201","InvoiceCounter":"1/1"})");
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->InvoiceNumber, "AB-201");
  EXPECT_EQ(created->InvoiceCounter, "1/1");

  s.f.t.log->clear();
  // 204 lies within 200..299, so submitInvoice accepts it; the empty body then fails in
  // readAcceptance. The caller gets Unreadable handling instead of a refusal.
  auto empty = s.answer(204, "", "");
  ASSERT_FALSE(empty);
  const std::string& text = empty.error().message();
  EXPECT_EQ(text.rfind("failed to parse response: ", 0), 0u) << text;
  EXPECT_NE(text.find("unexpected end of input"), std::string::npos) << text;
  const auto log = s.f.log();
  ASSERT_EQ(log.size(), 2u);
  // The log holds the reader's bare cause, while the returned error adds the "failed to parse
  // response: " prefix. Stripping that prefix must give the same words.
  EXPECT_EQ(log[0], "ERROR: Failed to parse success response: " +
                        text.substr(std::string("failed to parse response: ").size()));
  EXPECT_EQ(log[1], "Response body: ");

  s.f.t.log->clear();
  // One field of the wrong type makes the whole answer unreadable; no partly filled response is
  // returned.
  auto wrongType = s.answer(200, R"({"totalCounter":"7"})");
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message(),
            "failed to parse response: json: cannot unmarshal string into field "
            "InvoiceResponse.totalCounter of type int32");
  EXPECT_EQ(s.f.log().back(), R"(Response body: {"totalCounter":"7"})");
}

TEST(SendToAPISim, Refusals) {
  const std::string html = "<html><body><h1>500 Internal Server Error</h1></body></html>";
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::vector<std::string> log;
    std::string console;
    ErrorKind kind = ErrorKind::HttpStatus;
  };
  // The rows follow the order in which refusal tries to read a body: an error answer with a
  // message, then an invoice answer with messages, then the raw text. For example, an empty
  // message with statusCode 1500 falls through to the raw text and stays HttpStatus, because the
  // bare number lacks the brackets of "[1500]". Only the first form prints to the console; the
  // other two only log.
  const Case cases[] = {
      {400,
       R"({"message":"PIN code is required","statusCode":1500})",
       "API error (HTTP 400): PIN code is required",
       {"API ERROR (HTTP 400, Code 1500): PIN code is required"},
       "\n\u274C API ERROR (HTTP 400): PIN code is required\n",
       ErrorKind::PinRequired},
      {400,
       R"({"message":"M","statusCode":2800,"details":{"x":1},"modelState":[{"property":"P","errors":["E1","E2"]}]})",
       "API error (HTTP 400): M - [{P [E1 E2]}]",
       {"API ERROR (HTTP 400, Code 2800): M", "  Property 'P': [E1 E2]"},
       "\n\u274C API ERROR (HTTP 400): M\n   - Property 'P': [E1 E2]\n"},
      {409,
       R"({"message":"Two","modelState":[{"property":"A","errors":[]},{"property":"B","errors":["x y"]}]})",
       "API error (HTTP 409): Two - [{A []} {B [x y]}]",
       {"API ERROR (HTTP 409, Code 0): Two", "  Property 'A': []", "  Property 'B': [x y]"},
       "\n\u274C API ERROR (HTTP 409): Two\n   - Property 'A': []\n   - Property 'B': [x y]\n"},
      {500,
       html,
       "API error (HTTP 500): " + html,
       {"API ERROR (HTTP 500): Could not parse error response", "Response body: " + html},
       ""},
      {422, R"({"messages":"X"})", "API error (HTTP 422): X", {"API ERROR (HTTP 422): X"}, ""},
      {400,
       R"({"message":"","statusCode":1500})",
       R"(API error (HTTP 400): {"message":"","statusCode":1500})",
       {"API ERROR (HTTP 400): Could not parse error response",
        R"(Response body: {"message":"","statusCode":1500})"},
       ""},
      // A code given as text does not read as an error answer.
      {400,
       R"({"message":"PIN code is required","statusCode":"1500"})",
       R"(API error (HTTP 400): {"message":"PIN code is required","statusCode":"1500"})",
       {"API ERROR (HTTP 400): Could not parse error response",
        R"(Response body: {"message":"PIN code is required","statusCode":"1500"})"},
       "",
       ErrorKind::PinRequired},
      // The terminal's words name the PIN in a model-state entry.
      {400,
       R"({"message":"Refused","modelState":[{"property":"pin","errors":["[1500]"]}]})",
       "API error (HTTP 400): Refused - [{pin [[1500]]}]",
       {"API ERROR (HTTP 400, Code 0): Refused", "  Property 'pin': [[1500]]"},
       "\n\u274C API ERROR (HTTP 400): Refused\n   - Property 'pin': [[1500]]\n",
       ErrorKind::PinRequired},
      {302,
       "",
       "API error (HTTP 302): ",
       {"API ERROR (HTTP 302): Could not parse error response", "Response body: "},
       ""},
  };
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  for (const auto& c : cases) {
    // One fixture serves all rows, so the log and console of the row before must go first, or the
    // exact comparisons would see both.
    s.f.t.log->clear();
    {
      // The console writer appends under this same mutex.
      std::lock_guard lock(s.f.mu);
      s.f.console.clear();
    }
    auto r = s.answer(c.status, c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(r.error().kind(), c.kind) << c.body;
    // The status is kept in the error for both kinds, so a caller need not take it from the text.
    EXPECT_EQ(r.error().httpStatus(), c.status) << c.body;
    EXPECT_EQ(s.f.log(), c.log) << c.body;
    EXPECT_EQ(s.f.printed(), c.console) << c.body;
  }
  s.expectTokenHidden();
}

TEST(SendToAPISim, NoAnswer) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);

  // The connection ends without an answer, so the error comes from the client and carries no "API
  // error" text. The local variable on the next line hides the helper `dropped` from there on.
  s.sim.script(dropped("POST", "/api/invoices"));
  auto dropped = s.f.send(sampleInvoice());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(
      dropped.error().message().rfind("request failed: Post \"" + s.sim.endpoint() + "\": ", 0), 0u)
      << dropped.error().message();
  EXPECT_EQ(dropped.error().kind(), ErrorKind::Other);

  // Far shorter than the 5000 ms delay scripted next, so the client gives up first and the test
  // does not wait out the delay.
  s.f.agent().terminal().setTimeout(std::chrono::milliseconds(300));
  s.sim.script(delayed("POST", "/api/invoices", 5000));
  auto late = s.f.send(sampleInvoice());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message().rfind("request failed: ", 0), 0u);
  EXPECT_TRUE(late.error().message().find("deadline exceeded") != std::string::npos ||
              late.error().message().find("timeout") != std::string::npos)
      << late.error().message();
  EXPECT_EQ(late.error().kind(), ErrorKind::TimedOut);

  // The stop alone does not cancel a submission (its answer is waited
  // for); the end of the stop's grace does.
  s.f.agent().terminal().setTimeout(std::chrono::seconds(10));
  // Order matters: the submission after stop() must still succeed, and only after abandon() is one
  // cancelled. The log size is taken between the two, so the last check sees just what the
  // cancelled call added.
  s.f.agent().stops().stop();
  auto waited = s.f.send(sampleInvoice());
  ASSERT_TRUE(waited) << waited.error().message();
  const auto logged = s.f.log().size();
  s.f.agent().stops().abandon();
  auto canceled = s.f.send(sampleInvoice());
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message().rfind("request failed: ", 0), 0u);
  EXPECT_NE(canceled.error().message().find("context canceled"), std::string::npos)
      << canceled.error().message();
  EXPECT_EQ(canceled.error().kind(), ErrorKind::Cancelled);
  EXPECT_EQ(s.f.log().size(), logged) << "failures without an answer are not logged here";
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// A signed invoice whose body breaks off after the headers is judged by
// what was read: complete answers count, a cut one does not parse.
TEST(SendToAPISim, BodyThatBreaksOffIsUsedAsFarAsRead) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  // Bounds the wait for the bodies that pause midway, so each of those cases ends by time-out and
  // leaves only the part already read.
  s.f.agent().terminal().setTimeout(std::chrono::milliseconds(1500));
  // The journal mixes two lone surrogates, one valid pair and an escaped backslash followed by
  // "udc00". Read back, each lone surrogate becomes U+FFFD, the pair becomes one four-byte
  // character, and the last stays plain text beginning with a backslash.
  const std::string answer =
      R"({"invoiceNumber":"ABC-1","journal":"\udc00 \ud800x \ud83d\ude00 \\udc00","messages":"OK"})";
  for (const auto& broken : testing::brokenBodies(200, answer)) {
    SCOPED_TRACE(broken.name);
    s.sim.script(testing::rawAnswer("POST", "/api/invoices", broken.pieces, broken.pauseMs));
    s.f.t.log->clear();
    auto r = s.f.send(sampleInvoice());
    // A pause marks the cases where the JSON itself is cut short. The status was already 200, so
    // the failure is Unreadable and not a time-out, and the log's second line shows exactly the
    // part that was read.
    if (broken.pauseMs > 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message().rfind("failed to parse response: ", 0), 0u)
          << r.error().message();
      EXPECT_EQ(r.error().kind(), ErrorKind::Unreadable);
      EXPECT_EQ(s.f.log().at(1), "Response body: " + broken.read);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->InvoiceNumber, "ABC-1");
    EXPECT_EQ(r->Journal, "\xEF\xBF\xBD \xEF\xBF\xBDx \xF0\x9F\x98\x80 \\udc00");
    EXPECT_EQ(s.f.log(), std::vector<std::string>{"Invoice created successfully: ABC-1"});
  }

  // A refusal that breaks off is read as far as it came.
  for (const auto& broken : testing::brokenBodies(400, R"({"message":"PIN code is required"})")) {
    // The paused variants are left out because a cut message would not parse as an error answer,
    // and the text expected below would not hold.
    if (broken.pauseMs > 0) continue;
    SCOPED_TRACE(broken.name);
    s.sim.script(testing::rawAnswer("POST", "/api/invoices", broken.pieces));
    auto r = s.f.send(sampleInvoice());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "API error (HTTP 400): PIN code is required");
    EXPECT_EQ(r.error().kind(), ErrorKind::PinRequired);
  }
}

// Both values hold a line break followed by what would become a header of its own. The request
// check stops them before sending, and both contain "secret" so that one search shows whether the
// log quotes a value.
TEST(SendToAPISim, SettingWithALineBreakIsNeverSent) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string header, setting;
  } cases[] = {
      {[](Config& c) { c.BearerToken = "tok-secret\nX-Injected: 1"; }, "Authorization",
       "BearerToken"},
      {[](Config& c) { c.RequestID = "req-secret\r\nX-Injected: 1"; }, "RequestId", "RequestID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    // No simulator options, so the simulator is not started with kToken, which the BearerToken
    // case replaces. An empty request list then shows that nothing was sent, independent of any
    // token demand.
    SimFixture s(c.edit, {});
    ZRN_SIM_OR_SKIP(s.sim);
    auto r = s.f.send(sampleInvoice());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to create request: invalid header value for \"" + c.header + "\"");
    ASSERT_EQ(s.f.log().size(), 1u);
    EXPECT_NE(s.f.log()[0].find("[API] " + c.setting + " in config.ini"), std::string::npos);
    EXPECT_EQ(s.f.log()[0].find("secret"), std::string::npos);
    EXPECT_TRUE(s.sim.requests().empty());
  }
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// A refund refused because it names no refunded invoice says which setting
// supplies it; a refund that names one, and a sale, keep the terminal's words.
TEST(SendToAPISim, RefusedRefundWithoutReferenceNamesTheSetting) {
  SimFixture s;
  ZRN_SIM_OR_SKIP(s.sim);
  // Only the transaction type changes; the sample names no refunded invoice, so this meets both
  // conditions for the note. The refusal comes from the simulator itself, not from a scripted
  // answer.
  InvoiceRequest refund = sampleInvoice();
  refund.InvoiceRequest.TransactionType = "Refund";
  auto r = s.f.send(refund);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("API error (HTTP 400): ")) << r.error().message();
  EXPECT_TRUE(r.error().message().ends_with(std::string(" - ") + kRefundWithoutPrefixNote))
      << r.error().message();
  // submitInvoice builds a new Error to append the note, so kind and status must be carried over
  // by hand; these two checks hold it to that.
  EXPECT_EQ(r.error().kind(), ErrorKind::HttpStatus);
  EXPECT_EQ(r.error().httpStatus(), 400);

  // The same status for a plain sale: the text must end with the terminal's words, since the note
  // depends on the request and not on the status alone.
  auto refused = s.answer(400, R"({"message":"The request is invalid."})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "API error (HTTP 400): The request is invalid.");
}

}  // namespace
}  // namespace zrn
