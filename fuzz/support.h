// Helpers shared by the libFuzzer targets of this folder.
//
// A target checks properties as well as surviving its input: a broken
// property prints what was found and aborts, which libFuzzer reports as a
// crash and saves as a reproducer like any sanitizer finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace zrn::fuzz {

[[noreturn]] inline void broken(const char* property, std::string_view detail) {
  std::fprintf(stderr, "\n*** property broken: %s\n%.*s\n", property,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define ZRN_FUZZ_CHECK(cond, detail)                   \
  do {                                                 \
    if (!(cond)) ::zrn::fuzz::broken(#cond, (detail)); \
  } while (0)

// `second` is `first` written again: the same JSON value, bytes aside. (The
// JSON reader keeps no sign on an integer zero: -0.0 is written "-0", which
// reads back as 0 and is written "0".)
inline bool sameJsonValue(const std::string& first, const std::string& second) {
  return nlohmann::json::parse(first, nullptr, false) ==
         nlohmann::json::parse(second, nullptr, false);
}

// A logger that formats every line and keeps none of them, so that the
// formatting of log lines is fuzzed too.
inline std::shared_ptr<Logger> quietLogger() {
  return std::make_shared<Logger>(
      "", std::vector<Logger::Sink>{[](std::string_view line) { return !line.empty(); }});
}

// A file of this process under the system's temporary folder, rewritten for
// every input of the readers that take a path.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) {
    std::random_device random;
    path_ = platform::utf8FromPath(std::filesystem::temp_directory_path() /
                                   ("zrn-fuzz-" + std::to_string(random()) + "-" + name));
  }
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(platform::pathFromUtf8(path_), ignored);
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& write(std::string_view content) {
    if (auto ok = platform::writeFile(path_, std::string(content)); !ok) {
      broken("scratch file written", ok.error().message());
    }
    return path_;
  }

 private:
  std::string path_;
};

}  // namespace zrn::fuzz
