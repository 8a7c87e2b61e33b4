// ConsoleOutput: where console commands and the dry run print their lines.
#pragma once

#include <functional>
#include <string_view>

#include "platform/console.h"

namespace zrn {

// Takes UTF-8 bytes. An empty writer: standard output. Tests set it to
// capture the output; set it before any task starts, then only read it.
struct ConsoleOutput {
  std::function<void(std::string_view)> writer;
  void print(std::string_view text) const {
    if (writer) {
      writer(text);
    } else {
      platform::writeStdout(text);
    }
  }
};

}  // namespace zrn
