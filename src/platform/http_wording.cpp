/*
 * Turns the failures of an HTTP request into error texts and kinds that do not depend on the HTTP
 * library in use. A client first calls checkBeforeSending; later it describes what went wrong as a
 * SocketFailure or CertificateProblem, and the functions here put the words around it. Two
 * constants are shared between the functions that write a text and those that recognise it again,
 * so both sides change together. Nothing is kept between calls.
 */
#include "platform/http_wording.h"

#include "base/ascii.h"

namespace zrn::platform::http {

namespace {

// The words that mark the failures read back by saysNameNotFound and
// saysSecureChannelFailed.
constexpr std::string_view kNoSuchHost = ": no such host";
constexpr std::string_view kTls = "tls: ";

// Finds the words only at the start or right after ": ", where a wrapped cause begins. So "tls: x"
// and "Post \"...\": tls: x" both match, but "mytls: x" does not.
bool startsOrFollowsColon(std::string_view text, std::string_view words) {
  return text.starts_with(words) || text.find(": " + std::string(words)) != std::string_view::npos;
}

}  // namespace

std::string methodWord(std::string_view method) {
  std::string word = ascii::toLower(method);
  // An empty method stays empty; without the check there would be no first letter to change.
  if (!word.empty()) word[0] = ascii::toUpper(word[0]);
  return word;
}

std::string hostPort(const Url& url) {
  // Url keeps an IPv6 address without brackets, so a colon in the host marks one: "::1" with port
  // 443 becomes "[::1]:443".
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return host + ":" + std::to_string(url.port);
}

std::string requestWords(const HttpRequest& request) {
  return methodWord(request.method) + " \"" + request.url + "\"";
}

// The order decides which error wins: a bad address is reported before a bad header, and both
// before a requested stop. Each is wrapped in the request's words.
Result<Url> checkBeforeSending(const HttpRequest& request, std::stop_token stop) {
  auto failed = [&request](const Error& cause) { return fail(cause.wrap(requestWords(request))); };
  auto url = parseUrl(request.url);
  if (!url) return failed(url.error());
  if (auto ok = checkHeaders(request); !ok) return failed(ok.error());
  if (stop.stop_requested()) return failed(Error::cancelled());
  return url;
}

std::string socketWords(const SocketError& error) {
  // There is no default, so a compiler can warn when a new SocketFailure has no case. NameNotFound
  // and Other leave the switch and use the system's own text.
  switch (error.failure) {
    case SocketFailure::Refused:
      return "connection refused";
    case SocketFailure::NetworkUnreachable:
      return "network unreachable";
    case SocketFailure::HostUnreachable:
      return "no route to host";
    case SocketFailure::TimedOut:
      return "connection timed out";
    case SocketFailure::WaitExpired:
      return "i/o timeout";
    case SocketFailure::Reset:
      return "connection reset by peer";
    case SocketFailure::Unknown:
      return "connection failed";
    case SocketFailure::NameNotFound:
    case SocketFailure::Other:
      break;
  }
  return error.systemWords;
}

namespace {

// What a failed connect means for the caller: refused, or never on its way.
ErrorKind connectKind(SocketFailure failure) {
  // The two timeouts share a kind although socketWords words them differently. Reset, Unknown and
  // Other fall to the default.
  switch (failure) {
    case SocketFailure::Refused:
      return ErrorKind::Refused;
    case SocketFailure::NetworkUnreachable:
    case SocketFailure::HostUnreachable:
    case SocketFailure::NameNotFound:
      return ErrorKind::Unreachable;
    case SocketFailure::TimedOut:
    case SocketFailure::WaitExpired:
      return ErrorKind::TimedOut;
    default:
      return ErrorKind::Other;
  }
}

std::string certificateReason(CertificateProblem problem, std::string_view systemWords) {
  // `systemWords` is used only for Other; for the named problems it is ignored.
  switch (problem) {
    case CertificateProblem::UnknownAuthority:
      return "x509: certificate signed by unknown authority";
    case CertificateProblem::WrongHost:
      return "x509: certificate is not valid for this host name";
    case CertificateProblem::Expired:
      return "x509: certificate has expired or is not yet valid";
    case CertificateProblem::Revoked:
      return "x509: certificate revoked";
    case CertificateProblem::Unverified:
      return "certificate verification failed";
    case CertificateProblem::Other:
      break;
  }
  return std::string(systemWords);
}

}  // namespace

Error connectFailed(const Url& url, const SocketError& error) {
  return Error("dial tcp " + hostPort(url) + ": connect: " + socketWords(error),
               connectKind(error.failure));
}

Error hostNotFound(const Url& url) {
  // Ends in kNoSuchHost, which saysNameNotFound looks for; words added after it would break that.
  return Error("dial tcp: lookup " + url.host + std::string(kNoSuchHost), ErrorKind::Unreachable);
}

Error transferFailed(Direction direction, const SocketError& error) {
  // No kind is passed, even for a timeout: connectKind applies only to a failed connect.
  return Error((direction == Direction::Read ? "read: " : "write: ") + socketWords(error));
}

Error headersTimedOut() {
  return Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
               ErrorKind::TimedOut);
}

Error bodyTimedOut() {
  return Error(
      "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
      ErrorKind::TimedOut);
}

Error closedBeforeAnswer() { return Error("EOF"); }

Error closedInBody() { return Error("unexpected EOF"); }

Error certificateRefused(CertificateProblem problem, std::string_view systemWords) {
  return Error(std::string(kTls) +
               "failed to verify certificate: " + certificateReason(problem, systemWords));
}

Error tlsFailed(std::string_view detail) { return Error(std::string(kTls) + std::string(detail)); }

bool saysNameNotFound(const Error& error) {
  // The kind alone is not enough, as an unreachable network has it too. The text is compared at
  // its end because wrapping adds words in front.
  return error.kind() == ErrorKind::Unreachable && error.message().ends_with(kNoSuchHost);
}

bool saysSecureChannelFailed(const Error& error) {
  // Goes by the text alone, since certificateRefused and tlsFailed set no kind of their own.
  return startsOrFollowsColon(error.message(), kTls);
}

}  // namespace zrn::platform::http
