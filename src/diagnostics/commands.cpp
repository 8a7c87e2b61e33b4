// Placeholder bodies until the console commands are built: every command
// refuses to run, so that no invocation silently succeeds.
#include "diagnostics/commands.h"

#include "platform/console.h"

namespace zrn {
namespace {

void notYet(const char* word) {
  platform::writeStdout(std::string("The console command ") + word +
                        " is not implemented yet\n");
}

}  // namespace

bool isConsoleCommand(const std::string& word) {
  return word == "test" || word == "status" || word == "settings" || word == "attention";
}

Result<void> runConsoleCommand(Agent& agent, const std::string& word) {
  (void)agent;
  return fail("console command " + word + " is not implemented yet");
}

void runTest(Agent&) { notYet("test"); }
void getStatus(Agent&) { notYet("status"); }
void getSettings(Agent&) { notYet("settings"); }
void checkAttention(Agent&) { notYet("attention"); }

}  // namespace zrn
