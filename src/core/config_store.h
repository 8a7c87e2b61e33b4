// ConfigStore: where config.ini lies and the configuration in force.
//
// The configuration is published whole: publish() replaces the pointer
// atomically, and a reader takes one snapshot per task or operation with
// current() and reads only that, so it never sees half of a reload. Only
// the start and the reload publish, and the reload runs on one thread (the
// config watcher), so writers need no lock of their own. Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/config.h"

namespace zrn {

class ConfigStore {
 public:
  explicit ConfigStore(std::string path) : path_(std::move(path)) {}
  // Published from the start, before anything that reads it is built.
  ConfigStore(std::string path, std::shared_ptr<const Config> config)
      : path_(std::move(path)), config_(std::move(config)) {}
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // The path of config.ini (UTF-8).
  const std::string& path() const { return path_; }
  // The folder that holds config.ini (status.json, test_response.json, ...).
  std::string dir() const;
  // The file `name` in that folder (UTF-8).
  std::string beside(std::string_view name) const;

  // The configuration in force; null before the first publish().
  std::shared_ptr<const Config> current() const { return config_.load(); }
  void publish(std::shared_ptr<const Config> config) { config_.store(std::move(config)); }

 private:
  const std::string path_;
  std::atomic<std::shared_ptr<const Config>> config_;
};

}  // namespace zrn
