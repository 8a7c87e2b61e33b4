#include "core/logfile.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"

namespace zrn {
namespace {

// The numbers of the backups of `path` that exist ("agent.log.7" gives 7),
// highest first.
std::vector<int> backupNumbers(const std::string& path) {
  auto p = platform::pathFromUtf8(path);
  std::string dir = platform::utf8FromPath(p.parent_path());
  if (dir.empty()) dir = ".";
  const std::string stem = platform::utf8FromPath(p.filename()) + ".";
  std::vector<int> numbers;
  for (const auto& name : platform::listMatching(dir, "*")) {
    if (!name.starts_with(stem) || name.size() == stem.size()) continue;
    std::string_view digits(name);
    digits.remove_prefix(stem.size());
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec == std::errc() && end == digits.data() + digits.size() && n > 0) numbers.push_back(n);
  }
  std::sort(numbers.rbegin(), numbers.rend());
  return numbers;
}

}  // namespace

LogFile::LogFile(std::string path, std::unique_ptr<platform::OutputFile> out, uint64_t size,
                 LogLimits limits)
    : path_(std::move(path)), out_(std::move(out)), size_(size), limits_(limits) {}

Result<std::unique_ptr<LogFile>> LogFile::open(const std::string& path, LogLimits limits) {
  auto out = platform::OutputFile::open(path, platform::OutputFile::Mode::Append);
  if (!out) return fail(out.error());
  auto info = platform::statFile(path);
  uint64_t size = info ? info->size : 0;
  return std::unique_ptr<LogFile>(new LogFile(path, std::move(*out), size, limits));
}

std::string LogFile::backupPath(const std::string& path, int number) {
  return path + "." + std::to_string(number);
}

bool LogFile::write(std::string_view line) {
  if (limits_.maxBytes > 0 && size_ > 0 && size_ + line.size() > limits_.maxBytes &&
      size_ >= retryAt_) {
    if (auto rotated = rotate(); rotated) {
      failure_.reset();
      failureReported_ = false;
      retryAt_ = 0;
    } else {
      if (!failure_) failure_ = rotated.error().message();
      // A file that cannot be renamed now is tried again after a sixteenth
      // of the limit more, not at every line.
      retryAt_ = size_ + std::max<uint64_t>(1, limits_.maxBytes / 16);
    }
  }
  if (!out_->write(line)) return false;
  size_ += line.size();
  return true;
}

std::optional<std::string> LogFile::takeRotationFailure() {
  if (!failure_ || failureReported_) return std::nullopt;
  failureReported_ = true;
  return failure_;
}

Result<void> LogFile::rotate() {
  const int keep = std::max(0, limits_.maxBackups);
  // Backups beyond the number kept go first, also those left from a larger
  // MaxBackups; the one at the limit would be pushed past it.
  std::vector<int> numbers = backupNumbers(path_);
  for (int n : numbers) {
    if (n >= std::max(keep, 1)) (void)platform::removeFile(backupPath(path_, n));
  }
  for (int n : numbers) {
    if (n >= keep) continue;
    if (auto moved = platform::renameNoReplace(backupPath(path_, n), backupPath(path_, n + 1));
        !moved) {
      return fail(moved.error());
    }
  }
  const std::string first = backupPath(path_, 1);
  if (auto moved = platform::renameNoReplace(path_, first); !moved) return fail(moved.error());
  auto fresh = platform::OutputFile::open(path_, platform::OutputFile::Mode::Append);
  // Without a new file the lines go on into the renamed one: late, but kept.
  if (!fresh) return fail(fresh.error());
  out_ = std::move(*fresh);
  size_ = 0;
  if (keep == 0) (void)platform::removeFile(first);
  return {};
}

}  // namespace zrn
