// The console commands: `test`, `status`, `settings`, `attention`.
//
// Each runs on the main thread against the POS terminal, prints its results
// to standard output, writes its log lines to the agent log, and returns
// whether its check passed, so that the process can tell a script (exit
// status 1 for a failed check).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config_store.h"
#include "core/console_output.h"
#include "core/log.h"

namespace zrn {

class TerminalClient;

// What the console commands use: the configuration in force (one snapshot
// per command) and the folder of config.ini, where answers are saved; the
// terminal client; the agent log; the console output. Copying it copies the
// references only.
struct CommandUses {
  const ConfigStore& config;
  TerminalClient& terminal;
  Logger& logger;
  const ConsoleOutput& console;

  void print(std::string_view text) const { console.print(text); }
};

// True for exactly "test", "status", "settings" and "attention".
bool isConsoleCommand(const std::string& word);

// Runs the console command `word` (one of isConsoleCommand's words) and
// returns whether its check passed. An error means the command could not run
// at all.
[[nodiscard]] Result<bool> runConsoleCommand(const CommandUses& cmd, const std::string& word);

// Each returns true when its check passed: `test` when the terminal signed
// (or the dry run answered) the test invoice; `status` and `settings` when
// the terminal answered 200; `attention` when it answered 200. A request
// that could not be made or sent, a refusal and a failed PIN unlock are
// failures. A file that could not be saved is not.
bool runTest(const CommandUses& cmd);         // connection test with a test invoice
bool getStatus(const CommandUses& cmd);       // the terminal's status
bool getSettings(const CommandUses& cmd);     // the terminal's settings
bool checkAttention(const CommandUses& cmd);  // is the terminal reachable and ready

}  // namespace zrn
