// The shop's page over real HTTP on 127.0.0.1, served by the page service of
// an agent whose folders are real temporary folders.
#include "web/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "core/timefmt.h"
#include "intake/filing.h"
#include "intake/submission.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "support/fixtures.h"
#include "support/page_client.h"
#include "support/samples.h"
#include "support/sim.h"
#include "terminal/json.h"
#include "web/service.h"

namespace zrn {

using platform::joinPath;
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kSale;
using testing::PageAnswer;
using testing::pageGet;
using testing::pagePost;
using testing::PageRequest;
using testing::pageRequest;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// A distinctive text, so that finding it in an answer can't be a coincidence. SetUp() puts it in
// the configuration the agent runs with.
constexpr const char* kBearer = "bearer-SECRET-7f3a9c";
constexpr const char* kPin = "4821";

class ShopPage : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg.BearerToken = kBearer;
    cfg.PINCode = kPin;
    cfg.WebListen = "127.0.0.1:" + std::to_string(testing::freeLoopbackPort());
    for (const auto& d : {cfg.WatchDir, cfg.ProcessingDir, cfg.ArchiveDir, cfg.ErrorDir}) {
      fs::create_directories(d);
    }
    t.host->config().publish(std::make_shared<const Config>(cfg));
  }
  // Starts the page (after the folders hold what the test put there).
  void serve(std::unique_ptr<web::PageActions> actions = nullptr) {
    AgentHost& host = *t.host;
    if (!actions)
      actions = web::journalActions(host.pipeline(), host.pipeline().filing(), host.timings());
    service = std::make_unique<web::PageService>(
        web::PageServiceUses{host.config(), host.logger(), host.status(), host.hold(),
                             host.dayRecord(), host.pipeline().filing(), host.timings()},
        std::move(actions));
    service->apply(cfg);
    ASSERT_NE(service->page(), nullptr) << "the page did not start on " << cfg.WebListen;
    port = service->port();
  }
  std::string token() { return service->page()->token(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  std::string today() const { return dayFolderName(platform::localNow()); }
  // Files `name` into today's error folder the way the pipeline does.
  void fileAsError(const std::string& name, const std::string& reason,
                   const std::string& content = kSale) {
    const std::string p = joinPath(cfg.ProcessingDir, name);
    writeFile(p, content);
    moveToError(t.host->pipeline().filing(), p, reason, std::nullopt);
  }
  void fileAsArchived(const std::string& name, const std::string& number, double total) {
    const std::string p = joinPath(cfg.ProcessingDir, name);
    writeFile(p, kSale);
    InvoiceResponse answer;
    answer.InvoiceNumber = number;
    answer.TotalAmount = total;
    answer.Journal = "=== FISKALNI RACUN ===\n" + number + "\n";
    ASSERT_TRUE(archiveFile(t.host->pipeline().filing(), p, answer));
  }
  std::string errorPath(const std::string& name) const {
    return joinPath(joinPath(cfg.ErrorDir, today()), name);
  }
  std::string form(const std::string& name, const std::string& day = "") const {
    return "day=" + (day.empty() ? today() : day) + "&file=" + name;
  }
  nlohmann::json pageState() { return nlohmann::json::parse(pageGet(port, "/api/state").body); }
  // The latest outcome of the action on today's `name` once it has ended
  // (null when none ended within the wait).
  nlohmann::json settled(const std::string& name) {
    nlohmann::json found;
    testing::eventually([&] {
      const auto shown = pageState();
      for (const auto& a : shown["actions"]) {
        if (a["key"] == today() + "/" + name && a["state"] != "running") {
          found = a;
          return true;
        }
      }
      return false;
    });
    if (found.is_null()) ADD_FAILURE() << pageGet(port, "/api/state").body;
    return found;
  }
  // The outcome shown beside today's error `name` (null when none).
  nlohmann::json outcomeOf(const nlohmann::json& state, const std::string& name) {
    for (const auto& e : state["errors"]) {
      if (e["file"] == name && e.contains("outcome")) return e["outcome"];
    }
    return nullptr;
  }

  // The order of these members matters: cfg is made from dir, and t from both. Destruction runs
  // backwards, so the service stops before the agent it refers to, and the temporary folder goes
  // last.
  TempDir dir;
  Config cfg = testing::testConfig(dir);
  testing::TestAgent t = testing::makeTestAgent(dir, cfg);
  std::unique_ptr<web::PageService> service;
  uint16_t port = 0;
};

TEST_F(ShopPage, AnswersOnlyRequestsNamingItsOwnAddress) {
  serve();
  const std::string p = std::to_string(port);
  struct Case {
    std::string host;  // "-": no Host header
    int status;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:" + p, 200},
      {"localhost:" + p, 200},
      {"attacker.example:" + p, 421},  // a rebound name
      {"attacker.example", 421},
      {"127.0.0.1", 421},  // the wrong port
      {"127.0.0.1:" + std::to_string(port + 1), 421},
      {"localhost.attacker.example:" + p, 421},
      {"", 421},
      {"-", 421},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    PageRequest r{"GET", "/api/state", {}, ""};
    if (c.host != "-") r.headers.emplace_back("Host", c.host);
    PageAnswer a = pageRequest(port, r);
    EXPECT_EQ(a.status, c.status);
    // A refusal must also leak nothing: the quoted key "agent" would be there if the state had
    // been written into the body.
    if (c.status != 200) {
      EXPECT_EQ(a.body.find("\"agent\""), std::string::npos) << a.body;
    }
  }
}

TEST_F(ShopPage, ActionsWithoutThePagesTokenAreRefusedAndMoveNothing) {
  fileAsError("K0001.INP", "Parse error: no payment line");
  serve();
  const std::string origin = "http://" + host();
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no token", {}, form("K0001.INP")},
      {"wrong token", {{"X-Page-Token", std::string(64, '0')}}, form("K0001.INP")},
      {"empty token", {{"X-Page-Token", ""}}, form("K0001.INP")},
      {"token of another length", {{"X-Page-Token", token().substr(1)}}, form("K0001.INP")},
      {"token in form, foreign origin",
       {{"Origin", "http://attacker.example"}},
       form("K0001.INP") + "&token=" + token()},
      {"token, origin of another port",
       {{"X-Page-Token", token()}, {"Origin", "http://127.0.0.1:1"}},
       form("K0001.INP")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageRequest r{"POST", "/api/submit-again", {{"Host", host()}}, c.body};
    for (const auto& h : c.headers) r.headers.push_back(h);
    EXPECT_EQ(pageRequest(port, r).status, 403);
    EXPECT_TRUE(fs::exists(errorPath("K0001.INP")));
  }
  EXPECT_TRUE(fs::is_empty(cfg.WatchDir));
  // The same request with the token in the form and the page's own origin.
  PageRequest r{"POST",
                "/api/submit-again",
                {{"Host", host()}, {"Origin", origin}},
                form("K0001.INP") + "&token=" + token()};
  EXPECT_EQ(pageRequest(port, r).status, 202);
  EXPECT_EQ(settled("K0001.INP")["state"], "done");
  EXPECT_TRUE(fs::exists(joinPath(cfg.WatchDir, "K0001.INP")));
}

TEST_F(ShopPage, ActionsNameOnlyFilesOfTheAgentsOwnFolders) {
  fileAsError("K0002.INP", "Parse error: x");
  // A file beside the error folder, and one in another day folder's place.
  writeFile(dir.join("outside.INP"), kSale);
  writeFile(dir.join("outside.INP.error.txt"),
            "Timestamp: x\nFile: outside.INP\nReason: Parse error: x\n");
  serve();
  // A backslash or a colon is a separator or a drive on Windows only; on
  // POSIX such a name is one file's, here one that does not exist.
  const bool backslashIsAName = platform::isPlainName("a\\b:c");
  struct Case {
    std::string day;
    std::string file;
    bool nameOnPosix = false;
  };
  const std::vector<Case> cases = {
      {today(), "..%2F..%2Foutside.INP"},
      {today(), "..%5C..%5Coutside.INP", true},
      {today(), "..%2F"},
      {today(), ".."},
      {today(), "."},
      {today(), "%2Fetc%2Fpasswd"},
      {today(), "C%3A%5CWindows%5Cwin.ini", true},
      {today(), "K0002.INP%00.txt"},
      {today(), "K0002.INP%2F"},
      {today(), ""},
      {"..", "outside.INP"},
      {today() + "%2F..", "K0002.INP"},
      {"2025-13", "K0002.INP"},
      {"", "K0002.INP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.day + " / " + c.file);
    const bool name = c.nameOnPosix && backslashIsAName;
    auto a = pagePost(port, "/api/submit-again", "day=" + c.day + "&file=" + c.file, token());
    EXPECT_EQ(a.status, name ? 409 : 400) << a.body;
    auto receipt = pageGet(port, "/receipt?day=" + c.day + "&file=" + c.file);
    EXPECT_EQ(receipt.status, name ? 404 : 400) << receipt.body;
  }
  // A well-formed name that is not in the error folder.
  EXPECT_EQ(pagePost(port, "/api/submit-again", form("K9999.INP"), token()).status, 409);
  EXPECT_TRUE(fs::exists(dir.join("outside.INP")));
  EXPECT_TRUE(fs::exists(errorPath("K0002.INP")));
  EXPECT_TRUE(fs::is_empty(cfg.WatchDir));
}

TEST_F(ShopPage, SubmitAgainOnlyWhereTheTerminalCertainlySignedNothing) {
  struct Case {
    std::string name;
    std::string reason;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"R1.INP", "API error: API error (HTTP 400): Invalid tax label", true},
      {"R2.INP", "Parse error: no payment line", true},
      {"R3.INP", "File not ready after timeout", true},
      {"R4.INP", "POS terminal not ready: connection refused", true},
      {"R5.INP", "PIN unlock failed: API error (HTTP 400): wrong PIN", true},
      {"R6.INP",
       "Cannot read the file: open /p/R6.INP: permission denied (the file belongs to office; "
       "the agent runs as kavrena): give the agent's user read access to the files the back "
       "office writes",
       true},
      {"U1.INP", kOutcomeUnknownReason, false},
      {"U2.INP",
       std::string("API error: Post \"http://127.0.0.1:1/api/invoices\": timeout - ") +
           kOutcomeUnknownNote,
       false},
      {"U3.INP", acceptedUnsavedReason("AB-12"), false},
      {"U4.INP", "Failed to record submission: no space left on device", false},
  };
  for (const auto& c : cases) fileAsError(c.name, c.reason);
  serve();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = pagePost(port, "/api/submit-again", form(c.name), token());
    if (c.allowed) {
      EXPECT_EQ(a.status, 202) << a.body;
      EXPECT_EQ(settled(c.name)["state"], "done");
      EXPECT_EQ(readFile(joinPath(cfg.WatchDir, c.name)), kSale);
      EXPECT_FALSE(fs::exists(errorPath(c.name)));
      EXPECT_FALSE(fs::exists(errorPath(c.name) + kErrorSuffix));
    } else {
      EXPECT_EQ(a.status, 409) << a.body;
      EXPECT_TRUE(fs::exists(errorPath(c.name)));
      EXPECT_TRUE(fs::exists(errorPath(c.name) + kErrorSuffix));
      EXPECT_FALSE(fs::exists(joinPath(cfg.WatchDir, c.name)));
    }
  }
  // No temporary name is left in the inbox.
  size_t inInbox = 0;
  for (const auto& e : fs::directory_iterator(cfg.WatchDir)) {
    ++inInbox;
    EXPECT_TRUE(e.path().filename().string().starts_with("R")) << e.path();
  }
  EXPECT_EQ(inInbox, 6u);
  // What the page lists: the refused ones left, each with its button.
  const std::string state = pageGet(port, "/api/state").body;
  EXPECT_EQ(state.find("\"R1.INP\""), std::string::npos);
  EXPECT_NE(state.find("\"file\":\"U1.INP\",\"reason\""), std::string::npos) << state;
  EXPECT_NE(state.find("\"action\":\"ask-terminal\""), std::string::npos);
  // Filed by hand without the request it was sent with: the journal cannot
  // be asked, and the answer says what a person must do.
  auto asked = pagePost(port, "/api/ask-terminal", form("U1.INP"), token());
  EXPECT_EQ(asked.status, 202) << asked.body;
  const auto outcome = settled("U1.INP");
  EXPECT_EQ(outcome["state"], "failed");
  EXPECT_NE(outcome["text"].get<std::string>().find("No record of the request sent for U1.INP"),
            std::string::npos)
      << outcome;
  EXPECT_EQ(outcomeOf(pageState(), "U1.INP"), outcome);
  EXPECT_EQ(pagePost(port, "/api/ask-terminal", form("U4.INP"), token()).status, 409);
}

