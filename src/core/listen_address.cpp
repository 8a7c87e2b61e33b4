/*
 * Turns a listen setting into a numeric loopback host and a port, or into an error. The text is
 * split first, then the port is checked, then the host, so a text with several faults reports the
 * earliest. No name is looked up: localhost is matched as a literal.
 */
#include "core/listen_address.h"

#include <charconv>

namespace zrn {

namespace {

// A dotted IPv4 address of four decimal parts 0..255; its parts.
bool readIPv4(std::string_view text, int (&parts)[4]) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text.front() != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    // Stops at a fourth digit, enough to see that the part is too long, so the number read below
    // always fits an int.
    while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9')
      ++digits;
    if (digits == 0 || digits > 3) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + digits, parts[i]);
    if (ec != std::errc() || parts[i] > 255) return false;
    text.remove_prefix(digits);
  }
  return text.empty();
}

}  // namespace

std::string ListenAddress::hostPort() const {
  return (ipv6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Result<ListenAddress> parseListenAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("no closing ] after the IPv6 address");
    host = text.substr(1, close - 1);
    if (close + 1 >= text.size() || text[close + 1] != ':') return fail("no port");
    port = text.substr(close + 2);
  } else {
    // The last colon splits "::1:8733" into "::1" and "8733"; the colons left in the host then
    // show an unbracketed IPv6 address.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("no port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 address needs brackets");
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit: "87x" yields 87 with `end` at the x, hence the
  // comparison. `value` is wider than the port, so 65536 is refused here, not wrapped to 0 by the
  // cast.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    return fail("the port is not a number from 1 to 65535");
  }
  ListenAddress out;
  out.port = static_cast<uint16_t>(value);
  int parts[4] = {};
  if (host == "localhost") {
    out.host = "127.0.0.1";
  } else if (host == "::1") {
    out.host = "::1";
  } else if (readIPv4(host, parts)) {
    if (parts[0] != 127) return fail("not a loopback address");
    out.host = std::string(host);
  } else {
    return fail("not a loopback address");
  }
  return out;
}

}  // namespace zrn
