// FakeTerminal: a fiscal POS terminal in memory, for the rule tests of the
// pieces that talk to one (the pipeline above all). No process, no socket:
// client() makes a platform::HttpClient that hands each request to the fake
// terminal whose address it names (another address: "connection refused",
// in the words of the real clients), on a thread of its own, and waits for
// the answer within the client's time limit or until the stop token fires,
// as a real client waits for a device on the network. A request whose
// client has given up runs on: a slow terminal still signs the invoice.
//
// It answers the terminal's API from a table of behaviours a real device
// may have, with the settings and control calls of zrnsim (sim.h), so that a
// test says the same thing to either:
//   POST /api/invoices      signs one invoice at a time, in arrival order;
//                           numbers "UID-UID-N" from its counters; refuses
//                           while the PIN is missing (400, code 1500) or
//                           the security element is locked (2110)
//   GET  /api/invoices/{n}  the journal, handed back in the journalMode's
//                           way ("exact", "bare-404", "no-gtin",
//                           "defaults", "recased", "answer-only", "strings")
//   POST /api/pin           unlocks with the right PIN; wrong ones lock the
//                           security element after pinAttempts
//   GET  /api/status        its identity; 400 with code 1500 while the PIN
//                           is missing (unless statusDemandsPin is off)
// Faults: fail5xx (503 before signing), drop (no answer, not signed),
// dropAfterSign (signed, no answer), restartAfterSign (the PIN is demanded
// again), delayMs (every request waits first), answerDelayMs (a signed
// answer waits), serialMs (each signing takes this long), lookupDemandsPin,
// clockOffsetSeconds (the terminal's clock), and canned answers (script;
// raw bytes are zrnsim's alone: framing is a matter of real sockets).
//
// Thread-safe. Delays are short real waits, ended by the destructor; the
// fake must outlive the clients' requests in flight (destroy it last).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "support/sim.h"

namespace zrn::testing {

class FakeTerminal {
 public:
  // Options as zrnsim's command line takes them: "--token T", "--pin P",
  // "--status-ignores-pin".
  explicit FakeTerminal(std::vector<std::string> options = {});
  ~FakeTerminal();
  FakeTerminal(const FakeTerminal&) = delete;
  FakeTerminal& operator=(const FakeTerminal&) = delete;

  // A loopback address that no socket listens on; only client() reaches it.
  std::string baseUrl() const;   // "http://127.0.0.1:PORT"
  std::string endpoint() const;  // baseUrl() + "/api/invoices"

  // A client that reaches every fake terminal alive, with this time limit.
  static std::unique_ptr<platform::HttpClient> client(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // As SimServer's (sim.h).
  void script(const std::vector<SimAnswer>& answers);
  void script(const SimAnswer& answer) { script(std::vector<SimAnswer>{answer}); }
  void config(const nlohmann::json& settings);
  void lock();
  void reset();
  std::vector<SimRequest> requests();
  std::vector<SimInvoice> invoices();

  struct State;  // the device; shared with the requests it is serving

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zrn::testing