TEST_F(ShopPage, SubmitAgainNeverReplacesAFileOfTheInbox) {
  fileAsError("K0003.INP", "Parse error: x", "corrected\r\n");
  writeFile(joinPath(cfg.WatchDir, "K0003.INP"), "a new sale of the same name\r\n");
  serve();
  auto a = pagePost(port, "/api/submit-again", form("K0003.INP"), token());
  EXPECT_EQ(a.status, 202) << a.body;
  const auto outcome = settled("K0003.INP");
  EXPECT_EQ(outcome["text"], "Put back into the inbox as K0003 (2).INP.") << outcome;
  EXPECT_EQ(readFile(joinPath(cfg.WatchDir, "K0003.INP")), "a new sale of the same name\r\n");
  EXPECT_EQ(readFile(joinPath(cfg.WatchDir, "K0003 (2).INP")), "corrected\r\n");
}

// A double of the journal's look-up that holds every question until the
// test lets them go, as a terminal that takes its time does.
class HeldQuestions final : public web::PageActions {
 public:
  web::ActionRunner::Finished askTerminal(const std::string&, const std::string& name,
                                          std::stop_token stop,
                                          const web::ActionRunner::Say& say) override {
    say("Asking about " + name);
    MutexLock lock(mu_);
    ++asked_;
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&]() REQUIRES(mu_) { return released_; })) {
      return {false, "stopped"};
    }
    return {true, "Found in the terminal's journal as invoice N-" + name + ": archived"};
  }
  void release() {
    MutexLock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  int asked() {
    MutexLock lock(mu_);
    return asked_;
  }

 private:
  Mutex mu_;
  CondVarAny changed_;
  int asked_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

// A question that waits for the terminal holds neither the page nor other
// questions; its outcome reaches the state when it comes. A file is asked
// about once at a time, and only so many questions run at once.
TEST_F(ShopPage, AnActionNeverHoldsThePageAndItsOutcomeReachesTheState) {
  const size_t bound = web::ActionRunner::kDefaultRunning;
  for (size_t i = 0; i <= bound; ++i) fileAsError(fmt::format("U{}.INP", i), kOutcomeUnknownReason);
  auto held = std::make_unique<HeldQuestions>();
  HeldQuestions& questions = *held;
  serve(std::move(held));

  auto asked = pagePost(port, "/api/ask-terminal", form("U0.INP"), token());
  EXPECT_EQ(asked.status, 202) << asked.body;
  EXPECT_EQ(asked.body, "Asking the terminal's journal about U0.INP…\n");
  EXPECT_FALSE(asked.header("X-Action-Id").empty());
  ASSERT_TRUE(testing::eventually([&] { return questions.asked() == 1; }));
  // Held by the terminal: the page answers, and shows what the action does.
  EXPECT_EQ(pageGet(port, "/").status, 200);
  auto shown = outcomeOf(pageState(), "U0.INP");
  EXPECT_EQ(shown["state"], "running") << shown;
  EXPECT_EQ(shown["text"], "Asking about U0.INP") << shown;
  EXPECT_EQ(shown["action"], "ask-terminal");
  // A second press on the same file waits for the first one's answer.
  auto twice = pagePost(port, "/api/ask-terminal", form("U0.INP"), token());
  EXPECT_EQ(twice.status, 409);
  EXPECT_NE(twice.body.find("already under way"), std::string::npos) << twice.body;
  for (size_t i = 1; i < bound; ++i) {
    EXPECT_EQ(pagePost(port, "/api/ask-terminal", form(fmt::format("U{}.INP", i)), token()).status,
              202);
  }
  auto beyond = pagePost(port, "/api/ask-terminal", form(fmt::format("U{}.INP", bound)), token());
  EXPECT_EQ(beyond.status, 409);
  EXPECT_NE(beyond.body.find("busy"), std::string::npos) << beyond.body;
  EXPECT_TRUE(testing::eventually([&] { return questions.asked() == static_cast<int>(bound); }));

  questions.release();
  for (size_t i = 0; i < bound; ++i) {
    const std::string name = fmt::format("U{}.INP", i);
    auto outcome = settled(name);
    EXPECT_EQ(outcome["state"], "done") << outcome;
    EXPECT_EQ(outcome["text"],
              "Found in the terminal's journal as invoice N-" + name + ": archived");
  }
  EXPECT_EQ(outcomeOf(pageState(), "U0.INP")["state"], "done");
  // A place is free again.
  EXPECT_EQ(
      pagePost(port, "/api/ask-terminal", form(fmt::format("U{}.INP", bound)), token()).status,
      202);
  EXPECT_EQ(settled(fmt::format("U{}.INP", bound))["state"], "done");
}

// Writes the reason record of a file put into today's error folder by hand.
void writeReason(const std::string& path, const std::string& reason) {
  writeFile(path + kErrorSuffix, "Timestamp: 2025-03-14T09:00:00+01:00\nFile: " +
                                     platform::baseName(path) + "\nReason: " + reason + "\n");
}

// Whether this system and user can make symbolic links (Wine, Windows
// without the right may not).
bool canLink(const TempDir& dir) {
  writeFile(dir.join("probe-target"), "x");
  std::error_code ec;
  fs::create_symlink(platform::pathFromUtf8(dir.join("probe-target")),
                     platform::pathFromUtf8(dir.join("probe-link")), ec);
  const bool made = !ec;
  fs::remove(platform::pathFromUtf8(dir.join("probe-link")), ec);
  fs::remove(platform::pathFromUtf8(dir.join("probe-target")), ec);
  return made;
}

// Every file of the error folder, whatever characters its name holds, is
// listed after a start and can be submitted again; a link or a folder in
// its place is neither listed nor acted on, and says why.
TEST_F(ShopPage, EveryFileOfTheErrorFolderIsListedAfterAStartAndOnlyFilesAreActedOn) {
  std::vector<std::string> names = {"K..7.INP", "..K8.INP", "Tom's & Jerry's.INP"};
  // Names that only some systems allow.
  for (const char* name : {"<b> \"9\".INP", "a\\b.INP"}) {
    if (platform::isPlainName(name)) names.push_back(name);
  }
  for (const auto& name : names) fileAsError(name, "Parse error: no payment line");
  writeFile(dir.join("outside.INP"), kSale);
  const bool links = canLink(dir);
  if (links) {
    fs::create_symlink(platform::pathFromUtf8(dir.join("outside.INP")),
                       platform::pathFromUtf8(errorPath("L.INP")));
    writeReason(errorPath("L.INP"), "Parse error: x");
  }
  fs::create_directory(platform::pathFromUtf8(errorPath("D.INP")));
  writeReason(errorPath("D.INP"), "Parse error: x");
  serve();  // the list comes from the folders, as after a restart

  std::vector<std::string> listed;
  const auto shown = pageState();
  for (const auto& e : shown["errors"]) listed.push_back(e["file"]);
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);

  struct Refused {
    std::string name;
    std::string why;
  };
  std::vector<Refused> refused = {{"D.INP", "is a folder, not a file"}};
  if (links) refused.push_back({"L.INP", "is a link to another place, not a file"});
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto a = pagePost(port, "/api/submit-again", form(r.name), token());
    EXPECT_EQ(a.status, 409);
    EXPECT_NE(a.body.find(r.why), std::string::npos) << a.body;
    EXPECT_EQ(pagePost(port, "/api/ask-terminal", form(r.name), token()).status, 409);
  }
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // As the page sends it: every byte that is not a letter or digit escaped.
    std::string escaped;
    for (unsigned char c : name) escaped += fmt::format("%{:02X}", c);
    auto a = pagePost(port, "/api/submit-again", form(escaped), token());
    EXPECT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(settled(name)["state"], "done");
    EXPECT_EQ(readFile(joinPath(cfg.WatchDir, name)), kSale);
  }
  EXPECT_EQ(readFile(dir.join("outside.INP")), kSale);
  EXPECT_EQ(std::distance(fs::directory_iterator(platform::pathFromUtf8(cfg.WatchDir)),
                          fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(names.size()));
}

