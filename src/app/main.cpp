#include "platform/console.h"

int main() {
  zrn::platform::writeStderr("zrnagent: not built yet\n");
  return 1;
}
