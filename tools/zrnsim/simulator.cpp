/*
 * Serves the HTTP interface of a simulated fiscal terminal: it signs invoices, returns them by
 * number, takes the PIN, and can be told to misbehave through control routes. A terminal request
 * first meets intercept, which records it and may answer, delay or drop it, and only then its own
 * handler. Signing reads the JSON into a Draft while collecting refusals in a ModelState, takes a
 * Numbering from the counters, builds the answer and records it before the client hears anything.
 * Handlers run on several threads and share options, counters, invoices and scripts under mu_,
 * which is released before any sleep or socket write. openJournal has to run before requests are
 * served, so that numbering continues from the stored invoices.
 */
#include "simulator.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <strings.h>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include "core/timefmt.h"
#include "journal_copy.h"
#include "platform/clock.h"
#include "receipt.h"

namespace zrnsim {
namespace {

// statusBody writes the PIN and lock codes again as the strings "1500" and "2110", so a change
// here must be made there too.
constexpr int kCodePinRequired = 1500;
constexpr int kCodeWrongPin = 2100;
constexpr int kCodeSecurityElementLocked = 2110;
constexpr int kCodeInvalidRequest = 2800;
constexpr int kCodeServiceUnavailable = 2400;

// Labels are compared byte for byte as UTF-8, so a Latin letter that merely looks like one of
// these Cyrillic ones is not found.
struct TaxRate {
  const char* label;
  const char* categoryName;
  double rate;
  int orderId;
};
constexpr TaxRate kTaxRates[] = {
    {"А", "Није у ПДВ", 0, 1},
    {"Е", "ПДВ", 17, 2},
    {"К", "Без ПДВ", 0, 3},
};

// The pointer leads into the constant table, so it stays valid for the whole run. Null means the
// label is unknown, which itemLabels turns into a refusal.
const TaxRate* findRate(const std::string& label) {
  for (const auto& t : kTaxRates) {
    if (label == t.label) return &t;
  }
  return nullptr;
}

// The replace handler matters because recorded headers and bodies may hold bytes that are not
// UTF-8. The default handler would throw on them; this one writes a replacement character instead.
void sendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Left out, modelState becomes a JSON null and the key is omitted from the answer.
void sendError(httplib::Response& res, int status, const std::string& message, int code,
               const Json& modelState = nullptr) {
  Json body = {{"message", message}, {"statusCode", code}};
  if (!modelState.is_null()) body["modelState"] = modelState;
  sendJson(res, status, body);
}

// Rounds to two decimals with halves going away from zero, so 14.5299 becomes 14.53.
double round2(double v) { return std::round(v * 100) / 100; }

// Looks a key up as a model binder does: exact name first, then any case.
const Json* field(const Json& obj, const std::string& key) {
  // A non-object gives null instead of an exception, so callers may pass array elements they have
  // not checked. The pointer leads into obj and lasts only as long as obj is neither changed nor
  // destroyed.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (strcasecmp(it.key().c_str(), key.c_str()) == 0) return &*it;
  }
  return nullptr;
}

// Missing, null and wrongly typed values all read as an empty string. A caller that must tell a
// wrong type from an absent value needs ModelState::checkText as well.
std::string text(const Json& obj, const std::string& key) {
  const Json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

// As with text, an absent or non-numeric value is not reported here; it reads as 0, and
// checkNumber does the refusing.
double number(const Json& obj, const std::string& key) {
  const Json* v = field(obj, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

// Normal, Credit and Debit share the last letter, so the suffix alone does not tell them apart.
std::string letterOfType(const std::string& invoiceType) {
  if (invoiceType == "Proforma") return "Р";
  if (invoiceType == "Copy") return "К";
  if (invoiceType == "Training") return "О";
  if (invoiceType == "Advance") return "А";
  return "П";
}

std::string receiptTime(const zrn::platform::LocalTime& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d.%02d.%04d. %02d:%02d:%02d", t.day, t.month, t.year, t.hour,
                t.minute, t.second);
  return buf;
}

// The socket a request came on. httplib gives handlers no socket, so it is
// found by its peer; -1 when it is gone.
int connectionSocket(const httplib::Request& req) {
  // Walks the process's own open descriptors, which Linux lists as entries named by number in this
  // directory.
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also the entries "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Fails for files, listening sockets and the descriptor of the directory being read, which
    // leaves only connected sockets.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int port = -1;
    char addr[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&peer);
      port = ntohs(in->sin_port);
      inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
    } else if (peer.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
      port = ntohs(in6->sin6_port);
      inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
    }
    if (port == req.remote_port && req.remote_addr == addr) {
      sockaddr_storage local{};
      socklen_t llen = sizeof local;
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen);
      int localPort = local.ss_family == AF_INET
                          ? ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port)
                          : ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
      // One client address and port may be connected to two listening ports of this process at
      // once, so the peer alone does not identify the connection.
      if (localPort == req.local_port) {
        found = fd;
        break;
      }
    }
  }
  closedir(dir);
  return found;
}

// Shuts the connection a request came on, so the client gets no answer at all.
void dropConnection(const httplib::Request& req) {
  // The socket is shut down, not closed: httplib still owns the descriptor, and closing it here
  // would let another thread get the same number while httplib goes on using it.
  if (int fd = connectionSocket(req); fd >= 0) shutdown(fd, SHUT_RDWR);
}

// Reads two digits per byte, so "4869" gives "Hi". A single digit left at the end is ignored.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// These names are entries httplib itself adds to the request headers for the connection's
// addresses. They are kept out of the record so that it shows what the client sent.
bool isPseudoHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

// initial_ keeps the starting options for controlReset. It has to be copied before opt_ moves from
// the parameter, and members are initialised in the order of their declaration in the class, not
// in the order written here.
Simulator::Simulator(SimOptions options) : initial_(options), opt_(std::move(options)) {}

