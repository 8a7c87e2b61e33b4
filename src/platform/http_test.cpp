#include "platform/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn::platform {
namespace {

// One row of the parser table. The error text also selects the branch: when it is set, host, port
// and target are not compared and are left as "", 0 and "".
struct UrlCase {
  std::string url;
  std::string error;  // empty: parses
  std::string host;
  int port = 0;
  std::string target;
};

// Runs parseUrl and checkUrl on the same row, so the two cannot drift apart in what they accept or
// in the text they give.
TEST(ParseUrl, AcceptsAndRefusesAddresses) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:3566/api/invoices", "", "127.0.0.1", 3566, "/api/invoices"},
      {"HTTPS://portal.example/api/agent/telemetry", "", "portal.example", 443,
       "/api/agent/telemetry"},
      {"http://127.0.0.1", "", "127.0.0.1", 80, "/"},
      {"http://127.0.0.1:8080?x=1#frag", "", "127.0.0.1", 8080, "/?x=1"},
      {"http://[::1]:3566/a b", "", "::1", 3566, "/a%20b"},
      {"http://127.0.0.1:3566/api/invoices/\xd0\x95-1", "", "127.0.0.1", 3566,
       "/api/invoices/%D0%95-1"},
      {"", "unsupported protocol scheme \"\"", "", 0, ""},
      {"127.0.0.1:3566/api/invoices", "unsupported protocol scheme \"\"", "", 0, ""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\"", "", 0, ""},
      {"http:///api/invoices", "http: no Host in request URL", "", 0, ""},
      {"http://[::1/api", "parse \"http://[::1/api\": missing ']' in host", "", 0, ""},
      {"http://127.0.0.1:abc/api",
       "parse \"http://127.0.0.1:abc/api\": invalid port \":abc\" after host", "", 0, ""},
      {"http://127.0.0.1:70000/",
       "parse \"http://127.0.0.1:70000/\": invalid port \":70000\" after host", "", 0, ""},
      {"http://bad host/", "parse \"http://bad host/\": invalid character \" \" in host name", "",
       0, ""},
      {"http://127.0.0.1/\n",
       "parse \"http://127.0.0.1/\n\": net/url: invalid control character in URL", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseUrl(c.url);
    if (c.error.empty()) {
      // ASSERT stops the test before u is dereferenced without a value. The streamed u.error() is
      // evaluated only when the assertion fails, so it is not read on a parsed address.
      ASSERT_TRUE(u.has_value()) << u.error().message();
      EXPECT_EQ(u->host, c.host);
      EXPECT_EQ(u->port, c.port);
      EXPECT_EQ(u->target, c.target);
      EXPECT_TRUE(checkUrl(c.url).has_value());
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().message(), c.error);
      ASSERT_FALSE(checkUrl(c.url).has_value());
      EXPECT_EQ(checkUrl(c.url).error().message(), c.error);
    }
  }
}

TEST(HttpClient, RefusedConnectionNamesItAndTheRequest) {
  auto client = HttpClient::create({std::chrono::seconds(10), {}});
  auto r = client->send({"POST", "http://127.0.0.1:1/api/invoices", {}, "{}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Post \"http://127.0.0.1:1/api/invoices\": dial tcp 127.0.0.1:1: connect: "
            "connection refused");
}

// The address appears twice in the expected text: once from the client's method and address
// prefix, once from the parser's own message.
TEST(HttpClient, UnparsableAddressFailsWithTheParseText) {
  auto client = HttpClient::create({});
  auto r = client->send({"GET", "http://[::1/api/status", {}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(
      r.error().message(),
      "Get \"http://[::1/api/status\": parse \"http://[::1/api/status\": missing ']' in host");
}

// Nothing is expected to listen on port 1, so a client that tried to connect first would report a
// refused connection. The expected text shows that a stop already requested takes precedence.
TEST(HttpClient, StopRequestedBeforeSendCancels) {
  auto client = HttpClient::create({});
  std::stop_source stop;
  stop.request_stop();
  auto r = client->send({"GET", "http://127.0.0.1:1/api/status", {}, ""}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/api/status\": context canceled");
}

using testing::SimAnswer;
using testing::SimServer;

std::string invoiceBody(const std::string& cashier) {
  return R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale",)"
         R"("payment":[{"amount":100,"paymentType":"Cash"}],)"
         R"("items":[{"name":"Test Article","labels":["\u0415"],"totalAmount":100,)"
         R"("unitPrice":50,"quantity":2}],"cashier":")" +
         cashier + R"("}})";
}

