// The console commands: `test`, `status`, `settings`, `attention`.
//
// Each runs on the main thread against the POS terminal, prints its results
// to standard output, writes its log lines to the agent log, and returns
// whether its check passed, so that the process can tell a script (exit
// status 1 for a failed check). They expect agent.config, agent.logger and
// agent.terminal set.
#pragma once

#include <string>

#include "base/error.h"
#include "core/agent.h"

namespace zrn {

// True for exactly "test", "status", "settings" and "attention".
bool isConsoleCommand(const std::string& word);

// Runs the console command `word` (one of isConsoleCommand's words) and
// returns whether its check passed. An error means the command could not run
// at all.
[[nodiscard]] Result<bool> runConsoleCommand(Agent& agent, const std::string& word);

// Each returns true when its check passed: `test` when the terminal signed
// (or the dry run answered) the test invoice; `status` and `settings` when
// the terminal answered 200; `attention` when it answered 200. A request
// that could not be made or sent, a refusal and a failed PIN unlock are
// failures. A file that could not be saved is not.
bool runTest(Agent& agent);         // connection test with a test invoice
bool getStatus(Agent& agent);       // the terminal's status
bool getSettings(Agent& agent);     // the terminal's settings
bool checkAttention(Agent& agent);  // is the terminal reachable and ready

}  // namespace zrn
