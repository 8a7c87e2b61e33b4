/*
 * Looks up an earlier invoice in one straight run: build the request, check it, send it and read
 * the JSON body, where a failing step returns at once with its own prefix. The overload without a
 * configuration takes the current one and passes it on, so a lookup uses the same configuration
 * from start to end.
 */
#include "inp/refund.h"

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "platform/http.h"
#include "terminal/endpoint.h"
#include "terminal/json.h"
#include "terminal/request.h"

namespace zrn {

Result<InvoiceDetailsResponse> getInvoiceDetails(Agent& agent, const Config& config,
                                                 const std::string& number) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/api/invoices/{}", trimmedBaseAddress(config.Endpoint), number);
  agent.logger->logf("Fetching invoice details for refund: {}", number);

  request.headers.emplace_back("Authorization", "Bearer " + config.BearerToken);
  if (!config.RequestID.empty()) request.headers.emplace_back("RequestId", config.RequestID);
  // The check comes after the headers are in, so it sees the request as it will be sent.
  if (auto ok = checkTerminalRequest(*agent.logger, request); !ok) {
    return fail(ok.error().wrap("failed to create request"));
  }

  // No stop token: a service stop must not cut a lookup short, since the
  // parse would then send the refund with a made-up reference time.
  auto response = agent.client->send(request);
  if (!response) return fail(response.error().wrap("failed to fetch invoice"));
  if (response->readError) return fail(response->readError->wrap("failed to read response"));

  if (response->status != 200) {
    return fail(fmt::format("API returned HTTP {}: {}", response->status, response->body));
  }
  auto details = json::readInvoiceDetailsResponse(response->body);
  if (!details) return fail(details.error().wrap("failed to parse response"));
  agent.logger->logf("Successfully fetched invoice {}, sdcDateTime: {}",
                     details->InvoiceResponse.InvoiceNumber, details->InvoiceResponse.SDCDateTime);
  return details;
}

Result<InvoiceDetailsResponse> getInvoiceDetails(Agent& agent, const std::string& number) {
  std::shared_ptr<const Config> config;
  {
    // Held just long enough to copy the pointer. The shared_ptr keeps this Config alive, so the
    // slow request runs without holding up a change of configuration.
    std::shared_lock lock(agent.configMutex);
    config = agent.currentConfig();
  }
  return getInvoiceDetails(agent, *config, number);
}

}  // namespace zrn
