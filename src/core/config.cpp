#include "core/config.h"

#include "core/ini.h"
#include "platform/outfile.h"

namespace zrn {
namespace {

// Reads the keys of one section by their kinds; an absent section reads as
// empty values, so every key takes its default.
class SectionReader {
 public:
  SectionReader(const ini::File& file, std::string_view section)
      : section_(file.section(section)) {}

  std::string text(std::string_view key) const {
    return section_ ? section_->value(key) : std::string();
  }
  std::string textOr(std::string_view key, std::string fallback) const {
    std::string v = text(key);
    return v.empty() ? fallback : v;
  }
  int32_t integerOr(std::string_view key, int32_t fallback) const {
    return ini::parseInt(text(key)).value_or(fallback);
  }
  bool yesNoOr(std::string_view key, bool fallback) const {
    return ini::parseYesNo(text(key)).value_or(fallback);
  }
  const ini::Section* section() const { return section_; }

 private:
  const ini::Section* section_;
};

void readTestMode(Config& c, Logger& warnings) {
  if (!c.TestMode || c.InvoiceType == "Training") return;
  warnings.log(fmt::format(
      "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: TestMode is enabled but InvoiceType is '{}'",
      c.InvoiceType));
  warnings.log("   Automatically overriding to 'Training' to prevent real fiscal invoices");
  c.InvoiceType = "Training";
}

void readMaps(Config& c, const ini::File& file) {
  const ini::Section* labels = file.section("TaxLabels");
  if (labels && !labels->empty()) {
    for (const auto& [k, v] : labels->entries()) c.TaxLabels[k] = v;
  } else {
    c.TaxLabels = defaultTaxLabels();
  }

  const ini::Section* rates = file.section("TaxRates");
  if (rates && !rates->empty()) {
    for (const auto& [k, v] : rates->entries()) {
      if (auto rate = ini::parseFloat(v)) c.TaxRates[k] = *rate;
    }
  } else {
    c.TaxRates = defaultTaxRates();
  }

  const ini::Section* mapping = file.section("CharacterMapping");
  if (mapping && !mapping->empty()) {
    c.CharacterMapping = mapping->entries();
  } else {
    c.CharacterMapping = defaultCharacterMapping();
  }
}

}  // namespace

std::map<std::string, std::string> defaultTaxLabels() {
  return {{"1", "\xD0\x90"}, {"2", "\xD0\x95"}, {"4", "\xD0\x9A"}};  // А Е К (Cyrillic)
}

std::map<std::string, double> defaultTaxRates() { return {{"1", 0.0}, {"2", 0.17}, {"4", 0.0}}; }

std::vector<std::pair<std::string, std::string>> defaultCharacterMapping() {
  return {{"{", "\xC5\xA0"}, {"}", "\xC5\xBD"}, {"[", "\xC4\x8C"},    // Š Ž Č
          {"]", "\xC4\x86"}, {"\\", "\xC4\x90"}, {"~", "\xC4\x8C"}};  // Ć Đ Č
}

Result<Config> loadConfig(const std::string& path, Logger& warnings) {
  auto file = ini::load(path);
  if (!file) return std::unexpected(file.error());
  Config c;
  const Config defaults;

  SectionReader paths(*file, "Paths");
  c.WatchDir = paths.text("WatchDir");
  c.ArchiveDir = paths.text("ArchiveDir");
  c.ErrorDir = paths.text("ErrorDir");
  c.ProcessingDir = paths.text("ProcessingDir");

  SectionReader api(*file, "API");
  c.Endpoint = api.textOr("Endpoint", defaults.Endpoint);
  c.BearerToken = api.text("BearerToken");
  c.PINCode = api.text("PINCode");
  c.RequestID = api.text("RequestID");
  c.Timeout = std::chrono::seconds(
      api.integerOr("Timeout", static_cast<int32_t>(defaults.Timeout.count())));
  c.RetryAttempts = api.integerOr("RetryAttempts", defaults.RetryAttempts);
  c.RetryDelay = api.integerOr("RetryDelay", defaults.RetryDelay);

  SectionReader invoice(*file, "Invoice");
  c.InvoiceType = invoice.textOr("InvoiceType", defaults.InvoiceType);
  c.TransactionType = invoice.textOr("TransactionType", defaults.TransactionType);
  c.PaymentType = invoice.textOr("PaymentType", defaults.PaymentType);
  c.DefaultCashier = invoice.textOr("DefaultCashier", defaults.DefaultCashier);
  c.DefaultBuyerID = invoice.text("DefaultBuyerID");
  c.InvoiceNumberPrefix = invoice.text("InvoiceNumberPrefix");

  SectionReader test(*file, "Test");
  c.TestMode = test.yesNoOr("TestMode", defaults.TestMode);
  c.TestInvoiceFile = test.text("TestInvoiceFile");
  c.DryRun = test.yesNoOr("DryRun", defaults.DryRun);
  readTestMode(c, warnings);

  SectionReader logging(*file, "Logging");
  c.LogLevel = logging.textOr("Level", defaults.LogLevel);
  c.LogFilePath = logging.textOr("FilePath", defaults.LogFilePath);
  c.MaxLogSize = logging.integerOr("MaxSize", defaults.MaxLogSize);
  c.MaxBackups = logging.integerOr("MaxBackups", defaults.MaxBackups);
  c.LogToConsole = logging.yesNoOr("Console", defaults.LogToConsole);

  SectionReader service(*file, "Service");
  c.ProcessOnStartup = service.yesNoOr("ProcessOnStartup", defaults.ProcessOnStartup);
  c.PollInterval = service.integerOr("PollInterval", defaults.PollInterval);
  c.MaxConcurrent = service.integerOr("MaxConcurrent", defaults.MaxConcurrent);
  c.FileEncoding = service.textOr("FileEncoding", defaults.FileEncoding);
  c.HoldWhenTerminalUnavailable =
      service.yesNoOr("HoldWhenTerminalUnavailable", defaults.HoldWhenTerminalUnavailable);

  readMaps(c, *file);

  SectionReader receipt(*file, "Receipt");
  c.SaveReceiptImage = receipt.yesNoOr("SaveImage", defaults.SaveReceiptImage);
  c.SaveReceiptText = receipt.yesNoOr("SaveText", defaults.SaveReceiptText);
  c.ReceiptImageDir = receipt.text("ImageDir");
  c.ReceiptImageFormat = receipt.textOr("ImageFormat", defaults.ReceiptImageFormat);

  SectionReader portal(*file, "Portal");
  c.PortalURL = portal.text("URL");
  c.PortalCAFile = portal.text("CAFile");

  if (c.WatchDir.empty() || c.Endpoint.empty() || c.BearerToken.empty()) {
    return fail("missing required configuration fields");
  }
  return c;
}

Result<void> createDefaultConfig(const std::string& path) {
  std::string text = defaultConfigText(platform::localNow(), platform::defaultLocations());
  // It carries the bearer token and the PIN: readable by its owner only.
  auto file = platform::OutputFile::open(path, platform::OutputFile::Mode::Truncate,
                                         platform::OutputFile::Access::OwnerOnly);
  if (!file) return std::unexpected(file.error());
  if (!(*file)->write(text)) return fail("write " + path + ": the file could not be written");
  return {};
}

}  // namespace zrn