// Sends a POST and a GET through one client, then checks from the simulator's side both what
// arrived and what the client must not add by itself.
TEST(HttpClient, SendsExactlyTheCallersHeadersAndBody) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  auto client = HttpClient::create({std::chrono::seconds(10), {}});
  const std::string body = "1234";
  auto r = client->send({"POST",
                         sim.baseUrl() + "/api/pin",
                         {{"Authorization", "Bearer T"}, {"Content-Type", "text/plain"}},
                         body});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);

  auto get =
      client->send({"GET", sim.baseUrl() + "/api/status", {{"Authorization", "Bearer x"}}, ""});
  ASSERT_TRUE(get.has_value()) << get.error().message();

  auto seen = sim.requests();
  // Has to be an ASSERT: the checks below index seen[0] and seen[1]. The order is fixed, as the
  // second send starts after the first has returned.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/pin");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer T");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/plain");
  // The caller did not set this header; the client derives it from the four bytes of "1234".
  EXPECT_EQ(seen[0].header("Content-Length"), "4");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer x");
  for (const auto& req : seen) {
    for (const char* absent : {"RequestId", "Accept", "Expect", "User-Agent", "Content-Type"}) {
      // Only the POST was given a Content-Type, so it is exempt from this one check; on the GET
      // the header would be the client's own addition.
      if (req.method == "POST" && std::string(absent) == "Content-Type") continue;
      EXPECT_FALSE(req.header(absent).has_value()) << req.method << " sent " << absent;
    }
  }
}

// The contentType only feeds the scripted answer; the test compares status and body.
struct PassThroughCase {
  int status;
  std::string body;
  std::string contentType;
};