// Replaces the file at `path` with a link to `target` just before the
// first rename of it: what a person with write access to the error folder
// could do between the page's look at the file and its move.
class SwapBeforeRename final : public platform::FsHook {
 public:
  SwapBeforeRename(std::string path, std::string target)
      : path_(std::move(path)), target_(std::move(target)) {}
  std::optional<std::errc> before(const platform::FsCall& call) override {
    if (call.op == platform::FsOp::Rename && call.path == path_ && !swapped_.exchange(true)) {
      fs::remove(platform::pathFromUtf8(path_));
      fs::create_symlink(platform::pathFromUtf8(target_), platform::pathFromUtf8(path_));
    }
    return std::nullopt;
  }
  void after(const platform::FsCall&, const Result<void>&) override {}

 private:
  const std::string path_;
  const std::string target_;
  std::atomic<bool> swapped_{false};
};

TEST_F(ShopPage, ALinkSwappedInWhileSubmitAgainMovesTheFileIsPutBack) {
  if (!canLink(dir)) GTEST_SKIP() << "no symbolic links here";
  fileAsError("S.INP", "Parse error: x");
  writeFile(dir.join("outside.INP"), "not this shop's sale\r\n");
  serve();
  auto previous = platform::setFsHook(
      std::make_shared<SwapBeforeRename>(errorPath("S.INP"), dir.join("outside.INP")));
  auto a = pagePost(port, "/api/submit-again", form("S.INP"), token());
  EXPECT_EQ(a.status, 202) << a.body;
  auto outcome = settled("S.INP");
  platform::setFsHook(previous);
  EXPECT_EQ(outcome["state"], "failed");
  EXPECT_NE(outcome["text"].get<std::string>().find("changed into something else than a file"),
            std::string::npos)
      << outcome;
  EXPECT_EQ(platform::entryKind(errorPath("S.INP")), platform::EntryKind::Link);
  EXPECT_TRUE(fs::is_empty(platform::pathFromUtf8(cfg.WatchDir)));
  EXPECT_EQ(readFile(dir.join("outside.INP")), "not this shop's sale\r\n");
}

