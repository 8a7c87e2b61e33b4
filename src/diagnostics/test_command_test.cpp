/*
 * Runs the connection test command against a simulated terminal and checks what it prints, sends
 * and saves. The fixture builds a terminal on a temporary folder, points it at the simulator and
 * collects the console output in one string. A test changes the configuration through make,
 * prepares the simulator's answers, calls run and then looks at the recorded requests. Expected
 * output is put together from opening, kBuiltInShown and success, so a change to the command's
 * wording has to be made here as well. success reads the saved answer back, so it must come after
 * a run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "diagnostics/commands.h"
#include "support/fixtures.h"
#include "support/sim.h"
#include "terminal/json.h"
#include "terminal/submit.h"

namespace zrn {
namespace {

using testing::answer;
using testing::SimAnswer;
using testing::SimRequest;
using testing::SimServer;
using testing::TempDir;

// The simulator is started with this token and make configures the same one. opening spells out
// its masked form, the first ten and the last four characters, so the two change together.
constexpr const char* kToken = "zrn-test-token-0123456789";

// The built-in test invoice as the test command shows it.
constexpr const char* kBuiltInShown = R"(   Test Invoice:
   {
     "invoiceRequest": {
       "invoiceType": "Normal",
       "transactionType": "Sale",
       "buyerId": "TEST123456",
       "payment": [
         {
           "amount": 100,
           "paymentType": "Cash"
         }
       ],
       "items": [
         {
           "name": "Test Article",
           "gtin": "12345678",
           "labels": [
             "Е"
           ],
           "totalAmount": 100,
           "unitPrice": 50,
           "quantity": 2
         }
       ],
       "cashier": "Agent"
     }
   }

)";

// Reads the expected invoice from JSON text instead of repeating the command's field assignments.
// The type, payment and cashier values must match those of the test configuration, from which the
// command takes them.
InvoiceRequest builtIn() {
  auto r = json::readInvoiceRequest(R"({"invoiceRequest":{"invoiceType":"Normal",
      "transactionType":"Sale","buyerId":"TEST123456",
      "payment":[{"amount":100,"paymentType":"Cash"}],
      "items":[{"name":"Test Article","gtin":"12345678","labels":["Е"],
                "totalAmount":100,"unitPrice":50,"quantity":2}],"cashier":"Agent"}})");
  EXPECT_TRUE(r);
  return *r;
}

// Folder, simulator and captured output shared by the tests. The state after SetUp is one where
// the archive folder is absent and the simulator demands a PIN.
class TestCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRN_SIM_OR_SKIP(sim);
    make([](Config&) {});
    // ArchiveDir is left out on purpose: the first run then has one folder to create, and
    // opening("[CREATING]") expects exactly that.
    for (auto* d : {&config().WatchDir, &config().ErrorDir, &config().ProcessingDir}) {
      std::filesystem::create_directories(*d);
    }
  }

  // Replaces the terminal with one built from a fresh test configuration, so changes from an
  // earlier call do not add up. The change runs last and can therefore override the endpoint and
  // the token too. The folder stays the same, so directories made in SetUp remain.
  template <typename Change>
  void make(Change change) {
    Config c = testing::testConfig(dir);
    c.Endpoint = sim.endpoint();
    c.BearerToken = kToken;
    change(c);
    t = testing::makeTestTerminal(dir, std::move(c));
    // The writer belongs to the console of the new host, so it has to be set again after each
    // replacement.
    t.host->console().writer = [this](std::string_view s) { printed += s; };
  }
  // Ask again after make: the reference leads into the terminal that make replaces.
  const Config& config() { return *t.host->config().current(); }

  // Clears the capture first, so the result holds the output of one run even when a test runs the
  // command twice. The success flag of runTest is dropped; the tests judge by the text.
  std::string run() {
    printed.clear();
    runTest(t.host->commands());
    return printed;
  }

  // Lines 1 to 3 of the output, up to and including "3. API Connection Test:".
  std::string opening(const char* archiveMark = "[OK]") {
    // Paths and types come from the current configuration, while the version and the masked token
    // are written out. Call it after the last make, or the endpoint and folders may differ from
    // those printed.
    const Config& c = config();
    return "=== Kavrena Connection Test ===\nVersion: 1.0.10\nConfig file: " +
           dir.join("config.ini") + "\n\n1. Configuration Check:\n   API Endpoint: " + c.Endpoint +
           "\n   Bearer Token: zrn-test-t...6789\n   Request ID: " + c.RequestID +
           "\n   Invoice Type: " + c.InvoiceType + "\n   Transaction Type: " + c.TransactionType +
           "\n   Payment Type: " + c.PaymentType +
           "\n\n2. Directory Access Check:\n   Watch Dir: " + c.WatchDir +
           " [OK]\n   Archive Dir: " + c.ArchiveDir + " " + archiveMark +
           "\n   Error Dir: " + c.ErrorDir + " [OK]\n   Processing Dir: " + c.ProcessingDir +
           " [OK]\n\n3. API Connection Test:\n";
  }

  // The success block for the answer saved in test_response.json.
  std::string success() {
    // Invoice number and counter are not known beforehand, so they are taken from the saved file,
    // which also proves that file and console agree. Tests store the output of run in a variable
    // first, because the order in which the arguments of EXPECT_EQ are evaluated is not fixed.
    auto saved = json::readInvoiceResponse(testing::readFile(responseFile()));
    EXPECT_TRUE(saved);
    if (!saved) return "";
    return "SUCCESS\n   Invoice Number: " + saved->InvoiceNumber +
           "\n   Invoice Counter: " + saved->InvoiceCounter +
           "\n   Total Amount: " + fmt::format("{:.2f}", saved->TotalAmount) +
           "\n   MRC: " + saved->MRC + "\n   Server Message: " + saved->Messages +
           "\n\n   Full response saved to: " + responseFile() + "\n";
  }

  std::string responseFile() { return dir.join("test_response.json"); }

  // The recorded requests whose path equals `path` exactly, in the order recorded; the tests use
  // the count to prove that a call was or was not made.
  std::vector<SimRequest> sent(const std::string& path) {
    std::vector<SimRequest> out;
    for (auto& r : sim.requests()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  // Members are destroyed in reverse order, so the terminal goes before the simulator and the
  // folder it works with.
  TempDir dir;
  // A test that configures PINCode 1234 can unlock; any other value is refused.
  SimServer sim{{"--token", kToken, "--pin", "1234"}};
  testing::TestTerminal t;
  std::string printed;
};

// Printed while a submission is refused, before the command adds its own result. It starts with a
// line end because the "Sending test request... " line is still open at that point.
const std::string kPinRefusal = "\n❌ API ERROR (HTTP 400): PIN code is required\n";

TEST_F(TestCommand, SendsTheBuiltInInvoiceAndSavesTheAnswer) {
  // A PIN is configured although none is demanded, so the zero count for /api/pin below shows that
  // unlocking waits for a refusal.
  make([](Config& c) { c.PINCode = "1234"; });
  sim.config({{"pin", ""}});  // no PIN demanded
  const std::string out = run();
  EXPECT_EQ(out, opening("[CREATING]") + kBuiltInShown + "   Sending test request... " + success() +
                     "\n=== Test Complete ===\n");
  EXPECT_TRUE(std::filesystem::is_directory(config().ArchiveDir));

  auto invoices = sim.invoices();
  ASSERT_EQ(invoices.size(), 1u);
  // The same builtIn value must match the body byte for byte, which ties the invoice shown to the
  // invoice sent.
  EXPECT_EQ(invoices[0].requestBody, json::write(builtIn()));
  auto saved = json::readInvoiceResponse(testing::readFile(responseFile()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->InvoiceNumber, invoices[0].invoiceNumber);
  // Reading and writing the saved file again gives the same bytes, so it holds the answer in the
  // agent's own JSON form.
  EXPECT_EQ(testing::readFile(responseFile()), json::write(*saved));
  EXPECT_EQ(sent("/api/status").size(), 0u);  // no readiness check
  EXPECT_EQ(sent("/api/pin").size(), 0u);

  // Second run: the folder exists now.
  EXPECT_EQ(run().rfind(opening("[OK]"), 0), 0u);
}

// The first submission is refused, the unlock succeeds and the second one passes: two invoice
// requests and one PIN request.
TEST_F(TestCommand, PinRefusalLeadsToExactlyOneUnlockAndOneRepeat) {
  make([](Config& c) { c.PINCode = "1234"; });
  const std::string out = run();
  EXPECT_EQ(out, opening("[CREATING]") + kBuiltInShown + "   Sending test request... " +
                     kPinRefusal +
                     "PIN required\n   Unlocking security element... OK\n"
                     "   Retrying test request... " +
                     success() + "\n=== Test Complete ===\n");
  auto pins = sent("/api/pin");
  ASSERT_EQ(pins.size(), 1u);
  // The PIN is the whole body, with no quotes or object around it.
  EXPECT_EQ(pins[0].body, "1234");
  EXPECT_EQ(sent("/api/invoices").size(), 2u);
}

TEST_F(TestCommand, RepeatRefusedAgainIsNotUnlockedTwice) {
  make([](Config& c) { c.PINCode = "1234"; });
  // Both submissions get the refusal although the unlock between them succeeds. The second refusal
  // must end as an ordinary failure, not start another unlock.
  sim.script(answer("POST", "/api/invoices", 400,
                    R"({"message":"PIN code is required","statusCode":1500})", "", 2));
  EXPECT_EQ(run(), opening("[CREATING]") + kBuiltInShown + "   Sending test request... " +
                       kPinRefusal +
                       "PIN required\n   Unlocking security element... OK\n"
                       "   Retrying test request... " +
                       kPinRefusal +
                       "FAILED\n   Error: API error (HTTP 400): PIN code is required\n"
                       "\n=== Test Complete ===\n");
  EXPECT_EQ(sent("/api/pin").size(), 1u);
  EXPECT_EQ(sent("/api/invoices").size(), 2u);
  // The answer is written on success alone, so a refused run leaves no file behind.
  EXPECT_FALSE(std::filesystem::exists(responseFile()));
}

// A failed unlock returns from the command at once: no repeat is sent, hence one invoice request,
// and the output stops after the unlock error.
TEST_F(TestCommand, RefusedUnlockEndsWithoutTheClosingLine) {
  make([](Config& c) { c.PINCode = "9999"; });
  EXPECT_EQ(run(), opening("[CREATING]") + kBuiltInShown + "   Sending test request... " +
                       kPinRefusal +
                       "PIN required\n   Unlocking security element... FAILED\n"
                       "   PIN unlock error: PIN unlock failed (HTTP 400): Wrong PIN code\n");
  EXPECT_EQ(sent("/api/pin").size(), 1u);
  EXPECT_EQ(sent("/api/invoices").size(), 1u);
}

// Runs with the configuration from SetUp. The unlock reports success without sending anything, so
// the command prints OK and repeats a request that is bound to be refused again.
TEST_F(TestCommand, NoPinConfiguredUnlockDoesNothingAndTheRepeatFails) {
  EXPECT_EQ(run(), opening("[CREATING]") + kBuiltInShown + "   Sending test request... " +
                       kPinRefusal +
                       "PIN required\n   Unlocking security element... OK\n"
                       "   Retrying test request... " +
                       kPinRefusal +
                       "FAILED\n   Error: API error (HTTP 400): PIN code is required\n"
                       "\n=== Test Complete ===\n");
  EXPECT_EQ(sent("/api/pin").size(), 0u);
}

// The dry run takes the same success path as a real answer, including the saved file, while the
// simulator must see no request at all.
TEST_F(TestCommand, DryRunShowsTheCommandAndSavesThePlaceholderAnswer) {
  make([](Config& c) { c.DryRun = true; });
  const std::string out = run();
  const std::string curl = generateCurlCommand(config(), json::write(builtIn()));
  EXPECT_EQ(out, opening("[CREATING]") + kBuiltInShown + "   Sending test request... " +
                     "\n=== DRY RUN MODE ===\n" + curl + "\n===================\n\n" + success() +
                     "\n=== Test Complete ===\n");
  auto saved = json::readInvoiceResponse(testing::readFile(responseFile()));
  ASSERT_TRUE(saved);
  // The digits differ from run to run, so the number is checked by its shape: eight digits, a
  // hyphen, six digits.
  EXPECT_TRUE(std::regex_match(saved->InvoiceNumber, std::regex(R"(DRYRUN-\d{8}-\d{6})")))
      << saved->InvoiceNumber;
  EXPECT_NE(
      out.find("   Invoice Counter: 999/999ПП\n   Total Amount: 100.00\n"
               "   MRC: 00-0000-DRYRUN\n   Server Message: DRY RUN - No actual API call made\n"),
      std::string::npos);
  EXPECT_TRUE(sim.requests().empty());
}

TEST_F(TestCommand, FailedSubmissionAndUnwritableAnswerFile) {
  sim.config({{"pin", ""}});
  std::filesystem::create_directory(responseFile());  // a folder: the answer cannot be written
  std::string out = run();
  EXPECT_NE(out.find("   Server Message: "), std::string::npos);
  EXPECT_EQ(out.find("Full response saved to"), std::string::npos);
  // One line end closes the server message line and the other opens the closing text; the missing
  // "saved to" line leaves no gap of its own.
  EXPECT_TRUE(out.ends_with("\n\n=== Test Complete ===\n")) << out;

  // Nothing is expected to listen on this local port, so the failure comes from the connection
  // itself and not from an answer.
  make([](Config& c) { c.Endpoint = "http://127.0.0.1:9/api/invoices"; });
  out = run();
  const std::string failed = "   Sending test request... FAILED\n   Error: request failed: ";
  ASSERT_NE(out.find(failed), std::string::npos) << out;
  EXPECT_NE(out.find("connection refused"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n\n=== Test Complete ===\n")) << out;
}

// The invoice file is decoded over the built-in invoice.
TEST_F(TestCommand, TestInvoiceFileDecodedOverTheBuiltInInvoice) {
  sim.config({{"pin", ""}});
  // `loaded` tells whether the "Loaded test invoice" line must appear; `expect` turns the built-in
  // invoice into the one that must be sent.
  struct Case {
    const char* name;
    std::string content;  // empty: no file at all
    bool loaded;
    void (*expect)(InvoiceRequest&);
  } cases[] = {
      {"cashier only", R"({"invoiceRequest":{"cashier":"Marko"}})", true,
       [](InvoiceRequest& r) { r.InvoiceRequest.Cashier = "Marko"; }},
      {"item without gtin",
       R"({"invoiceRequest":{"items":[{"name":"Jabuke","labels":["А"],"totalAmount":3,)"
       R"("unitPrice":1.5,"quantity":2}],"payment":[{"amount":3}]}})",
       true,
       [](InvoiceRequest& r) {
         // The file's item is decoded over the built-in one: GTIN and PaymentType are absent from
         // the file and keep their built-in values.
         auto& item = r.InvoiceRequest.Items[0];
         item.Name = "Jabuke";
         item.Labels = {"\xD0\x90"};
         item.TotalAmount = 3;
         item.UnitPrice = 1.5;
         item.Quantity = 2;
         r.InvoiceRequest.Payment[0].Amount = 3;
       }},
      {"second item starts empty", R"({"invoiceRequest":{"items":[{"name":"A"},{"name":"B"}]}})",
       true,
       [](InvoiceRequest& r) {
         // Item 0 keeps the rest of the built-in article, but item 1 has nothing beneath it and
         // starts from a default Item.
         r.InvoiceRequest.Items[0].Name = "A";
         Item b;
         b.Name = "B";
         r.InvoiceRequest.Items.push_back(b);
       }},
      {"null", "null", true, [](InvoiceRequest&) {}},
      {"wrong type", R"({"invoiceRequest":{"cashier":"Ana","buyerId":5,"invoiceType":"Advance"}})",
       false,
       [](InvoiceRequest& r) {
         // The number given for buyerId is a type error and leaves TEST123456 in place. Decoding
         // goes on after it, so invoiceType, which follows, still takes effect.
         r.InvoiceRequest.Cashier = "Ana";
         r.InvoiceRequest.InvoiceType = "Advance";
       }},
      {"not JSON", "invoice", false, [](InvoiceRequest&) {}},
      {"missing file", "", false, [](InvoiceRequest&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.join("test-invoice.json");
    // Removes the file of the case before, otherwise "missing file" would read stale content.
    std::filesystem::remove(file);
    if (!c.content.empty()) testing::writeFile(file, c.content);
    make([&](Config& cfg) { cfg.TestInvoiceFile = file; });
    // Starts the case with no recorded requests, since exactly one is expected below; the PIN
    // setting is then given again.
    sim.reset();
    sim.config({{"pin", ""}});

    const std::string out = run();
    const std::string loadedLine = "   Loaded test invoice from: " + file + "\n";
    EXPECT_EQ(out.find(loadedLine) != std::string::npos, c.loaded) << out;
    InvoiceRequest expected = builtIn();
    c.expect(expected);
    auto requests = sent("/api/invoices");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, json::write(expected));
    // The invoice shown is the invoice sent.
    std::string shown = json::write(expected);
    // Indents every line after the first by three spaces. The step of 4 passes the line end and
    // the spaces just inserted: with a line end at 1 they fill 2 to 4 and the search goes on at 5.
    for (size_t i = 0; (i = shown.find('\n', i)) != std::string::npos; i += 4)
      shown.insert(i + 1, "   ");
    // The heading, the optional loaded line and the invoice are matched as one piece, so a file
    // that fails to load must leave no line between them.
    EXPECT_NE(out.find("3. API Connection Test:\n" + (c.loaded ? loadedLine : std::string()) +
                       "   Test Invoice:\n   " + shown + "\n\n   Sending test request... "),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace zrn
