// Background programs: start a program with arguments, ask whether it still
// runs, end it. Used by the tests to run the terminal simulator.
//
// Not thread-safe per object; separate objects are independent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace zrn::platform {

// `path` (UTF-8) as a program started through Spawned sees it: unchanged,
// except for a Windows program under Wine, where the started program is a
// Linux one and gets the Linux path of the file.
std::string spawnedPath(const std::string& path);

class Spawned {
 public:
  // Starts `program` (a path, UTF-8) with `args` (argv[1..]). Its standard
  // input and output are the null device; its standard error is inherited.
  [[nodiscard]] static Result<std::unique_ptr<Spawned>> start(const std::string& program,
                                                              const std::vector<std::string>& args);

  // Ends the program if it still runs, and waits for it.
  virtual ~Spawned() = default;
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  // False once the program has ended. A program that the system does not let
  // this process follow (a Linux program started by a Windows program under
  // Wine) counts as running; end such a program by other means.
  virtual bool running() = 0;

  // Ends the program (politely first, then by force after a short wait) and
  // waits for it to end.
  virtual void stop() = 0;

 protected:
  Spawned() = default;
};

}  // namespace zrn::platform
