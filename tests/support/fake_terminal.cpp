/*
 * Plays a fiscal terminal inside the test process, with no sockets: the client finds a terminal by
 * the port in the URL and hands it the request, which a worker thread then answers. The request is
 * recorded, scripts and injected faults get their chance, and what remains is routed to signing,
 * PIN, status or lookup. Client and worker share an exchange object, so a client that gives up
 * does not stop the signing. One mutex guards a terminal's settings, counters and records, and
 * delays are waited out with it released. On destruction the terminal leaves the registry first
 * and then joins its workers.
 */
#include "support/fake_terminal.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "base/mutex.h"
#include "core/timefmt.h"
#include "platform/clock.h"
#include "platform/http_wording.h"
#include "zrnsim/journal_copy.h"

namespace zrn::testing {

namespace {

using Json = nlohmann::ordered_json;

// These go into the statusCode field of the body, apart from the HTTP status: a wrong PIN is
// answered with HTTP 400 and code 2100.
constexpr int kCodePinRequired = 1500;
constexpr int kCodeWrongPin = 2100;
constexpr int kCodeSecurityElementLocked = 2110;
constexpr int kCodeInvalidRequest = 2800;
constexpr int kCodeServiceUnavailable = 2400;

// The device's settings: what the options and config() set, reset() restores.
struct Settings {
  std::string token;  // empty: every Authorization header is accepted
  std::string pin;    // empty: no PIN is demanded
  std::string uid = "ZRN0SIM1";
  std::string businessUnitCode = "ZRNSIM01";
  std::string serialNumber = "ZRN-SIM-0001";
  // This and the next three are numbers of invoices still to be hit; each hit counts one down, and
  // at zero the fault is over.
  int fail5xx = 0;
  int drop = 0;
  // Differs from drop in that the invoice is signed and kept before the connection closes.
  int dropAfterSign = 0;
  int restartAfterSign = 0;
  // Holds back requests below /api/ before they are handled, while answerDelayMs holds the answer
  // of an invoice already signed.
  int delayMs = 0;
  int answerDelayMs = 0;
  // Spent while holding the turn, so it also delays the invoices queued behind.
  int serialMs = 0;
  int pinAttempts = 3;
  bool statusDemandsPin = true;
  bool lookupDemandsPin = false;
  std::string journalMode = "exact";
  // Added to the system time when signing; a negative value sets the clock back.
  int clockOffsetSeconds = 0;
};

// What became of one request: an answer, or the connection closed without one.
struct Outcome {
  // When set, the response is not looked at.
  bool dropped = false;
  platform::HttpResponse response;
};

Outcome answerJson(int status, const Json& body) {
  Outcome o;
  o.response.status = status;
  o.response.headers = {{"Content-Type", "application/json"}};
  // Bytes that are not valid UTF-8 are replaced; by default dump() would throw on them, and the
  // text can contain parts of the request.
  o.response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return o;
}

Outcome answerError(int status, const std::string& message, int code) {
  return answerJson(status, {{"message", message}, {"statusCode", code}});
}

Outcome dropped() { return {.dropped = true, .response = {}}; }

double round2(double v) { return std::round(v * 100) / 100; }

bool pathMatches(const std::string& pattern, const std::string& path) {
  if (pattern.empty() || pattern == path) return true;
  return pattern.back() == '*' && path.starts_with(pattern.substr(0, pattern.size() - 1));
}

// One request in flight: the client waits for its outcome.
struct Exchange {
  Mutex mu;
  CondVarAny done;
  // Empty until the worker is done; the waiting client takes that as its sign to go on waiting.
  std::optional<Outcome> outcome GUARDED_BY(mu);
};

}  // namespace

struct FakeTerminal::State {
  // The body is kept as the exact text for invoices(), the parsed request for the lookup.
  struct Signed {
    std::string number;
    std::string requestBody;
    Json request;
    Json response;
  };

  explicit State(Settings settings, int port) : port(port), initial(settings), opt(settings) {}

