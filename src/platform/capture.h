// How a child's output is collected (platform-internal): one reader thread
// per pipe, with the OS's look at the pipe given by each process.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace zrn::platform {

// Collects one pipe's bytes until the writer closes it. Once finish() is
// called (the child has ended), it takes what is still buffered and stops
// even if a grandchild keeps the pipe open.
class Capture {
 public:
  // One look at the pipe: reads up to `size` bytes into `buf` and returns
  // how many; 0 when nothing was there (after a short wait for it, unless
  // `stopping`); nullopt when the pipe has ended or failed.
  using Look =
      std::function<std::optional<std::size_t>(char* buf, std::size_t size, bool stopping)>;

  // Starts the reader; `close` releases the pipe when it ends.
  void start(Look look, std::function<void()> close);
  // Takes what is still buffered and joins the reader.
  void finish();
  std::string text() const;

 private:
  void run(std::stop_token stop, const Look& look);

  mutable Mutex mu_;
  std::string data_ GUARDED_BY(mu_);
  std::jthread reader_;
};

// A child's standard output and standard error, each on its own Capture.
// Thread-safe: one thread joins the readers, the others wait for it.
class ChildOutput {
 public:
  void start(Capture::Look out, std::function<void()> closeOut, Capture::Look err,
             std::function<void()> closeErr) {
    out_.start(std::move(out), std::move(closeOut));
    err_.start(std::move(err), std::move(closeErr));
  }
  // Called once the child has ended.
  void finish() {
    MutexLock lock(mu_);
    out_.finish();
    err_.finish();
  }
  std::string out() const { return out_.text(); }
  std::string err() const { return err_.text(); }

 private:
  Mutex mu_;
  Capture out_;
  Capture err_;
};

}  // namespace zrn::platform
