/*
 * Turns the configured Listen value into a running HTTP server in front of one page object. The
 * server is replaced at each change of address, while the page and the day record, once built, are
 * kept for the next server. Requests reach the page through a raw pointer in the server's handler,
 * so the page has to outlive the server.
 */
#include "web/service.h"

#include "core/timefmt.h"
#include "platform/clock.h"
#include "web/day_scan.h"

namespace zrn::web {

PageService::PageService(PageServiceUses uses, std::unique_ptr<PageActions> actions)
    : uses_(std::move(uses)), actions_(std::move(actions)) {}

PageService::~PageService() { close(); }

void PageService::close() {
  // The server goes first, as its handler points into the page.
  server_.reset();
  // Its actions end here, while what they use is still there.
  page_.reset();
  listen_.clear();
}

void PageService::apply(const Config& config) {
  if (config.WebListen == listen_) return;
  const bool moving = server_ != nullptr;
  // The old server ends before the new address is tried, so a failed move leaves no page served.
  server_.reset();
  // Kept even if the start below fails: a reload with the same value then returns at the top and
  // does not try again.
  listen_ = config.WebListen;
  if (listen_.empty()) {
    if (moving) uses_.logger.log("Shop page stopped");
    return;
  }
  // Checked at load; a value that is not loopback never gets here.
  auto address = parseListenAddress(listen_);
  if (!address) return;
  if (!page_) {
    page_ =
        std::make_unique<ShopPage>(PageUses{uses_.config, uses_.status, uses_.hold, uses_.dayRecord,
                                            uses_.filing, *actions_, uses_.dayChecks},
                                   newPageToken());
  }
  if (!rebuilt_) {
    uses_.dayRecord.activate();
    const auto now = std::chrono::system_clock::now();
    uses_.dayRecord.replace(scanDayFolders(config, dayFolderName(platform::toLocalTime(now)), now,
                                           uses_.timings.fileTimeSlack));
    // Set before the server starts, so a port that cannot be taken does not cause a second scan at
    // the next address.
    rebuilt_ = true;
  }
  auto started = HttpServer::start(
      *address, [page = page_.get()](const HttpRequest& request) { return page->handle(request); });
  if (!started) {
    uses_.logger.logf("WARNING: [Web] Listen={}: the page cannot be served: {}", listen_,
                      started.error().message());
    return;
  }
  server_ = std::move(*started);
  ListenAddress served = *address;
  // The port comes from the server, since a requested port 0 becomes a real one only once it is
  // bound.
  served.port = server_->port();
  page_->setAddress(served);
  uses_.logger.logf("Shop page at http://{}/", served.hostPort());
}

}  // namespace zrn::web
