/*
 * Matches a command word to its function; both lists of words must stay equal, or a word accepted
 * by the first ends in the second's error.
 */
#include "diagnostics/commands.h"

namespace zrn {

bool isConsoleCommand(const std::string& word) {
  return word == "test" || word == "status" || word == "settings" || word == "attention";
}

Result<bool> runConsoleCommand(const CommandUses& cmd, const std::string& word) {
  if (word == "test") return runTest(cmd);
  if (word == "status") return getStatus(cmd);
  if (word == "settings") return getSettings(cmd);
  if (word == "attention") return checkAttention(cmd);
  return fail("unknown console command " + word);
}

}  // namespace zrn
