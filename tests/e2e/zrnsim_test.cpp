// The terminal simulator as the agent and an installer meet it: token, PIN,
// signing with counters and receipts, lookups, faults and its journal.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "platform/childpath.h"
#include "platform/http.h"
#include "platform/process.h"
#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn::testing {
namespace {

using Json = nlohmann::json;

// The label is the Cyrillic letter Е, which looks like the Latin E; the test that swaps one for
// the other depends on it. The sums agree: 2 pieces at 50 make 100, and 100 is paid in cash.
const std::string kInvoice =
    R"({"invoiceRequest":{"invoiceType":"Normal","transactionType":"Sale","buyerId":"TEST123456",)"
    R"("payment":[{"amount":100,"paymentType":"Cash"}],)"
    R"("items":[{"name":"Test Article","gtin":"12345678","labels":["Е"],"totalAmount":100,)"
    R"("unitPrice":50,"quantity":2}],"cashier":"Pera"}})";

// A client bound to one simulator. It keeps a reference to the simulator, so that one must outlive
// it, and it sends its token with each request whether or not the simulator was started with one.
class Terminal {
 public:
  explicit Terminal(SimServer& sim, std::string token = "T")
      : sim_(sim),
        token_(std::move(token)),
        client_(platform::HttpClient::create({std::chrono::seconds(10), {}})) {}

  // Adds the bearer token and returns whatever status came back. A request that got no answer at
  // all is recorded as a failure and yields a default response, so the test runs on and its later
  // checks fail too instead of reading a missing result.
  platform::HttpResponse call(const std::string& method, const std::string& path,
                              const std::string& body = "",
                              const std::string& contentType = "application/json") {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", "Bearer " + token_}};
    if (!body.empty()) headers.emplace_back("Content-Type", contentType);
    auto r = client_->send({method, sim_.baseUrl() + path, headers, body});
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : platform::HttpResponse{};
  }
  platform::HttpResponse sign(const std::string& body = kInvoice) {
    return call("POST", "/api/invoices", body);
  }

