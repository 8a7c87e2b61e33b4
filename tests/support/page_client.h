// A plain HTTP/1.1 client for the tests of the shop's page: it sends exactly
// the request line, headers and body it is given (a foreign Host header, an
// oversized header, no token), on its own connection to 127.0.0.1, and
// reads one answer. Built on Boost.Beast, as the page is.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zrn::testing {

struct PageAnswer {
  int status = 0;  // 0: no answer (the connection was refused or closed)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const;
};

struct PageRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // Host is not added
  std::string body;
};

// Sends `request` to 127.0.0.1:`port` and reads the answer (5 s at most).
PageAnswer pageRequest(uint16_t port, const PageRequest& request);

// GET `target` with the Host header "127.0.0.1:<port>".
PageAnswer pageGet(uint16_t port, const std::string& target);

// A POST of the form `body` with this page's Host, the token as
// X-Page-Token (none when empty).
PageAnswer pagePost(uint16_t port, const std::string& target, const std::string& body,
                    const std::string& token);

// A loopback port that was free a moment ago.
uint16_t freeLoopbackPort();

// True while something accepts connections on 127.0.0.1:`port`.
bool acceptsConnections(uint16_t port);

}  // namespace zrn::testing
