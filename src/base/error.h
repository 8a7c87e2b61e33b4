// Error: the one error type of the program.
//
// An Error carries the message text exactly as the system reports it (a
// lower-case phrase, the cause appended after a colon, e.g.
// "failed to create request: parse \"x\": invalid URL") and, where the error
// came from the operating system, its std::error_code so that callers can tell
// "file does not exist" apart from other failures.
//
// An Error also says what kind of failure it is (ErrorKind), set where it is
// made and kept by wrap(). Decisions that matter for the sale (may the
// terminal have signed it? does it ask for the PIN? may the file wait?) read
// the kind, never the wording: a message may quote an address or the
// terminal's own words.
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

// What kind of failure an Error is, as far as a caller decides on it.
enum class ErrorKind {
  Other,           // nothing a caller tells apart
  Unencodable,     // the request body could not be encoded: nothing was sent
  InvalidRequest,  // the address or a header cannot be sent: nothing was sent
  Refused,         // the connection was refused: nothing was sent
  Unreachable,     // no route, unreachable network or unknown host: nothing was sent
  TimedOut,        // the time limit struck; what the peer received is unknown
  Cancelled,       // the stop was requested ("context canceled")
  HttpStatus,      // the peer answered with an error status (httpStatus())
  PinRequired,     // the terminal refused until its PIN is entered (httpStatus())
  Unreadable,      // an answer arrived that could not be read
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}
  // An answer with an error status: kind HttpStatus or PinRequired.
  Error(std::string message, ErrorKind kind, int httpStatus)
      : message_(std::move(message)), kind_(kind), httpStatus_(httpStatus) {}

  // The stop was requested: "context canceled", as every cancelled request says.
  static Error cancelled() { return Error("context canceled", ErrorKind::Cancelled); }

  const std::string& message() const { return message_; }
  std::error_code code() const { return code_; }
  ErrorKind kind() const { return kind_; }
  // The answer's status for kinds HttpStatus and PinRequired, else 0.
  int httpStatus() const { return httpStatus_; }

  // True when the operating system reported that the file or folder does not
  // exist (ENOENT on POSIX, ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND on
  // Windows). The platform layer maps both onto std::errc::no_such_file_or_directory.
  bool isNotFound() const { return code_ == std::errc::no_such_file_or_directory; }

  // Wraps this error as the cause of a new one: wrap("failed to read") gives
  // "failed to read: <this message>", keeping the OS code, the kind and the
  // status.
  [[nodiscard]] Error wrap(const std::string& context) const {
    Error e(*this);
    e.message_ = context + ": " + message_;
    return e;
  }

  // This error under another kind (and status), the message unchanged.
  [[nodiscard]] Error as(ErrorKind kind, int httpStatus = 0) const {
    Error e(*this);
    e.kind_ = kind;
    e.httpStatus_ = httpStatus;
    return e;
  }

 private:
  std::string message_;
  std::error_code code_;
  ErrorKind kind_ = ErrorKind::Other;
  int httpStatus_ = 0;
};

// Result<void> for operations that yield no value.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace zrn
