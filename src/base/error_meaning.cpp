#include "base/error_meaning.h"

#include <array>
#include <string>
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
  // For a person; "{}" stands for the terminal's address. Empty: the
  // answer's status says it (kStatusWords).
  std::string_view words;
};

// clang-format off
constexpr std::array kMeanings = {
  //       kind                       refused  submission:     look-up:
  //                                  for sure terminal's sake waits
  Meaning{ErrorKind::Other,          false,   By::No,         By::Yes,
          "the connection to the terminal at {} failed"},
  Meaning{ErrorKind::Unencodable,    true,    By::No,         By::No,
          "the sale cannot be written as an invoice"},
  Meaning{ErrorKind::InvalidRequest, true,    By::Yes,        By::No,
          "no request can be made from config.ini: check [API] Endpoint and BearerToken"},
  Meaning{ErrorKind::Refused,        true,    By::Yes,        By::Yes,
          "the terminal does not answer at {}"},
  Meaning{ErrorKind::Unreachable,    true,    By::Yes,        By::Yes,
          "the terminal cannot be reached at {}: is it switched on and connected?"},
  Meaning{ErrorKind::TimedOut,       false,   By::No,         By::Yes,
          "the terminal did not answer in time at {}"},
  Meaning{ErrorKind::Cancelled,      false,   By::No,         By::Yes,
          "the agent is stopping"},
  Meaning{ErrorKind::HttpStatus,     true,    By::Status,     By::Status,
          ""},
  Meaning{ErrorKind::PinRequired,    true,    By::Status,     By::Yes,
          "the terminal is locked and asks for its PIN: check [API] PINCode"},
  Meaning{ErrorKind::Unreadable,     false,   By::No,         By::Yes,
          "the terminal's answer cannot be read"},
};

// The words of an answer with an error status, by status (0: any other).
struct StatusWords {
  int first, last;
  std::string_view words;  // "{}" stands for the status
};
constexpr std::array kStatusWords = {
  StatusWords{401, 401, "the terminal refuses the token: check [API] BearerToken"},
  StatusWords{403, 403, "the terminal refuses this agent (HTTP 403): check [API] BearerToken"},
  StatusWords{404, 404, "the terminal has no such address (HTTP 404): check [API] Endpoint"},
  StatusWords{408, 408, "the terminal is busy or not ready (HTTP {})"},
  StatusWords{429, 429, "the terminal is busy or not ready (HTTP {})"},
  StatusWords{500, 599, "the terminal is busy or not ready (HTTP {})"},
  StatusWords{0,   0,   "the terminal refused the request (HTTP {})"},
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

std::string filledIn(std::string_view words, std::string_view value) {
  std::string out(words);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

}  // namespace

std::string plainMeaning(const Error& err, std::string_view address) {
  const Meaning& m = meaningOf(err);
  if (!m.words.empty()) return filledIn(m.words, address);
  const int s = err.httpStatus();
  for (const StatusWords& w : kStatusWords) {
    if ((s >= w.first && s <= w.last) || w.first == 0) return filledIn(w.words, std::to_string(s));
  }
  return {};
}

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
