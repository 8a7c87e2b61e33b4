// Placeholder bodies until the service-manager wrapper is built: the run and
// every verb fail, so that no invocation silently succeeds.
#include "core/service.h"

namespace zrn {

bool isServiceVerb(const std::string& word) {
  return word == "install" || word == "uninstall" || word == "start" || word == "stop" ||
         word == "restart";
}

Result<void> runService(Agent&) { return fail("the service run is not implemented yet"); }

Result<void> controlService(Agent&, const std::string& verb) {
  return fail("the service verb " + verb + " is not implemented yet");
}

}  // namespace zrn