TEST_F(ShopPage, NoAnswerCarriesASecretAndEveryAnswerIsLockedDown) {
  fileAsArchived("S0001.INP", "AB12CD34-AB12CD34-7", 2.4);
  // A name that markup would misread (the browser test tries "<" and ">",
  // which not every file system allows in a name).
  fileAsError("Tom's & Jerry's.INP", "Parse error: bad line");
  serve();
  // The checks below pick answers by position: 0 is the page, 3 the state, 4 the receipt and 5 the
  // image. A braced list is evaluated from left to right, so the state is read before the POSTs.
  // New requests belong at the end, or those numbers shift. Refusals and unknown routes are
  // included because they need the same headers as a success.
  const std::vector<PageAnswer> answers = {
      pageGet(port, "/"),
      pageGet(port, "/page.js"),
      pageGet(port, "/page.css"),
      pageGet(port, "/api/state"),
      pageGet(port, "/receipt?" + form("S0001.INP")),
      pageGet(port, "/image?" + form("S0001.INP")),
      pageGet(port, "/nothing-here"),
      pageRequest(port, {"GET", "/", {{"Host", "attacker.example"}}, ""}),
      pagePost(port, "/api/submit-again", form("S0001.INP"), ""),
      pagePost(port, "/api/submit-again", form("S0001.INP"), token()),
      pageRequest(port, {"DELETE", "/", {{"Host", host()}}, ""}),
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& a = answers[i];
    ASSERT_NE(a.status, 0);
    for (const auto& [name, value] : a.headers) {
      EXPECT_EQ(value.find(kBearer), std::string::npos) << name;
    }
    EXPECT_EQ(a.body.find(kBearer), std::string::npos);
    EXPECT_EQ(a.body.find("PINCode"), std::string::npos);
    // Searched with its quotes, as a JSON string value: four bare digits could also turn up by
    // chance, for example in a port or an invoice number.
    EXPECT_EQ(a.body.find("\"" + std::string(kPin) + "\""), std::string::npos);
    const std::string policy = a.header("Content-Security-Policy");
    EXPECT_TRUE(policy.starts_with("default-src 'none'")) << policy;
    // A policy without "http" names no outside origin by URL from which the browser could load
    // something.
    EXPECT_EQ(policy.find("http"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
    EXPECT_EQ(a.header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  }
  const std::string state = answers[3].body;
  EXPECT_NE(state.find("\"invoiceNumber\":\"AB12CD34-AB12CD34-7\""), std::string::npos) << state;
  // A file name is data: escaped in the JSON.
  EXPECT_NE(state.find("\"Tom's \\u0026 Jerry's.INP\""), std::string::npos) << state;
  // The page itself carries the token and loads nothing from outside.
  EXPECT_NE(answers[0].body.find(token()), std::string::npos);
  EXPECT_EQ(answers[0].body.find("http"), std::string::npos);
  EXPECT_EQ(answers[4].body, "=== FISKALNI RACUN ===\nAB12CD34-AB12CD34-7\n");
  // fileAsArchived() stored no image, so a valid sale still gives 404 here, and that answer went
  // through the header checks as well.
  EXPECT_EQ(answers[5].status, 404);
}

// The folder of the page's files: from the environment, else beside this
// source file's tree.
std::string assetsDir() {
  if (const char* root = std::getenv("ZRN_SOURCE_DIR"); root && *root) {
    return std::string(root) + "/src/web/assets";
  }
  const std::string here = __FILE__;
  return here.substr(0, here.rfind("/src/web/")) + "/src/web/assets";
}

TEST_F(ShopPage, ServesItsFilesByteForByte) {
  serve();
  struct Case {
    std::string path;
    std::string file;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/", "page.html", "text/html; charset=utf-8"},
      {"/page.css", "page.css", "text/css; charset=utf-8"},
      {"/page.js", "page.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string expected = readFile(joinPath(assetsDir(), c.file));
    ASSERT_FALSE(expected.empty()) << "no file " << joinPath(assetsDir(), c.file);
    if (c.file == "page.html") {
      // The one change: the page's token in place of its mark.
      const std::string mark = "{{TOKEN}}";
      const auto at = expected.find(mark);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(expected.find(mark, at + 1), std::string::npos);
      expected.replace(at, mark.size(), token());
    }
    const PageAnswer a = pageGet(port, c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header("Content-Type"), c.type);
    EXPECT_TRUE(a.body == expected)
        << "served " << a.body.size() << " bytes, the file holds " << expected.size();
  }
}

TEST_F(ShopPage, OversizedOrCrowdedRequestsAreCutOff) {
  serve();
  struct Case {
    std::string name;
    PageRequest request;
    int status;
  };
  // With Host and 60 fillers the request has at least 61 headers, each of them tiny, so it is
  // their number and not their size that is tested.
  std::vector<std::pair<std::string, std::string>> many{{"Host", host()}};
  for (int i = 0; i < 60; ++i) many.emplace_back("X-Filler-" + std::to_string(i), "1");
  // Each row breaks one limit. The large body is 64 * 1024 = 65536 bytes and comes with a valid
  // token, so that 413 can't be confused with the 403 for a missing one.
  const std::vector<Case> cases = {
      {"header too large",
       {"GET", "/", {{"Host", host()}, {"X-Big", std::string(16000, 'a')}}, ""},
       431},
      {"too many headers", {"GET", "/", many, ""}, 431},
      {"body too large",
       {"POST",
        "/api/submit-again",
        {{"Host", host()}, {"X-Page-Token", token()}},
        std::string(64 * 1024, 'a')},
       413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pageRequest(port, c.request).status, c.status);
  }
  // The server must still answer normally after it has cut those requests off.
  EXPECT_EQ(pageGet(port, "/api/state").status, 200);
}

TEST_F(ShopPage, TodayIsRebuiltFromTheFoldersAndFollowsEveryFiling) {
  for (int i = 0; i < 60; ++i) {
    fileAsArchived(fmt::format("B{:04}.INP", i), fmt::format("AB-{}", i), i);
  }
  fileAsError("E0001.INP", "Parse error: x");
  serve();  // the record starts here, from the folders
  auto state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["today"]["archived"], 60);
  EXPECT_EQ(state["today"]["errors"], 1);
  EXPECT_EQ(state["today"]["sales"].size(), DayRecord::kLatestSales);
  EXPECT_EQ(state["errors"].size(), 1u);
  EXPECT_EQ(state["errors"][0]["action"], "submit-again");

  fileAsArchived("LATE.INP", "AB-999", 12.5);
  fileAsError("E0002.INP", kOutcomeUnknownReason);
  state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["today"]["archived"], 61);
  EXPECT_EQ(state["today"]["errors"], 2);
  EXPECT_EQ(state["today"]["sales"][0]["file"], "LATE.INP");
  EXPECT_EQ(state["today"]["sales"][0]["invoiceNumber"], "AB-999");
  EXPECT_EQ(state["today"]["sales"][0]["total"], 12.5);
  EXPECT_EQ(state["today"]["sales"][0]["receipt"], true);
  EXPECT_EQ(state["errors"][0]["file"], "E0002.INP");
  EXPECT_EQ(state["errors"][0]["action"], "ask-terminal");
  // Nothing has asked the terminal (nothing listens at the Endpoint).
  EXPECT_EQ(state["agent"]["terminal"]["state"], "not-checked");
  EXPECT_EQ(state["agent"]["terminal"]["ready"], false);
  EXPECT_EQ(state["agent"]["version"], "1.0.10");
}

// "Filed today" counts every filing into the error folder; "open" only the
// files that still lie there, whoever took the others away.
TEST_F(ShopPage, OpenErrorsAreThoseStillInTheErrorFolder) {
  for (const char* name : {"E1.INP", "E2.INP", "E3.INP", "E4.INP"}) {
    fileAsError(name, "Parse error: no payment line");
  }
  serve();
  ASSERT_EQ(pagePost(port, "/api/submit-again", form("E1.INP"), token()).status, 202);
  ASSERT_EQ(settled("E1.INP")["state"], "done");
  // Taken away by hand, and moved to a folder of the person's own.
  fs::remove(platform::pathFromUtf8(errorPath("E2.INP")));
  fs::remove(platform::pathFromUtf8(errorPath("E2.INP") + kErrorSuffix));
  fs::rename(platform::pathFromUtf8(errorPath("E3.INP")), platform::pathFromUtf8(dir.join("E3")));
  auto state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["today"]["errors"], 4);
  EXPECT_EQ(state["today"]["openErrors"], 1);
  ASSERT_EQ(state["errors"].size(), 1u);
  EXPECT_EQ(state["errors"][0]["file"], "E4.INP");
  // Filed again later, it is open again.
  fileAsError("E2.INP", "Parse error: no payment line");
  state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["today"]["errors"], 5);
  EXPECT_EQ(state["today"]["openErrors"], 2);
}