  const int port;
  const Settings initial;
  Mutex mu;
  // Serves two kinds of waiting, for a turn and for a delay, both of which also end when stopping
  // is set.
  CondVar wake;
  Settings opt GUARDED_BY(mu);
  bool unlocked GUARDED_BY(mu) = false;
  bool seLocked GUARDED_BY(mu) = false;
  int wrongPins GUARDED_BY(mu) = 0;
  bool stopping GUARDED_BY(mu) = false;
  // Tickets of the signing queue: nextTurn is the next to hand out, servingTurn the one that may
  // sign. They are equal when nobody is signing or waiting.
  uint64_t nextTurn GUARDED_BY(mu) = 0;
  uint64_t servingTurn GUARDED_BY(mu) = 0;
  int totalCounter GUARDED_BY(mu) = 0;
  std::map<std::string, int> typeCounters GUARDED_BY(mu);
  std::vector<Signed> invoices GUARDED_BY(mu);
  std::vector<SimAnswer> scripts GUARDED_BY(mu);
  std::vector<SimRequest> requests GUARDED_BY(mu);
  // Threads that have finished stay here too, until shutdown() joins them all.
  std::vector<std::jthread> workers GUARDED_BY(mu);

  // Serves `request` on a thread of its own; its outcome goes to `exchange`.
  void serve(platform::HttpRequest request, std::string target,
             std::shared_ptr<Exchange> exchange) {
    MutexLock lock(mu);
    // The worker uses this State through a plain pointer, so shutdown() must join it before the
    // State goes. The exchange is shared, and stays alive even when the client has left.
    workers.emplace_back(
        [this, request = std::move(request), target = std::move(target), exchange] {
          Outcome outcome = handle(request, target);
          MutexLock done(exchange->mu);
          exchange->outcome = std::move(outcome);
          exchange->done.notify_all();
        });
  }

  // Ends running delays and waits for a turn at once; the workers then go on to their outcome and
  // are joined as the local list is destroyed.
  void shutdown() {
    std::vector<std::jthread> ending;
    {
      MutexLock lock(mu);
      stopping = true;
      wake.notify_all();
      ending.swap(workers);
    }
    // Joined here, outside the lock the workers take.
  }

  // Sleeps for up to the given time, less if the terminal shuts down. It takes the mutex itself,
  // so callers must not hold it; while it sleeps the mutex is free for other requests.
  void wait(int ms) {
    if (ms <= 0) return;
    MutexLock lock(mu);
    wake.wait_for(lock, std::chrono::milliseconds(ms), [&]() REQUIRES(mu) { return stopping; });
  }

  bool pinMissing() REQUIRES(mu) { return !opt.pin.empty() && !unlocked; }

  // HTTP header names ignore case; the first match counts.
  std::optional<std::string> header(const platform::HttpRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (ascii::equalsIgnoringCase(n, name)) return v;
    }
    return std::nullopt;
  }

  bool authorized(const platform::HttpRequest& r) {
    MutexLock lock(mu);
    // A missing header is an empty optional, which equals no string, so it is refused like a wrong
    // token.
    return opt.token.empty() || header(r, "Authorization") == "Bearer " + opt.token;
  }