 private:
  SimServer& sim_;
  std::string token_;
  std::unique_ptr<platform::HttpClient> client_;
};

// The last argument turns exceptions off: text that is not JSON becomes a discarded value instead
// of throwing here.
Json parse(const std::string& body) { return Json::parse(body, nullptr, false); }

TEST(Zrnsim, RefusesAWrongTokenAndAMissingPin) {
  SimServer sim({"--token", "T", "--pin", "1234"});
  ZRN_SIM_OR_SKIP(sim);
  Terminal intruder(sim, "wrong");
  for (const char* path : {"/api/attention", "/api/status", "/api/settings"}) {
    auto r = intruder.call("GET", path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_FALSE(parse(r.body).value("message", "").empty()) << r.body;
  }

  Terminal t(sim);
  // Asking for attention needs the token but no PIN, unlike the two paths below.
  EXPECT_EQ(t.call("GET", "/api/attention").status, 200);
  for (const char* path : {"/api/status", "/api/invoices"}) {
    // The invoices path is reached by posting an invoice, so it goes through sign() instead of a
    // GET.
    auto r = std::string(path) == "/api/status" ? t.call("GET", path) : t.sign();
    EXPECT_EQ(r.status, 400) << path;
    // Compared as text, so the order of the keys and the spacing count as well.
    EXPECT_EQ(r.body, R"({"message":"PIN code is required","statusCode":1500})") << path;
  }

  // The PIN travels as bare text, not as JSON, hence the content type given here.
  auto wrong = t.call("POST", "/api/pin", "1111", "text/plain");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(parse(wrong.body).value("statusCode", 0), 2100);
  EXPECT_EQ(t.call("POST", "/api/pin", "1234", "text/plain").status, 200);
  EXPECT_EQ(t.sign().status, 200);

  // Makes the terminal ask for the PIN again. The submission after it is refused, so the one
  // invoice signed above stays the only one on record.
  sim.lock();
  EXPECT_EQ(t.sign().status, 400);
  EXPECT_TRUE(sim.invoices().size() == 1);
}

TEST(Zrnsim, WrongPinsInARowLockTheSecurityElement) {
  SimServer sim({"--pin", "1234", "--pin-attempts", "2"});
  ZRN_SIM_OR_SKIP(sim);
  Terminal t(sim);
  EXPECT_EQ(t.call("POST", "/api/pin", "0000", "text/plain").status, 400);
  EXPECT_EQ(t.call("POST", "/api/pin", "0000", "text/plain").status, 400);
  // This is the right PIN, so the refusal can only come from the lock that the two wrong ones set
  // off.
  auto r = t.call("POST", "/api/pin", "1234", "text/plain");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(parse(r.body).value("statusCode", 0), 2110);
}

TEST(Zrnsim, SignsWithIncreasingCountersAndKeepsInvoicesForLookup) {
  SimServer sim({"--uid", "AB12CD34"});
  ZRN_SIM_OR_SKIP(sim);
  Terminal t(sim);
  std::string refund = kInvoice;
  // Six is the length of "Sale" with its quotes. Only the transaction type changes; everything
  // else stays as in kInvoice.
  refund.replace(refund.find("\"Sale\""), 6, "\"Refund\"");

  auto first = parse(t.sign().body);
  auto second = parse(t.sign().body);
  // Makes sure that the refund really lacks the reference, or the refusal below would prove
  // nothing.
  ASSERT_EQ(refund.find("referentDocumentNumber"), std::string::npos);
  auto refused = t.sign(refund);  // a refund must name what it refunds
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("invoiceRequest.referentDocumentNumber"), std::string::npos);
  Json withRef = parse(refund);
  // Number and time are taken from the first answer, so the refund points at an invoice this
  // terminal signed.
  withRef["invoiceRequest"]["referentDocumentNumber"] = first["invoiceNumber"];
  withRef["invoiceRequest"]["referentDocumentDT"] = first["sdcDateTime"];
  auto third = parse(t.sign(withRef.dump()).body);

  // A counter reads count of its kind, slash, count of all, then letters for the kind. The refund
  // gives 1/3ПР: first refund, third signing. The refused refund used up no number, or the total
  // would be 4.
  EXPECT_EQ(first["invoiceNumber"], "AB12CD34-AB12CD34-1");
  EXPECT_EQ(first["invoiceCounter"], "1/1ПП");
  EXPECT_EQ(second["invoiceNumber"], "AB12CD34-AB12CD34-2");
  EXPECT_EQ(second["invoiceCounter"], "2/2ПП");
  EXPECT_EQ(third["invoiceCounter"], "1/3ПР");
  EXPECT_EQ(third["totalCounter"], 3);
  EXPECT_EQ(first["totalAmount"], 100);
  ASSERT_EQ(first["taxItems"].size(), 1u);
  EXPECT_EQ(first["taxItems"][0]["label"], "Е");
  EXPECT_EQ(first["taxItems"][0]["amount"], 14.53);
  const std::string journal = first.value("journal", "");
  // The printed journal shows amounts with a decimal comma, while the JSON fields above hold plain
  // numbers.
  for (const char* shown : {"Test Article (Е)", "100,00", "Pera", "AB12CD34-AB12CD34-1", "1/1ПП"}) {
    EXPECT_NE(journal.find(shown), std::string::npos) << shown << " missing from\n" << journal;
  }
  // No image was asked for, so none of the three keys may be there; each count is 0 or 1 and the
  // sum must be 0.
  EXPECT_EQ(first.count("invoiceImageHtml") + first.count("invoiceImagePngBase64") +
                first.count("invoiceImagePdfBase64"),
            0u);

  auto details = t.call("GET", "/api/invoices/AB12CD34-AB12CD34-1");
  EXPECT_EQ(details.status, 200);
  auto d = parse(details.body);
  EXPECT_EQ(d["invoiceResponse"]["invoiceNumber"], "AB12CD34-AB12CD34-1");
  EXPECT_EQ(d["invoiceResponse"]["sdcDateTime"], first["sdcDateTime"]);
  EXPECT_EQ(d["invoiceRequest"]["cashier"], "Pera");
  // Three invoices are signed so far, so number 99 cannot exist.
  auto missing = t.call("GET", "/api/invoices/AB12CD34-AB12CD34-99");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(parse(missing.body).value("message", "").empty());

  auto signedOnes = sim.invoices();
  ASSERT_EQ(signedOnes.size(), 3u);
  // The record holds the request exactly as it was sent, not a JSON text written anew.
  EXPECT_EQ(signedOnes[0].requestBody, kInvoice);
}

TEST(Zrnsim, RendersTheReceiptInTheRequestedFormat) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  Terminal t(sim);
  struct Case {
    std::string format;
    std::string key;
    std::string magic;  // first bytes of the decoded file; empty: HTML text
  };
  // An empty magic sends the HTML case to the text search, since its value is not base64. In the
  // PNG signature the escape \x89 ends before the P, which is not a hex digit.
  for (const Case& c :
       {Case{"Png", "invoiceImagePngBase64", "\x89PNG\r\n\x1a\n"},
        Case{"Pdf", "invoiceImagePdfBase64", "%PDF-"}, Case{"Html", "invoiceImageHtml", ""}}) {
    SCOPED_TRACE(c.format);
    Json body = parse(kInvoice);
    // These three fields stand beside invoiceRequest, not inside it.
    body["renderReceiptImage"] = true;
    body["receiptImageFormat"] = c.format;
    body["receiptLayout"] = "Slip";
    auto r = parse(t.sign(body.dump()).body);
    // Checked before the lookup below: on a missing key operator[] would insert a null, and
    // turning that into a string throws.
    ASSERT_TRUE(r.contains(c.key)) << r.dump();
    const std::string value = r[c.key];
    if (c.magic.empty()) {
      EXPECT_NE(value.find("Test Article"), std::string::npos);
    } else {
      auto bytes = decodeBase64(value);
      ASSERT_TRUE(bytes.has_value());
      EXPECT_EQ(bytes->substr(0, c.magic.size()), c.magic);
    }
  }
}

