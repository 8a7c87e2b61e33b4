// Shared test fixtures: temporary folders and an agent whose log is captured.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/host.h"
#include "core/config.h"
#include "core/events.h"
#include "core/stop_signals.h"

namespace zrn::testing {

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with `name` (UTF-8).
  std::string join(const std::string& name) const;

 private:
  std::string path_;
};

// Log lines captured from an agent's logger, without prefix, date and line end.
class CapturedLog {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  bool contains(const std::string& message) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// An agent log whose lines go to `log`.
std::shared_ptr<Logger> loggerInto(std::shared_ptr<CapturedLog> log);

// The entries reported for the system event log (core/events.h) while it
// lives, recorded in order instead of written; the writer it replaced comes
// back at its end.
class RecordedEvents {
 public:
  RecordedEvents();
  ~RecordedEvents();
  RecordedEvents(const RecordedEvents&) = delete;
  RecordedEvents& operator=(const RecordedEvents&) = delete;

  // The texts of the entries of `event`.
  std::vector<std::string> of(Event event) const;
  size_t size() const;
  void clear();

 private:
  struct Entries {
    std::mutex mu;
    std::vector<std::pair<Event, std::string>> list;  // guarded by mu
  };
  std::shared_ptr<Entries> entries_ = std::make_shared<Entries>();
  EventWriter previous_;
};

// An agent for tests: config.ini path inside `dir`, the given Config
// published, a captured logger and a terminal client with the config's
// timeout, over `terminalHttp` when given (a FakeTerminal's client,
// fake_terminal.h), else the platform's. The host stops and destroys the
// pieces at the end.
struct TestAgent {
  std::shared_ptr<CapturedLog> log;
  std::unique_ptr<AgentHost> host;
};
TestAgent makeTestAgent(const TempDir& dir, Config config,
                        std::unique_ptr<platform::HttpClient> terminalHttp = nullptr);

// What a terminal request and a console command use, without the agent
// around them: config.ini's store in the test's folder with the Config
// published, a captured log, the stop signals, a console and a terminal
// client with the config's timeout (over the given HTTP client, else the
// platform's). Named as AgentHost names the same pieces.
class TerminalParts {
 public:
  TerminalParts(std::string configPath, std::shared_ptr<const Config> config,
                std::shared_ptr<Logger> logger, std::unique_ptr<platform::HttpClient> http);
  TerminalParts(const TerminalParts&) = delete;
  TerminalParts& operator=(const TerminalParts&) = delete;

  ConfigStore& config() { return config_; }
  Logger& logger() { return *logger_; }
  TerminalClient& terminal() { return terminal_; }
  StopSignals& stops() { return stops_; }
  ConsoleOutput& console() { return console_; }
  CommandUses commands() { return {config_, terminal_, *logger_, console_}; }

 private:
  ConfigStore config_;
  StopSignals stops_;
  ConsoleOutput console_;
  const std::shared_ptr<Logger> logger_;
  TerminalClient terminal_;
};
struct TestTerminal {
  std::shared_ptr<CapturedLog> log;
  std::unique_ptr<TerminalParts> host;
};
TestTerminal makeTestTerminal(const TempDir& dir, Config config,
                              std::unique_ptr<platform::HttpClient> http = nullptr);

// A Config whose folders lie under `dir` and whose endpoint is a closed
// loopback port; BearerToken "test-token".
Config testConfig(const TempDir& dir);

// Asks `pred` every `step` until it holds or `limit` has passed; its last answer.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

// Copies the zrnagent binary that the environment variable ZRNAGENT names
// into `dir`, where it finds its config.ini; returns the copy's path, or ""
// when ZRNAGENT names no binary.
std::string installAgent(const TempDir& dir);

// Reads / writes a whole file (binary).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

// How often `text` stands in `all` (overlapping matches counted).
size_t countIn(const std::string& all, const std::string& text);

// Saves `content` into `path` the way many editors do: a new file beside it,
// renamed over it. On Windows that rename is refused while another program
// (the agent reading its configuration) has the old file open; editors try
// again, and so does this, for up to five seconds.
void saveByRename(const std::string& path, const std::string& content);

}  // namespace zrn::testing
