/*
 * Runs the zrnsim program as a child process for one test and talks to it over HTTP on 127.0.0.1.
 * The constructor tries random ports through tryStart, which takes a simulator as its own only
 * when /control/info returns the instance name it was started with. From then on port_ is what the
 * other calls build their addresses from, and it stays set while the simulator is switched off, so
 * that switchOn can come back on the same port. Control calls pass through control(), which turns
 * a failure into a test failure. The free functions build canned answers for script() to queue.
 */
#include "support/sim.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

namespace zrn::testing {

using Json = nlohmann::json;

namespace {

// HTTP header names are compared without regard to case, so "content-type" finds "Content-Type".
// The cast matters because tolower is undefined for the negative values a plain char can hold.
bool sameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Raw pieces may hold bytes that are not valid UTF-8, which a JSON string cannot carry, so they
// travel as two hex digits per byte: "\r\n" becomes "0d0a".
Json toHex(const std::vector<std::string>& pieces) {
  static constexpr char kHex[] = "0123456789abcdef";
  Json list = Json::array();
  for (const auto& piece : pieces) {
    std::string hex;
    for (unsigned char c : piece) {
      hex += kHex[c >> 4];
      hex += kHex[c & 15];
    }
    list.push_back(hex);
  }
  return list;
}

}  // namespace

// The build says which client the platform has (CMakeLists.txt).
bool httpClientSeesMissingLastChunk() { return ZRN_HTTP_CLIENT_SEES_MISSING_LAST_CHUNK; }

SimAnswer answer(std::string method, std::string path, int status, std::string body,
                 std::string contentType, int count) {
  return SimAnswer{.method = std::move(method),
                   .path = std::move(path),
                   .status = status,
                   .body = std::move(body),
                   .contentType = std::move(contentType),
                   .count = count};
}

// The status stays 0, which is what makes the simulator wait and then give its normal answer.
SimAnswer delayed(std::string method, std::string path, int delayMs, int count) {
  return SimAnswer{
      .method = std::move(method), .path = std::move(path), .delayMs = delayMs, .count = count};
}

SimAnswer dropped(std::string method, std::string path) {
  return SimAnswer{.method = std::move(method), .path = std::move(path), .drop = true};
}

SimAnswer rawAnswer(std::string method, std::string path, std::vector<std::string> pieces,
                    int pauseMs) {
  return SimAnswer{.method = std::move(method),
                   .path = std::move(path),
                   .raw = std::move(pieces),
                   .pauseMs = pauseMs};
}

// The optional is tested, not the number in it: a length of 0 still writes "Content-Length: 0",
// and only nullopt announces a chunked body. The empty line at the end closes the headers, so the
// body can follow directly.
std::string rawHead(int status, std::optional<size_t> contentLength) {
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " Answer\r\n" + "Content-Type: application/json\r\n";
  head += contentLength ? "Content-Length: " + std::to_string(*contentLength) + "\r\n"
                        : "Transfer-Encoding: chunked\r\n";
  return head + "\r\n";
}

// With a body of 26 bytes the first case announces 36 and sends 26. The second sends the chunk
// size "1a", the 26 bytes and their line end, but no closing "0" chunk. The third sends 13 bytes,
// pauses 30 seconds and then sends the other 13, so the caller's time limit must be shorter than
// that pause.
std::vector<BrokenBody> brokenBodies(int status, const std::string& body) {
  char chunkSize[16];
  std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", body.size());
  const size_t half = body.size() / 2;
  return {
      {"Content-Length 10 bytes too large, then close",
       {rawHead(status, body.size() + 10) + body},
       0,
       body},
      {"chunked body without its last chunk, then close",
       {rawHead(status, std::nullopt) + chunkSize + body + "\r\n"},
       0,
       body,
       httpClientSeesMissingLastChunk()},
      {"body slower than the time limit",
       {rawHead(status, body.size()) + body.substr(0, half), body.substr(half)},
       30000,
       body.substr(0, half)},
  };
}

std::optional<std::string> SimRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return v;
  }
  return std::nullopt;
}