TEST(Zrnsim, RefusesAnInvoiceItCannotSignWithModelState) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  Terminal t(sim);
  std::string latin = kInvoice;
  // The two literals look alike, but the first holds the Cyrillic letter, two bytes in UTF-8, and
  // the second the Latin one. The length is therefore taken from the string: 6 bytes are replaced
  // by 5.
  latin.replace(latin.find("[\"Е\"]"), std::string("[\"Е\"]").size(), "[\"E\"]");
  auto r = t.sign(latin);
  EXPECT_EQ(r.status, 400);
  auto e = parse(r.body);
  ASSERT_TRUE(e["modelState"].is_array());
  // The property names the item by its index, so a caller can tell which line was refused.
  EXPECT_EQ(e["modelState"][0]["property"], "invoiceRequest.items[0].labels");
  EXPECT_EQ(t.sign("not json").status, 400);
  EXPECT_TRUE(sim.invoices().empty());
}

TEST(Zrnsim, InjectsFaultsFromTheCommandLineAndTheControlApi) {
  // The two failures are used up by the first two submissions, and the third is signed normally.
  SimServer sim({"--fail-5xx", "2"});
  ZRN_SIM_OR_SKIP(sim);
  Terminal t(sim);
  EXPECT_EQ(t.sign().status, 503);
  EXPECT_EQ(t.sign().status, 503);
  EXPECT_EQ(t.sign().status, 200);

  // The second answer fits any GET below /api/ and serves twice, for status and then settings. The
  // request for attention after them gets the terminal's own empty answer.
  sim.script(
      {SimAnswer{
           .method = "POST", .path = "/api/invoices", .status = 422, .body = R"({"messages":"X"})"},
       SimAnswer{.method = "GET", .path = "/api/*", .status = 200, .body = "[1,2]", .count = 2}});
  auto scripted = t.sign();
  EXPECT_EQ(scripted.status, 422);
  EXPECT_EQ(scripted.body, R"({"messages":"X"})");
  EXPECT_EQ(t.call("GET", "/api/status").body, "[1,2]");
  EXPECT_EQ(t.call("GET", "/api/settings").body, "[1,2]");
  EXPECT_EQ(t.call("GET", "/api/attention").body, "");  // script used up
  // Neither the two 503 answers nor the scripted 422 signed anything.
  EXPECT_EQ(sim.invoices().size(), 1u);

  // The client goes on sending T, so the new token shuts it out until reset() brings back the
  // settings from the start.
  sim.config({{"token", "new"}});
  EXPECT_EQ(t.call("GET", "/api/attention").status, 401);
  sim.reset();
  EXPECT_EQ(t.call("GET", "/api/attention").status, 200);
  EXPECT_EQ(sim.requests().size(), 1u);  // forgotten by the reset
}