// Statuses such as 401, 404 and 500 must come back as values, not as errors, with their bodies
// untouched, whether empty, JSON or HTML.
TEST(HttpClient, AnyStatusAndBodyComeBackAsAnswered) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  const PassThroughCase cases[] = {
      {401, "", ""},
      {201, R"({"invoiceNumber":"A-B-1"})", "application/json"},
      {204, "", ""},
      {404, R"({"message":"Invoice X not found","statusCode":404})", "application/json"},
      {400,
       R"({"message":"M","statusCode":0,"modelState":[{"property":"P","errors":["E1","E2"]}]})",
       "application/json"},
      {500, "<html><body>Internal error</body></html>", "text/html"},
      {503, "[1,2,3]", "application/json"},
  };
  for (const auto& c : cases) {
    // All answers are queued for the same method and path before the first send, so the second
    // loop relies on the simulator giving them out in the order of the table.
    sim.script(SimAnswer{.method = "GET",
                         .path = "/api/status",
                         .status = c.status,
                         .body = c.body,
                         .contentType = c.contentType});
  }
  auto client = HttpClient::create({std::chrono::seconds(10), {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto r = client->send({"GET", sim.baseUrl() + "/api/status", {}, ""});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
}

TEST(HttpClient, TimeOutNamesTheDeadlineAndLaterLimitsApply) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  // A count of 2 covers both sends below. The delay of 1500 ms lies between the two limits: over
  // the first of 200 ms, under the later one of 20 s.
  sim.script(SimAnswer{.method = "GET", .path = "/api/status", .delayMs = 1500, .count = 2});
  auto client = HttpClient::create({std::chrono::milliseconds(200), {}});
  const std::string url = sim.baseUrl() + "/api/status";

  auto r = client->send({"GET", url, {}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Get \"" + url +
                                     "\": context deadline exceeded (Client.Timeout exceeded "
                                     "while awaiting headers)");

  // The same client is kept on purpose, to show that a changed limit applies to the next request
  // without a new client.
  client->setTimeout(std::chrono::seconds(20));
  EXPECT_EQ(client->timeout(), std::chrono::seconds(20));
  r = client->send({"GET", url, {}, ""});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

// The answer is held back for 20 s, so the send can end early only through the token that another
// thread fires.
TEST(HttpClient, StopTokenAbandonsARequestInFlight) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  sim.script(SimAnswer{.method = "POST", .path = "/api/invoices", .delayMs = 20000});
  auto client = HttpClient::create({});  // no time limit: only the stop ends it
  std::stop_source stop;
  // Declared after sim and stop, which it uses by reference, so it is joined before they are
  // destroyed. The result of the wait is dropped: even if no request shows up within 10 s the stop
  // is requested, and the send cannot hang on it.
  std::jthread stopper([&] {
    // Stop once the simulator holds the request.
    (void)testing::eventually([&] { return !sim.requests().empty(); }, std::chrono::seconds(10));
    stop.request_stop();
  });
  const std::string url = sim.endpoint();
  auto r = client->send({"POST", url, {}, invoiceBody("A")}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"" + url + "\": context canceled");
  // The abandoned request must not have left an invoice behind in the simulator.
  EXPECT_TRUE(sim.invoices().empty());
}

// A connection closed before any status line gives an error with "EOF". Once headers have arrived,
// a close gives a value with "unexpected EOF" in readError instead, as the framing cases below
// check.
TEST(HttpClient, DroppedConnectionIsAFailureWithoutAnswer) {
  SimServer sim({"--drop", "1"});
  ZRN_SIM_OR_SKIP(sim);
  auto client = HttpClient::create({std::chrono::seconds(10), {}});
  const std::string url = sim.endpoint();
  auto r = client->send({"POST", url, {}, invoiceBody("A")});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"" + url + "\": EOF");
}

// Callers decide by the kind, not the words: each way a request can end
// without an answer, against a real listener on 127.0.0.1.
TEST(HttpClient, FailuresSayWhatKindTheyAre) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  struct Case {
    std::string name;
    std::string url;
    // Left empty where the request is not meant to reach the simulator, so that no unused script
    // stays queued for a later row.
    std::optional<SimAnswer> answer;
    // stopInFlight fires the token from a second thread after the request has arrived; stopFirst
    // fires it before send is called.
    bool stopInFlight = false;
    bool stopFirst = false;
    ErrorKind kind;
    std::string cause;  // the message after the method and the address
  };
  const std::string status = sim.baseUrl() + "/api/status";
  const Case cases[] = {
      {"refused port", "http://127.0.0.1:1/api/status", std::nullopt, false, false,
       ErrorKind::Refused, "dial tcp 127.0.0.1:1: connect: connection refused"},
      {"closed before the answer", status,
       SimAnswer{.method = "GET", .path = "/api/status", .drop = true}, false, false,
       ErrorKind::Other, "EOF"},
      {"headers later than the time limit", status,
       SimAnswer{.method = "GET", .path = "/api/status", .delayMs = 5000}, false, false,
       ErrorKind::TimedOut,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"stopped in flight", status,
       SimAnswer{.method = "GET", .path = "/api/status", .delayMs = 20000}, true, false,
       ErrorKind::Cancelled, "context canceled"},
      {"stopped before sending", status, std::nullopt, false, true, ErrorKind::Cancelled,
       "context canceled"},
      {"malformed address", "http://[::1/api/status", std::nullopt, false, false,
       ErrorKind::InvalidRequest, "parse \"http://[::1/api/status\": missing ']' in host"},
  };
  auto client = HttpClient::create({std::chrono::milliseconds(500), {}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) sim.script(*c.answer);
    // The simulator is shared by the rows and still lists their earlier requests, so the stopper
    // waits for the count to pass this mark, not just for a non-empty list.
    const size_t seen = sim.requests().size();
    std::stop_source stop;
    if (c.stopFirst) stop.request_stop();
    // Lifts the 500 ms limit for this row; otherwise the deadline could strike before the stop and
    // the kind would be TimedOut instead of Cancelled.
    if (c.stopInFlight) client->setTimeout(std::chrono::milliseconds(0));
    // Declared inside the loop, after stop and seen, so each row joins its own thread before the
    // variables that thread refers to go away. Without stopInFlight it stays empty and there is
    // nothing to join.
    std::jthread stopper;
    if (c.stopInFlight) {
      stopper = std::jthread([&] {
        // Stop once the simulator holds the request.
        (void)testing::eventually([&] { return sim.requests().size() > seen; });
        stop.request_stop();
      });
    }
    auto r = client->send({"GET", c.url, {}, ""}, stop.get_token());
    // Restored before the assertions, so the next row runs under the usual limit; the row with the
    // 5000 ms delay depends on it to time out.
    client->setTimeout(std::chrono::milliseconds(500));
    ASSERT_FALSE(r.has_value()) << "HTTP " << r->status;
    EXPECT_EQ(r.error().message(), "Get \"" + c.url + "\": " + c.cause);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    // The kind outlives the wrapping that callers add.
    EXPECT_EQ(r.error().wrap("request failed").kind(), c.kind);
  }
}