Simulator::~Simulator() {
  if (journal_) std::fclose(journal_);
}

// Loads the invoices of earlier runs and then opens the same file for appending. An empty path
// means invoices live in memory only. A file that does not exist yet is no error: the loop reads
// nothing and fopen creates it. Call it once, since a second call would load the invoices again.
bool Simulator::openJournal(std::string* error) {
  zrn::MutexLock lock(mu_);
  if (opt_.journalPath.empty()) return true;
  std::ifstream in(opt_.journalPath);
  std::string line;
  int lineNo = 0;
  while (in && std::getline(in, line)) {
    ++lineNo;
    // Blank lines are skipped but still counted, so the line number in an error message matches
    // the file.
    if (line.empty()) continue;
    Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      *error = opt_.journalPath + ":" + std::to_string(lineNo) + ": not a journal entry";
      return false;
    }
    Signed s;
    s.number = j.value("invoiceNumber", "");
    s.requestBody = j.value("requestBody", "");
    s.request = j.value("request", Json());
    s.response = j.value("response", Json());
    // Taking the maximum makes numbering go on above the highest stored number whatever the order
    // of the lines: after totals 7, 9 and 8 the next invoice gets 10.
    totalCounter_ = std::max(totalCounter_, s.response.value("totalCounter", 0));
    int& tc = typeCounters_[j.value("counterKey", "")];
    tc = std::max(tc, s.response.value("transactionTypeCounter", 0));
    invoices_.push_back(std::move(s));
  }
  journal_ = std::fopen(opt_.journalPath.c_str(), "a");
  if (!journal_) {
    *error = "cannot open " + opt_.journalPath + " for appending";
    return false;
  }
  return true;
}

// Wakes the sleepers in wait as well as the requests queued in takeSigningTurn, since both use
// this condition. Later waits then return at once, because their condition already holds.
void Simulator::shutdown() {
  zrn::MutexLock lock(mu_);
  stopping_ = true;
  wake_.notify_all();
}

// Sleeps for the given time or until shutdown, giving up mu_ meanwhile. The caller must not hold
// mu_, as it is taken here. The condition is needed because endSigningTurn notifies the same
// variable; without it a finished turn would cut the delays of other requests short.
void Simulator::wait(int ms) {
  if (ms <= 0) return;
  zrn::MutexLock lock(mu_);
  wake_.wait_for(lock, std::chrono::milliseconds(ms), [&]() REQUIRES(mu_) { return stopping_; });
}

// Lets invoice requests through one at a time, in the order they arrived, and holds each for
// serialMs. With servingTurn_ at 3, ticket 5 waits for two calls of endSigningTurn. A result of
// true obliges the caller to call endSigningTurn exactly once, also after a shutdown; false means
// no ticket was drawn.
bool Simulator::takeSigningTurn() {
  int ms = 0;
  {
    zrn::MutexLock lock(mu_);
    // Leaving before a ticket is drawn matters: a drawn ticket that nobody gives back would stop
    // the queue for good.
    if (opt_.serialMs <= 0) return false;
    const uint64_t ticket = nextTurn_++;
    wake_.wait(lock, [&]() REQUIRES(mu_) { return servingTurn_ == ticket || stopping_; });
    ms = opt_.serialMs;
  }
  // Runs after the inner block has released mu_, because wait locks it again.
  wait(ms);
  return true;
}

// All waiters share one condition but just one ticket fits the new value, so notify_one could wake
// the wrong thread and leave the right one asleep.
void Simulator::endSigningTurn() {
  zrn::MutexLock lock(mu_);
  ++servingTurn_;
  wake_.notify_all();
}

// On false the 401 is already written, and the caller only has to return. mu_ must not be held on
// entry.
bool Simulator::authorized(const httplib::Request& req, httplib::Response& res) {
  std::string token;
  {
    zrn::MutexLock lock(mu_);
    token = opt_.token;
  }
  // An empty token switches the check off. Otherwise the whole header value must match exactly,
  // including the word Bearer and the single space.
  if (token.empty() || req.get_header_value("Authorization") == "Bearer " + token) return true;
  sendError(res, 401, "Unauthorized: the bearer token is missing or not valid", 401);
  return false;
}

// Reads shared state without locking, so the caller must hold mu_. With an empty PIN configured it
// is false whatever unlocked_ says.
bool Simulator::pinMissing() { return !opt_.pin.empty() && !unlocked_; }