  Outcome handle(const platform::HttpRequest& r, const std::string& target) {
    // Without a question mark find() gives npos and the whole target is kept; "/api/status?x=1"
    // becomes "/api/status".
    const std::string path = target.substr(0, target.find('?'));
    std::optional<SimAnswer> script;
    int delayMs = 0;
    bool fail503 = false;
    bool drop = false;
    {
      // Everything that uses up a script or a fault is decided under one lock, so two requests at
      // once cannot take the same one. The waiting comes later, without the lock.
      MutexLock lock(mu);
      // Recorded first, so requests() also shows those that are dropped or refused.
      requests.push_back({r.method, path, target, r.headers, r.body});
      for (auto it = scripts.begin(); it != scripts.end(); ++it) {
        if (!it->method.empty() && it->method != r.method) continue;
        if (!pathMatches(it->path, path)) continue;
        // Copied before the entry may be erased, which would leave the iterator invalid.
        script = *it;
        // A count of 2 serves twice: it goes to 1, then to 0 and is erased. A negative count is
        // not counted down and serves until reset().
        if (it->count > 0 && --it->count == 0) scripts.erase(it);
        break;
      }
      if (path.starts_with("/api/")) delayMs = opt.delayMs;
      // Faults are used up only by submissions that no script took. Drops come first: with drop 1
      // and fail5xx 2, one connection closes and the next two get 503.
      if (!script && r.method == "POST" && path == "/api/invoices") {
        if (opt.drop > 0) {
          --opt.drop;
          drop = true;
        } else if (opt.fail5xx > 0) {
          --opt.fail5xx;
          fail503 = true;
        }
      }
    }
    if (script) {
      wait(script->delayMs);
      EXPECT_TRUE(script->raw.empty()) << "raw answers need zrnsim's real sockets";
      if (script->drop) return dropped();
      // A script with neither a drop nor a status only delays; the request then goes on to the
      // usual handling below.
      if (script->status > 0) {
        Outcome o;
        o.response.status = script->status;
        if (!script->body.empty()) {
          o.response.headers = {{"Content-Type", script->contentType.empty()
                                                     ? "application/json"
                                                     : script->contentType}};
          o.response.body = script->body;
        }
        return o;
      }
    }
    wait(delayMs);
    if (drop) return dropped();
    // Answered before routing, so neither token nor PIN is checked and nothing is signed.
    if (fail503) {
      return answerError(503, "Service temporarily unavailable, try again later",
                         kCodeServiceUnavailable);
    }
    return route(r, path);
  }

  Outcome route(const platform::HttpRequest& r, const std::string& path) {
    const bool known = (r.method == "POST" && path == "/api/invoices") ||
                       (r.method == "GET" && path.starts_with("/api/invoices/")) ||
                       (r.method == "POST" && path == "/api/pin") ||
                       (r.method == "GET" && path == "/api/status");
    // Comes before the token check, so an unknown path gets 404 with a wrong token too.
    if (!known) return answerError(404, "No resource matches " + r.method + " " + path, 404);
    if (!authorized(r)) {
      return answerError(401, "Unauthorized: the bearer token is missing or not valid", 401);
    }
    // The method needs no second look, since the test above let only a POST through with this
    // path.
    if (path == "/api/invoices") return sign(r);
    if (path == "/api/pin") return unlock(r.body);
    if (path == "/api/status") return status();
    return details(path.substr(std::string_view("/api/invoices/").size()));
  }

  Outcome status() {
    MutexLock lock(mu);
    if (opt.statusDemandsPin && pinMissing()) {
      return answerError(400, "PIN code is required", kCodePinRequired);
    }
    // In gsc a locked security element goes before a missing PIN. The last invoice number is empty
    // text until something has been signed.
    return answerJson(200, {{"tin", "4400000000001"},
                            {"name", "ZRN Fake Terminal"},
                            {"businessUnitCode", opt.businessUnitCode},
                            {"posSerialNumber", opt.serialNumber},
                            {"sdcDateTime", isoMillisOffset(platform::localNow())},
                            {"uid", opt.uid},
                            {"isPinRequired", pinMissing()},
                            {"gsc", Json::array({seLocked       ? "2110"
                                                 : pinMissing() ? "1500"
                                                                : "0000"})},
                            {"lastInvoiceNumber", invoices.empty() ? "" : invoices.back().number}});
  }

