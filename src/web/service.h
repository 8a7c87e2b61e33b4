// PageService: the shop's page of a running agent, following [Web] Listen.
//
// apply() is called with the configuration at the start and after every
// reload: an empty Listen stops the page (or starts nothing: no thread, no
// socket, and filing records nothing for it); a new address moves the page
// there; the same address leaves it as it is. The first start of the page
// rebuilds the day record from the day folders. A port that cannot be
// taken (in use) is logged once per address as "WARNING: [Web] Listen ..."
// and the agent runs on without the page. The token of the page is made
// once per process. close() stops the page for good. Not thread-safe:
// called from the run routine, the reload task and the stop, one after the
// other.
#pragma once

#include <memory>
#include <string>

#include "core/config.h"
#include "core/config_store.h"
#include "core/listen_address.h"
#include "core/log.h"
#include "core/status.h"
#include "core/terminal_hold.h"
#include "core/timings.h"
#include "intake/day_record.h"
#include "intake/filing.h"
#include "web/actions.h"
#include "web/page.h"
#include "web/server.h"

namespace zrn::web {

// What the page shows and uses. Every piece outlives the service.
struct PageServiceUses {
  const ConfigStore& config;
  Logger& logger;
  StatusRecord& status;
  TerminalHold& hold;    // the page's "Check now" wakes its probe
  DayRecord& dayRecord;  // rebuilt from the day folders at the page's first start
  FilingUses filing;     // for "Submit again"
  const Timings& timings;
  const DayCheckBoard* dayChecks = nullptr;  // none: the page shows no check
};

class PageService {
 public:
  explicit PageService(PageServiceUses uses,
                       std::unique_ptr<PageActions> actions = unavailableActions());
  ~PageService();
  PageService(const PageService&) = delete;
  PageService& operator=(const PageService&) = delete;

  void apply(const Config& config);
  void close();

  // The page's answers, for tests (null while no page is served).
  ShopPage* page() { return server_ ? page_.get() : nullptr; }
  // The port served on, 0 while none.
  uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  const PageServiceUses uses_;
  std::unique_ptr<PageActions> actions_;
  std::unique_ptr<ShopPage> page_;
  std::unique_ptr<HttpServer> server_;
  std::string listen_;  // the Listen value in force ("" none)
  bool rebuilt_ = false;
};

}  // namespace zrn::web
