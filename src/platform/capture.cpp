#include "platform/capture.h"

#include <utility>

namespace zrn::platform {

void Capture::start(Look look, std::function<void()> close) {
  reader_ =
      std::jthread([this, look = std::move(look), close = std::move(close)](std::stop_token stop) {
        run(stop, look);
        close();
      });
}

void Capture::finish() {
  reader_.request_stop();
  if (reader_.joinable()) reader_.join();
}

std::string Capture::text() const {
  MutexLock lock(mu_);
  return data_;
}

void Capture::run(std::stop_token stop, const Look& look) {
  char buf[8192];
  for (;;) {
    // Read before the look: what the child wrote before it ended is taken
    // by the look that follows the stop.
    bool stopping = stop.stop_requested();
    auto n = look(buf, sizeof buf, stopping);
    if (!n) return;
    if (*n == 0) {
      if (stopping) return;
      continue;
    }
    MutexLock lock(mu_);
    data_.append(buf, *n);
  }
}

}  // namespace zrn::platform