// The page's agent against zrnsim: its pipeline signs, holds and files as
// the running agent's does.
class ShopPageOnZrnsim : public ShopPage {
 protected:
  void SetUp() override {
    ZRN_SIM_OR_SKIP(sim);
    cfg.Endpoint = sim.endpoint();
    cfg.RetryAttempts = 1;
    ShopPage::SetUp();
    auto& tm = t.host->timings();
    tm.readinessPoll = 10ms;
    tm.readinessDeadline = 500ms;
    tm.retryDelayUnit = 5ms;
    tm.holdProbeFirst = 20ms;
    tm.holdProbeMax = 40ms;
    tm.startupScanPause = 10ms;
  }
  void TearDown() override {
    if (t.host) {
      t.host->stops().stop();
      t.host->background().joinAll();
    }
  }
  void publish() { t.host->config().publish(std::make_shared<const Config>(cfg)); }
  std::string inbox(const std::string& name) const { return joinPath(cfg.WatchDir, name); }
  // Drops `content` into the inbox and runs its task to the end.
  void process(const std::string& name, const std::string& content = kSale) {
    writeFile(inbox(name), content);
    t.host->pipeline().processFile(inbox(name));
    EXPECT_TRUE(t.host->pipeline().waitForFiles(60s)) << name << " is still in the pipeline";
  }
  nlohmann::json state() { return nlohmann::json::parse(pageGet(port, "/api/state").body); }

