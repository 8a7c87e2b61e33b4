// Directory change watcher: inotify on Linux, ReadDirectoryChangesW on Windows.
//
// Watches one folder (not recursive). Creation, a write, and a rename or move
// into the folder are reported (a rename into the folder counts as creation);
// removal and moves out are reported as Remove/Rename. When the OS reports
// lost events (queue overflow), an event with `overflow` set is delivered so
// that the caller can rescan the folder at once.
//
// next() may be called from one thread at a time; close() from any thread
// and makes next() return std::nullopt.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/error.h"

namespace zrn::platform {

struct WatchEvent {
  enum Op : unsigned { Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };
  std::string path;   // the watched folder joined with the file's name (UTF-8)
  unsigned ops = 0;   // a set of Op
  bool overflow = false;  // events were lost: rescan the folder
  std::optional<Error> error;  // a watcher error (path and ops then empty)
};

class DirectoryWatcher {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DirectoryWatcher>> create();
  virtual ~DirectoryWatcher() = default;
  DirectoryWatcher(const DirectoryWatcher&) = delete;
  DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

  // Starts watching `dir`.
  [[nodiscard]] virtual Result<void> add(const std::string& dir) = 0;

  // Waits for the next event or error. Returns std::nullopt when the watcher
  // was closed or `stop` was requested.
  virtual std::optional<WatchEvent> next(std::stop_token stop) = 0;

  virtual void close() = 0;

 protected:
  DirectoryWatcher() = default;
};

}  // namespace zrn::platform
