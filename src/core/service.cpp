// Service side of the entry point. The run is the foreground run for now;
// the service-manager wrapper and the verbs come later (the verbs fail
// meanwhile, so that no invocation silently succeeds).
#include "core/service.h"

#include "core/lifecycle.h"

namespace zrn {

bool isServiceVerb(const std::string& word) {
  return word == "install" || word == "uninstall" || word == "start" || word == "stop" ||
         word == "restart";
}

// The foreground run; the service-manager path joins it here later.
Result<void> runService(Agent& agent) {
  runForeground(agent);
  return {};
}

Result<void> controlService(Agent&, const std::string& verb) {
  return fail("the service verb " + verb + " is not implemented yet");
}

}  // namespace zrn
