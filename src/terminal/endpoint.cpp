/*
 * Shortens an endpoint to a base address by two independent text rules, without parsing it as a
 * URL.
 */
#include "terminal/endpoint.h"

namespace zrn {

std::string cutBaseAddress(std::string_view endpoint) {
  const size_t at = endpoint.find("/api/");
  // A match at 0 would leave an empty base.
  if (at != std::string_view::npos && at > 0) return std::string(endpoint.substr(0, at));
  return std::string(endpoint);
}

std::string trimmedBaseAddress(std::string_view endpoint) {
  constexpr std::string_view kSuffix = "/api/invoices";
  if (endpoint.ends_with(kSuffix)) {
    return std::string(endpoint.substr(0, endpoint.size() - kSuffix.size()));
  }
  return std::string(endpoint);
}

}  // namespace zrn
