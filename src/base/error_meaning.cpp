#include "base/error_meaning.h"

#include <array>
#include <string_view>

namespace zrn {
namespace {

// A column whose answer depends on the answer's status.
enum class By { No, Yes, Status };

struct Meaning {
  ErrorKind kind;
  bool refusedForCertain;  // nothing can have been signed
  By terminalsSakeOnSubmission;
  By lookupWaits;
};

// clang-format off
constexpr std::array kMeanings = {
  //       kind                       refused  submission:     look-up:
  //                                  for sure terminal's sake waits
  Meaning{ErrorKind::Other,          false,   By::No,         By::Yes},
  Meaning{ErrorKind::Unencodable,    true,    By::No,         By::No},
  Meaning{ErrorKind::InvalidRequest, true,    By::Yes,        By::No},
  Meaning{ErrorKind::Refused,        true,    By::Yes,        By::Yes},
  Meaning{ErrorKind::Unreachable,    true,    By::Yes,        By::Yes},
  Meaning{ErrorKind::TimedOut,       false,   By::No,         By::Yes},
  Meaning{ErrorKind::Cancelled,      false,   By::No,         By::Yes},
  Meaning{ErrorKind::HttpStatus,     true,    By::Status,     By::Status},
  Meaning{ErrorKind::PinRequired,    true,    By::Status,     By::Yes},
  Meaning{ErrorKind::Unreadable,     false,   By::No,         By::Yes},
};
// clang-format on

constexpr bool everyKindOnceInOrder() {
  for (size_t i = 0; i < kMeanings.size(); ++i) {
    if (static_cast<size_t>(kMeanings[i].kind) != i) return false;
  }
  return true;
}
static_assert(everyKindOnceInOrder(), "one row per ErrorKind, in the enum's order");

const Meaning& meaningOf(const Error& err) { return kMeanings[static_cast<size_t>(err.kind())]; }

bool decide(By by, bool byStatus) { return by == By::Yes || (by == By::Status && byStatus); }

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

bool refusedForCertain(const Error& err) { return meaningOf(err).refusedForCertain; }

bool submissionRefusedForTheTerminalsSake(const Error& err) {
  const int s = err.httpStatus();
  return refusedForCertain(err) && decide(meaningOf(err).terminalsSakeOnSubmission,
                                          (s >= 500 && s <= 599) || s == 401 || s == 403);
}

bool lookupFailedForTheMoment(const Error& err) {
  const int s = err.httpStatus();
  return decide(meaningOf(err).lookupWaits, (s >= 500 && s <= 599) || s == 408 || s == 429);
}

// The words are the rule: it was specified on the texts the client and the
// terminal write ("HTTP 503", "connection refused", "context deadline
// exceeded"), and a 503 "Service timeout, try later" must not be retried
// while a 503 "Service busy" is. The kinds above decide everything else.
bool isRetryableError(const Error& err) {
  const auto& t = err.message();
  if (contains(t, "HTTP 4") || contains(t, "timeout") || contains(t, "deadline exceeded"))
    return false;
  return contains(t, "HTTP 5") || contains(t, "connection refused") ||
         contains(t, "network unreachable");
}

}  // namespace zrn