// An unset or empty ZRNSIM leaves port_ at 0 and gives a reason to skip. When the variable is set
// but none of the eight tries succeeds, the test fails as well. The binary and the options are
// kept for switchOn.
SimServer::SimServer(std::vector<std::string> options)
    : client_(platform::HttpClient::create({std::chrono::seconds(10), {}})) {
  const char* binary = std::getenv("ZRNSIM");
  if (binary == nullptr || *binary == '\0') {
    skipReason_ = "the terminal simulator is not available: ZRNSIM names no zrnsim binary";
    return;
  }
  binary_ = binary;
  options_ = options;
  // A random port may be taken; a few tries with others settle that.
  for (int attempt = 0; attempt < 8 && port_ == 0; ++attempt) {
    if (tryStart(binary, options)) return;
  }
  ADD_FAILURE() << "zrnsim (" << binary << ") did not start";
  skipReason_ = "zrnsim did not start";
}

// After switchOff the port is still set but nothing of ours listens there, hence the check of off_
// before the shutdown request.
SimServer::~SimServer() {
  if (port_ != 0 && !off_) {
    (void)client_->send({"POST", baseUrl() + "/control/shutdown", {}, ""});
  }
  stopProcess();
}

// Wine starts a Linux program for a Windows caller without a Windows process
// behind it (process id 0): such a child cannot be followed, only asked to
// end through its control API.
bool SimServer::processEnded() {
  if (!process_ || process_->pid() == 0) return false;
  return process_->waitFor(std::chrono::milliseconds::zero()).has_value();
}

// Gives the process two seconds to end by itself, then two more after terminate, and then kills
// it. With process id 0 there is nothing to wait for, so only the handle is released.
void SimServer::stopProcess() {
  if (!process_) return;
  if (process_->pid() != 0 && !process_->waitFor(std::chrono::seconds(2))) {
    process_->terminate();
    if (!process_->waitFor(std::chrono::seconds(2))) process_->kill();
  }
  process_.reset();
}

