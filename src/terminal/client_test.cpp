#include "terminal/client.h"

#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/fixtures.h"
#include "support/sim.h"

namespace zrn {
namespace {

using testing::SimServer;
using testing::TempDir;

constexpr const char* kToken = "zrn-client-token-0123456789";

// Every kind of request the client sends, as the terminal receives it: the
// same Authorization on all, RequestId only where the invoice is named, the
// base address of each rule. The endpoint's path holds "/api/" twice, so the
// cut base (status, PIN) and the trimmed base (lookup, console GETs) differ.
TEST(TerminalClient, EveryRequestCarriesTheHeadersOfItsKind) {
  SimServer sim({"--token", kToken});
  ZRN_SIM_OR_SKIP(sim);
  TempDir dir;
  struct Call {
    const char* name;
    std::function<void(TerminalClient&, const Config&)> send;
    std::string method, target;
    std::optional<std::string> contentType;
    bool requestId;
  } calls[] = {
      {"status", [](TerminalClient& c, const Config&) { (void)c.status(); }, "GET",
       "/pos/api/status", std::nullopt, false},
      {"unlockPin", [](TerminalClient& c, const Config&) { (void)c.unlockPin(); }, "POST",
       "/pos/api/pin", "text/plain", false},
      {"submit", [](TerminalClient& c, const Config& k) { (void)c.submit(k, "{}"); }, "POST",
       "/pos/api/v3/api/invoices", "application/json", true},
      {"invoice", [](TerminalClient& c, const Config& k) { (void)c.invoice(k, "N-1"); }, "GET",
       "/pos/api/v3/api/invoices/N-1", std::nullopt, true},
      {"get",
       [](TerminalClient& c, const Config& k) {
         if (auto r = c.get(k, "/api/attention")) (void)c.send(*r);
       },
       "GET", "/pos/api/v3/api/attention", std::nullopt, false},
  };
  for (const char* requestId : {"REQ-9", ""}) {
    Config config = testing::testConfig(dir);
    config.Endpoint = sim.baseUrl() + "/pos/api/v3/api/invoices";
    config.BearerToken = kToken;
    config.PINCode = "1234";
    config.RequestID = requestId;
    auto t = testing::makeTestTerminal(dir, config);
    for (const auto& call : calls) {
      SCOPED_TRACE(std::string(call.name) + " RequestID=" + requestId);
      sim.reset();
      call.send(t.host->terminal(), config);
      auto received = sim.requests();
      ASSERT_EQ(received.size(), 1u);
      const auto& q = received[0];
      EXPECT_EQ(q.method + " " + q.target, call.method + " " + call.target);
      EXPECT_EQ(q.header("Authorization"), std::string("Bearer ") + kToken);
      EXPECT_EQ(q.header("Content-Type"), call.contentType);
      EXPECT_EQ(q.header("RequestId"), call.requestId && *requestId
                                           ? std::optional<std::string>(requestId)
                                           : std::nullopt);
    }
  }
}

}  // namespace
}  // namespace zrn
