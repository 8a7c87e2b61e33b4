// The terminal simulator: the state of one simulated fiscal POS terminal
// (token, PIN and security element, counters, signed invoices), the fault
// injection that tests ask for, and the HTTP routes that serve both.
//
// Thread-safe: httplib calls the routes from its worker threads; all state is
// guarded by one mutex, and delays wait outside it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "http_server.h"

namespace zrnsim {

using Json = nlohmann::ordered_json;

struct SimOptions {
  std::string token;             // empty: every Authorization header is accepted
  std::string pin;               // empty: no PIN is demanded
  std::string uid = "ZRN0SIM1";  // security element: requestedBy, signedBy, number prefix
  std::string businessUnitCode = "ZRNSIM01";
  std::string serialNumber = "ZRN-SIM-0001";
  std::string journalPath;   // durable record of signed invoices, one JSON line each
  int fail5xx = 0;           // the next N invoice submissions answer 503
  int drop = 0;              // the next N invoice submissions get no answer
  int dropAfterSign = 0;     // the next N invoice submissions are signed, then get no answer
  int restartAfterSign = 0;  // the terminal restarts after the next N signings: PIN locked again
  int delayMs = 0;           // every /api/ request waits this long first
  int answerDelayMs = 0;     // a signed invoice's answer waits this long after the journal entry
  int serialMs = 0;          // > 0: invoices are signed one at a time, each taking this long
  int pinAttempts = 3;       // wrong PINs in a row that lock the security element
  bool statusDemandsPin = true;   // /api/status refuses with 1500 while locked
  bool lookupDemandsPin = false;  // GET /api/invoices/{n} refuses with 401/1500 while locked
  // How GET /api/invoices/{n} hands back a signed invoice, as terminals
  // differ: "exact" (the request as sent), "bare-404" (404 {} for every
  // number), "no-gtin" (items without their GTIN), "defaults" (fields of its
  // own added at their defaults), "recased" (item names in lower case),
  // "answer-only" (no copy of the request), "strings" (amounts as text).
  std::string journalMode = "exact";
  int clockOffsetSeconds = 0;  // the terminal's clock runs this far from the machine's
  // The next signing skips this many numbers of the counter (a gap in the
  // journal, as a terminal that lost invoices or was reset would show).
  int skipCounters = 0;
};

struct Draft;      // an invoice request as read and checked, before it is signed
struct Numbering;  // the numbers a signed invoice gets from the counters

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Reads the journal file (if any) back, so that counters continue and
  // earlier invoices can be looked up, and opens it for appending. False
  // with `error` set when the file cannot be read or opened.
  bool openJournal(std::string* error);

  void install(httplib::Server& server);

  // Ends every pending delay (the server is going down).
  void shutdown();

 private:
  struct Script {
    std::string method;  // empty or "*": any
    std::string path;    // exact, or a prefix when it ends with '*'; empty: any
    int status = 0;      // 0: no answer of its own (delay, then the normal answer)
    std::string body;
    std::string contentType;
    int delayMs = 0;
    bool drop = false;
    // Bytes written to the connection as they stand, in pieces with pauseMs
    // between them, after which the connection is shut: broken framing that
    // no HTTP server library would send.
    std::vector<std::string> raw;
    int pauseMs = 0;
    int count = 1;  // answers left; negative: unlimited
  };
  struct Signed {
    std::string number;
    std::string requestBody;
    Json request;
    Json response;  // without rendered images
  };

  // Records the request and applies scripted answers, delays and faults;
  // true when that answered (or dropped) the request.
  bool intercept(const httplib::Request& req, httplib::Response& res);
  bool authorized(const httplib::Request& req, httplib::Response& res);
  bool pinMissing() REQUIRES(mu_);

  void sign(const httplib::Request& req, httplib::Response& res);
  // Answers a submission that the security element or a missing PIN refuses;
  // true when it did.
  bool refusedWhileLocked(httplib::Response& res);
  Numbering nextNumber(const Draft& draft) REQUIRES(mu_);
  void details(const httplib::Request& req, httplib::Response& res);
  Json journalCopy(const Signed& s) REQUIRES(mu_);
  void pin(const httplib::Request& req, httplib::Response& res);
  void status(const httplib::Request& req, httplib::Response& res);
  void settings(const httplib::Request& req, httplib::Response& res);

  void controlScript(const httplib::Request& req, httplib::Response& res);
  void controlConfig(const httplib::Request& req, httplib::Response& res);
  void controlReset();
  // Changes the journal's copy of invoice `number` (its first item's
  // quantity and total doubled): a journal that no longer holds what was
  // signed and answered. False when there is no such invoice.
  bool alterCopy(const std::string& number) REQUIRES(mu_);

  Json statusBody() REQUIRES(mu_);
  Json taxConfiguration() const;
  void record(const Signed& s, const std::string& counterKey) REQUIRES(mu_);
  void wait(int ms);

  // The signing queue of a terminal that signs one invoice at a time: a
  // submission waits for its turn in arrival order, then its signing takes
  // `serialMs`. The client's patience plays no part: a request whose client
  // has given up is still signed when its turn comes, as on a real device.
  // Returns whether a turn was taken (serial mode), to be given back with
  // endSigningTurn once the invoice is signed or refused.
  bool takeSigningTurn();
  void endSigningTurn();

  const SimOptions initial_;
  zrn::Mutex mu_;
  zrn::CondVar wake_;
  SimOptions opt_ GUARDED_BY(mu_);
  bool unlocked_ GUARDED_BY(mu_) = false;
  int wrongPins_ GUARDED_BY(mu_) = 0;
  bool seLocked_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  uint64_t nextTurn_ GUARDED_BY(mu_) = 0;     // ticket of the next queued submission
  uint64_t servingTurn_ GUARDED_BY(mu_) = 0;  // ticket now being signed
  int totalCounter_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> typeCounters_ GUARDED_BY(mu_);
  std::vector<Signed> invoices_ GUARDED_BY(mu_);
  std::vector<Script> scripts_ GUARDED_BY(mu_);
  Json requests_ GUARDED_BY(mu_) = Json::array();
  std::FILE* journal_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace zrnsim
