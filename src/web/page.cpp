/*
 * Answers the HTTP requests of the shop's page: the page and its style and script, the state as
 * JSON, saved receipts and images, the CSV export and the buttons' POSTs. handle checks the Host
 * header first, then routes by method and path, and the security headers are added once to each
 * answer on its way out. POSTs and the export also need the page's token. An action on a file is
 * checked on the server's thread, then handed to runner_; its outcome comes back through
 * stateJson. The address is shared between threads under mu_, and no request is served before
 * setAddress has been called.
 */
#include "web/page.h"

#include <random>
#include <string_view>

#include "base/json_writer.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "intake/archive_reader.h"
#include "intake/books_export.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "web/page_files.h"

namespace zrn::web {

using platform::joinPath;

namespace {

using Clock = std::chrono::system_clock;

// Nothing loads unless listed here, so the page's script and style must come from /page.js and
// /page.css; written inline they would be blocked. form-action 'none' stops plain form submits,
// which leaves POSTs to the script through connect-src.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// A receipt image the terminal sent as HTML is shown, never run: no script,
// its own inline styles only, in a sandbox of its own.
constexpr std::string_view kReceiptHtmlPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox; "
    "frame-ancestors 'none'";

// Sets no security headers: whoever returns the response to the server must have passed it through
// secure once.
HttpResponse answer(int status, std::string contentType, std::string body) {
  HttpResponse r;
  r.status = status;
  r.contentType = std::move(contentType);
  r.body = std::move(body);
  return r;
}

HttpResponse text(int status, std::string body) {
  return answer(status, "text/plain; charset=utf-8", std::move(body) + "\n");
}

// Every answer: no framing, no sniffing, nothing from outside, not cached.
void secure(HttpResponse& r, std::string_view policy = kPolicy) {
  // These calls append and do not replace. A second call on one response would send both policies,
  // and a browser enforces them together, so the stricter one would win over kReceiptHtmlPolicy.
  r.headers.emplace_back("Content-Security-Policy", std::string(policy));
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Cache-Control", "no-store");
}

// Gives -1 for anything that is not a hex digit; decode tests for that before it does arithmetic
// with the result.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of a query or form value ('+' is a blank).
std::string decode(std::string_view s) {
  std::string out;
  // Malformed escapes are not an error: "50%", "%4" and "%zz" come out as they went in.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
               hexValue(s[i + 2]) >= 0) {
      // "%2E" gives 2 * 16 + 14 = 46, the '.'. The two digits are skipped here and the '%' by the
      // loop's own step.
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of `key` in "a=1&b=2" (decoded); empty when absent.
std::string field(std::string_view form, std::string_view key) {
  // Pairs are split before decoding, so an encoded '&' or '=' (%26, %3D) inside a value does not
  // end it. The first pair with the key wins.
  while (!form.empty()) {
    auto amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    auto eq = pair.find('=');
    if (decode(pair.substr(0, eq)) == key) {
      // A key without '=' reads as empty, so callers cannot tell it from one that is absent.
      return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    form.remove_prefix(amp + 1);
  }
  return {};
}

// Looks at all characters even after a difference, so the time taken does not tell how much of a
// guess was right. Two empty strings do not match: a missing token is refused even if the page's
// own were empty.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "2025-03-14 09:26:53" in local time.
std::string localDateTime(Clock::time_point t) {
  // From "2025-03-14T09:26:53" and its offset, characters 0 to 9 are the date and 11 to 18 the
  // time; the 'T' and the offset are dropped.
  std::string s = rfc3339Seconds(platform::toLocalTime(t));
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

// The same words as the last part of the POST paths in act. They go to the runner and into the
// state, where an empty name means that the page has no action to offer.
std::string actionName(ErrorAction action) {
  switch (action) {
    case ErrorAction::SubmitAgain:
      return "submit-again";
    case ErrorAction::AskTerminal:
      return "ask-terminal";
    case ErrorAction::None:
      break;
  }
  return "";
}

// The key of an action on a file: its day and name, which hold no '/'.
std::string fileKey(const std::string& day, const std::string& name) { return day + "/" + name; }

// An error text as a sentence for a person: capital first, full stop last.
std::string sentence(std::string text) {
  // Only ASCII a to z are changed (97 - 32 = 65, 'A'); a first letter of several UTF-8 bytes stays
  // as it is.
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 32);
  if (!text.empty() && !text.ends_with('.')) text += '.';
  return text;
}

// Failed leaves the switch for the last return, so a value outside the enum would also read as
// "failed" and not as a success.
std::string stateName(ActionRunner::State state) {
  switch (state) {
    case ActionRunner::State::Running:
      return "running";
    case ActionRunner::State::Done:
      return "done";
    case ActionRunner::State::Failed:
      break;
  }
  return "failed";
}

// Writes one whole object as a value: the caller must have just written a key or be inside an
// array. stateJson uses it both ways.
void writeOutcome(json::Writer& w, const ActionRunner::Outcome& o) {
  w.beginObject();
  w.key("id");
  w.integer(static_cast<int64_t>(o.id));
  w.key("action");
  w.string(o.action);
  w.key("key");
  w.string(o.key);
  w.key("state");
  w.string(stateName(o.state));
  w.key("text");
  w.string(o.text);
  w.key("at");
  w.string(clockTime(platform::toLocalTime(o.at)));
  w.endObject();
}

}  // namespace

// Eight random words of 32 bits, each written as eight hex digits, lowest four bits first: 64
// digits in all. Keep to hex digits, because page puts the token into the HTML unescaped and the
// export takes it in a query.
std::string newPageToken() {
  std::random_device random;
  std::string token;
  for (int i = 0; i < 8; ++i) {
    uint32_t word = random();
    for (int j = 0; j < 8; ++j) {
      token += "0123456789abcdef"[word & 0xF];
      word >>= 4;
    }
  }
  return token;
}

ShopPage::ShopPage(PageUses context, std::string token)
    : context_(context), token_(std::move(token)) {}

// Until this is called hostAllowed refuses every host, so handle answers 421 to everything.
void ShopPage::setAddress(const ListenAddress& address) {
  MutexLock lock(mu_);
  address_ = address;
}

bool ShopPage::hostAllowed(const std::string& host) const {
  MutexLock lock(mu_);
  if (!address_) return false;
  const std::string port = std::to_string(address_->port);
  for (const std::string& name :
       {address_->ipv6() ? "[" + address_->host + "]" : address_->host, std::string("localhost")}) {
    if (host == name + ":" + port) return true;
    // A browser leaves the default port out.
    if (address_->port == 80 && host == name) return true;
  }
  return false;
}

// Both checks must pass, but a request without Origin is judged by its token alone, since browsers
// leave that header out of ordinary GET navigations such as a download.
bool ShopPage::actionAllowed(const HttpRequest& request, const std::string& token) const {
  if (!sameSecret(token, token_)) return false;
  // A browser names the page that sent the request: it must be this one.
  if (request.hasHeader("Origin")) {
    const std::string origin = request.header("Origin");
    if (!origin.starts_with("http://") || !hostAllowed(origin.substr(7))) return false;
  }
  return true;
}

HttpResponse ShopPage::handle(const HttpRequest& request) {
  HttpResponse r;
  const std::string& target = request.target;
  const auto q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  // Stands before all routing, so that neither data nor the token in the page goes out under a
  // foreign host name.
  if (!request.hasHeader("Host") || !hostAllowed(request.header("Host"))) {
    r = text(421, "This page answers only at its own address on this computer.");
  } else if (request.method == "POST") {
    // POST is routed before the paths below, so a POST to "/" reaches act and not the page.
    r = act(request, path);
  } else if (request.method != "GET") {
    r = text(405, "Method not allowed.");
    r.headers.emplace_back("Allow", "GET, POST");
  } else if (path == "/") {
    r = page();
  } else if (path == "/page.css") {
    r = answer(200, "text/css; charset=utf-8", std::string(pageCss()));
  } else if (path == "/page.js") {
    r = answer(200, "text/javascript; charset=utf-8", std::string(pageScript()));
  } else if (path == "/api/state") {
    r = answer(200, "application/json; charset=utf-8", stateJson());
  } else if (path == "/export") {
    r = exportForBooks(request, query);
  } else if (path == "/receipt") {
    r = receipt(query);
  } else if (path == "/image") {
    // Returns past the secure call below because image has already added its headers, with a
    // different policy for HTML receipts.
    return image(query);
  } else {
    r = text(404, "Not found.");
  }
  secure(r);
  return r;
}

HttpResponse ShopPage::page() const {
  std::string html(pageHtml());
  // The token goes into the page as hex digits only: nothing to escape.
  const std::string mark = "{{TOKEN}}";
  // The template must contain the mark: without it find gives npos and replace throws
  // std::out_of_range. Only the first occurrence is filled in.
  html.replace(html.find(mark), mark.size(), token_);
  return answer(200, "text/html; charset=utf-8", std::move(html));
}

HttpResponse ShopPage::receipt(const std::string& query) const {
  const std::string day = field(query, "day");
  const std::string name = field(query, "file");
  // Day and name must be checked before they are joined into a path; this is what keeps the read
  // inside one day folder of the archive.
  if (!validDay(day) || !validName(name)) return text(400, "Not a file of the archive.");
  auto cfg = context_.config.current();
  auto body =
      platform::readRegularFile(joinPath(joinPath(cfg->ArchiveDir, day), name + kReceiptSuffix));
  if (!body) return text(404, "No receipt text was saved for this sale.");
  return answer(200, "text/plain; charset=utf-8", std::move(*body));
}

// Each return here has to call secure itself, since handle passes the result on untouched.
HttpResponse ShopPage::image(const std::string& query) const {
  const std::string day = field(query, "day");
  const std::string name = field(query, "file");
  HttpResponse r;
  if (!validDay(day) || !validName(name)) {
    r = text(400, "Not a file of the archive.");
    secure(r);
    return r;
  }
  auto cfg = context_.config.current();
  const std::string dayDir = joinPath(cfg->ArchiveDir, day);
  // The same fallback, and below the same order of suffixes, as saleOf in day_scan.cpp, so the
  // image announced for a sale is the one served. Change both together.
  const std::string imageDir = cfg->ReceiptImageDir.empty() ? dayDir : cfg->ReceiptImageDir;
  struct Kind {
    const char* suffix;
    const char* type;
  };
  for (const Kind& kind : {Kind{kPngSuffix, "image/png"}, Kind{kPdfSuffix, "application/pdf"},
                           Kind{kHtmlSuffix, "text/html; charset=utf-8"}}) {
    if (auto bytes = platform::readRegularFile(joinPath(imageDir, name + kind.suffix))) {
      r = answer(200, kind.type, std::move(*bytes));
      // The string_view makes this compare the text of the suffixes; two const char* would compare
      // addresses.
      secure(r, kind.suffix == std::string_view(kHtmlSuffix) ? kReceiptHtmlPolicy : kPolicy);
      return r;
    }
  }
  r = text(404, "No receipt image was saved for this sale.");
  secure(r);
  return r;
}

HttpResponse ShopPage::act(const HttpRequest& request, const std::string& path) {
  // A header that is present wins over the form field, even when it is empty.
  const std::string token = request.hasHeader("X-Page-Token") ? request.header("X-Page-Token")
                                                              : field(request.body, "token");
  // Comes before the path is looked at: without the token even an unknown action gets 403, not
  // 404.
  if (!actionAllowed(request, token)) {
    return text(403, "Refused: this action needs the page's token; reload the page.");
  }
  if (path == "/api/check-now") return checkNow();
  if (path == "/api/submit-again") return actOnFile(request, ErrorAction::SubmitAgain);
  if (path == "/api/ask-terminal") return actOnFile(request, ErrorAction::AskTerminal);
  return text(404, "No such action.");
}

// Answers 202 once the work has started, not when it is done. The page follows it by the id in
// X-Action-Id, which is also the "id" of the outcome in the state.
HttpResponse ShopPage::actOnFile(const HttpRequest& request, ErrorAction action) {
  const std::string day = field(request.body, "day");
  const std::string name = field(request.body, "file");
  if (!validDay(day) || !validName(name)) {
    return text(400, "Refused: not a file of the agent's error folder.");
  }
  // Refusals answer at once; the action itself runs off this thread.
  auto allowed = reasonAllowing(*context_.config.current(), day, name, action);
  if (!allowed) return text(409, sentence(allowed.error().message()));
  ActionRunner::Work work;
  std::string doing;
  if (action == ErrorAction::SubmitAgain) {
    doing = "Putting " + name + " back into the inbox…";
    // Filing, day and name are captured by value because the work runs after this request is gone.
    // submitAgain checks the recorded reason again, since it may have changed since the check
    // above. No stop token is passed on to it.
    work = [filing = context_.filing, day, name](std::stop_token, const ActionRunner::Say&) {
      auto placed = submitAgain(filing, day, name);
      if (!placed) return ActionRunner::Finished{false, sentence(placed.error().message())};
      return ActionRunner::Finished{true, "Put back into the inbox as " + *placed + "."};
    };
  } else {
    doing = "Asking the terminal's journal about " + name + "…";
    // The actions object is captured by reference, so it must outlive any work still running.
    work = [&actions = context_.actions, day, name](std::stop_token stop,
                                                    const ActionRunner::Say& say) {
      return actions.askTerminal(day, name, stop, say);
    };
  }
  // The key, such as "2025-03-14/K..7.INP", ties the outcome to its file in stateJson. `doing` is
  // passed without a move because the answer below uses it again.
  auto started = runner_.start(fileKey(day, name), actionName(action), doing, std::move(work));
  if (!started) return text(409, "Refused: " + name + ": " + started.error().message() + ".");
  HttpResponse r = text(202, doing);
  r.headers.emplace_back("X-Action-Id", std::to_string(*started));
  return r;
}

// What the page may say of the terminal: "held" while the hold is on,
// "dry-run" while nothing is sent to it, else what the last readiness check
// found ("ready", "not-ready") or "not-checked" before the first.
void ShopPage::writeTerminal(json::Writer& w, bool dryRun) const {
  // Read once, so that "state", "since" and "reason" follow the same answer. A hold outranks a dry
  // run, and a dry run outranks the last check; "checkedAt" is filled in whenever there was a
  // check, whatever the state.
  const bool held = context_.hold.active();
  const auto checked = context_.status.lastReadiness();
  std::string state = "not-checked";
  std::string cause;
  if (held) {
    state = "held";
    cause = context_.hold.cause();
  } else if (dryRun) {
    state = "dry-run";
  } else if (checked) {
    state = checked->ready ? "ready" : "not-ready";
    cause = checked->cause;
  }
  w.key("terminal");
  w.beginObject();
  w.key("state");
  w.string(state);
  w.key("ready");
  w.boolean(state == "ready");
  w.key("cause");
  w.string(cause);
  w.key("since");
  w.string(held ? localDateTime(context_.hold.since()) : "");
  w.key("checkedAt");
  w.string(checked ? localDateTime(checked->at) : "");
  w.key("reason");
  w.string(held ? context_.hold.reason() : "");
  w.endObject();
}

// Takes out of `failed` (and of the day record) the files that no longer
// lie in the error folder: a person moved or removed them by hand.
void ShopPage::dropResolvedErrors(const Config& cfg, std::vector<FiledError>& failed) const {
  // Tests for the file itself, not its reason record. The day record is changed as well, so that
  // the next snapshot does not bring the entry back.
  std::erase_if(failed, [&](const FiledError& e) {
    if (platform::exists(joinPath(joinPath(cfg.ErrorDir, e.day), e.name))) return false;
    context_.dayRecord.removeError(e.day, e.name);
    return true;
  });
}

// Only wakes the probe: the request to the terminal runs on the probe's
// thread, never on the server's.
HttpResponse ShopPage::checkNow() {
  // The 200 says only that the probe was woken; what the terminal answers shows up in a later
  // state.
  if (!context_.hold.active()) return text(409, "The terminal is not held: nothing to check.");
  context_.hold.wake();
  return text(200, "Asking the terminal now.");
}

// What needs a look besides the terminal: signed sales waiting to be filed,
// and watched folders that have gone.
void ShopPage::writeWatchFigures(json::Writer& w) {
  // Writes bare keys, so the caller must have an object open; stateJson calls it inside "agent".
  w.key("pendingFilings");
  w.integer(context_.status.pendingFilings());
  w.key("pendingFilingReason");
  w.string(context_.status.pendingFilingReason());
  w.key("missingFolders");
  w.beginArray();
  for (const auto& dir : context_.status.missingFolders()) w.string(dir);
  w.endArray();
}

// Configuration and day are taken once, so that the whole document speaks of the same day and
// folders even if either changes meanwhile. A null configuration is allowed for: dry run then
// reads false and no errors are dropped.
std::string ShopPage::stateJson() {
  auto cfg = context_.config.current();
  const auto now = Clock::now();
  const std::string today = dayFolderName(platform::toLocalTime(now));

  json::Writer w(json::Style::Compact);
  w.beginObject();
  w.key("agent");
  w.beginObject();
  w.key("version");
  w.string(kVersion);
  w.key("status");
  w.string(context_.status.state());
  const TimePoint started = context_.status.startTime();
  w.key("runningSince");
  w.string(started == TimePoint{} ? "" : localDateTime(started));
  w.key("dryRun");
  w.boolean(cfg && cfg->DryRun);
  writeTerminal(w, cfg && cfg->DryRun);
  writeWatchFigures(w);
  // Files waiting for the terminal, in the inbox and inside the pipeline.
  const WaitingFigures waiting = context_.status.waitingForTerminal();
  w.key("waiting");
  w.integer(waiting.count);
  w.key("oldestWaitingSeconds");
  // Whole seconds, rounded down. The system clock can be set back, which would put the oldest file
  // in the future; that shows as 0, not as a negative age.
  w.integer(waiting.oldest
                ? std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now() - *waiting.oldest)
                                           .count())
                : 0);
  w.endObject();