// Returns true when the request is finished, by an answer in res or a closed connection, and the
// route's handler must then not run. What to do is decided under mu_ in one go; the waiting and
// sending follow after it is released, so a slow script does not hold up other requests.
bool Simulator::intercept(const httplib::Request& req, httplib::Response& res) {
  std::optional<Script> script;
  int delayMs = 0;
  bool fail503 = false;
  bool drop = false;
  {
    zrn::MutexLock lock(mu_);
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) {
      if (isPseudoHeader(name)) continue;
      // A header sent more than once is joined into one value: "a" and "b" are recorded as "a, b".
      if (headers.contains(name)) {
        headers[name] = headers[name].get<std::string>() + ", " + value;
      } else {
        headers[name] = value;
      }
    }
    // Recorded before any script or fault is applied, so a dropped request still shows up under
    // /control/requests.
    requests_.push_back({{"method", req.method},
                         {"path", req.path},
                         {"target", req.target},
                         {"headers", headers},
                         {"body", req.body}});

    for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
      bool methodOk = it->method.empty() || it->method == "*" || it->method == req.method;
      bool pathOk = it->path.empty() || it->path == req.path ||
                    (it->path.back() == '*' &&
                     req.path.rfind(it->path.substr(0, it->path.size() - 1), 0) == 0);
      if (!methodOk || !pathOk) continue;
      // The copy must come before the erase, which destroys the entry. A count of 2 serves two
      // requests and is then removed; a negative count is not reduced and keeps serving until a
      // reset.
      script = *it;
      if (it->count > 0 && --it->count == 0) scripts_.erase(it);
      break;
    }
    if (req.path.rfind("/api/", 0) == 0) delayMs = opt_.delayMs;
    // The fault counters apply just to invoice posts that no script caught. Drops are used up
    // first: with drop 1 and fail5xx 2, the first post loses its connection, the next two get 503
    // and the fourth is signed.
    if (!script && req.method == "POST" && req.path == "/api/invoices") {
      if (opt_.drop > 0) {
        --opt_.drop;
        drop = true;
      } else if (opt_.fail5xx > 0) {
        --opt_.fail5xx;
        fail503 = true;
      }
    }
  }

  if (script) {
    // A script's actions are tried in the order raw bytes, drop, status, and the first one set
    // ends the request. A script with none of them only delays: the request goes on to its
    // handler, after the general delayMs as well.
    wait(script->delayMs);
    if (!script->raw.empty()) {
      // Raw pieces are written straight to the socket, past httplib, so a test can send broken or
      // halting HTTP.
      const int fd = connectionSocket(req);
      for (size_t i = 0; fd >= 0 && i < script->raw.size(); ++i) {
        if (i > 0) wait(script->pauseMs);
        const std::string& piece = script->raw[i];
        // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it,
        // SIGPIPE would by default end the whole process.
        if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      }
      // Closing both directions keeps the answer httplib would still write for res from following
      // the raw bytes.
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
      return true;
    }
    if (script->drop) {
      dropConnection(req);
      return true;
    }
    if (script->status > 0) {
      res.status = script->status;
      if (!script->body.empty()) {
        res.set_content(script->body,
                        script->contentType.empty() ? "application/json" : script->contentType);
      }
      return true;
    }
  }
  // Comes before the two faults, so a drop or a 503 is delayed as well.
  wait(delayMs);
  if (drop) {
    dropConnection(req);
    return true;
  }
  if (fail503) {
    sendError(res, 503, "Service temporarily unavailable, try again later",
              kCodeServiceUnavailable);
    return true;
  }
  return false;
}

// Built from the same table findRate searches, so the labels announced in the status are the ones
// itemLabels accepts.
Json Simulator::taxConfiguration() const {
  Json categories = Json::array();
  for (const auto& t : kTaxRates) {
    categories.push_back({{"name", t.categoryName},
                          {"categoryType", 0},
                          {"taxRates", Json::array({{{"rate", t.rate}, {"label", t.label}}})},
                          {"orderId", t.orderId}});
  }
  return {{"groupId", 1},
          {"validFrom", "2024-01-01T00:00:00.000+01:00"},
          {"taxCategories", categories}};
}

// The caller must hold mu_, since this reads the options, the PIN state and the invoices.
Json Simulator::statusBody() {
  auto now = zrn::platform::localNow();
  Json gsc = Json::array();
  // A locked security element outranks a missing PIN, the same precedence refusedWhileLocked
  // applies to signing.
  gsc.push_back(seLocked_ ? "2110" : pinMissing() ? "1500" : "0000");
  return {{"tin", "4400000000001"},
          {"name", "ZRN Simulator"},
          {"address", "Simulirana ulica 1"},
          {"city", "Banja Luka"},
          {"country", "BA"},
          {"businessUnitCode", opt_.businessUnitCode},
          {"posSerialNumber", opt_.serialNumber},
          {"softwareVersion", "zrnsim 1.0.10"},
          {"sdcDateTime", zrn::isoMillisOffset(now)},
          {"uid", opt_.uid},
          {"isPinRequired", pinMissing()},
          {"gsc", gsc},
          {"mssc", Json::array()},
          {"lastInvoiceNumber", invoices_.empty() ? "" : invoices_.back().number},
          {"protocolVersion", "2.0"},
          {"supportedLanguages", Json::array({"bs-BA", "sr-Cyrl-BA", "en-US"})},
          {"allTaxRates", Json::array({taxConfiguration()})},
          {"currentTaxRates", taxConfiguration()}};
}

void Simulator::status(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, res)) return;
  zrn::MutexLock lock(mu_);
  // Without statusDemandsPin, a missing PIN is no error here: the answer is 200 and tells of it
  // through isPinRequired and gsc.
  if (opt_.statusDemandsPin && pinMissing()) {
    sendError(res, 400, "PIN code is required", kCodePinRequired);
    return;
  }
  sendJson(res, 200, statusBody());
}

void Simulator::settings(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, res)) return;
  // Fixed values that no option changes. receiptWidth has to agree with the 40 columns journalText
  // prints.
  sendJson(res, 200,
           {{"authorizeLocalClients", true},
            {"authorizeRemoteClients", true},
            {"language", "bs-BA"},
            {"printerType", "None"},
            {"receiptLayout", "Slip"},
            {"receiptWidth", 40},
            {"receiptImageFormat", "Png"},
            {"receiptFontSizeSmall", 9},
            {"receiptFontSizeLarge", 12},
            {"receiptHeaderTextLines", Json::array()},
            {"receiptFooterTextLines", Json::array({"Hvala na posjeti"})},
            {"runUi", false},
            {"webserverAddress", "http://127.0.0.1:3566/"}});
}

// The PIN is the raw request body, compared without trimming or JSON parsing, so a trailing line
// end makes it wrong.
void Simulator::pin(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, res)) return;
  zrn::MutexLock lock(mu_);
  // Checked first, so once locked even the right PIN is refused. A new PIN through controlConfig
  // or a controlReset ends this state.
  if (seLocked_) {
    sendError(res, 400, "Security element is locked after too many wrong PIN codes",
              kCodeSecurityElementLocked);
    return;
  }
  if (opt_.pin.empty() || req.body == opt_.pin) {
    unlocked_ = true;
    wrongPins_ = 0;
    res.status = 200;
    res.set_content("0100", "text/plain");
    return;
  }
  // With pinAttempts at 3, the third wrong PIN in a row locks the element. That third answer still
  // says the PIN is wrong; the lock is reported from the next request on. A correct PIN in between
  // starts the count again.
  if (++wrongPins_ >= opt_.pinAttempts) seLocked_ = true;
  sendError(res, 400, "Wrong PIN code", kCodeWrongPin);
}

