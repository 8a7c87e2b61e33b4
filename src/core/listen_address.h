// The address of the shop's page, [Web] Listen.
//
// The page is for the person at this computer only: the address must be a
// loopback address (127.0.0.0/8 or ::1) with a port, written "127.0.0.1:8733"
// or "[::1]:8733". "localhost:8733" means 127.0.0.1. Pure; thread-safe.
//
// The page (web/server.h) listens on it; it sits in core because reading
// config.ini (config.h) checks the value and drops one that is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zrn {

struct ListenAddress {
  std::string host;  // numeric: "127.0.0.1", "::1"
  uint16_t port = 0;

  bool ipv6() const { return host.find(':') != std::string::npos; }
  // "127.0.0.1:8733", "[::1]:8733": as a browser writes it in the Host header.
  std::string hostPort() const;
  bool operator==(const ListenAddress&) const = default;
};

// Reads a [Web] Listen value. Errors name what is wrong ("not a loopback
// address", "no port").
[[nodiscard]] Result<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace zrn