  Outcome unlock(const std::string& body) {
    MutexLock lock(mu);
    // Checked before the PIN is compared, so the right one no longer helps; only reset() or a new
    // PIN through config() lifts the lock.
    if (seLocked) {
      return answerError(400, "Security element is locked after too many wrong PIN codes",
                         kCodeSecurityElementLocked);
    }
    // With no PIN set any body is accepted. Success clears the count, so only wrong PINs in a row
    // add up.
    if (opt.pin.empty() || body == opt.pin) {
      unlocked = true;
      wrongPins = 0;
      Outcome o;
      o.response.status = 200;
      o.response.headers = {{"Content-Type", "text/plain"}};
      o.response.body = "0100";
      return o;
    }
    // With 3 attempts the third wrong PIN sets the lock but is still answered as wrong; the next
    // try is told of the lock.
    if (++wrongPins >= opt.pinAttempts) seLocked = true;
    return answerError(400, "Wrong PIN code", kCodeWrongPin);
  }

  Outcome details(const std::string& number) {
    MutexLock lock(mu);
    if (opt.lookupDemandsPin && pinMissing()) {
      return answerError(401, "PIN code is required", kCodePinRequired);
    }
    // In this mode even a signed invoice is not found, and the answer is an empty object without
    // message or code.
    if (opt.journalMode == "bare-404") return answerJson(404, Json::object());
    for (const auto& s : invoices) {
      if (s.number == number) {
        return answerJson(200, zrnsim::journalEntry(
                                   opt.journalMode,
                                   s.request.value("invoiceRequest", Json::object()), s.response));
      }
    }
    return answerError(404, "Invoice " + number + " not found", 404);
  }

  // One invoice at a time, in arrival order; the turn is held through the
  // signing (serialMs), not through the answer's way back.
  void takeTurn() {
    int ms = 0;
    {
      MutexLock lock(mu);
      // Taken under the mutex, so no two submissions get the same ticket and the order of arrival
      // here is the order of signing.
      const uint64_t ticket = nextTurn++;
      wake.wait(lock, [&]() REQUIRES(mu) { return servingTurn == ticket || stopping; });
      // Read when the turn comes, so a change through config() also reaches those already queued.
      ms = opt.serialMs;
    }
    wait(ms);
  }
  void endTurn() {
    MutexLock lock(mu);
    ++servingTurn;
    // Each waiter looks for its own ticket; waking just one could pick the wrong one and leave the
    // queue standing.
    wake.notify_all();
  }

  Outcome sign(const platform::HttpRequest& r) {
    takeTurn();
    // Gives the turn back on every way out of sign(), early refusals included. The flag keeps the
    // destructor from advancing the queue again after end() was called by hand.
    struct Turn {
      State* state;
      bool held = true;
      void end() {
        if (held) state->endTurn();
        held = false;
      }
      ~Turn() { end(); }
    } turn{this};

    const Json body = Json::parse(r.body, nullptr, false);
    // A body that could not be parsed is a discarded value, not an object, so it counts as
    // unreadable without an exception.
    const bool readable =
        body.is_object() && body.contains("invoiceRequest") && body["invoiceRequest"].is_object();
    const Json inv = readable ? body["invoiceRequest"] : Json::object();
    const bool items = inv.contains("items") && inv["items"].is_array() && !inv["items"].empty();
    const bool paid =
        inv.contains("payment") && inv["payment"].is_array() && !inv["payment"].empty();

    // Declared after the turn and so destroyed before it: on an early return the mutex is free by
    // the time the turn's destructor takes it. The other way round the thread would wait for
    // itself.
    MutexLock lock(mu);
    if (seLocked) {
      return answerError(400, "Security element is locked after too many wrong PIN codes",
                         kCodeSecurityElementLocked);
    }
    if (pinMissing()) return answerError(400, "PIN code is required", kCodePinRequired);
    // The content is judged last, so a bad invoice sent without the PIN is told about the PIN.
    if (!readable || !items || !paid) {
      return answerError(400, "The request is invalid.", kCodeInvalidRequest);
    }
    // The counters move only from here on, so a refused invoice leaves no gap in the numbers.
    Json response = signedAnswer(inv);
    invoices.push_back({response["invoiceNumber"].get<std::string>(), r.body, body, response});
    const int answerDelay = opt.answerDelayMs;
    const bool dropAnswer = opt.dropAfterSign > 0;
    if (dropAnswer) --opt.dropAfterSign;
    // Restarted right after signing: the journal is kept, the PIN is asked again.
    if (opt.restartAfterSign > 0) {
      --opt.restartAfterSign;
      unlocked = false;
    }
    // The mutex must be released before the turn ends, because ending it locks the same one. Both
    // are given up before the delay, so the next invoice can be signed while this answer is held
    // back.
    lock.unlock();
    turn.end();
    // Signed and in the journal; the client does not know yet.
    wait(answerDelay);
    // The client sees a closed connection although the invoice is on record and can be looked up.
    if (dropAnswer) return dropped();
    return answerJson(200, response);
  }

