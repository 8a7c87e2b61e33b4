// config.ini as a user may have edited it: the INI reader, the readers of
// the value kinds, and loadConfig over the same bytes.
//
// Properties: ini::parse never crashes; loadConfig fails exactly when the
// reader fails (with the same text) or a required field is empty; a Config
// it returns holds values of the kinds it promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/ini.h"
#include "support.h"

namespace {

void readValues(const zrn::ini::File& file) {
  for (const auto& section : file.sections()) {
    for (const auto& [key, value] : section.entries()) {
      ZRN_FUZZ_CHECK(section.get(key) == value, key);
      (void)zrn::ini::parseInt(value);
      (void)zrn::ini::parseYesNo(value);
      if (auto f = zrn::ini::parseFloat(value)) ZRN_FUZZ_CHECK(std::isfinite(*f), value);
      (void)zrn::ini::quotedText(value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto warnings = zrn::fuzz::quietLogger();
  static zrn::fuzz::ScratchFile file("config.ini");

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zrn::ini::parse(text);
  if (parsed) readValues(*parsed);

  auto config = zrn::loadConfig(file.write(text), *warnings);
  if (!parsed) {
    ZRN_FUZZ_CHECK(!config && config.error().message() == parsed.error().message(),
                   parsed.error().message());
    return 0;
  }
  const bool complete =
      !parsed->value("Paths", "WatchDir").empty() && !parsed->value("API", "BearerToken").empty();
  if (!complete) {
    ZRN_FUZZ_CHECK(!config && config.error().message() == "missing required configuration fields",
                   config ? "loaded" : config.error().message());
    return 0;
  }
  ZRN_FUZZ_CHECK(config.has_value(), config.error().message());
  ZRN_FUZZ_CHECK(!config->Endpoint.empty(), "empty Endpoint");
  for (const auto& [group, rate] : config->TaxRates) ZRN_FUZZ_CHECK(std::isfinite(rate), group);
  if (config->TestMode) ZRN_FUZZ_CHECK(config->InvoiceType == "Training", config->InvoiceType);
  return 0;
}