void Simulator::details(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, res)) return;
  // The first capture group of the route's pattern, that is, what follows "/api/invoices/" in the
  // path.
  const std::string number = req.matches[1];
  zrn::MutexLock lock(mu_);
  if (opt_.lookupDemandsPin && pinMissing()) {
    sendError(res, 401, "PIN code is required", kCodePinRequired);
    return;
  }
  // In this mode lookups get an empty 404 object even for invoices that exist, so the test comes
  // before the search.
  if (opt_.journalMode == "bare-404") {
    sendJson(res, 404, Json::object());
    return;
  }
  for (const auto& s : invoices_) {
    if (s.number == number) {
      sendJson(res, 200, journalCopy(s));
      return;
    }
  }
  sendError(res, 404, "Invoice " + number + " not found", 404);
}

// Works from the parsed request, not from the stored body text, so a change made by alterCopy
// reaches the lookup. The request is copied first, and the stored invoice stays as it is. The
// caller must hold mu_ for opt_.
Json Simulator::journalCopy(const Signed& s) {
  Json copy =
      field(s.request, "invoiceRequest") ? *field(s.request, "invoiceRequest") : Json::object();
  return journalEntry(opt_.journalMode, std::move(copy), s.response);
}

// The caller must hold mu_, which also keeps lines of two invoices from mixing. The keys written
// here are the ones openJournal reads back, so both have to change together.
void Simulator::record(const Signed& s, const std::string& counterKey) {
  invoices_.push_back(s);
  if (!journal_) return;
  Json line = {{"invoiceNumber", s.number},
               {"counterKey", counterKey},
               {"requestBody", s.requestBody},
               {"request", s.request},
               {"response", s.response}};
  // Without indentation dump puts no raw line breaks in its output, not even for breaks inside
  // strings, and openJournal relies on one entry per line.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fputs(text.c_str(), journal_);
  // Flushed per invoice, so an entry has left the process's buffer before the client can learn of
  // the signing.
  std::fflush(journal_);
}

// An invoice request as read and checked, before it is signed.
struct Draft {
  std::string invoiceType;
  std::string transactionType;
  std::vector<ReceiptItem> items;
  // A map sorts by label, which loses the order of use; labelOrder exists to keep it for the
  // answer and the receipt.
  std::map<std::string, double> taxByLabel;
  std::vector<std::string> labelOrder;  // labels in order of first use
  std::vector<std::pair<std::string, double>> payments;
  double total = 0;
};

// The numbers a signed invoice gets from the terminal's counters.
struct Numbering {
  std::string counterKey;  // invoice type and transaction type: one counter each
  std::string suffix;      // the counter's letters
  int totalCounter = 0;
  int typeCounter = 0;
  std::string number;
  std::string counter;
};

namespace {

// The refusals of a request, gathered per property as the terminal's model
// binder reports them.
class ModelState {
 public:
  // Keeps one entry per property: a second error for the same property joins the first one's list
  // instead of adding another entry.
  void refuse(const std::string& property, const std::string& error) {
    for (auto& e : errors_) {
      if (e["property"] == property) {
        e["errors"].push_back(error);
        return;
      }
    }
    errors_.push_back({{"property", property}, {"errors", Json::array({error})}});
  }
  // Refuses only a value of the wrong type. Absent and null values pass, since whether a field is
  // required is decided by the caller.
  void checkText(const Json& obj, const std::string& key, const std::string& property) {
    const Json* v = field(obj, key);
    if (v && !v->is_null() && !v->is_string()) refuse(property, "The value is not valid text.");
  }
  void checkNumber(const Json& obj, const std::string& key, const std::string& property) {
    const Json* v = field(obj, key);
    if (v && !v->is_null() && !v->is_number()) refuse(property, "The value is not a valid number.");
  }
  bool empty() const { return errors_.empty(); }
  const Json& errors() const { return errors_; }

