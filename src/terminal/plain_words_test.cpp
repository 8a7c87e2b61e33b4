/*
 * Builds errors by hand and compares the exact sentence plainWords gives for them; no request is
 * made. The first test runs through a table of causes, several wrapped in outer texts to show that
 * the cause underneath still decides the wording. The second checks the address that goes into
 * those sentences.
 */
#include "terminal/plain_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/http_wording.h"

namespace zrn {
namespace {

namespace http = platform::http;

// Each failure a shop meets, made as the HTTP clients and the terminal
// client make it, and wrapped as the hold wraps it.
struct Case {
  // Labels the case in a failure's output and has no part in the comparison.
  const char* what;
  Error error;
  std::string words;
};

TEST(PlainWords, EveryCauseAShopMeetsIsSaidInWords) {
  Config config;
  config.Endpoint = "http://127.0.0.1:3566/api/invoices";
  // Dereferenced unchecked, as the literal above is a valid address. The errors are made from
  // `url` and worded from `config`; both name the same host and port.
  const auto url = *platform::parseUrl(config.Endpoint);
  // Neighbouring cases differ in what decides. "PIN refused" and "PIN request never arrived" share
  // the text "PIN unlock failed", but the first has a 400 underneath and the second a refused
  // connection. "locked" is also a 400, told apart by its kind PinRequired. "PIN refused earlier"
  // is given no kind and so counts as Other, which pinRefused requires for that note. The
  // handshake error mentions an https address, yet the sentence takes its address from `config`.
  const std::vector<Case> cases = {
      {"nothing listens",
       http::connectFailed(url, {http::SocketFailure::Refused, ""})
           .wrap("Get \"http://127.0.0.1:3566/api/status\"")
           .wrap("status request failed")
           .wrap("POS terminal not ready"),
       "the terminal does not answer at 127.0.0.1:3566"},
      {"no route", http::connectFailed(url, {http::SocketFailure::HostUnreachable, ""}),
       "the terminal cannot be reached at 127.0.0.1:3566: is it switched on and connected?"},
      {"the name does not resolve",
       http::hostNotFound(url).wrap("Get \"http://127.0.0.1:3566/api/status\""),
       "the terminal's name 127.0.0.1 is not found: check [API] Endpoint"},
      {"time-out", http::headersTimedOut().wrap("Post \"http://127.0.0.1:3566/api/invoices\""),
       "the terminal did not answer in time at 127.0.0.1:3566"},
      {"certificate", http::certificateRefused(http::CertificateProblem::UnknownAuthority),
       "the secure connection to the terminal at 127.0.0.1:3566 fails (TLS): check the "
       "terminal's certificate"},
      {"handshake", http::tlsFailed("handshake failure").wrap("Get \"https://127.0.0.1:3566/\""),
       "the secure connection to the terminal at 127.0.0.1:3566 fails (TLS): check the "
       "terminal's certificate"},
      {"wrong token",
       Error("POS terminal not ready (HTTP 401): {\"message\":\"Unauthorized\"}",
             ErrorKind::HttpStatus, 401),
       "the terminal refuses the token: check [API] BearerToken"},
      {"forbidden", Error("API error (HTTP 403): Forbidden", ErrorKind::HttpStatus, 403),
       "the terminal refuses this agent (HTTP 403): check [API] BearerToken"},
      {"wrong path", Error("API error (HTTP 404): not found", ErrorKind::HttpStatus, 404),
       "the terminal has no such address (HTTP 404): check [API] Endpoint"},
      {"busy", Error("API error (HTTP 503): Service busy", ErrorKind::HttpStatus, 503),
       "the terminal is busy or not ready (HTTP 503)"},
      {"too many", Error("API error (HTTP 429): slow down", ErrorKind::HttpStatus, 429),
       "the terminal is busy or not ready (HTTP 429)"},
      {"locked", Error("API error (HTTP 400): PIN code is required", ErrorKind::PinRequired, 400),
       "the terminal is locked and asks for its PIN: check [API] PINCode"},
      {"PIN refused",
       Error("PIN unlock failed (HTTP 400): wrong PIN", ErrorKind::HttpStatus, 400)
           .wrap("PIN unlock failed")
           .wrap("POS terminal not ready"),
       "the terminal refuses the PIN: check [API] PINCode"},
      {"PIN refused earlier", Error("PIN unlock failed earlier today, retry tomorrow"),
       "the terminal refused the PIN earlier today: check [API] PINCode (the agent tries again "
       "when config.ini is saved)"},
      {"PIN request never arrived",
       http::connectFailed(url, {http::SocketFailure::Refused, ""})
           .wrap("PIN request failed")
           .wrap("PIN unlock failed"),
       "the terminal does not answer at 127.0.0.1:3566"},
      {"an answer that cannot be read",
       Error("POS terminal not ready (HTTP 200): <html>", ErrorKind::Unreadable),
       "the terminal's answer cannot be read"},
      {"a broken connection", http::closedBeforeAnswer(),
       "the connection to the terminal at 127.0.0.1:3566 failed"},
      {"a request that cannot be built",
       Error("failed to create request: bad header", ErrorKind::InvalidRequest),
       "no request can be made from config.ini: check [API] Endpoint and BearerToken"},
  };
  for (const Case& c : cases) {
    // An expectation that does not end the test, so one run reports all the cases that fail.
    EXPECT_EQ(plainWords(c.error, config), c.words) << c.what << ": " << c.error.message();
  }
}

// The address is the Endpoint's host and port, as a dial names it; an
// Endpoint that is no address is named as it stands.
TEST(PlainWords, TerminalAddressIsTheEndpointsHostAndPort) {
  Config config;
  for (const auto& [endpoint, address] : std::vector<std::pair<std::string, std::string>>{
           {"http://127.0.0.1:3566/api/invoices", "127.0.0.1:3566"},
           {"http://127.0.0.1/api/invoices", "127.0.0.1:80"},
           {"https://[::1]:8443/api/invoices", "[::1]:8443"},
           {"not an address", "not an address"}}) {
    // terminalAddress reads nothing but the Endpoint, so one Config serves all the cases and needs
    // no other setting.
    config.Endpoint = endpoint;
    EXPECT_EQ(terminalAddress(config), address) << endpoint;
  }
}

}  // namespace
}  // namespace zrn