  testing::SimServer sim;
};

TEST_F(ShopPageOnZrnsim, TheTerminalIsReadyOnlyAfterAReadinessCheckFoundItSo) {
  serve();
  struct Step {
    std::string name;
    std::function<void()> act;
    std::string state;
    std::string cause;  // the start of it
  };
  const std::vector<Step> steps = {
      {"fresh, nothing asked yet", [] {}, "not-checked", ""},
      {"nothing listens at the Endpoint",
       [&] {
         cfg.Endpoint = "http://127.0.0.1:9/api/invoices";
         publish();
         process("A.INP");
       },
       "not-ready", "status request failed: "},
      {"the terminal answers",
       [&] {
         cfg.Endpoint = sim.endpoint();
         publish();
         process("B.INP");
       },
       "ready", ""},
      {"it refuses the token",
       [&] {
         sim.config({{"token", "other"}});
         process("C.INP");
       },
       "not-ready", "POS terminal not ready (HTTP 401)"},
      {"a dry run asks nothing",
       [&] {
         cfg.DryRun = true;
         publish();
       },
       "dry-run", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const auto terminal = state()["agent"]["terminal"];
    EXPECT_EQ(terminal["state"], step.state) << terminal;
    EXPECT_EQ(terminal["ready"], step.state == "ready");
    EXPECT_TRUE(terminal["cause"].get<std::string>().starts_with(step.cause)) << terminal;
    EXPECT_EQ(terminal["checkedAt"] == "", step.state == "not-checked") << terminal;
  }
}

TEST_F(ShopPageOnZrnsim, DryRunSalesAreCountedApartAndNeverAsFiscalised) {
  cfg.DryRun = true;
  publish();
  serve();
  process("D1.INP");
  process("D2.INP");
  cfg.DryRun = false;
  publish();
  process("S1.INP");
  auto today = state()["today"];
  EXPECT_EQ(today["archived"], 1) << today;
  EXPECT_EQ(today["dryRuns"], 2) << today;
  ASSERT_EQ(today["sales"].size(), 3u);
  EXPECT_EQ(today["sales"][0]["file"], "S1.INP");
  EXPECT_EQ(today["sales"][0]["dryRun"], false);
  EXPECT_EQ(today["sales"][1]["dryRun"], true);
  EXPECT_EQ(today["sales"][2]["dryRun"], true);
  // The same when the page rebuilds the day from the archive.
  service.reset();
  serve();
  today = state()["today"];
  EXPECT_EQ(today["archived"], 1) << today;
  EXPECT_EQ(today["dryRuns"], 2) << today;
  for (const auto& sale : today["sales"]) {
    EXPECT_EQ(sale["dryRun"], sale["file"] != "S1.INP") << sale;
  }
}

TEST_F(ShopPageOnZrnsim, ARefundIsMarkedAsARefund) {
  serve();
  process("SALE.INP");
  const std::string number = state()["today"]["sales"][0]["invoiceNumber"];
  cfg.InvoiceNumberPrefix = number.substr(0, number.rfind('-') + 1);
  publish();
  process("REFUND.INP", "K;" + number.substr(number.rfind('-') + 1) +
                            ";1;;;;;;\r\nS;HLJEB BIJELI 500G;1.20;2;KOM;17;2;0;3870001000012\r\n"
                            "T;0;2.40\r\n");
  ASSERT_EQ(sim.invoices().size(), 2u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as filed" : "rebuilt from the archive");
    const auto sales = state()["today"]["sales"];
    ASSERT_EQ(sales.size(), 2u) << sales;
    EXPECT_EQ(sales[0]["file"], "REFUND.INP");
    EXPECT_EQ(sales[0]["refund"], true) << sales[0];
    EXPECT_EQ(sales[1]["refund"], false) << sales[1];
    service.reset();
    serve();
  }
}

// While the terminal refuses every invoice the hold's probe takes the
// waiting file, submits it and returns it to the inbox, again and again:
// at every answer it is one file waiting, on the page and in status.json.
TEST_F(ShopPageOnZrnsim, AFileHeldForTheTerminalIsCountedAsWaitingAtEveryAnswer) {
  cfg.HoldWhenTerminalUnavailable = true;
  publish();
  sim.config({{"fail5xx", 100000}});
  serve();
  process("H.INP");
  ASSERT_TRUE(t.host->hold().active());
  int zeros = 0;
  int samples = 0;
  std::set<int64_t> seen;
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    const auto agent = state()["agent"];
    seen.insert(agent["waiting"].get<int64_t>());
    zeros += agent["waiting"] == 0;
    const std::string status = t.host->status().json();
    EXPECT_NE(status.find("\"waiting_for_terminal\": 1,"), std::string::npos) << status;
    ++samples;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(seen, std::set<int64_t>{1}) << zeros << " of " << samples << " answers read none";
  // The probe did go round: the file was submitted again and again.
  int submissions = 0;
  for (const auto& r : sim.requests()) submissions += r.method == "POST";
  EXPECT_GE(submissions, 3);
  EXPECT_TRUE(t.host->hold().active());
}

TEST_F(ShopPage, ShowsTheStatusWordAndTheStartInLocalTime) {
  serve();
  // Before the record begins, no start is shown.
  auto state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["agent"]["runningSince"], "");

  const auto started = std::chrono::system_clock::now() - std::chrono::hours(30);
  t.host->status().begin("1.0.10", started);
  state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["agent"]["status"], "initializing");
  // The record's own local time, to the second, as status.json has it.
  const std::string written = rfc3339Seconds(platform::toLocalTime(started));
  EXPECT_EQ(state["agent"]["runningSince"], written.substr(0, 10) + " " + written.substr(11, 8));
  t.host->status().update(kStatusRunning, "");
  state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["agent"]["status"], "running");
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