 private:
  Json errors_ = Json::array();
};

void readTypes(const Json& inv, ModelState& state, Draft& draft) {
  draft.invoiceType = text(inv, "invoiceType");
  draft.transactionType = text(inv, "transactionType");
  static const char* kTypes[] = {"Normal",  "Proforma", "Copy", "Training",
                                 "Advance", "Credit",   "Debit"};
  bool typeOk = false;
  // The key is found in any letter case, but the value must match exactly: "normal" is refused.
  for (const char* t : kTypes) typeOk = typeOk || draft.invoiceType == t;
  if (!typeOk) {
    state.refuse("invoiceRequest.invoiceType",
                 "Invoice type '" + draft.invoiceType + "' is not valid.");
  }
  if (draft.transactionType != "Sale" && draft.transactionType != "Refund") {
    state.refuse("invoiceRequest.transactionType",
                 "Transaction type '" + draft.transactionType + "' is not valid.");
  }
  for (const char* k : {"cashier", "buyerId", "buyerCostCenterId", "referentDocumentNumber",
                        "referentDocumentDT"}) {
    state.checkText(inv, k, std::string("invoiceRequest.") + k);
  }
  // text reads a wrongly typed value as empty, so a refund with the number 12 as its
  // referentDocumentNumber collects two errors on that property, one for the type and one for the
  // missing text.
  if (draft.transactionType == "Refund") {
    if (text(inv, "referentDocumentNumber").empty()) {
      state.refuse("invoiceRequest.referentDocumentNumber",
                   "A refund must name the referent document number.");
    }
    if (text(inv, "referentDocumentDT").empty()) {
      state.refuse("invoiceRequest.referentDocumentDT",
                   "A refund must name the referent document time.");
    }
  }
}

// The item's tax labels that the tax configuration knows; the others are refused.
std::vector<std::string> itemLabels(const Json& it, const std::string& p, ModelState& state) {
  const Json* labels = field(it, "labels");
  std::vector<std::string> known;
  if (!labels || !labels->is_array() || labels->empty()) {
    state.refuse(p + ".labels", "The item must have at least one tax label.");
    return known;
  }
  for (const auto& l : *labels) {
    // The type test must come first, because get would throw on a label that is not a string. Such
    // a label is shown in its JSON form in the message.
    if (!l.is_string() || !findRate(l.get<std::string>())) {
      state.refuse(p + ".labels", "Label '" + (l.is_string() ? l.get<std::string>() : l.dump()) +
                                      "' is not in the current tax configuration.");
    } else {
      known.push_back(l.get<std::string>());
    }
  }
  return known;
}

// Errors are gathered and reading goes on, so one answer can name the problems of several items.
// The draft may then hold unusable values; sign discards it when the state is not empty.
void readItems(const Json& inv, ModelState& state, Draft& draft) {
  const Json* items = field(inv, "items");
  if (!items || !items->is_array() || items->empty()) {
    state.refuse("invoiceRequest.items", "The invoice must have at least one item.");
    return;
  }
  for (size_t i = 0; i < items->size(); ++i) {
    const Json& it = (*items)[i];
    const std::string p = "invoiceRequest.items[" + std::to_string(i) + "]";
    if (!it.is_object()) {
      state.refuse(p, "The item is not valid.");
      continue;
    }
    state.checkText(it, "name", p + ".name");
    state.checkText(it, "gtin", p + ".gtin");
    for (const char* k : {"totalAmount", "unitPrice", "quantity"})
      state.checkNumber(it, k, p + "." + k);
    if (text(it, "name").empty()) state.refuse(p + ".name", "The item name is required.");
    const std::vector<std::string> labels = itemLabels(it, p, state);
    // The fields follow the declaration order in ReceiptItem: name, labels, unit price, quantity,
    // total. The total is taken from the request and not worked out from price and quantity.
    ReceiptItem ri{text(it, "name"), "", number(it, "unitPrice"), number(it, "quantity"),
                   round2(number(it, "totalAmount"))};
    for (const auto& l : labels) {
      ri.labels += (ri.labels.empty() ? "" : ", ") + l;
      // Cannot be null here, because itemLabels returns only labels that findRate knows.
      const TaxRate* rate = findRate(l);
      // Must come before the next line, whose operator[] creates the entry and would make the
      // label look used already.
      if (!draft.taxByLabel.count(l)) draft.labelOrder.push_back(l);
      // The total includes tax and is split evenly among the labels. An item of 234 with one label
      // at 0 and one at 17 per cent gives each a share of 117, and the second a tax of 117 * 17 /
      // 117 = 17. A label listed twice counts as two shares.
      draft.taxByLabel[l] += ri.total / labels.size() * rate->rate / (100 + rate->rate);
    }
    draft.total += ri.total;
    draft.items.push_back(std::move(ri));
  }
}

void readPayments(const Json& inv, ModelState& state, Draft& draft) {
  const Json* payments = field(inv, "payment");
  if (!payments || !payments->is_array() || payments->empty()) {
    state.refuse("invoiceRequest.payment", "The invoice must have at least one payment.");
    return;
  }
  static const char* kPayments[] = {"Cash",    "Card",        "Check", "WireTransfer",
                                    "Voucher", "MobileMoney", "Other"};
  for (size_t i = 0; i < payments->size(); ++i) {
    const Json& pay = (*payments)[i];
    const std::string p = "invoiceRequest.payment[" + std::to_string(i) + "]";
    // An element that is not an object needs no check of its own: its fields read as absent, and
    // the empty payment type is refused below.
    state.checkNumber(pay, "amount", p + ".amount");
    const std::string type = text(pay, "paymentType");
    bool ok = false;
    for (const char* t : kPayments) ok = ok || type == t;
    if (!ok) state.refuse(p + ".paymentType", "Payment type '" + type + "' is not valid.");
    draft.payments.emplace_back(type, number(pay, "amount"));
  }
}

// Validation as the terminal's model binder and fiscal rules apply it.
Draft readDraft(const Json& inv, ModelState& state) {
  // All three parts are read even if an earlier one was refused, so the client gets the whole list
  // of errors at once.
  Draft draft;
  readTypes(inv, state, draft);
  readItems(inv, state, draft);
  readPayments(inv, state, draft);
  // The items are already rounded, but adding them in binary can leave a trace, as 0.1 + 0.2 does;
  // this removes it.
  draft.total = round2(draft.total);
  return draft;
}

// The tax per label, in order of first use, for the answer and the receipt.
Json taxItems(const Draft& draft, std::vector<ReceiptTax>& receiptTaxes) {
  Json items = Json::array();
  for (const auto& l : draft.labelOrder) {
    const TaxRate* rate = findRate(l);
    // Tax is rounded once per label, after adding up. Three items of 1.00 at 17 per cent give
    // 0.4359 and so 0.44, where rounding each item first would give 0.45.
    double amount = round2(draft.taxByLabel.at(l));
    items.push_back({{"amount", amount},
                     {"categoryName", rate->categoryName},
                     {"categoryType", 0},
                     {"label", l},
                     {"rate", rate->rate}});
    // Filled from the same amount as the answer, so the printed taxes cannot differ from the JSON.
    receiptTaxes.push_back({l, rate->categoryName, rate->rate, amount});
  }
  return items;
}

// Fills what the request and the fixed identity supply. Taxes, time, number, counter and
// verification address stay empty until signedAnswer sets them, which must happen before
// journalText is called.
Receipt receiptOf(const Json& inv, const Draft& draft) {
  Receipt r;
  r.tin = "4400000000001";
  r.businessName = "ZRN Simulator";
  r.locationName = "Simulirana poslovnica";
  r.address = "Simulirana ulica 1";
  r.district = "Banja Luka";
  r.cashier = text(inv, "cashier");
  r.buyerId = text(inv, "buyerId");
  r.invoiceType = draft.invoiceType;
  r.transactionType = draft.transactionType;
  r.referentNumber = text(inv, "referentDocumentNumber");
  r.referentDateTime = text(inv, "referentDocumentDT");
  r.items = draft.items;
  r.payments = draft.payments;
  r.total = draft.total;
  return r;
}

// The terminal's answer for a signed invoice, without rendered images.
Json signedAnswer(const std::string& requestBody, const Json& inv, const Draft& draft,
                  const Numbering& n, const SimOptions& opt) {
  // The time is read once and used for the answer, the receipt, the address and the signature, so
  // they agree to the second. The offset may be negative to put the terminal's clock behind.
  const auto now = zrn::platform::toLocalTime(std::chrono::system_clock::now() +
                                              std::chrono::seconds(opt.clockOffsetSeconds));
  const std::string sdcDateTime = zrn::isoMillisOffset(now);
  const std::string verificationUrl =
      "https://sim.zrn.invalid/v/?vl=" + base64(n.number + "|" + n.counter + "|" + sdcDateTime);

  Receipt r = receiptOf(inv, draft);
  // Also fills r.taxes, so it has to run before the journal text is made.
  const Json taxes = taxItems(draft, r.taxes);
  r.sdcDateTime = receiptTime(now);
  r.invoiceNumber = n.number;
  r.invoiceCounter = n.counter;
  r.verificationUrl = verificationUrl;
  const std::string journal = journalText(r);
  // Hashes the raw body with the number and time, so posting the same body twice still gives two
  // different signatures.
  const std::string signature = base64(sha256(requestBody + n.number + sdcDateTime));

  return {
      {"address", r.address},
      {"businessName", r.businessName},
      {"district", r.district},
      {"encryptedInternalData", base64(sha256(n.number) + sha256(signature) + sha256(n.counter))},
      {"invoiceCounter", n.counter},
      {"invoiceCounterExtension", n.suffix},
      {"invoiceNumber", n.number},
      {"journal", journal},
      {"locationName", r.locationName},
      {"messages", "Успешно"},
      {"mrc", "00-0001-" + opt.businessUnitCode},
      {"requestedBy", opt.uid},
      {"sdcDateTime", sdcDateTime},
      {"signature", signature},
      {"signedBy", opt.uid},
      {"taxGroupRevision", 1},
      {"taxItems", taxes},
      {"tin", r.tin},
      {"totalAmount", draft.total},
      {"totalCounter", n.totalCounter},
      {"transactionTypeCounter", n.typeCounter},
      {"verificationQRCode", base64(receiptPng(verificationUrl))},
      {"verificationUrl", verificationUrl}};
}

// The rendered receipt the request asks for, if any.
void addImage(Json& response, const Json& body, const std::string& journal) {
  // Only a JSON true asks for rendering; the string "true" does not.
  const bool render = field(body, "renderReceiptImage") &&
                      field(body, "renderReceiptImage")->is_boolean() &&
                      field(body, "renderReceiptImage")->get<bool>();
  if (!render) return;
  // Any format but "Html" and "Pdf" ends in the PNG branch, including one that is absent or
  // misspelt.
  const std::string imageFormat = text(body, "receiptImageFormat");
  if (imageFormat == "Html") {
    response["invoiceImageHtml"] = receiptHtml(journal);
  } else if (imageFormat == "Pdf") {
    response["invoiceImagePdfBase64"] = base64(receiptPdf(journal));
  } else {
    response["invoiceImagePngBase64"] = base64(receiptPng(journal));
  }
}

}  // namespace

