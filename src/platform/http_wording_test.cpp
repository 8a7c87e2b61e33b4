/*
 * Pins the error texts and kinds as literal strings, so that a change of wording has to be made
 * here as well. The first test runs a table of builder calls through one loop that compares
 * message and kind; the second covers the method word and the quoted address that are put before a
 * request's failure. Nothing here opens a connection: the socket and certificate failures are made
 * up by hand.
 */
#include "platform/http_wording.h"

#include <gtest/gtest.h>

#include <functional>

namespace zrn::platform::http {
namespace {

// Every failure text both clients make, byte for byte: the retry rule and the
// callers read them, so a changed word changes what the agent does.
TEST(HttpWording, EachFailureHasItsWordsAndKind) {
  // The three addresses differ in the form of their host; the port is always printed, even 80 and
  // 443.
  const Url v4{"http", "127.0.0.1", 3566, "/api/invoices"};
  // The host is given bare, so the brackets in the expected "[::1]:443" must come from hostPort.
  const Url v6{"https", "::1", 443, "/"};
  const Url named{"http", "terminal.lan", 80, "/"};
  struct Case {
    std::string name;
    // A callable rather than a finished Error, so that the builder runs inside the loop, under the
    // trace that names its case. The lambdas that capture do so by reference, so the addresses
    // above must outlive the table.
    std::function<Error()> make;
    std::string text;
    ErrorKind kind;
  };
  using F = SocketFailure;
  // System words are given in three ways: "ignored" must not show up in the refused text, an empty
  // text must do no harm where a fixed phrase exists, and "permission denied" or "broken pipe"
  // must come through unchanged. A new enum value needs a row here for its phrase and its kind.
  const Case cases[] = {
      {"refused", [&] { return connectFailed(v4, {F::Refused, "ignored"}); },
       "dial tcp 127.0.0.1:3566: connect: connection refused", ErrorKind::Refused},
      {"network unreachable", [&] { return connectFailed(v6, {F::NetworkUnreachable, {}}); },
       "dial tcp [::1]:443: connect: network unreachable", ErrorKind::Unreachable},
      {"no route", [&] { return connectFailed(v4, {F::HostUnreachable, {}}); },
       "dial tcp 127.0.0.1:3566: connect: no route to host", ErrorKind::Unreachable},
      {"name not found",
       [&] { return connectFailed(named, {F::NameNotFound, "no such host is known"}); },
       "dial tcp terminal.lan:80: connect: no such host is known", ErrorKind::Unreachable},
      {"system gave up", [&] { return connectFailed(v4, {F::TimedOut, {}}); },
       "dial tcp 127.0.0.1:3566: connect: connection timed out", ErrorKind::TimedOut},
      {"own wait ran out", [&] { return connectFailed(v4, {F::WaitExpired, {}}); },
       "dial tcp 127.0.0.1:3566: connect: i/o timeout", ErrorKind::TimedOut},
      {"reset", [&] { return connectFailed(v4, {F::Reset, {}}); },
       "dial tcp 127.0.0.1:3566: connect: connection reset by peer", ErrorKind::Other},
      {"no reason", [&] { return connectFailed(v4, {F::Unknown, {}}); },
       "dial tcp 127.0.0.1:3566: connect: connection failed", ErrorKind::Other},
      {"system words", [&] { return connectFailed(v4, {F::Other, "permission denied"}); },
       "dial tcp 127.0.0.1:3566: connect: permission denied", ErrorKind::Other},
      {"lookup", [&] { return hostNotFound(named); }, "dial tcp: lookup terminal.lan: no such host",
       ErrorKind::Unreachable},
      {"read", [&] { return transferFailed(Direction::Read, {F::Reset, {}}); },
       "read: connection reset by peer", ErrorKind::Other},
      {"write", [&] { return transferFailed(Direction::Write, {F::Other, "broken pipe"}); },
       "write: broken pipe", ErrorKind::Other},
      {"headers late", [] { return headersTimedOut(); },
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       ErrorKind::TimedOut},
      {"body late", [] { return bodyTimedOut(); },
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)",
       ErrorKind::TimedOut},
      {"closed before the answer", [] { return closedBeforeAnswer(); }, "EOF", ErrorKind::Other},
      {"closed in the body", [] { return closedInBody(); }, "unexpected EOF", ErrorKind::Other},
      {"unknown authority", [] { return certificateRefused(CertificateProblem::UnknownAuthority); },
       "tls: failed to verify certificate: x509: certificate signed by unknown authority",
       ErrorKind::Other},
      {"wrong host", [] { return certificateRefused(CertificateProblem::WrongHost); },
       "tls: failed to verify certificate: x509: certificate is not valid for this host name",
       ErrorKind::Other},
      {"expired", [] { return certificateRefused(CertificateProblem::Expired); },
       "tls: failed to verify certificate: x509: certificate has expired or is not yet valid",
       ErrorKind::Other},
      {"revoked", [] { return certificateRefused(CertificateProblem::Revoked); },
       "tls: failed to verify certificate: x509: certificate revoked", ErrorKind::Other},
      {"unverified", [] { return certificateRefused(CertificateProblem::Unverified); },
       "tls: failed to verify certificate: certificate verification failed", ErrorKind::Other},
      {"certificate, system words",
       [] { return certificateRefused(CertificateProblem::Other, "the certificate is invalid"); },
       "tls: failed to verify certificate: the certificate is invalid", ErrorKind::Other},
      {"tls", [] { return tlsFailed("handshake failure"); }, "tls: handshake failure",
       ErrorKind::Other},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failed check, since all rows share the same two lines below.
    SCOPED_TRACE(c.name);
    const Error e = c.make();
    // EXPECT rather than ASSERT: a wrong text still lets the kind and the remaining rows be
    // checked.
    EXPECT_EQ(e.message(), c.text);
    EXPECT_EQ(e.kind(), c.kind);
  }
}

TEST(HttpWording, RequestWordsNameTheMethodAsGoDoes) {
  // "get" shows that the first letter is raised and not just kept; the empty method must pass
  // through without a letter to raise.
  const std::pair<std::string, std::string> cases[] = {
      {"POST", "Post"}, {"GET", "Get"}, {"get", "Get"}, {"DELETE", "Delete"}, {"", ""},
  };
  for (const auto& [method, word] : cases) {
    EXPECT_EQ(methodWord(method), word);
  }
  // Only the method and the address reach the text; the body "{}" must not appear in it.
  EXPECT_EQ(requestWords({"POST", "http://127.0.0.1:1/api/invoices", {}, "{}"}),
            "Post \"http://127.0.0.1:1/api/invoices\"");
}

}  // namespace
}  // namespace zrn::platform::http