// Eight threads share one client. The test checks that each gets its own answer and that no
// invoice is lost or made twice.
TEST(HttpClient, ServesConcurrentRequests) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  // Each answer waits, so the requests are in flight together.
  sim.script(SimAnswer{.method = "POST", .path = "/api/invoices", .delayMs = 300, .count = -1});
  auto client = HttpClient::create({std::chrono::seconds(30), {}});
  constexpr int kThreads = 8;
  // Each slot starts as the error "not run", so a slot that was not filled fails below with a
  // readable text.
  std::vector<Result<HttpResponse>> results(kThreads, fail("not run"));
  {
    // The inner scope is what waits: leaving it destroys the vector and joins the threads, so
    // results is complete before it is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing i. Each thread writes
      // only its own element, so results needs no lock.
      threads.emplace_back([&, i] {
        results[i] = client->send({"POST",
                                   sim.endpoint(),
                                   {{"Content-Type", "application/json"}},
                                   invoiceBody("cashier " + std::to_string(i))});
      });
    }
  }
  // Repeated invoice numbers collapse in the set, so a size of 8 at the end means that no two
  // answers shared one.
  std::set<std::string> numbers;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(results[i].has_value()) << results[i].error().message();
    EXPECT_EQ(results[i]->status, 200) << results[i]->body;
    auto j = nlohmann::json::parse(results[i]->body);
    numbers.insert(j.value("invoiceNumber", ""));
    // Each answer belongs to its own request.
    EXPECT_NE(j.value("journal", "").find("cashier " + std::to_string(i)), std::string::npos);
  }
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads));
  EXPECT_EQ(sim.invoices().size(), static_cast<size_t>(kThreads));
}