// True means the refusal is already in res. It takes mu_ itself, so it must be called without it.
bool Simulator::refusedWhileLocked(httplib::Response& res) {
  zrn::MutexLock lock(mu_);
  if (seLocked_) {
    sendError(res, 400, "Security element is locked after too many wrong PIN codes",
              kCodeSecurityElementLocked);
    return true;
  }
  if (pinMissing()) {
    sendError(res, 400, "PIN code is required", kCodePinRequired);
    return true;
  }
  return false;
}

// The caller must hold mu_ from here until record is done, or two invoices could be stored out of
// order. Example: with 41 invoices so far, 6 of them normal sales, another one gets total 42, type
// 7 and the counter "7/42ПП".
Numbering Simulator::nextNumber(const Draft& draft) {
  Numbering n;
  n.counterKey = draft.invoiceType + draft.transactionType;
  n.suffix = letterOfType(draft.invoiceType) + (draft.transactionType == "Refund" ? "Р" : "П");
  // Leaves a one-time gap in the total counter: from 41, a skip of 3 makes the next total 45. The
  // type counters have no gap.
  totalCounter_ += opt_.skipCounters;
  opt_.skipCounters = 0;
  n.totalCounter = ++totalCounter_;
  n.typeCounter = ++typeCounters_[n.counterKey];
  n.number = opt_.uid + "-" + opt_.uid + "-" + std::to_string(n.totalCounter);
  n.counter = std::to_string(n.typeCounter) + "/" + std::to_string(n.totalCounter) + n.suffix;
  return n;
}

