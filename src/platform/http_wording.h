// The words of the HTTP clients' failures, in one place for the libcurl and
// the WinHTTP client. They follow Go's net/http client texts, and the retry
// rule and callers read them ("connection refused", "network unreachable",
// "timeout", "deadline exceeded"), so both clients must say the same thing for
// the same failure: each maps its own library's codes onto the failures
// below and takes the text from here. Pure and thread-safe.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http.h"

namespace zrn::platform::http {

// "POST" -> "Post", as Go names the method in its client errors.
std::string methodWord(std::string_view method);

// "host:port" as a dial names it; an IPv6 address stands in brackets.
std::string hostPort(const Url& url);

// `Post "http://127.0.0.1:1/api/invoices"`: every failure of a request starts
// with these words (Error::wrap).
std::string requestWords(const HttpRequest& request);

// What every send does before it starts: parses the address, checks the
// headers (checkHeaders) and looks at the stop. Fails, with requestWords
// first, when the request cannot be sent or the stop was requested.
[[nodiscard]] Result<Url> checkBeforeSending(const HttpRequest& request, std::stop_token stop);

// What the socket layer reported, as far as the words tell it apart.
enum class SocketFailure {
  Refused,             // "connection refused"
  NetworkUnreachable,  // "network unreachable"
  HostUnreachable,     // "no route to host"
  NameNotFound,        // the name did not resolve; the system's words
  TimedOut,            // the system gave up: "connection timed out"
  WaitExpired,         // the client's own wait ran out: "i/o timeout"
  Reset,               // "connection reset by peer"
  Unknown,             // failed without a reason: "connection failed"
  Other,               // the system's words
};

struct SocketError {
  SocketFailure failure = SocketFailure::Other;
  std::string systemWords;  // the system's text, lower case; read for NameNotFound and Other
};

// The socket error in the words Go prints for it.
std::string socketWords(const SocketError& error);

// "dial tcp HOST:PORT: connect: <socketWords>", of kind Refused, Unreachable
// or TimedOut where the socket error says so, else Other.
Error connectFailed(const Url& url, const SocketError& error);

// "dial tcp: lookup HOST: no such host", of kind Unreachable.
Error hostNotFound(const Url& url);

// "read: <socketWords>" or "write: <socketWords>": the connection failed
// while the request was sent or the answer read.
enum class Direction { Read, Write };
Error transferFailed(Direction direction, const SocketError& error);

// The time limit struck before the status and headers arrived:
// "context deadline exceeded (Client.Timeout exceeded while awaiting
// headers)", of kind TimedOut.
Error headersTimedOut();

// The time limit struck while the body was read: "context deadline exceeded
// (Client.Timeout or context cancellation while reading body)", of kind
// TimedOut.
Error bodyTimedOut();

// The connection ended before any answer: "EOF".
Error closedBeforeAnswer();

// The connection ended inside the body, or the answer's framing broke off:
// "unexpected EOF".
Error closedInBody();

// Why the server's certificate was not trusted.
enum class CertificateProblem {
  UnknownAuthority,  // "x509: certificate signed by unknown authority"
  WrongHost,         // "x509: certificate is not valid for this host name"
  Expired,           // "x509: certificate has expired or is not yet valid"
  Revoked,           // "x509: certificate revoked"
  Unverified,        // no reason given: "certificate verification failed"
  Other,             // the system's words
};

// "tls: failed to verify certificate: <reason>", the reason in Go's x509
// words, or `systemWords` for CertificateProblem::Other.
Error certificateRefused(CertificateProblem problem, std::string_view systemWords = {});

// Any other failure of the secure channel: "tls: <detail>".
Error tlsFailed(std::string_view detail);

// What a failure made by the functions above says, read back from its text
// (also once wrapped as the cause of another), for the words a person reads;
// decisions read the error's kind instead. True when the host name did not
// resolve (hostNotFound), or when the secure channel failed
// (certificateRefused, tlsFailed).
bool saysNameNotFound(const Error& error);
bool saysSecureChannelFailed(const Error& error);

}  // namespace zrn::platform::http