  // Needs a non-empty items array, which sign() has checked. It moves both counters on, so it must
  // run once for each invoice.
  Json signedAnswer(const Json& inv) REQUIRES(mu) {
    const std::string type = inv.value("invoiceType", "Normal");
    const std::string transaction = inv.value("transactionType", "Sale");
    // Cyrillic letters, the first for the invoice type and the second for the transaction: a
    // normal sale ends in ПП, a normal refund in ПР, a training sale in ОП.
    const std::string suffix =
        std::string(type == "Training" ? "О" : "П") + (transaction == "Refund" ? "Р" : "П");
    const int total = ++totalCounter;
    // Each pair of type and transaction has a count of its own, starting at zero on first use. Two
    // sales and then a refund give 1/1ПП, 2/2ПП and 1/3ПР.
    const int ofType = ++typeCounters[type + transaction];
    const std::string number = opt.uid + "-" + opt.uid + "-" + std::to_string(total);
    const std::string counter = std::to_string(ofType) + "/" + std::to_string(total) + suffix;
    double amount = 0;
    for (const auto& item : inv["items"]) {
      // An item whose total is absent or not a number adds nothing and does not refuse the
      // invoice.
      if (item.contains("totalAmount") && item["totalAmount"].is_number())
        amount += item["totalAmount"].get<double>();
    }
    // Clears the remainders of binary fractions: 0.1 + 0.2 adds up to slightly more than 0.3 and
    // becomes 0.3 again.
    amount = round2(amount);
    const std::string sdcDateTime = isoMillisOffset(platform::toLocalTime(
        std::chrono::system_clock::now() + std::chrono::seconds(opt.clockOffsetSeconds)));
    const std::string journal = fmt::format(
        "============ FISCAL INVOICE ============\nInvoice number: {}\nCounter: {}\n"
        "Time: {}\nTotal: {:.2f}\n======== END OF FISCAL INVOICE =========\n",
        number, counter, sdcDateTime, amount);
    return {{"address", "Simulirana ulica 1"},
            {"businessName", "ZRN Fake Terminal"},
            {"district", "Banja Luka"},
            {"encryptedInternalData", "fake-" + number},
            {"invoiceCounter", counter},
            {"invoiceCounterExtension", suffix},
            {"invoiceNumber", number},
            {"journal", journal},
            {"locationName", "Simulirana poslovnica"},
            {"messages", "Успешно"},
            {"mrc", "00-0001-" + opt.businessUnitCode},
            {"requestedBy", opt.uid},
            {"sdcDateTime", sdcDateTime},
            {"signature", "fake-signature-" + number},
            {"signedBy", opt.uid},
            {"taxGroupRevision", 1},
            {"taxItems", Json::array()},
            {"tin", "4400000000001"},
            {"totalAmount", amount},
            {"totalCounter", total},
            {"transactionTypeCounter", ofType},
            {"verificationQRCode", ""},
            {"verificationUrl", "https://fake.zrn.invalid/v/?n=" + number}};
  }
};

