/*
 * Builds the surroundings a test needs: unique temporary folders, captured logs and events,
 * assembled agents or terminal parts, and small file helpers. Paths travel as UTF-8 strings and
 * are converted to native paths where the file system is called. Both make functions follow one
 * route: they create a CapturedLog, wrap it in a logger through loggerInto(), give that logger to
 * the host and keep the log for the test's assertions. Captured lines and events sit behind
 * mutexes, since background threads may write them while the test reads.
 */
#include "support/fixtures.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "terminal/client.h"

namespace zrn::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  auto base = fs::temp_directory_path();
  for (;;) {
    // The counter keeps names apart within the process even if the random source repeats a value.
    auto name = "zrn-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
    auto p = base / name;
    std::error_code ec;
    // create_directory returns false when the name is already taken, so only a folder made by this
    // very call is accepted and two test processes cannot end up sharing one.
    if (fs::create_directory(p, ec)) {
      path_ = platform::utf8FromPath(p);
      break;
    }
  }
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed,
  // for instance because a file in it is still open on Windows, stays behind.
  std::error_code ec;
  fs::remove_all(platform::pathFromUtf8(path_), ec);
}

std::string TempDir::join(const std::string& name) const {
  // `name` must be relative: joining an absolute path would replace the temporary folder instead
  // of extending it.
  return platform::utf8FromPath(platform::pathFromUtf8(path_) / platform::pathFromUtf8(name));
}

RecordedEvents::RecordedEvents() {
  // The writer owns the entries: a background thread may still report
  // while this object goes away.
  previous_ = setEventWriter([entries = entries_](Event event, std::string_view text) {
    std::lock_guard lock(entries->mu);
    entries->list.emplace_back(event, std::string(text));
  });
}

RecordedEvents::~RecordedEvents() { setEventWriter(std::move(previous_)); }

std::vector<std::string> RecordedEvents::of(Event event) const {
  std::lock_guard lock(entries_->mu);
  std::vector<std::string> texts;
  for (const auto& [e, text] : entries_->list) {
    if (e == event) texts.push_back(text);
  }
  return texts;
}

size_t RecordedEvents::size() const {
  std::lock_guard lock(entries_->mu);
  return entries_->list.size();
}

void RecordedEvents::clear() {
  std::lock_guard lock(entries_->mu);
  entries_->list.clear();
}

void CapturedLog::add(std::string_view line) {
  // Strip "[ZRN-Agent] YYYY/MM/DD HH:MM:SS " and the line end.
  std::string s(line);
  if (s.rfind(std::string(kAgentLogPrefix), 0) == 0) s.erase(0, kAgentLogPrefix.size());
  // The date and time take 20 characters, with slashes at 4 and 7 and blanks at 10 and 19, so
  // "2024/01/02 03:04:05 started" is stored as "started". A line without that shape keeps its
  // beginning.
  if (s.size() >= 20 && s[4] == '/' && s[7] == '/' && s[10] == ' ' && s[19] == ' ') s.erase(0, 20);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(s));
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

bool CapturedLog::contains(const std::string& message) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    // Compares whole stripped lines; part of a message does not count as a match.
    if (l == message) return true;
  }
  return false;
}

void CapturedLog::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

std::shared_ptr<Logger> loggerInto(std::shared_ptr<CapturedLog> log) {
  return std::make_shared<Logger>(std::string(kAgentLogPrefix),
                                  std::vector<Logger::Sink>{[log](std::string_view l) {
                                    // The sink holds a shared pointer, so the log outlives any
                                    // logger still writing to it.
                                    log->add(l);
                                    return true;
                                  }});
}

TestAgent makeTestAgent(const TempDir& dir, Config config,
                        std::unique_ptr<platform::HttpClient> terminalHttp) {
  TestAgent t;
  t.log = std::make_shared<CapturedLog>();
  t.host = std::make_unique<AgentHost>(dir.join("config.ini"),
                                       std::make_shared<const Config>(std::move(config)),
                                       loggerInto(t.log), AgentOutside{std::move(terminalHttp)});
  return t;
}

