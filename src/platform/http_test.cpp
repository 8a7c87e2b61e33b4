#include "platform/http.h"

#include <gtest/gtest.h>

namespace zrn::platform {
namespace {

struct UrlCase {
  std::string url;
  std::string error;  // empty: parses
  std::string host;
  int port = 0;
  std::string target;
};

TEST(ParseUrl, AcceptsAndRefusesAddresses) {
  const UrlCase cases[] = {
      {"http://127.0.0.1:3566/api/invoices", "", "127.0.0.1", 3566, "/api/invoices"},
      {"HTTPS://portal.example/api/agent/telemetry", "", "portal.example", 443,
       "/api/agent/telemetry"},
      {"http://127.0.0.1", "", "127.0.0.1", 80, "/"},
      {"http://127.0.0.1:8080?x=1#frag", "", "127.0.0.1", 8080, "/?x=1"},
      {"http://[::1]:3566/a b", "", "::1", 3566, "/a%20b"},
      {"http://127.0.0.1:3566/api/invoices/\xd0\x95-1", "", "127.0.0.1", 3566,
       "/api/invoices/%D0%95-1"},
      {"", "unsupported protocol scheme \"\"", "", 0, ""},
      {"127.0.0.1:3566/api/invoices", "unsupported protocol scheme \"\"", "", 0, ""},
      {"ftp://127.0.0.1/x", "unsupported protocol scheme \"ftp\"", "", 0, ""},
      {"http:///api/invoices", "http: no Host in request URL", "", 0, ""},
      {"http://[::1/api", "parse \"http://[::1/api\": missing ']' in host", "", 0, ""},
      {"http://127.0.0.1:abc/api", "parse \"http://127.0.0.1:abc/api\": invalid port \":abc\" after host",
       "", 0, ""},
      {"http://127.0.0.1:70000/", "parse \"http://127.0.0.1:70000/\": invalid port \":70000\" after host",
       "", 0, ""},
      {"http://bad host/", "parse \"http://bad host/\": invalid character \" \" in host name", "",
       0, ""},
      {"http://127.0.0.1/\n", "parse \"http://127.0.0.1/\n\": net/url: invalid control character in URL",
       "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseUrl(c.url);
    if (c.error.empty()) {
      ASSERT_TRUE(u.has_value()) << u.error().message();
      EXPECT_EQ(u->host, c.host);
      EXPECT_EQ(u->port, c.port);
      EXPECT_EQ(u->target, c.target);
      EXPECT_TRUE(checkUrl(c.url).has_value());
    } else {
      ASSERT_FALSE(u.has_value());
      EXPECT_EQ(u.error().message(), c.error);
      ASSERT_FALSE(checkUrl(c.url).has_value());
      EXPECT_EQ(checkUrl(c.url).error().message(), c.error);
    }
  }
}

TEST(HttpClient, RefusedConnectionNamesItAndTheRequest) {
  auto client = HttpClient::create({std::chrono::seconds(10), {}});
  auto r = client->send({"POST", "http://127.0.0.1:1/api/invoices", {}, "{}"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Post \"http://127.0.0.1:1/api/invoices\": dial tcp 127.0.0.1:1: connect: "
            "connection refused");
}

TEST(HttpClient, UnparsableAddressFailsWithTheParseText) {
  auto client = HttpClient::create({});
  auto r = client->send({"GET", "http://[::1/api/status", {}, ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Get \"http://[::1/api/status\": parse \"http://[::1/api/status\": missing ']' in host");
}

TEST(HttpClient, StopRequestedBeforeSendCancels) {
  auto client = HttpClient::create({});
  std::stop_source stop;
  stop.request_stop();
  auto r = client->send({"GET", "http://127.0.0.1:1/api/status", {}, ""}, stop.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Get \"http://127.0.0.1:1/api/status\": context canceled");
}

}  // namespace
}  // namespace zrn::platform
