#include "diagnostics/commands.h"

namespace zrn {

bool isConsoleCommand(const std::string& word) {
  return word == "test" || word == "status" || word == "settings" || word == "attention";
}

Result<void> runConsoleCommand(Agent& agent, const std::string& word) {
  if (word == "test") {
    runTest(agent);
  } else if (word == "status") {
    getStatus(agent);
  } else if (word == "settings") {
    getSettings(agent);
  } else if (word == "attention") {
    checkAttention(agent);
  } else {
    return fail("unknown console command " + word);
  }
  return {};
}

}  // namespace zrn