// Order matters throughout: the turn first, then the PIN, then validation without mu_, then
// numbering and recording together under it, and the answer last. A refused request uses up no
// number.
void Simulator::sign(const httplib::Request& req, httplib::Response& res) {
  if (!authorized(req, res)) return;
  // Declared before any lock below, so it is given back after them.
  struct Turn {
    Simulator* sim;
    bool held;
    // May be called again without harm, since held is cleared. This lets sign give the turn back
    // early, while the destructor covers the early returns.
    void end() {
      if (held) sim->endSigningTurn();
      held = false;
    }
    ~Turn() { end(); }
  } turn{this, takeSigningTurn()};
  if (refusedWhileLocked(res)) return;

  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !field(body, "invoiceRequest") ||
      !field(body, "invoiceRequest")->is_object()) {
    sendError(res, 400, "The request is invalid.", kCodeInvalidRequest,
              Json::array({{{"property", "invoiceRequest"},
                            {"errors", Json::array({"The invoiceRequest field is required."})}}}));
    return;
  }
  // Refers into body, so body must not be changed while inv is in use.
  const Json& inv = *field(body, "invoiceRequest");
  ModelState state;
  const Draft draft = readDraft(inv, state);
  if (!state.empty()) {
    sendError(res, 400, "The request is invalid.", kCodeInvalidRequest, state.errors());
    return;
  }

  zrn::MutexLock lock(mu_);
  if (pinMissing()) {  // locked again while the body was checked
    lock.unlock();
    sendError(res, 400, "PIN code is required", kCodePinRequired);
    return;
  }
  const Numbering n = nextNumber(draft);
  Json response = signedAnswer(req.body, inv, draft, n, opt_);
  // Stored before the answer can be delayed or dropped, and before addImage, so a stored response
  // has no rendered image.
  record(Signed{n.number, req.body, body, response}, n.counterKey);
  // Copied while mu_ is held, because a control request may change the options once it is
  // released.
  const int answerDelayMs = opt_.answerDelayMs;
  const bool dropAnswer = opt_.dropAfterSign > 0;
  if (dropAnswer) --opt_.dropAfterSign;
  // Restarted right after signing: the journal is kept, the PIN is asked again.
  if (opt_.restartAfterSign > 0) {
    --opt_.restartAfterSign;
    unlocked_ = false;
  }
  // Needed before the next steps, as both endSigningTurn and wait lock mu_ themselves.
  lock.unlock();
  turn.end();  // the next invoice's signing overlaps this answer's way out
  // The invoice is signed and in the journal; the client does not know yet.
  wait(answerDelayMs);
  // The client sees a lost connection although the invoice exists; it can find out through the
  // lookup or lastInvoiceNumber in the status.
  if (dropAnswer) {
    dropConnection(req);
    return;
  }

  addImage(response, body, response["journal"].get<std::string>());
  sendJson(res, 200, response);
}

void Simulator::controlScript(const httplib::Request& req, httplib::Response& res) {
  Json body = Json::parse(req.body, nullptr, false);
  // A single script is wrapped in a list, so the loop below handles both forms.
  if (body.is_object()) body = Json::array({body});
  if (body.is_discarded() || !body.is_array()) {
    sendJson(res, 400, {{"message", "a script is a JSON object or a list of them"}});
    return;
  }
  // Collected apart from the queue, so a bad entry of the wrong type refuses the whole list and
  // queues none of it.
  std::vector<Script> added;
  for (const auto& e : body) {
    try {
      Script s;
      s.method = e.value("method", "");
      s.path = e.value("path", "");
      s.status = e.value("status", 0);
      s.body = e.value("body", "");
      s.contentType = e.value("contentType", "");
      s.delayMs = e.value("delayMs", 0);
      s.drop = e.value("drop", false);
      for (const auto& piece : e.value("rawHex", Json::array())) {
        s.raw.push_back(fromHex(piece.get<std::string>()));
      }
      s.pauseMs = e.value("pauseMs", 0);
      s.count = e.value("count", 1);
      // Must not reach the queue: intercept removes an entry when a positive count falls to 0, so
      // one that starts at 0 would never run out.
      if (s.count == 0) continue;
      added.push_back(std::move(s));
    } catch (const nlohmann::json::exception& ex) {
      sendJson(res, 400, {{"message", std::string("bad script entry: ") + ex.what()}});
      return;
    }
  }
  zrn::MutexLock lock(mu_);
  // Added at the end, so scripts queued earlier are matched first.
  scripts_.insert(scripts_.end(), added.begin(), added.end());
  sendJson(res, 200, {{"queued", scripts_.size()}});
}

void Simulator::controlConfig(const httplib::Request& req, httplib::Response& res) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    sendJson(res, 400, {{"message", "the configuration is a JSON object"}});
    return;
  }
  // Keys take effect one by one in the order below, so a 400 for a later key leaves the earlier
  // ones applied. Keys not listed here are ignored.
  zrn::MutexLock lock(mu_);
  try {
    if (body.contains("token")) opt_.token = body["token"].get<std::string>();
    // Setting a PIN, even the same one, locks the terminal again, forgets the wrong attempts and
    // lifts a locked security element.
    if (body.contains("pin")) {
      opt_.pin = body["pin"].get<std::string>();
      unlocked_ = false;
      wrongPins_ = 0;
      seLocked_ = false;
    }
    if (body.contains("statusDemandsPin"))
      opt_.statusDemandsPin = body["statusDemandsPin"].get<bool>();
    if (body.contains("lookupDemandsPin"))
      opt_.lookupDemandsPin = body["lookupDemandsPin"].get<bool>();
    if (body.contains("journalMode")) {
      const std::string mode = body["journalMode"].get<std::string>();
      if (!isJournalMode(mode)) {
        sendJson(res, 400, {{"message", "unknown journal mode: " + mode}});
        return;
      }
      opt_.journalMode = mode;
    }
    if (body.contains("clockOffsetSeconds"))
      opt_.clockOffsetSeconds = body["clockOffsetSeconds"].get<int>();
    if (body.contains("delayMs")) opt_.delayMs = body["delayMs"].get<int>();
    if (body.contains("answerDelayMs")) opt_.answerDelayMs = body["answerDelayMs"].get<int>();
    if (body.contains("serialMs")) opt_.serialMs = body["serialMs"].get<int>();
    if (body.contains("fail5xx")) opt_.fail5xx = body["fail5xx"].get<int>();
    if (body.contains("drop")) opt_.drop = body["drop"].get<int>();
    if (body.contains("dropAfterSign")) opt_.dropAfterSign = body["dropAfterSign"].get<int>();
    if (body.contains("restartAfterSign"))
      opt_.restartAfterSign = body["restartAfterSign"].get<int>();
    if (body.contains("pinAttempts")) opt_.pinAttempts = body["pinAttempts"].get<int>();
    if (body.contains("businessUnitCode")) {
      opt_.businessUnitCode = body["businessUnitCode"].get<std::string>();
    }
    if (body.contains("serialNumber")) opt_.serialNumber = body["serialNumber"].get<std::string>();
    if (body.contains("skipCounters")) opt_.skipCounters = body["skipCounters"].get<int>();
    // alterCopy expects mu_ to be held, as it is here.
    if (body.contains("alterCopy") && !alterCopy(body["alterCopy"].get<std::string>())) {
      sendJson(res, 400, {{"message", "no invoice " + body["alterCopy"].get<std::string>()}});
      return;
    }
  } catch (const nlohmann::json::exception& ex) {
    sendJson(res, 400, {{"message", std::string("bad configuration: ") + ex.what()}});
    return;
  }
  sendJson(res, 200, {{"ok", true}});
}

