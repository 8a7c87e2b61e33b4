#include "diagnostics/commands.h"

namespace zrn {

bool isConsoleCommand(const std::string& word) {
  return word == "test" || word == "status" || word == "settings" || word == "attention";
}

Result<bool> runConsoleCommand(Agent& agent, const std::string& word) {
  if (word == "test") return runTest(agent);
  if (word == "status") return getStatus(agent);
  if (word == "settings") return getSettings(agent);
  if (word == "attention") return checkAttention(agent);
  return fail("unknown console command " + word);
}

}  // namespace zrn