void SimServer::switchOff() {
  if (port_ == 0 || off_) return;
  (void)client_->send({"POST", baseUrl() + "/control/shutdown", {}, ""});
  stopProcess();
  off_ = true;
  // Wine's go-between may leave it running a moment longer than its process.
  const std::string info = baseUrl() + "/control/info";
  // A request that gets no answer shows that the port is closed. The pauses add up to about 10
  // seconds at most.
  for (int i = 0; i < 500; ++i) {
    if (!client_->send({"GET", info, {}, ""})) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool SimServer::switchOn() {
  if (!off_) return port_ != 0;
  const int port = port_;
  // tryStart sets port_ only on success, so 0 marks "not up yet" in the loop below. If all tries
  // fail, the old port is put back and off_ stays true, so a later call can try the same port
  // again.
  port_ = 0;
  // The port may be held a moment longer by the ended process's connections.
  for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
    if (tryStart(binary_, options_, port)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (port_ == 0) {
    port_ = port;
    return false;
  }
  off_ = false;
  return true;
}

bool SimServer::tryStart(const std::string& binary, const std::vector<std::string>& options,
                         int fixedPort) {
  // One generator serves all simulators of this test process, and its random seed makes test
  // processes that run side by side unlikely to pick the same ports and instance names.
  static std::mt19937_64 rng{std::random_device{}()};
  // Below Linux's ephemeral range, so outgoing connections do not hold it.
  const int port =
      fixedPort != 0 ? fixedPort : std::uniform_int_distribution<int>(20000, 32000)(rng);
  const std::string instance = std::to_string(rng());
  std::vector<std::string> args = {"--port", std::to_string(port), "--instance", instance,
                                   "--quiet"};
#ifndef _WIN32
  args.push_back("--exit-with-parent");
#else
  // Wine starts a Linux program through a go-between process that ends at
  // once, so the simulator's parent changes under it and it would take that
  // for its test's end. The destructor asks it to end; scripts/windows.sh
  // ends any that a crashed test left.
#endif
  // The caller's options go last, and zrnsim lets the last of a repeated option win.
  args.insert(args.end(), options.begin(), options.end());
  auto started = platform::Process::spawn(binary, args);
  if (!started) {
    ADD_FAILURE() << started.error().message();
    return false;
  }
  process_ = std::move(*started);

  const std::string info = "http://127.0.0.1:" + std::to_string(port) + "/control/info";
  for (int i = 0; i < 500; ++i) {  // up to about 10 seconds
    auto r = client_->send({"GET", info, {}, ""});
    if (r && r->status == 200) {
      Json j = Json::parse(r->body, nullptr, false);
      // Another simulator may hold the port and answer 200 too. Its instance name differs, so the
      // loop goes on until our own process has ended for want of the port.
      if (j.is_object() && j.value("instance", "") == instance) {
        port_ = port;
        tlsPort_ = j.value("tlsPort", 0);
        return true;
      }
    }
    if (processEnded()) break;  // the port was taken, or a bad option
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stopProcess();
  return false;
}

std::string SimServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string SimServer::endpoint() const { return baseUrl() + "/api/invoices"; }

std::string SimServer::tlsBaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(tlsPort_);
}

std::string SimServer::certificatePem() {
  return control("GET", "/control/certificate").value_or("");
}

// Anything but a 200 is reported as a test failure and gives none, so callers that need no body
// can ignore the result.
std::optional<std::string> SimServer::control(const std::string& method, const std::string& path,
                                              const std::string& body) {
  if (port_ == 0) {
    ADD_FAILURE() << "the simulator is not running";
    return std::nullopt;
  }
  auto r = client_->send({method, baseUrl() + path, {}, body});
  if (!r) {
    ADD_FAILURE() << "zrnsim " << path << ": " << r.error().message();
    return std::nullopt;
  }
  if (r->status != 200) {
    ADD_FAILURE() << "zrnsim " << path << ": HTTP " << r->status << " " << r->body;
    return std::nullopt;
  }
  return r->body;
}

void SimServer::script(const std::vector<SimAnswer>& answers) {
  Json list = Json::array();
  for (const auto& a : answers) {
    list.push_back({{"method", a.method},
                    {"path", a.path},
                    {"status", a.status},
                    {"body", a.body},
                    {"contentType", a.contentType},
                    {"delayMs", a.delayMs},
                    {"drop", a.drop},
                    {"count", a.count},
                    {"rawHex", toHex(a.raw)},
                    {"pauseMs", a.pauseMs}});
  }
  control("POST", "/control/script", list.dump());
}

void SimServer::config(const nlohmann::json& settings) {
  control("POST", "/control/config", settings.dump());
}

void SimServer::lock() { control("POST", "/control/lock"); }

void SimServer::reset() { control("POST", "/control/reset"); }

std::vector<SimRequest> SimServer::requests() {
  std::vector<SimRequest> out;
  auto body = control("GET", "/control/requests");
  if (!body) return out;
  // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
  // array, and the list comes back empty.
  Json list = Json::parse(*body, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& r : list) {
    SimRequest req{
        r.value("method", ""), r.value("path", ""), r.value("target", ""), {}, r.value("body", "")};
    // Kept in a named variable because items() only refers to the object, and a temporary would be
    // gone before the loop ran. The JSON object sorts its keys, so the headers come out in name
    // order, not in the order sent.
    const Json headers = r.value("headers", Json::object());
    for (const auto& [name, value] : headers.items()) {
      req.headers.emplace_back(name, value.is_string() ? value.get<std::string>() : value.dump());
    }
    out.push_back(std::move(req));
  }
  return out;
}

std::vector<SimInvoice> SimServer::invoices() {
  std::vector<SimInvoice> out;
  auto body = control("GET", "/control/invoices");
  if (!body) return out;
  Json list = Json::parse(*body, nullptr, false);
  if (!list.is_array()) return out;
  for (const auto& i : list) {
    out.push_back({i.value("invoiceNumber", ""), i.value("requestBody", ""),
                   i.value("response", Json::object())});
  }
  return out;
}

}  // namespace zrn::testing