// Makes the stored request disagree with what was signed: a first item with quantity 2 and total
// 10 becomes 4 and 20. The raw body, the response and the journal file keep the signed values, so
// the change is gone after a restart. False means there is no such invoice or it has no items.
bool Simulator::alterCopy(const std::string& number) {
  for (auto& s : invoices_) {
    if (s.number != number) continue;
    Json* request = &s.request;
    if (request->contains("invoiceRequest")) request = &(*request)["invoiceRequest"];
    if (!request->contains("items") || !(*request)["items"].is_array() ||
        (*request)["items"].empty()) {
      return false;
    }
    Json& item = (*request)["items"][0];
    item["quantity"] = item.value("quantity", 0.0) * 2;
    item["totalAmount"] = item.value("totalAmount", 0.0) * 2;
    return true;
  }
  return false;
}

// Restores the starting options and the locked PIN state and forgets scripts and recorded
// requests. Invoices, counters and the open journal stay, so no number is given out twice. The
// turn numbers stay too, because requests may be waiting on them.
void Simulator::controlReset() {
  zrn::MutexLock lock(mu_);
  std::string journalPath = opt_.journalPath;
  opt_ = initial_;
  opt_.journalPath = journalPath;
  unlocked_ = false;
  wrongPins_ = 0;
  seLocked_ = false;
  scripts_.clear();
  requests_ = Json::array();
}

void Simulator::install(httplib::Server& server) {
  // Every route but the control routes records its request and meets the
  // scripted answers and faults first. (httplib's pre-routing hook runs
  // before the body is read, so it cannot record bodies.)
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Wraps a handler so that intercept runs first. The wrapper holds its own copy of the handler
  // but only a pointer to the simulator, which must therefore outlive the server.
  auto api = [this](Handler inner) {
    return [this, inner](const httplib::Request& req, httplib::Response& res) {
      if (!intercept(req, res)) inner(req, res);
    };
  };
  server.Post("/api/invoices", api([this](const auto& req, auto& res) { sign(req, res); }));
  server.Get(R"(/api/invoices/(.+))",
             api([this](const auto& req, auto& res) { details(req, res); }));
  server.Post("/api/pin", api([this](const auto& req, auto& res) { pin(req, res); }));
  server.Get("/api/status", api([this](const auto& req, auto& res) { status(req, res); }));
  server.Get("/api/settings", api([this](const auto& req, auto& res) { settings(req, res); }));
  // Answers 200 with an empty body when the token fits; otherwise authorized has written the 401.
  server.Get("/api/attention", api([this](const auto& req, auto& res) {
               if (authorized(req, res)) res.status = 200;
             }));
  server.Post("/api/agent/telemetry",
              api([](const auto&, auto& res) { sendJson(res, 200, {{"status", "ok"}}); }));

  // Registered without the wrapper, so a script for any path cannot cut off the routes needed to
  // remove it.
  server.Post("/control/script", [this](const auto& req, auto& res) { controlScript(req, res); });
  server.Post("/control/config", [this](const auto& req, auto& res) { controlConfig(req, res); });
  server.Post("/control/reset", [this](const auto&, auto& res) {
    controlReset();
    sendJson(res, 200, {{"ok", true}});
  });
  // Asks for the PIN again, as a restart would, but keeps the count of wrong attempts. It has no
  // effect while no PIN is configured.
  server.Post("/control/lock", [this](const auto&, auto& res) {
    zrn::MutexLock lock(mu_);
    unlocked_ = false;
    sendJson(res, 200, {{"ok", true}});
  });
  server.Get("/control/requests", [this](const auto&, auto& res) {
    zrn::MutexLock lock(mu_);
    sendJson(res, 200, requests_);
  });
  server.Get("/control/invoices", [this](const auto&, auto& res) {
    zrn::MutexLock lock(mu_);
    Json list = Json::array();
    for (const auto& s : invoices_) {
      list.push_back({{"invoiceNumber", s.number},
                      {"requestBody", s.requestBody},
                      {"request", s.request},
                      {"response", s.response}});
    }
    sendJson(res, 200, list);
  });

  Handler notFound = [](const httplib::Request& req, httplib::Response& res) {
    sendError(res, 404, "No resource matches " + req.method + " " + req.path, 404);
  };
  // httplib takes the first pattern that matches in order of registration, so these must stay
  // last. Being wrapped, they let scripts answer on paths that have no route of their own.
  server.Get(".*", api(notFound));
  server.Post(".*", api(notFound));
  server.Put(".*", api(notFound));
  server.Delete(".*", api(notFound));
}

}  // namespace zrnsim
