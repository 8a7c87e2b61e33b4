/*
 * Runs the status, settings and attention commands against a simulated terminal and compares the
 * printed text, the log lines, the saved files and the requests that arrived. A test usually
 * scripts the next answer on the simulator, calls a command through run(), and then checks what
 * the fixture captured. The fixture builds the terminal client anew whenever a test changes the
 * configuration, so limits set on the old client have to be set again. Most expectations are exact
 * texts, so a change of wording in the commands needs the same change here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "diagnostics/commands.h"
#include "support/fixtures.h"
#include "support/sim.h"
#include "terminal/client.h"

namespace zrn {
namespace {

using testing::answer;
using testing::delayed;
using testing::SimAnswer;
using testing::SimServer;
using testing::TempDir;

// Given to the simulator and to the configuration alike, and compared with the Authorization
// header that arrives.
constexpr const char* kToken = "query-token-0123456789";

// One console command against zrnsim, its printed output captured.
class Query : public ::testing::Test {
 protected:
  void SetUp() override {
    ZRN_SIM_OR_SKIP(sim);
    make([&](Config& c) { c.Endpoint = sim.endpoint(); });
  }

  // Starts from a fresh test configuration each time, so nothing from an earlier make() carries
  // over: a test that changes another field must set Endpoint again too. The change runs last and
  // can therefore replace the token as well.
  template <typename Change>
  void make(Change change) {
    Config c = testing::testConfig(dir);
    c.BearerToken = kToken;
    change(c);
    printed.clear();
    t = testing::makeTestTerminal(dir, std::move(c));
    // The writer belongs to the host just built, so it has to be attached after every rebuild, or
    // the output would not reach `printed`.
    t.host->console().writer = [this](std::string_view s) { printed += s; };
  }

  // Output and log are emptied first, so what a test compares afterwards comes from this one
  // command, even inside a loop.
  std::string run(bool (*command)(const CommandUses&)) {
    printed.clear();
    t.log->clear();
    passed = command(t.host->commands());
    return printed;
  }

  // The last log line (the commands' failure lines carry the client's text).
  std::string lastLog() {
    auto lines = t.log->lines();
    // back() on an empty vector is undefined. An empty string instead makes the callers' prefix
    // check fail in the ordinary way.
    return lines.empty() ? "" : lines.back();
  }

  // Members are destroyed in reverse order, so the terminal `t` goes before the server and the
  // folder it was set up with.
  TempDir dir;
  SimServer sim{{"--token", kToken}};
  testing::TestTerminal t;
  std::string printed;
  bool passed = false;  // what the last command returned
};

// What each command prints before its progress text. The version is written out, so it must follow
// kVersion. The blank line at the end is the first "\n\n" in the output, which is where other
// tests cut the header off.
std::string header(const std::string& banner, const std::string& url) {
  return banner + "\nVersion: 1.0.10\nEndpoint: " + url + "\n\n";
}

// Chosen to exercise the re-encoding: keys out of order on two levels, a fraction of zero (17.0),
// characters that get escaped, and an integer too large for 64 signed bits.
constexpr const char* kStatusBody =
    R"({"uid":"ZRN0SIM1","sdcDateTime":"2025-03-14T09:26:53.041+01:00","gsc":["9999","0210"],)"
    R"("currentTaxRates":{"taxCategories":[{"rate":17.0,"name":"ECAL"}],"groupId":1},)"
    R"("note":"<b>&</b>","big":12345678901234567890,"isPinRequired":false})";

constexpr const char* kStatusReencoded = R"({
  "big": 12345678901234567000,
  "currentTaxRates": {
    "groupId": 1,
    "taxCategories": [
      {
        "name": "ECAL",
        "rate": 17
      }
    ]
  },
  "gsc": [
    "9999",
    "0210"
  ],
  "isPinRequired": false,
  "note": "\u003cb\u003e\u0026\u003c/b\u003e",
  "sdcDateTime": "2025-03-14T09:26:53.041+01:00",
  "uid": "ZRN0SIM1"
})";

// Compares the whole output of one good status query, so an extra, missing or reordered line fails
// it.
TEST_F(Query, StatusShowsSortedAnswerKeyFieldsAndSavesIt) {
  sim.script(answer("GET", "/api/status", 200, kStatusBody));
  const std::string file = dir.join("pos_status.json");
  EXPECT_EQ(run(getStatus),
            header("=== Kavrena - POS Terminal Status ===", sim.baseUrl() + "/api/status") +
                "Retrieving POS terminal status... ✅ SUCCESS\n\n"
                "POS Terminal Status:\n" +
                kStatusReencoded +
                "\n\n--- Key Status Information ---\n"
                "  SDC DateTime: 2025-03-14T09:26:53.041+01:00\n"
                "  UID (Security Element): ZRN0SIM1\n"
                "  GSC Status Codes: [9999 0210]\n"
                "\n✓ Status saved to: " +
                file + "\n\n=== Status Complete ===\n");
  // The file holds the re-encoded text alone, without the newline that the console adds after it.
  EXPECT_EQ(testing::readFile(file), kStatusReencoded);
  EXPECT_EQ(t.log->lines(),
            std::vector<std::string>{"Status retrieved successfully and saved to " + file});

  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/status");
  EXPECT_EQ(requests[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_FALSE(requests[0].header("RequestId"));
}

// Nothing is scripted here, so the simulator gives its own status answer. The saved file serves as
// the expected text for the console, which ties the two together without writing out the whole
// answer.
TEST_F(Query, StatusOfTheSimulatorIsSavedAsPrinted) {
  run(getStatus);
  const std::string saved = testing::readFile(dir.join("pos_status.json"));
  ASSERT_FALSE(saved.empty());
  EXPECT_NE(printed.find("POS Terminal Status:\n" + saved +
                         "\n\n--- Key Status Information ---\n"
                         "  SDC DateTime: "),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("  UID (Security Element): ZRN0SIM1\n  GSC Status Codes: [0000]\n"),
            std::string::npos)
      << printed;
  // Compares positions in the text to show that the top-level keys come out in alphabetical order.
  EXPECT_LT(saved.find("\"address\""), saved.find("\"allTaxRates\""));
  EXPECT_LT(saved.find("\"allTaxRates\""), saved.find("\"businessUnitCode\""));
}

// uid is a number and gsc is empty, so neither gets a line. The searched text runs from the SDC
// line straight to the "saved" line, which leaves no room for them.
TEST_F(Query, KeyFieldLinesOnlyUnderTheirConditions) {
  sim.script(answer("GET", "/api/status", 200, R"({"uid":42,"gsc":[],"sdcDateTime":"T"})"));
  run(getStatus);
  EXPECT_NE(printed.find("--- Key Status Information ---\n  SDC DateTime: T\n\n✓ Status saved"),
            std::string::npos)
      << printed;
}

// One row of the table below. An empty `log` means that no line may be written, and a null
// `savedFile` that neither file may exist afterwards.
struct OddAnswer {
  const char* name;
  bool (*command)(const CommandUses&);
  SimAnswer answer;
  std::string shown;             // what follows the progress text
  std::vector<std::string> log;  // the log lines
  const char* savedFile;         // the file that must hold `saved`, or none
  std::string saved;
};

// A refused token ends with where to set it.
const std::string kTokenHint =
    "Hint: The terminal refused the token: check [API] BearerToken in config.ini\n";

// Covers what each command does with a 200 whose body is not an object and with refusals. Only the
// 401 rows end in a hint; the 500 and 503 rows show that other refusals get none. The two empty
// 401 rows differ on purpose: status prints an empty "Response:" line, attention prints none.
TEST_F(Query, EveryCommandWithOddAnswers) {
  const std::string status = "Retrieving POS terminal status... ";
  const std::string settings = "Retrieving settings... ";
  const std::string attention = "Checking API availability... ";
  const std::vector<OddAnswer> cases = {
      {"status array",
       getStatus,
       answer("GET", "/api/status", 200, "[1,2]"),
       status + "✅ SUCCESS\n\n[1,2]\n\n=== Status Complete ===\n",
       {},
       nullptr,
       ""},
      {"status not JSON",
       getStatus,
       answer("GET", "/api/status", 200, "OK then", "text/plain"),
       status + "✅ SUCCESS\n\nOK then\n\n=== Status Complete ===\n",
       {},
       nullptr,
       ""},
      {"status null",
       getStatus,
       answer("GET", "/api/status", 200, "null"),
       status + "✅ SUCCESS\n\nnull\n\n=== Status Complete ===\n",
       {},
       nullptr,
       ""},
      {"status 401 empty",
       getStatus,
       answer("GET", "/api/status", 401, ""),
       status + "❌ FAILED (HTTP 401)\nResponse: \n" + kTokenHint + "\n=== Status Complete ===\n",
       {"Status request failed with HTTP 401"},
       nullptr,
       ""},
      {"settings object",
       getSettings,
       answer("GET", "/api/settings", 200, R"({"receiptWidth":40.0,"language":"bs-BA","a&b":[]})"),
       settings +
           "✅ SUCCESS\n\nCurrent POS Terminal Settings:\n{\n  \"a\\u0026b\": [],\n"
           "  \"language\": \"bs-BA\",\n  \"receiptWidth\": 40\n}\n\n✓ Settings saved to: " +
           dir.join("pos_settings.json") + "\n\n=== Settings Complete ===\n",
       {"Settings retrieved successfully and saved to " + dir.join("pos_settings.json")},
       "pos_settings.json",
       "{\n  \"a\\u0026b\": [],\n  \"language\": \"bs-BA\",\n"
       "  \"receiptWidth\": 40\n}"},
      {"settings array",
       getSettings,
       answer("GET", "/api/settings", 200, "[]"),
       settings + "✅ SUCCESS\n\n[]\n\n=== Settings Complete ===\n",
       {},
       nullptr,
       ""},
      {"settings 500 html",
       getSettings,
       answer("GET", "/api/settings", 500, "<html>down</html>", "text/html"),
       settings +
           "❌ FAILED (HTTP 500)\nResponse: <html>down</html>\n\n=== Settings Complete ===\n",
       {"Settings request failed with HTTP 500"},
       nullptr,
       ""},
      {"attention ok",
       checkAttention,
       answer("GET", "/api/attention", 200, "ignored"),
       attention + "✅ SUCCESS\n\nPOS Terminal Status:\n  ✓ API is available\n"
                   "  ✓ Bearer token is valid\n  ✓ LPFR connection OK (if applicable)\n"
                   "\n=== Check Complete ===\n",
       {"Attention check passed - API is available"},
       nullptr,
       ""},
      {"attention 401 empty",
       checkAttention,
       answer("GET", "/api/attention", 401, ""),
       attention + "❌ FAILED (HTTP 401)\n" + kTokenHint + "\n=== Check Complete ===\n",
       {"Attention check failed with HTTP 401"},
       nullptr,
       ""},
      {"attention 503 body",
       checkAttention,
       answer("GET", "/api/attention", 503, "busy", "text/plain"),
       attention + "❌ FAILED (HTTP 503)\nResponse: busy\n\n=== Check Complete ===\n",
       {"Attention check failed with HTTP 503"},
       nullptr,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Files from an earlier row would spoil the check for absent ones: "settings object" saves
    // pos_settings.json, and "settings array" right after it must leave none.
    std::filesystem::remove(dir.join("pos_status.json"));
    std::filesystem::remove(dir.join("pos_settings.json"));
    sim.script(c.answer);
    const std::string out = run(c.command);
    const auto cut = out.find("\n\n") + 2;  // after the endpoint line
    EXPECT_EQ(out.substr(cut), c.shown);
    EXPECT_EQ(t.log->lines(), c.log);
    // Both names are checked for each row, so an answer saved under the other command's name is
    // noticed too.
    for (const char* f : {"pos_status.json", "pos_settings.json"}) {
      if (c.savedFile && std::string(f) == c.savedFile) {
        EXPECT_EQ(testing::readFile(dir.join(f)), c.saved);
      } else {
        EXPECT_FALSE(std::filesystem::exists(dir.join(f))) << f;
      }
    }
  }
}

// Two ways to fail before any answer: a send that times out, which comes after the progress text,
// and a request that cannot be built, which comes before it. In both cases the output ends with
// the error.
TEST_F(Query, FailedExchangeEndsWithoutTheClosingLine) {
  struct Case {
    bool (*command)(const CommandUses&);
    std::string banner, path, progress, logPrefix;
  } cases[] = {
      {getStatus, "=== Kavrena - POS Terminal Status ===", "/api/status",
       "Retrieving POS terminal status... ", "Status request failed: "},
      {getSettings, "=== Kavrena - Settings ===", "/api/settings", "Retrieving settings... ",
       "Settings request failed: "},
      {checkAttention, "=== Kavrena - Attention Check ===", "/api/attention",
       "Checking API availability... ", "Attention check failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // No answer within the client's time limit.
    t.host->terminal().setTimeout(std::chrono::milliseconds(300));
    // The answer is held back for 5000 ms against a client limit of 300 ms, so the client gives up
    // first.
    sim.script(delayed("GET", c.path, 5000));
    std::string out = run(c.command);
    std::string log = lastLog();
    // rfind with position 0 tests for a prefix. It has to be an ASSERT, because substr below
    // throws when the line is shorter than the prefix.
    ASSERT_EQ(log.rfind(c.logPrefix, 0), 0u) << log;
    // The error text is taken from the log and then expected on the console, which proves that
    // both carry the same message without fixing its exact wording.
    std::string error = log.substr(c.logPrefix.size());
    EXPECT_TRUE(error.find("Client.Timeout exceeded") != std::string::npos ||
                error.find("timeout") != std::string::npos)
        << error;
    EXPECT_EQ(out, header(c.banner, sim.baseUrl() + c.path) + c.progress +
                       "❌ FAILED\nError: " + error + "\n");

    // An address that does not parse: no request at all.
    make([](Config& cfg) { cfg.Endpoint = "http://127.0.0.1:99999/api/invoices"; });
    out = run(c.command);
    log = lastLog();
    ASSERT_EQ(log.rfind(c.logPrefix, 0), 0u) << log;
    error = log.substr(c.logPrefix.size());
    EXPECT_FALSE(error.empty());
    // Port 99999 is above the highest possible 65535, so building the request fails. The endpoint
    // line is still printed, with /api/invoices cut off, and the error follows it directly, with
    // no progress text between.
    EXPECT_EQ(out, header(c.banner, "http://127.0.0.1:99999" + c.path) +
                       "❌ Failed to create request: " + error + "\n");
    // Returns to the simulator for the next round. The rebuilt terminal does not have the 300 ms
    // limit, which is why the loop sets it at the start of each round.
    make([&](Config& cfg) { cfg.Endpoint = sim.endpoint(); });
  }
}

// The suffix is cut only when it matches exactly. With a final slash it does not, so the path is
// added to the whole address: /api/invoices/ and /api/status give /api/invoices//api/status.
TEST_F(Query, BaseAddressIsTheEndpointWithoutAFinalApiInvoices) {
  struct Case {
    std::string endpoint;
    std::string target;
  } cases[] = {
      {sim.baseUrl() + "/api/invoices", "/api/status"},
      {sim.baseUrl(), "/api/status"},
      {sim.baseUrl() + "/api/invoices/", "/api/invoices//api/status"},
  };
  for (const auto& c : cases) {
    // Each case expects exactly one request, so those of the case before must be gone.
    sim.reset();
    make([&](Config& cfg) {
      cfg.Endpoint = c.endpoint;
      cfg.RequestID = "R-1";  // never sent by the queries
    });
    run(getStatus);
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u) << c.endpoint;
    EXPECT_EQ(requests[0].target, c.target);
    // RequestID is configured in this test, so the missing header shows that queries leave it out,
    // not that there was nothing to send.
    EXPECT_FALSE(requests[0].header("RequestId"));
  }
}

TEST_F(Query, FileThatCannotBeWrittenLeavesOutTheSavedLines) {
  // A directory in the file's place makes the write fail without depending on the permissions of
  // the user who runs the tests.
  std::filesystem::create_directory(dir.join("pos_settings.json"));
  sim.script(answer("GET", "/api/settings", 200, R"({"a":1})"));
  EXPECT_EQ(run(getSettings),
            header("=== Kavrena - Settings ===", sim.baseUrl() + "/api/settings") +
                "Retrieving settings... ✅ SUCCESS\n\nCurrent POS Terminal Settings:\n"
                "{\n  \"a\": 1\n}\n\n=== Settings Complete ===\n");
  // The success line is logged after the write, so a failed write leaves the log empty although
  // the answer was shown.
  EXPECT_TRUE(t.log->lines().empty());
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// A body that breaks off after the headers: status and settings report the
// read failure and stop (no log line, no closing line); attention takes a
// 200 as success without the body and shows what was read of any other.
TEST_F(Query, BodyThatBreaksOffAfterTheHeaders) {
  // Bodies that pause run into this limit and fail with the deadline text; those that simply end
  // too soon fail with "unexpected EOF". `cause` below picks between the two by pauseMs.
  t.host->terminal().setTimeout(std::chrono::milliseconds(1500));
  const std::string object = R"({"uid":"U1"})";
  const std::string attentionOk =
      "Checking API availability... ✅ SUCCESS\n\nPOS Terminal Status:\n  ✓ API is available\n"
      "  ✓ Bearer token is valid\n  ✓ LPFR connection OK (if applicable)\n"
      "\n=== Check Complete ===\n";
  for (const auto& broken : testing::brokenBodies(200, object)) {
    SCOPED_TRACE(broken.name);
    const bool late = broken.pauseMs > 0;
    const std::string cause = late ? "context deadline exceeded (Client.Timeout or context "
                                     "cancellation while reading body)"
                                   : "unexpected EOF";
    struct {
      bool (*command)(const CommandUses&);
      std::string path, progress;
    } readers[] = {{getStatus, "/api/status", "Retrieving POS terminal status... "},
                   {getSettings, "/api/settings", "Retrieving settings... "}};
    for (const auto& r : readers) {
      // Breaks not marked as reported are left out for status and settings only; attention is
      // still run against them below.
      if (!broken.reported) continue;
      sim.script(testing::rawAnswer("GET", r.path, broken.pieces, broken.pauseMs));
      const std::string out = run(r.command);
      EXPECT_EQ(out.substr(out.find("\n\n") + 2),
                r.progress + "❌ Failed to read response: " + cause + "\n");
      EXPECT_TRUE(t.log->lines().empty());
      EXPECT_FALSE(std::filesystem::exists(dir.join("pos_status.json")));
      EXPECT_FALSE(std::filesystem::exists(dir.join("pos_settings.json")));
    }

    sim.script(testing::rawAnswer("GET", "/api/attention", broken.pieces, broken.pauseMs));
    std::string out = run(checkAttention);
    // The same broken 200 that stops status and settings counts as a pass here, closing line
    // included.
    EXPECT_EQ(out.substr(out.find("\n\n") + 2), attentionOk);

    // The same kind of break with a refused status, found by name in a second list. The lookup is
    // used without an end check, so brokenBodies must give the same names for both calls. `same`
    // refers into `refused`, which has to outlive it.
    const auto refused = testing::brokenBodies(401, "denied!!");
    const auto& same = *std::find_if(refused.begin(), refused.end(),
                                     [&](const auto& b) { return b.name == broken.name; });
    sim.script(testing::rawAnswer("GET", "/api/attention", same.pieces, same.pauseMs));
    out = run(checkAttention);
    // Only the part that arrived is shown, and the hint and closing line follow as for a complete
    // refusal.
    EXPECT_EQ(out.substr(out.find("\n\n") + 2),
              "Checking API availability... ❌ FAILED (HTTP 401)\nResponse: " + same.read + "\n" +
                  kTokenHint + "\n=== Check Complete ===\n");
    EXPECT_EQ(t.log->lines(), std::vector<std::string>{"Attention check failed with HTTP 401"});
  }
}

// Any JSON ends with the closing line: too deep to re-encode is shown as it
// came; lone surrogates and bytes that are not UTF-8 read as U+FFFD.
TEST_F(Query, StatusAndSettingsSurviveAnyJson) {
  // 40,000 arrays inside each other. They are wrapped in an object below, so that the depth is
  // what stops the re-encoding and not the kind of the outermost value.
  const std::string deep = std::string(40000, '[') + std::string(40000, ']');
  const std::string deepObject = "{\"a\":" + deep + "}";
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string body;
    std::string reencoded;  // empty: shown raw, not saved
    std::string uid;
  } cases[] = {
      {"40,000 levels", deepObject, "", ""},
      {"lone surrogates", R"({"uid":"\udc00-\ud800x-\ud83d\ude00-\\udc00"})",
       "{\n  \"uid\": \"" + fffd + "-" + fffd + "x-\xF0\x9F\x98\x80-\\\\udc00\"\n}",
       fffd + "-" + fffd + "x-\xF0\x9F\x98\x80-\\udc00"},
      {"invalid UTF-8",
       "{\"uid\":\"a\xFF"
       "b\xC3\"}",
       "{\n  \"uid\": \"a" + fffd + "b" + fffd + "\"\n}", "a" + fffd + "b" + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto* command : {getStatus, getSettings}) {
      const bool status = command == getStatus;
      const std::string path = status ? "/api/status" : "/api/settings";
      const std::string file = dir.join(status ? "pos_status.json" : "pos_settings.json");
      std::filesystem::remove(file);
      // Sent as raw bytes with the length counted in bytes, so that bytes which are not UTF-8 are
      // part of the answer as written.
      sim.script(testing::rawAnswer("GET", path, {testing::rawHead(200, c.body.size()) + c.body}));
      const std::string out = run(command);
      const std::string closing =
          status ? "\n=== Status Complete ===\n" : "\n=== Settings Complete ===\n";
      // Guards the subtraction below: with a shorter output the unsigned difference would wrap
      // round and substr would throw.
      ASSERT_GE(out.size(), closing.size());
      EXPECT_EQ(out.substr(out.size() - closing.size()), closing);
      if (c.reencoded.empty()) {
        EXPECT_NE(out.find("✅ SUCCESS\n\n" + c.body + "\n\n=== "), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(file));
      } else {
        // The labels of status and settings both end in a colon, so one search text fits either
        // command.
        EXPECT_NE(out.find(":\n" + c.reencoded + "\n"), std::string::npos) << out;
        EXPECT_EQ(testing::readFile(file), c.reencoded);
      }
      // Only status prints key lines. They show the decoded uid, so its expected text differs from
      // the escaped one inside the JSON.
      if (status && !c.uid.empty()) {
        EXPECT_NE(out.find("  UID (Security Element): " + c.uid + "\n"), std::string::npos);
      }
    }
  }
}

// A line break cannot be part of a header value, so all three commands must fail while the request
// is being built and send nothing.
TEST_F(Query, TokenWithALineBreakIsNotSent) {
  make([&](Config& c) {
    c.Endpoint = sim.endpoint();
    c.BearerToken = "secret-part\nX-Injected: 1";
  });
  for (auto* command : {getStatus, getSettings, checkAttention}) {
    const std::string out = run(command);
    EXPECT_EQ(out.substr(out.find("\n\n") + 2),
              "❌ Failed to create request: invalid header value for \"Authorization\"\n");
    const auto lines = t.log->lines();
    // The first line names the setting to correct; the second is the query's own failure line.
    // ASSERT keeps the indexing below within bounds.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("BearerToken"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("failed: invalid header value for \"Authorization\""),
              std::string::npos)
        << lines[1];
    // The log may name the setting but must not repeat any of the token's text.
    for (const auto& line : lines) EXPECT_EQ(line.find("secret-part"), std::string::npos);
  }
  // Checked after the loop, so it covers all three commands at once.
  EXPECT_TRUE(sim.requests().empty());
}

}  // namespace
}  // namespace zrn
