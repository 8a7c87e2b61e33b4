// The console commands: `test`, `status`, `settings`, `attention`.
//
// Each runs on the main thread against the POS terminal, prints its results
// to standard output, writes its log lines to the agent log, and returns
// normally whatever happened (the outcome shows only in what it printed and
// saved). They expect agent.config, agent.logger and agent.client set.
#pragma once

#include <string>

#include "core/agent.h"
#include "core/error.h"

namespace zrn {

// True for exactly "test", "status", "settings" and "attention".
bool isConsoleCommand(const std::string& word);

// Runs the console command `word` (one of isConsoleCommand's words). An error
// means the command could not run at all; the commands themselves report
// their failures on the console and return success.
[[nodiscard]] Result<void> runConsoleCommand(Agent& agent, const std::string& word);

void runTest(Agent& agent);         // connection test with a test invoice
void getStatus(Agent& agent);       // the terminal's status
void getSettings(Agent& agent);     // the terminal's settings
void checkAttention(Agent& agent);  // is the terminal reachable and ready

}  // namespace zrn
