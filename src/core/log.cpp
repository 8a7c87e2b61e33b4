#include "core/log.h"

namespace zrn {

void Logger::log(std::string_view message) {
  std::string line = prefix_;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  for (auto& sink : sinks_) sink(line);
}

}  // namespace zrn