TEST_F(ShopPage, TheExportForTheBooksNeedsTheTokenAndGivesTheArchivedInvoices) {
  fileAsArchived("ČAJ.INP", "ZRN0SIM1-ZRN0SIM1-7", 4.25);
  serve();
  const std::string days = "from=" + today() + "&to=" + today();
  struct Case {
    std::string name, query;
    int status;
  };
  const std::vector<Case> cases = {
      {"no token", days, 403},
      {"wrong token", days + "&token=" + std::string(64, '0'), 403},
      {"no days", "token=" + token(), 400},
      {"more than a month", "from=2026-01-01&to=2026-03-01&token=" + token(), 400},
      {"the invoices", days + "&token=" + token(), 200},
      {"the day totals", days + "&what=days&token=" + token(), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PageAnswer a = pageGet(port, "/export?" + c.query);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status != 200) {
      EXPECT_EQ(a.body.find("ZRN0SIM1"), std::string::npos);
      continue;
    }
    EXPECT_EQ(a.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_TRUE(a.body.starts_with("\xEF\xBB\xBF")) << a.body;
    if (c.name == "the invoices") {
      EXPECT_NE(a.body.find(",ČAJ.INP,ZRN0SIM1-ZRN0SIM1-7,"), std::string::npos) << a.body;
      EXPECT_NE(a.header("Content-Disposition").find(".csv\""), std::string::npos);
    } else {
      EXPECT_NE(a.body.find(today() + ",1,4.25,0,0.00,4.25"), std::string::npos) << a.body;
    }
  }
}

}  // namespace
}  // namespace zrn

namespace zrn {
namespace {

// A file filed with its request kept beside it, and one under a shortened
// name with its original name beside it, are one error filing each when
// the page rebuilds the day from the folders.
TEST_F(ShopPage, TheRebuildCountsNoSideFileAsAFiling) {
  const std::string p = joinPath(cfg.ProcessingDir, "U0001.INP");
  writeFile(p, kSale);
  moveToError(t.host->pipeline().filing(), p, kOutcomeUnknownReason, std::nullopt,
              R"({"invoiceRequest": {}})");
  ASSERT_TRUE(fs::exists(platform::pathFromUtf8(errorPath("U0001.INP") + kPreparedSuffix)));
  writeFile(errorPath("LONG~1.INP") + kOriginalNameSuffix, "a long name.INP\n");
  serve();
  auto state = nlohmann::json::parse(pageGet(port, "/api/state").body);
  EXPECT_EQ(state["today"]["errors"], 1);
  ASSERT_EQ(state["errors"].size(), 1u);
  EXPECT_EQ(state["errors"][0]["file"], "U0001.INP");
}

}  // namespace
}  // namespace zrn