  DaySnapshot day = context_.dayRecord.snapshot(today);
  // Must come before the figures are written, so that "openErrors" equals the length of the
  // "errors" list below. The day's own "errors" count comes from the snapshot and is not lowered:
  // after one of three listed files is removed by hand, "openErrors" is 2 and "errors" stays as it
  // was.
  if (cfg) dropResolvedErrors(*cfg, day.failed);
  w.key("today");
  w.beginObject();
  w.key("day");
  w.string(day.day);
  w.key("archived");
  w.integer(day.archived);
  w.key("dryRuns");
  w.integer(day.dryRuns);
  w.key("errors");
  w.integer(day.errors);
  w.key("openErrors");
  w.integer(static_cast<int64_t>(day.failed.size()));
  w.key("sales");
  w.beginArray();
  for (const auto& sale : day.sales) {
    w.beginObject();
    w.key("time");
    w.string(clockTime(platform::toLocalTime(sale.time)));
    w.key("day");
    w.string(sale.day);
    w.key("file");
    w.string(sale.name);
    w.key("invoiceNumber");
    w.string(sale.invoiceNumber);
    w.key("total");
    w.number(sale.total);
    w.key("receipt");
    w.boolean(sale.receipt);
    w.key("image");
    // The suffix is sent without its first character. The test for empty is needed, since
    // substr(1) on an empty string throws std::out_of_range.
    w.string(sale.image.empty() ? "" : sale.image.substr(1));
    w.key("dryRun");
    w.boolean(sale.dryRun);
    w.key("refund");
    w.boolean(sale.refund);
    w.endObject();
  }
  w.endArray();
  w.endObject();