// The window in which the terminal has signed and the client does not know
// it yet: the invoice is on record before its answer goes out.
TEST(Zrnsim, AnswerDelayHoldsTheAnswerOfASignedInvoice) {
  SimServer sim({"--answer-delay-ms", "3000"});
  ZRN_SIM_OR_SKIP(sim);
  // Written by the client's thread and read by the polling one, hence atomic.
  std::atomic<bool> answered{false};
  std::thread client([&] {
    Terminal t(sim);
    EXPECT_EQ(t.sign().status, 200);
    answered = true;
  });
  bool signedBeforeAnswer = false;
  (void)testing::eventually(
      [&] {
        // The order matters: the invoice is looked up first and the flag read after it. If the
        // flag is still false then, the invoice was on record before the client had its answer.
        signedBeforeAnswer = sim.invoices().size() == 1 && !answered;
        // Also ends the polling when the answer came first; signedBeforeAnswer is then false and
        // the test fails without waiting out the five seconds.
        return answered || signedBeforeAnswer;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
  // The thread uses locals of this test by reference, and destroying a std::thread that was not
  // joined ends the program.
  client.join();
  EXPECT_TRUE(signedBeforeAnswer);
}

// Milliseconds since midnight of an sdcDateTime ("2025-03-14T10:00:00.123+01:00").
int64_t millisOfDay(const std::string& sdcDateTime) {
  // 23 characters reach to the end of the milliseconds; shorter text, such as an absent time,
  // gives -1.
  if (sdcDateTime.size() < 23) return -1;
  // For 10:00:00.123 this gives 36,000,123. The date and the offset are left out, so a difference
  // across midnight comes out negative.
  return ((std::stoll(sdcDateTime.substr(11, 2)) * 60 + std::stoll(sdcDateTime.substr(14, 2))) *
              60 +
          std::stoll(sdcDateTime.substr(17, 2))) *
             1000 +
         std::stoll(sdcDateTime.substr(20, 3));
}

// A terminal that signs one invoice at a time: submissions sent together are
// signed in arrival order, one signing time apart, and one whose client gave
// up while it waited in the queue is signed all the same.
TEST(Zrnsim, SerialSigningQueuesSubmissionsAndSignsThoseWhoseClientGaveUp) {
  constexpr int kSigningMs = 400;
  SimServer sim({"--serial-ms", std::to_string(kSigningMs)});
  ZRN_SIM_OR_SKIP(sim);
  // The cashier's name marks each submission, so the record can be matched to its sender later.
  auto invoiceOf = [](const std::string& cashier) {
    Json body = parse(kInvoice);
    body["invoiceRequest"]["cashier"] = cashier;
    return body.dump();
  };
  std::vector<std::thread> patient;
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop moves on while the thread is still running.
    patient.emplace_back([&, i] {
      Terminal t(sim);
      EXPECT_EQ(t.sign(invoiceOf("patient-" + std::to_string(i))).status, 200);
    });
    // One after the other into the queue, so that the arrival order is known.
    if (!eventually([&] { return sim.requests().size() == static_cast<size_t>(i + 1); },
                    std::chrono::seconds(10))) {
      ADD_FAILURE() << "submission " << i << " did not reach the simulator";
      break;
    }
  }
  {
    // Gives up long before the three ahead of it are signed.
    auto impatient = platform::HttpClient::create({std::chrono::milliseconds(200), {}});
    auto r = impatient->send(
        {"POST", sim.endpoint(), {{"Content-Type", "application/json"}}, invoiceOf("impatient")});
    // A timeout is the expected result; only an answer of 200 would mean that this client did not
    // give up.
    EXPECT_FALSE(r.has_value() && r->status == 200);
  }
  for (auto& t : patient) t.join();
  // The patient clients are done by now, but the abandoned invoice was last in the queue and may
  // still be waiting for its turn.
  ASSERT_TRUE(eventually([&] { return sim.invoices().size() == 4; }, std::chrono::seconds(20)));

  auto signedOnes = sim.invoices();
  for (size_t i = 0; i < signedOnes.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string cashier = i < 3 ? "patient-" + std::to_string(i) : "impatient";
    EXPECT_NE(signedOnes[i].requestBody.find("\"" + cashier + "\""), std::string::npos);
    if (i == 0) continue;
    int64_t apart = millisOfDay(signedOnes[i].response.value("sdcDateTime", "")) -
                    millisOfDay(signedOnes[i - 1].response.value("sdcDateTime", ""));
    // From 23:59:59.900 to 00:00:00.300 the difference is -86,399,600; adding a day's 86,400,000
    // gives 400.
    if (apart < 0) apart += 24 * 3600 * 1000;  // across midnight
    EXPECT_GE(apart, kSigningMs - 5) << "two signings overlapped";
  }
}

TEST(Zrnsim, JournalKeepsEverySigningAcrossRestarts) {
  TempDir dir;
  const std::string journal = dir.join("journal.jsonl");
  const std::string journalArg = platform::childPath(journal);
  {
    // The block ends the first simulator before the test reads the journal and starts a second one
    // on it.
    SimServer sim({"--journal", journalArg});
    ZRN_SIM_OR_SKIP(sim);
    Terminal t(sim);
    EXPECT_EQ(t.sign().status, 200);
    EXPECT_EQ(t.sign().status, 200);
  }
  std::string text = readFile(journal);
  // Each signing is one line of the journal, so the line breaks count the invoices.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);

  SimServer again({"--journal", journalArg, "--uid", "ZRN0SIM1"});
  ZRN_SIM_OR_SKIP(again);
  Terminal t(again);
  // Number 3 shows that the counter went on from the two journal entries instead of starting again
  // at 1.
  EXPECT_EQ(parse(t.sign().body)["invoiceNumber"], "ZRN0SIM1-ZRN0SIM1-3");
  EXPECT_EQ(t.call("GET", "/api/invoices/ZRN0SIM1-ZRN0SIM1-1").status, 200);
  text = readFile(journal);
  // The new signing was added to the file and the two older lines were kept.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// A second simulator started on a port the first listens on must not share
// it: the kernel would split the connections between the two, and one test's
// terminal would sign another test's invoices.
TEST(Zrnsim, PortInUseIsNotShared) {
  SimServer sim;
  ZRN_SIM_OR_SKIP(sim);
  Terminal t(sim);
  // The instance text tells which process answered; the second simulator is started under a
  // different one.
  const std::string instance = parse(t.call("GET", "/control/info").body).value("instance", "");
  ASSERT_FALSE(instance.empty());
  auto second = platform::Process::spawn(
      std::getenv("ZRNSIM"),
      {"--port", std::to_string(sim.port()), "--instance", "second", "--quiet"});
  ASSERT_TRUE(second) << second.error().message();
  // Given time to bind; under Wine its end cannot be followed.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // One answer would prove little, since a shared port could hand any single connection to either
  // process.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(parse(t.call("GET", "/control/info").body).value("instance", ""), instance);
  }
  (*second)->terminate();
  (void)(*second)->waitFor(std::chrono::seconds(2));
}

}  // namespace
}  // namespace zrn::testing
