// ShopPage: the shop's page and its JSON, as answers to HTTP requests.
//
// Every request must name this page's own address in its Host header (the
// loopback address it listens on, or "localhost", with the port), so that a
// web site whose name resolves to 127.0.0.1 (DNS rebinding) reads nothing.
// Every action is a POST that carries the token of this start, which only
// the page itself holds (header "X-Page-Token" or form field "token"), and
// an Origin, when the browser sends one, of this page; others are refused
// (403). Every answer forbids framing, sniffing and any resource from
// outside the agent (Content-Security-Policy). Neither the bearer token nor
// the PIN is ever part of an answer: the JSON is built from named fields.
//
// Routes:
//   GET  /                 the page (HTML; CSS and script from the agent)
//   GET  /page.css, /page.js
//   GET  /api/state        what the page shows (JSON), from memory
//   GET  /receipt?day=&file=   the receipt text of an archived sale
//   GET  /image?day=&file=     its receipt image (PNG, PDF or HTML)
//   POST /api/submit-again     day=&file=: "Submit again" (web/actions.h)
//   POST /api/ask-terminal     day=&file=: "Ask the terminal"
//   GET  /export?from=&to=&what=&token=
//                          the export for the books (intake/books_export.h)
//                          of those days: the invoices, or with what=days
//                          the day totals; 31 days at most; needs the
//                          token like an action
//   POST /api/check-now        "Check now" while the terminal is held: wakes
//                              the hold's probe, which asks the terminal on
//                              its own thread (the answer shows in the state)
// A file is always named by day and base name (web/actions.h), never by a
// path. Nothing here changes config.ini.
//
// An action is checked at once (the token, the name, the file and what its
// reason allows: 400, 403 or 409 with the reason) and then runs on a thread
// of its own (ActionRunner): the answer is 202 with what it does, and its
// id in "X-Action-Id". The state carries each action's latest outcome: in
// "actions" all of them, newest first ({"id", "action", "key", "state":
// "running" | "done" | "failed", "text", "at"}), and beside each file of
// "errors" (its "outcome") the one started on it since it was filed. A
// second action on a file whose action runs, or one beyond the actions
// that may run at once, is refused (409).
//
// Thread-safe: handle() runs on the server's thread and never waits for an
// action; the pieces it reads are thread-safe.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "core/config_store.h"
#include "core/day_check_board.h"
#include "core/listen_address.h"
#include "core/status.h"
#include "core/terminal_hold.h"
#include "intake/day_record.h"
#include "intake/filing.h"
#include "web/action_runner.h"
#include "web/actions.h"
#include "web/server.h"

namespace zrn::web {

struct PageUses {
  const ConfigStore& config;
  StatusRecord& status;
  TerminalHold& hold;  // "Check now" wakes its probe
  DayRecord& dayRecord;
  FilingUses filing;
  PageActions& actions;
  // The daily check's verdicts (intake/day_check.h); none: the page shows
  // no check.
  const DayCheckBoard* dayChecks = nullptr;
};

class ShopPage {
 public:
  // `token`: the secret of this start that actions must carry.
  ShopPage(PageUses context, std::string token);
  ShopPage(const ShopPage&) = delete;
  ShopPage& operator=(const ShopPage&) = delete;

  // The address the page is served on; requests are refused until it is set.
  void setAddress(const ListenAddress& address);

  HttpResponse handle(const HttpRequest& request);

  // The token of this start (the page carries it).
  const std::string& token() const { return token_; }

  // The JSON of /api/state.
  std::string stateJson();

  // The page's actions (web/action_runner.h), for other parts of the page
  // that act off the server's thread.
  ActionRunner& runner() { return runner_; }

 private:
  bool hostAllowed(const std::string& host) const;
  bool actionAllowed(const HttpRequest& request, const std::string& token) const;
  HttpResponse page() const;
  HttpResponse receipt(const std::string& query) const;
  HttpResponse image(const std::string& query) const;
  HttpResponse act(const HttpRequest& request, const std::string& path);
  void writeTerminal(json::Writer& w, bool dryRun) const;
  void dropResolvedErrors(const Config& cfg, std::vector<FiledError>& failed) const;
  HttpResponse exportForBooks(const HttpRequest& request, const std::string& query) const;
  void writeDayCheck(json::Writer& w) const;
  HttpResponse checkNow();
  void writeWatchFigures(json::Writer& w);
  HttpResponse actOnFile(const HttpRequest& request, ErrorAction action);

  PageUses context_;
  const std::string token_;
  mutable Mutex mu_;
  std::optional<ListenAddress> address_ GUARDED_BY(mu_);
  // Declared last, so that its actions end before the pieces they use go.
  ActionRunner runner_;
};

// A fresh random token (64 hex digits).
std::string newPageToken();

}  // namespace zrn::web