  // Fetched once, so that an outcome shown beside a file and the same one under "actions" cannot
  // disagree.
  const std::vector<ActionRunner::Outcome> outcomes = runner_.outcomes();
  w.key("errors");
  w.beginArray();
  for (const auto& error : day.failed) {
    ErrorAdvice advice = adviceFor(error.reason);
    w.beginObject();
    w.key("day");
    w.string(error.day);
    w.key("time");
    w.string(localDateTime(error.time));
    w.key("file");
    w.string(error.name);
    w.key("reason");
    w.string(error.reason);
    w.key("advice");
    w.string(advice.advice);
    w.key("action");
    w.string(actionName(advice.action));
    // Only an action on this filing: a file filed again under its name
    // starts without the outcome of the one before (file times may be a
    // little coarser than the clock).
    for (const auto& o : outcomes) {
      // For a file filed at 10:00:05, an action started at 10:00:03.5 counts (10:00:05.5 is not
      // before it), one started at 10:00:02 does not. The first match ends the loop, which keeps
      // "outcome" from being written twice in one object.
      if (o.key == fileKey(error.day, error.name) &&
          o.started + std::chrono::seconds(2) >= error.time) {
        w.key("outcome");
        writeOutcome(w, o);
        break;
      }
    }
    w.endObject();
  }
  w.endArray();
  writeDayCheck(w);
  w.key("actions");
  w.beginArray();
  // All outcomes again, whether or not their file is still listed: a file put back into the inbox
  // has left "errors", and its result can only be read here.
  for (const auto& o : outcomes) writeOutcome(w, o);
  w.endArray();
  w.endObject();
  return w.take();
}

// "dayCheck": the last daily check's verdict; "day" empty when none ran.
void ShopPage::writeDayCheck(json::Writer& w) const {
  std::optional<DayCheckVerdict> v;
  // dayChecks may be null; that reads the same as no check so far. "ok" is false then too, so only
  // the empty "day" tells a missing check from a bad one.
  if (context_.dayChecks) v = context_.dayChecks->latest();
  w.key("dayCheck");
  w.beginObject();
  w.key("day");
  w.string(v ? v->day : "");
  w.key("summary");
  w.string(v ? v->summary : "");
  w.key("complete");
  w.boolean(v && v->complete);
  w.key("ok");
  w.boolean(v && v->ok);
  w.key("notRecorded");
  w.integer(v ? v->notRecorded : 0);
  w.key("gaps");
  w.integer(v ? v->gaps : 0);
  w.key("report");
  w.string(v ? v->report : "");
  w.endObject();
}

HttpResponse ShopPage::exportForBooks(const HttpRequest& request, const std::string& query) const {
  // The token comes in the query because a download opened as a plain link cannot send the
  // X-Page-Token header.
  if (!actionAllowed(request, field(query, "token"))) {
    return text(403, "Refused: the export needs the page's token; reload the page.");
  }
  const std::string from = field(query, "from");
  const std::string to = field(query, "to");
  // A month at most: the answer is built in memory (a busy shop's month is
  // a few megabytes); longer ranges are for the console's export.
  constexpr size_t kMaxDays = 31;
  // Asks for one day more than is allowed, 32 for 31, because a list cut off at 31 would look like
  // a range that fits. 1 to 31 March passes; 1 March to 1 April is 32 days and is refused.
  const auto days = daysBetween(from, to, kMaxDays + 1);
  if (days.empty() || days.size() > kMaxDays) {
    return text(400,
                "Refused: name the first and the last day (YYYY-MM-DD), 31 days at most; "
                "for longer, use zrnagent export on this computer.");
  }
  const bool totals = field(query, "what") == "days";
  std::string rows;
  std::string dayTotals;
  (void)writeBooks(
      *context_.config.current(), from, to,
      [&](std::string_view piece) {
        // Both the rows and the day totals come from the one writeBooks call; when only the totals
        // are wanted the rows are dropped piece by piece and take no memory.
        if (!totals) rows += piece;
      },
      dayTotals);
  HttpResponse r =
      answer(200, "text/csv; charset=utf-8", totals ? std::move(dayTotals) : std::move(rows));
  // For example "export 2025-03-01 to 2025-03-31 days.csv" for the totals, and the same without "
  // days" for the rows.
  const std::string name = "export " + from + " to " + to + (totals ? " days" : "") + ".csv";
  r.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
  return r;
}

}  // namespace zrn::web