namespace {

// The fake terminals alive, by the port of their address.
struct Registry {
  Mutex mu;
  std::map<int, std::shared_ptr<FakeTerminal::State>> terminals GUARDED_BY(mu);
};
// Created on first use, which C++ makes safe when several threads come at once.
Registry& registry() {
  static Registry r;
  return r;
}
// Each terminal takes the next number, so no two share an address. The number is only a key in the
// registry; no port is opened.
std::atomic<int> nextPort{61000};

class FakeClient final : public platform::HttpClient {
 public:
  explicit FakeClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // Atomic because it may change while another thread is sending. send() reads it once, so a
  // change applies from the next request on.
  void setTimeout(std::chrono::milliseconds t) override { timeout_.store(t); }
  std::chrono::milliseconds timeout() const override { return timeout_.load(); }

  Result<platform::HttpResponse> send(const platform::HttpRequest& request,
                                      std::stop_token stop) override {
    const std::string words = platform::http::requestWords(request);
    auto url = platform::http::checkBeforeSending(request, stop);
    if (!url) return fail(url.error());
    const auto limit = timeout_.load();
    auto exchange = std::make_shared<Exchange>();
    {
      Registry& r = registry();
      // Held until the worker is started. The destructor needs the same lock to remove its
      // terminal, so a request either gets its worker before shutdown collects them or finds no
      // terminal.
      MutexLock lock(r.mu);
      auto it = r.terminals.find(url->port);
      // The host is compared as text, so "localhost" is refused as well. A terminal already
      // destroyed looks like a port on which nobody listens.
      if (url->host != "127.0.0.1" || url->scheme != "http" || it == r.terminals.end()) {
        return fail(
            platform::http::connectFailed(
                *url, {.failure = platform::http::SocketFailure::Refused, .systemWords = {}})
                .wrap(words));
      }
      it->second->serve(request, url->target, exchange);
    }
    MutexLock lock(exchange->mu);
    auto answered = [&]() REQUIRES(exchange->mu) { return exchange->outcome.has_value(); };
    // A limit of zero or less means no deadline; then only an outcome or a stop request ends the
    // wait.
    if (limit.count() > 0) {
      exchange->done.wait_until(lock, stop, std::chrono::steady_clock::now() + limit, answered);
    } else {
      exchange->done.wait(lock, stop, answered);
    }
    // The outcome is looked at first, so an answer that arrived together with a stop or the
    // deadline still counts. Otherwise the client leaves and the worker carries on, which may well
    // sign the invoice.
    if (!exchange->outcome) {
      if (stop.stop_requested()) return fail(Error::cancelled().wrap(words));
      return fail(platform::http::headersTimedOut().wrap(words));
    }
    if (exchange->outcome->dropped) return fail(platform::http::closedBeforeAnswer().wrap(words));
    return exchange->outcome->response;
  }

 private:
  std::atomic<std::chrono::milliseconds> timeout_;
};

}  // namespace

FakeTerminal::FakeTerminal(std::vector<std::string> options) {
  Settings s;
  for (size_t i = 0; i < options.size(); ++i) {
    // An option that needs a value but stands last falls through to the failure below.
    const bool valued = i + 1 < options.size();
    if (options[i] == "--token" && valued) {
      s.token = options[++i];
    } else if (options[i] == "--pin" && valued) {
      s.pin = options[++i];
    } else if (options[i] == "--status-ignores-pin") {
      s.statusDemandsPin = false;
    } else {
      ADD_FAILURE() << "the fake terminal has no option " << options[i];
    }
  }
  state_ = std::make_shared<State>(s, nextPort++);
  Registry& r = registry();
  MutexLock lock(r.mu);
  r.terminals[state_->port] = state_;
}

FakeTerminal::~FakeTerminal() {
  {
    Registry& r = registry();
    MutexLock lock(r.mu);
    // Taken out first so that no new request can start a worker while the present ones are being
    // joined.
    r.terminals.erase(state_->port);
  }
  state_->shutdown();
}

std::string FakeTerminal::baseUrl() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}
std::string FakeTerminal::endpoint() const { return baseUrl() + "/api/invoices"; }

