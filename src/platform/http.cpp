// Request-address parsing shared by the libcurl and WinHTTP clients, so that
// both refuse the same addresses with the same texts.
#include "platform/http.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/ascii.h"

namespace zrn::platform {
namespace {

// Returning std::unexpected lets one helper serve functions that return Result<Url> and functions
// that return Result<void>. The kind is set here, so refusals built through it share
// InvalidRequest.
std::unexpected<Error> invalid(std::string message) {
  return fail(Error(std::move(message), ErrorKind::InvalidRequest));
}

std::unexpected<Error> parseError(const std::string& url, const std::string& what) {
  return invalid("parse \"" + url + "\": " + what);
}

// Bytes that may stand in a request target unchanged.
bool targetByteOk(unsigned char c) {
  // Space, control bytes, DEL and bytes from 0x80 up need encoding. '%' passes below, so an escape
  // already present in the address is not encoded twice.
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

std::string encodeTarget(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    if (targetByteOk(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first: for 0xD0, c >> 4 is 13 ('D') and c & 15 is 0, which gives "%D0".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool hostByteOk(unsigned char c) {
  // Bytes from 0x80 up pass, so a non-ASCII host name goes through as raw bytes, neither encoded
  // nor refused.
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c >= 0x80;
}

}  // namespace

Result<Url> parseUrl(const std::string& url) {
  // A space is let through here: in the target it is later encoded as %20, in the host it is
  // refused by name.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return parseError(url, "net/url: invalid control character in URL");
  }
  Url out;
  auto sep = url.find("://");
  std::string scheme =
      sep == std::string::npos ? "" : ascii::toLower(std::string_view(url).substr(0, sep));
  // This must return before the substr below: without "://", sep is npos and sep + 3 would wrap
  // round to a small offset.
  if (scheme != "http" && scheme != "https") {
    return invalid("unsupported protocol scheme \"" + scheme + "\"");
  }
  out.scheme = scheme;
  std::string_view rest = std::string_view(url).substr(sep + 3);
  auto authEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  // The last '@' ends the user information. It has to go before the port is looked for, since
  // "user:pw@host" holds a colon of its own.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);  // user information is not sent
  }

  std::string_view host;
  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return parseError(url, "missing ']' in host");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return parseError(url, "invalid port \"" + std::string(after) + "\" after host");
      }
      hasPort = true;
      portText = after.substr(1);
    }
    for (unsigned char c : host) {
      if (!std::isxdigit(c) && c != ':' && c != '.' && c != '%') {
        return parseError(
            url, "invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
      }
    }
  } else {
    // Without a colon, substr(0, npos) keeps the whole authority. An IPv6 address without brackets
    // splits at its last colon: "::1" leaves ":" as the host, which the loop below refuses.
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      hasPort = true;
      portText = authority.substr(colon + 1);
    }
    for (unsigned char c : host) {
      if (!hostByteOk(c)) {
        return parseError(
            url, "invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
      }
    }
  }
  if (host.empty()) return invalid("http: no Host in request URL");
  out.host = std::string(host);

  out.port = scheme == "https" ? 443 : 80;
  if (hasPort && !portText.empty()) {
    int port = 0;
    bool ok = portText.size() <= 5;
    for (char c : portText) {
      if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
      port = port * 10 + (c - '0');
    }
    if (!ok || port < 1 || port > 65535) {
      return parseError(url, "invalid port \":" + std::string(portText) + "\" after host");
    }
    out.port = port;
  }

  // The fragment goes first, then a missing slash is added: "?x=1#frag" becomes "?x=1" and then
  // "/?x=1".
  std::string_view target = tail.substr(0, tail.find('#'));
  out.target =
      target.empty() || target.front() != '/' ? "/" + encodeTarget(target) : encodeTarget(target);
  return out;
}

Result<void> checkUrl(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  return {};
}

Result<void> checkHeaders(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f &&
                 std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
        })) {
      return invalid("invalid header name \"" + name + "\"");
    }
    // The explicit length 3 keeps NUL in the set; a view made from the bare literal would end
    // before it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return invalid("invalid header value for \"" + name + "\"");
    }
  }
  return {};
}

Result<void> checkRequest(const HttpRequest& request) {
  // The address comes first, so a request with both a bad address and a bad header reports the
  // address.
  if (auto ok = checkUrl(request.url); !ok) return ok;
  return checkHeaders(request);
}

}  // namespace zrn::platform