// Initialisation follows the declaration order in the class, and terminal_ must stay last: it uses
// config_, stops_ and logger_, and is destroyed before them. `config` is copied into the store,
// not moved, because the timeout is still read from it afterwards when no `http` is given.
TerminalParts::TerminalParts(std::string configPath, std::shared_ptr<const Config> config,
                             std::shared_ptr<Logger> logger,
                             std::unique_ptr<platform::HttpClient> http)
    : config_(std::move(configPath), config),
      logger_(std::move(logger)),
      terminal_(
          http ? std::move(http)
               : platform::HttpClient::create(
                     {std::chrono::duration_cast<std::chrono::milliseconds>(config->Timeout), {}}),
          logger_, config_, stops_.stopToken(), stops_.abandonToken()) {}

TestTerminal makeTestTerminal(const TempDir& dir, Config config,
                              std::unique_ptr<platform::HttpClient> http) {
  TestTerminal t;
  t.log = std::make_shared<CapturedLog>();
  t.host = std::make_unique<TerminalParts>(dir.join("config.ini"),
                                           std::make_shared<const Config>(std::move(config)),
                                           loggerInto(t.log), std::move(http));
  return t;
}

Config testConfig(const TempDir& dir) {
  Config c;
  // The folders are only named here; nothing in this function creates them.
  c.WatchDir = dir.join("Inbox");
  c.ArchiveDir = dir.join("Archive");
  c.ErrorDir = dir.join("Error");
  c.ProcessingDir = dir.join("Processing");
  c.LogFilePath = dir.join("agent.log");
  c.Endpoint = "http://127.0.0.1:9/api/invoices";
  c.BearerToken = "test-token";
  c.Timeout = std::chrono::seconds(10);
  c.TaxLabels = {{"1", "\xD0\x90"}, {"2", "\xD0\x95"}, {"4", "\xD0\x9A"}};
  c.TaxRates = {{"1", 0.0}, {"2", 0.17}, {"4", 0.0}};
  // "[" and "~" map to the same bytes, so the mapping cannot be reversed unambiguously.
  c.CharacterMapping = {{"{", "\xC5\xA0"}, {"}", "\xC5\xBD"},  {"[", "\xC4\x8C"},
                        {"]", "\xC4\x86"}, {"\\", "\xC4\x90"}, {"~", "\xC4\x8C"}};
  return c;
}

std::string installAgent(const TempDir& dir) {
  const char* built = std::getenv("ZRNAGENT");
  if (built == nullptr || *built == '\0') return "";
  std::filesystem::path from = platform::pathFromUtf8(built);
  std::string exe = dir.join(platform::utf8FromPath(from.filename()));
  // copy_file throws when the target exists, so install once per folder.
  std::filesystem::copy_file(from, platform::pathFromUtf8(exe));
  std::filesystem::permissions(platform::pathFromUtf8(exe), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
  return exe;
}

std::string readFile(const std::string& path) {
  std::ifstream in(platform::pathFromUtf8(path), std::ios::binary);
  std::ostringstream ss;
  // A file that cannot be opened reads as "", just like an empty one; a test that cares must check
  // existence separately.
  ss << in.rdbuf();
  return ss.str();
}

size_t countIn(const std::string& all, const std::string& text) {
  size_t n = 0;
  // Advancing by one finds overlaps: "aa" stands twice in "aaa". An empty `text` matches at each
  // position and at the end, so "abc" gives 4.
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

void writeFile(const std::string& path, const std::string& content) {
  // The stream closes on return, so the content is flushed before a caller reads or renames the
  // file.
  std::ofstream out(platform::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out << content;
}

void saveByRename(const std::string& path, const std::string& content) {
  std::string staging = path + ".new";
  writeFile(staging, content);
  auto from = platform::pathFromUtf8(staging), to = platform::pathFromUtf8(path);
  std::error_code ec;
  // The rename is tried before the clock is checked, so at least one attempt is made; retries
  // follow 20 ms apart. If the last one fails, the exception leaves the ".new" file in place and
  // `path` not replaced.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);;) {
    std::filesystem::rename(from, to, ec);
    if (!ec || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ec) throw std::filesystem::filesystem_error("cannot save by rename", from, to, ec);
}

}  // namespace zrn::testing