// The client is not tied to this terminal: it reaches whichever living one the URL names.
std::unique_ptr<platform::HttpClient> FakeTerminal::client(std::chrono::milliseconds timeout) {
  return std::make_unique<FakeClient>(timeout);
}

void FakeTerminal::script(const std::vector<SimAnswer>& answers) {
  MutexLock lock(state_->mu);
  for (const auto& a : answers) {
    // A count of 0 is left out, because handle() counts down only positive ones and would serve
    // this one without end.
    if (a.count != 0) state_->scripts.push_back(a);
  }
}

void FakeTerminal::config(const nlohmann::json& settings) {
  // Held for the whole loop, so a request sees all of the new settings or none.
  MutexLock lock(state_->mu);
  Settings& o = state_->opt;
  for (const auto& [key, value] : settings.items()) {
    if (key == "token") {
      o.token = value.get<std::string>();
    } else if (key == "pin") {
      o.pin = value.get<std::string>();
      // A new PIN starts afresh: it has to be entered, earlier wrong tries are forgotten and a
      // lock is lifted.
      state_->unlocked = false;
      state_->wrongPins = 0;
      state_->seLocked = false;
    } else if (key == "journalMode") {
      // An unknown mode fails the test but is set all the same.
      EXPECT_TRUE(zrnsim::isJournalMode(value.get<std::string>())) << "no journal mode " << value;
      o.journalMode = value.get<std::string>();
    } else if (key == "statusDemandsPin") {
      o.statusDemandsPin = value.get<bool>();
    } else if (key == "lookupDemandsPin") {
      o.lookupDemandsPin = value.get<bool>();
    } else if (key == "businessUnitCode") {
      o.businessUnitCode = value.get<std::string>();
    } else if (key == "serialNumber") {
      o.serialNumber = value.get<std::string>();
    } else {
      // Maps each name to its field in the live settings; the pointers are used only under the
      // lock taken above.
      const std::map<std::string, int*> numbers = {{"fail5xx", &o.fail5xx},
                                                   {"drop", &o.drop},
                                                   {"dropAfterSign", &o.dropAfterSign},
                                                   {"restartAfterSign", &o.restartAfterSign},
                                                   {"delayMs", &o.delayMs},
                                                   {"answerDelayMs", &o.answerDelayMs},
                                                   {"serialMs", &o.serialMs},
                                                   {"pinAttempts", &o.pinAttempts},
                                                   {"clockOffsetSeconds", &o.clockOffsetSeconds}};
      auto it = numbers.find(key);
      if (it == numbers.end()) {
        // Fails the test, but the remaining settings are still applied.
        ADD_FAILURE() << "the fake terminal has no setting " << key;
        continue;
      }
      *it->second = value.get<int>();
    }
  }
}

void FakeTerminal::lock() {
  MutexLock lock(state_->mu);
  // The count of wrong PINs and the security element's lock stay as they are. With no PIN set this
  // has no effect.
  state_->unlocked = false;
}

void FakeTerminal::reset() {
  MutexLock lock(state_->mu);
  // Brings back token and PIN from the constructor's options. Counters and signed invoices are
  // left alone, so numbering goes on: after two invoices and a reset the next is still number 3.
  state_->opt = state_->initial;
  state_->unlocked = false;
  state_->wrongPins = 0;
  state_->seLocked = false;
  state_->scripts.clear();
  state_->requests.clear();
}

std::vector<SimRequest> FakeTerminal::requests() {
  MutexLock lock(state_->mu);
  return state_->requests;
}

std::vector<SimInvoice> FakeTerminal::invoices() {
  MutexLock lock(state_->mu);
  std::vector<SimInvoice> out;
  for (const auto& s : state_->invoices) {
    // Goes through text because the stored answer keeps its keys in order of insertion and is of
    // another JSON type than plain nlohmann::json, which sorts them.
    out.push_back({s.number, s.requestBody, nlohmann::json::parse(s.response.dump())});
  }
  return out;
}

}  // namespace zrn::testing
