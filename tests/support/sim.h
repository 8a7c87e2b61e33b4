// SimServer: the terminal simulator zrnsim, run for one test on 127.0.0.1.
//
// The binary comes from the environment variable ZRNSIM (CTest sets it).
// Without it the simulator is not started, running() is false and
// skipReason() says why; use ZRN_SIM_OR_SKIP(sim) at the top of a test. A
// simulator that cannot be started although ZRNSIM is set fails the test.
//
// The simulator listens on a random free port and is told apart from any
// other program on that port by an instance name; it ends with the test's
// process at the latest. Paths among the options go through
// platform::childPath (a Windows test under Wine starts the Linux zrnsim). Control calls go through
// the platform HTTP client and fail the test (ADD_FAILURE) when the simulator does not answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/http.h"
#include "platform/process.h"

namespace zrn::testing {

// One canned answer for SimServer::script. A request matches when its method
// and path match (empty method: any; a path ending with '*' is a prefix).
struct SimAnswer {
  std::string method{};
  std::string path{};
  int status = 0;  // 0: no answer of its own, only the delay; then the normal answer
  std::string body{};
  std::string contentType{};  // default application/json when there is a body
  int delayMs = 0;
  bool drop = false;  // close the connection without an answer
  int count = 1;      // requests it answers; -1: all
  // Bytes sent on the connection as they stand, instead of an answer, in
  // pieces with pauseMs between them; then the connection is shut.
  std::vector<std::string> raw{};
  int pauseMs = 0;
};

// Canned answers for SimServer::script, for `count` requests of `method` on
// `path`:
//   answer   `status` with `body` (contentType: see SimAnswer);
//   delayed  the simulator's normal answer, after `delayMs`;
//   dropped  the connection closed without an answer.
SimAnswer answer(std::string method, std::string path, int status, std::string body = "",
                 std::string contentType = "", int count = 1);
SimAnswer delayed(std::string method, std::string path, int delayMs, int count = 1);
SimAnswer dropped(std::string method, std::string path);

// A scripted answer that sends `pieces` as raw bytes (status line, headers
// and body written by the test) and then shuts the connection.
SimAnswer rawAnswer(std::string method, std::string path, std::vector<std::string> pieces,
                    int pauseMs = 0);

// The status line and headers of a raw JSON answer that announces
// `contentLength` bytes, or, with none, a chunked body.
std::string rawHead(int status, std::optional<size_t> contentLength);

// Whether platform::HttpClient sets readError for a chunked body that the
// connection ends before its last (empty) chunk. libcurl does. WinHTTP as
// Wine provides it ends the data at the close without an error and shows
// nothing of the chunk framing, so such a body reads as complete there.
bool httpClientSeesMissingLastChunk();

// The ways a raw answer can break off after its headers, for tests that show
// what each caller makes of the bytes read. `body` is the complete answer.
struct BrokenBody {
  std::string name;
  std::vector<std::string> pieces;
  int pauseMs = 0;       // with a client time limit below it: the body is late
  std::string read;      // the bytes the client gets
  bool reported = true;  // the client sets readError (see httpClientSeesMissingLastChunk)
};
std::vector<BrokenBody> brokenBodies(int status, const std::string& body);

// A request as the simulator received it.
struct SimRequest {
  std::string method{};
  std::string path{};
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body{};

  // The value of a header (name in any case), none when it was not sent.
  std::optional<std::string> header(const std::string& name) const;
};

// An invoice the simulator signed.
struct SimInvoice {
  std::string invoiceNumber;
  std::string requestBody;  // exactly as received
  nlohmann::json response;  // the signed InvoiceResponse, without images
};

class SimServer {
 public:
  // Starts zrnsim with these options added, e.g. {"--token", "T", "--pin", "1234"}.
  explicit SimServer(std::vector<std::string> options = {});
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  bool running() const { return port_ != 0; }
  const std::string& skipReason() const { return skipReason_; }

  int port() const { return port_; }
  std::string baseUrl() const;   // "http://127.0.0.1:PORT"
  std::string endpoint() const;  // baseUrl() + "/api/invoices"

  // With the option {"--tls-port", "0"}: the same API over HTTPS, with a
  // self-signed certificate for 127.0.0.1 that certificatePem() returns.
  int tlsPort() const { return tlsPort_; }
  std::string tlsBaseUrl() const;  // "https://127.0.0.1:TLSPORT"
  std::string certificatePem();

  // Queues canned answers, consumed by matching requests in order.
  void script(const std::vector<SimAnswer>& answers);
  void script(const SimAnswer& answer) { script(std::vector<SimAnswer>{answer}); }
  // Changes settings while running: {"token","pin","statusDemandsPin",
  // "delayMs","fail5xx","drop","pinAttempts"}.
  void config(const nlohmann::json& settings);
  void lock();   // demand the PIN again
  void reset();  // command-line settings again; scripts and requests forgotten

  std::vector<SimRequest> requests();
  std::vector<SimInvoice> invoices();

  // A terminal switched off: the simulator ends, and its port refuses
  // connections until switchOn() starts it again there, with the same
  // options (and, as a restarted terminal, nothing recorded). False when it
  // did not come back.
  void switchOff();
  bool switchOn();

 private:
  bool tryStart(const std::string& binary, const std::vector<std::string>& options, int port = 0);
  std::optional<std::string> control(const std::string& method, const std::string& path,
                                     const std::string& body = {});

  std::unique_ptr<platform::HttpClient> client_;
  std::unique_ptr<platform::Process> process_;
  void stopProcess();
  bool processEnded();
  std::string skipReason_;
  std::string binary_;
  std::vector<std::string> options_;
  bool off_ = false;
  int port_ = 0;
  int tlsPort_ = 0;
};

#define ZRN_SIM_OR_SKIP(sim) \
  if (!(sim).running()) GTEST_SKIP() << (sim).skipReason()

}  // namespace zrn::testing
