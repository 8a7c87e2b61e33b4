// Error: the one error type of the program.
//
// An Error carries the message text exactly as the system reports it (a
// lower-case phrase, the cause appended after a colon, e.g.
// "failed to create request: parse \"x\": invalid URL") and, where the error
// came from the operating system, its std::error_code so that callers can tell
// "file does not exist" apart from other failures.
//
// Errors are values: operations return std::expected<T, Error>. No exception
// crosses a module boundary. Error is a plain value type, safe to copy and to
// hand between threads.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace zrn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }

  // True when the operating system reported that the file or folder does not
  // exist (ENOENT on POSIX, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND on
  // Windows). The platform layer maps both onto std::errc::no_such_file_or_directory.
  bool isNotFound() const { return code_ == std::errc::no_such_file_or_directory; }

  // Wraps this error as the cause of a new one: wrap("failed to read") gives
  // "failed to read: <this message>", keeping the OS code.
  [[nodiscard]] Error wrap(const std::string& context) const {
    return Error(context + ": " + message_, code_);
  }

 private:
  std::string message_;
  std::error_code code_;
};

// Result<void> for operations that yield no value.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zrn