// The client gets no CA bundle here, so the simulator's certificate has to be refused by the
// system's trust store.
TEST(HttpClient, HttpsRefusesAnUntrustedCertificate) {
  SimServer sim({"--tls-port", "0"});
  ZRN_SIM_OR_SKIP(sim);
  auto client = HttpClient::create({std::chrono::seconds(10), {}});
  const std::string url = sim.tlsBaseUrl() + "/api/agent/telemetry";
  auto r = client->send({"POST", url, {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_FALSE(r.has_value()) << "HTTP " << r->status;
  // rfind with position 0 tests for a prefix. Only the part up to "tls: " is fixed; the words
  // after it are left open.
  EXPECT_EQ(r.error().message().rfind("Post \"" + url + "\": tls: ", 0), 0u) << r.error().message();
  // The refusal must come before the request is sent, so that neither headers nor body reach a
  // server that was not verified.
  EXPECT_TRUE(sim.requests().empty());
}

// Counterpart of the test above: the same kind of server is accepted once its certificate is
// passed as the bundle.
TEST(HttpClient, HttpsTrustsTheGivenCertificateBundle) {
  if (!httpClientHonoursCaFile())
    GTEST_SKIP() << "this system's client trusts the system store only";
  SimServer sim({"--tls-port", "0"});
  ZRN_SIM_OR_SKIP(sim);
  testing::TempDir dir;
  const std::string ca = dir.join("ca.pem");
  // Written before the client is created, so the path is valid whenever the client opens it. The
  // directory object lives until the end of the test and so outlasts the send.
  testing::writeFile(ca, sim.certificatePem());
  auto client = HttpClient::create({std::chrono::seconds(10), ca});
  auto r = client->send({"POST",
                         sim.tlsBaseUrl() + "/api/agent/telemetry",
                         {{"Content-Type", "application/json"}},
                         R"({"event":"heartbeat"})"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto seen = sim.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"event":"heartbeat"})");
}

}  // namespace
}  // namespace zrn::platform

namespace zrn::platform {
namespace {

// Bytes on the wire that end an answer early, after its status and headers.
struct FramingCase {
  // The name goes into the failure trace. The fields below split into what the server sends
  // (pieces, pauseMs) and what the client must report (body, readError, readKind).
  std::string name;
  std::vector<std::string> pieces;  // sent as they stand, pauses between them
  int pauseMs = 0;
  std::string body;       // what was read
  std::string readError;  // empty: none
  // Compared only when the response has a readError. The default suits the rows that end in
  // "unexpected EOF"; the time limit row sets its own.
  ErrorKind readKind = ErrorKind::Other;
};

const std::string kAnswer = R"({"invoiceNumber":"X-1"})";  // 23 bytes

// The sizes are chosen against the 23 bytes of kAnswer: Content-Length 33 promises 10 too many,
// and chunk size "17" is hexadecimal for exactly 23. In the cut chunk "10" announces 16 bytes but
// only "abc" follows, so the body is "hello" plus "abc".
std::vector<FramingCase> framingCases() {
  return {
      {"complete",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n" +
        kAnswer},
       0,
       kAnswer,
       ""},
      {"Content-Length 10 bytes too large, then close",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 33\r\n\r\n" +
        kAnswer},
       0,
       kAnswer,
       "unexpected EOF"},
      {"chunked body without its last chunk, then close",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        "17\r\n" +
        kAnswer + "\r\n"},
       0,
       kAnswer,
       "unexpected EOF"},
      {"chunked body cut inside a chunk, then close",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc"},
       0,
       "helloabc",
       "unexpected EOF"},
      {"body slower than the time limit",
       {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 23\r\n\r\n{\"invoice",
        "Number\":\"X-1\"}"},
       20000,
       "{\"invoice",
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       ErrorKind::TimedOut},
  };
}

// Each row must give a value with status 200, even when the body is cut short: the headers have
// arrived, so the loss shows in readError and not as a failed send.
TEST(HttpClient, BodyThatBreaksOffComesBackAsFarAsRead) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  // The limit of 1500 ms leaves time for the rows without a pause and is far below the 20000 ms
  // pause of the slow one, which therefore ends after its first piece.
  auto client = HttpClient::create({std::chrono::milliseconds(1500), {}});
  for (const auto& c : framingCases()) {
    SCOPED_TRACE(c.name);
    sim.script(testing::rawAnswer("GET", "/api/status", c.pieces, c.pauseMs));
    auto r = client->send({"GET", sim.baseUrl() + "/api/status", {}, ""});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    const bool chunked = c.pieces[0].find("chunked") != std::string::npos;
    // Not every system's client can tell that the last chunk is missing. Where it cannot,
    // readError is left unchecked for chunked rows, while status, body and headers are still
    // compared.
    if (!chunked || testing::httpClientSeesMissingLastChunk()) {
      // An absent readError counts as "", so the complete row also fails if an error is reported
      // where none is due.
      EXPECT_EQ(r->readError ? r->readError->message() : "", c.readError);
      if (r->readError) {
        EXPECT_EQ(r->readError->kind(), c.readKind);
      }
    }
    bool typed = false;
    for (const auto& [name, value] : r->headers) {
      if (name == "Content-Type" && value == "application/json") typed = true;
    }
    // The row with the cut chunk sends no Content-Type, so the expectation is read from the raw
    // bytes: the header must be there exactly when the server sent it.
    EXPECT_EQ(typed, c.pieces[0].find("Content-Type") != std::string::npos);
  }
}

// Checks the refusal twice for each value, through checkRequest and through send, where the same
// text follows the method and address.
TEST(HttpClient, HeaderValueWithALineBreakIsNeverSent) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  auto client = HttpClient::create({std::chrono::seconds(10), {}});
  const std::string url = sim.baseUrl() + "/api/status";
  // Covers CR LF, LF alone, CR alone and NUL. The length 3 in the last row is needed, as a string
  // built from the bare literal would stop at the NUL and hold just "R".
  const std::pair<std::string, std::string> bad[] = {
      {"Authorization", "Bearer T\r\nX-Injected: 1"},
      {"Authorization", "Bearer T\nX-Injected: 1"},
      {"RequestId", "R\rX"},
      {"RequestId", std::string("R\0X", 3)},
  };
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(name);
    // The bad header stands second, behind a valid one, so a check that looked at the first header
    // only would not pass.
    HttpRequest request{"GET", url, {{"Content-Type", "text/plain"}, {name, value}}, ""};
    auto checked = checkRequest(request);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), "invalid header value for \"" + name + "\"");
    auto r = client->send(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "Get \"" + url + "\": invalid header value for \"" + name + "\"");
  }
  EXPECT_TRUE(sim.requests().empty());
  // Tabs and spaces inside a value stay allowed; only CR, LF and NUL are refused.
  EXPECT_TRUE(checkRequest({"GET", url, {{"Authorization", "Bearer \t x"}}, ""}).has_value());
}

}  // namespace
}  // namespace zrn::platform
