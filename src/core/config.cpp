#include "core/config.h"

#include <algorithm>
#include <optional>

#include "base/ascii.h"
#include "core/ini.h"
#include "core/listen.h"
#include "platform/outfile.h"

namespace zrn {
namespace {

// Keys whose values are secrets: a warning names them, never their value.
bool isSecretKey(std::string_view key) { return key == "BearerToken" || key == "PINCode"; }

// Reads the keys of one section by their kinds; an absent section reads as
// empty values, so every key takes its default. A value that is written but
// cannot be read as its kind takes the default too, with a warning in
// `notes`; an empty value is the way to ask for the default and passes
// silently. Remembers the keys it was asked for, so that the keys of the file
// that nothing reads can be named afterwards (noteUnknownKeys).
class SectionReader {
 public:
  SectionReader(const ini::File& file, std::string_view section, std::vector<std::string>& notes)
      : name_(section), section_(file.section(section)), notes_(notes) {}

  std::string text(std::string_view key) {
    known_.emplace_back(key);
    return section_ ? section_->value(key) : std::string();
  }
  std::string textOr(std::string_view key, std::string fallback) {
    std::string v = text(key);
    return v.empty() ? fallback : v;
  }
  int32_t integerOr(std::string_view key, int32_t fallback,
                    std::string_view kind = "a whole number") {
    std::string v = text(key);
    if (auto n = ini::parseInt(v)) return *n;
    if (!v.empty()) noteDefault(key, v, kind, std::to_string(fallback));
    return fallback;
  }
  bool yesNoOr(std::string_view key, bool fallback) {
    std::string v = text(key);
    if (auto b = ini::parseYesNo(v)) return *b;
    if (!v.empty()) noteDefault(key, v, "yes or no", fallback ? "yes" : "no");
    return fallback;
  }

  const std::string& name() const { return name_; }

  // One warning for each key of the section that no read asked for, with the
  // nearest key that one does ask for.
  void noteUnknownKeys() const {
    if (!section_) return;
    for (const auto& [key, value] : section_->entries()) {
      if (std::find(known_.begin(), known_.end(), key) != known_.end()) continue;
      auto near = nearestName(key, known_);
      notes_.push_back(
          near ? fmt::format("WARNING: [{}] {} is not a setting - did you mean {}?", name_, key,
                             *near)
               : fmt::format("WARNING: [{}] {} is not a setting; it is ignored", name_, key));
    }
  }

 private:
  void noteDefault(std::string_view key, const std::string& value, std::string_view kind,
                   const std::string& fallback) {
    notes_.push_back(isSecretKey(key)
                         ? fmt::format("WARNING: [{}] {} is not {}; using the default {}", name_,
                                       key, kind, fallback)
                         : fmt::format("WARNING: [{}] {}={} is not {}; using the default {}", name_,
                                       key, value, kind, fallback));
  }

  std::string name_;
  const ini::Section* section_;
  std::vector<std::string>& notes_;
  std::vector<std::string> known_;
};

void readTestMode(Config& c, Logger& warnings) {
  if (!c.TestMode || c.InvoiceType == "Training") return;
  warnings.log(
      fmt::format("\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: TestMode is enabled but InvoiceType is '{}'",
                  c.InvoiceType));
  warnings.log("   Automatically overriding to 'Training' to prevent real fiscal invoices");
  c.InvoiceType = "Training";
}

// A level the log does not know, a size limit below one megabyte or a
// negative number of backups would leave the log without its limits: each
// takes its default, with a warning.
void checkLogging(Config& c, const Config& defaults, std::vector<std::string>& notes) {
  if (!parseLogLevel(c.LogLevel)) {
    notes.push_back(fmt::format(
        "WARNING: [Logging] Level={} is not DEBUG, INFO, WARN or ERROR; using the default {}",
        c.LogLevel, defaults.LogLevel));
    c.LogLevel = defaults.LogLevel;
  }
  if (c.MaxLogSize < 1) {
    notes.push_back(fmt::format(
        "WARNING: [Logging] MaxSize={} is not a size in megabytes; using the default {}",
        c.MaxLogSize, defaults.MaxLogSize));
    c.MaxLogSize = defaults.MaxLogSize;
  }
  if (c.MaxBackups < 0) {
    notes.push_back(fmt::format(
        "WARNING: [Logging] MaxBackups={} is not a number of files; using the default {}",
        c.MaxBackups, defaults.MaxBackups));
    c.MaxBackups = defaults.MaxBackups;
  }
}

void readMaps(Config& c, const ini::File& file, std::vector<std::string>& notes) {
  const ini::Section* labels = file.section("TaxLabels");
  if (labels && !labels->empty()) {
    for (const auto& [k, v] : labels->entries()) c.TaxLabels[k] = v;
  } else {
    c.TaxLabels = defaultTaxLabels();
  }

  const ini::Section* rates = file.section("TaxRates");
  if (rates && !rates->empty()) {
    for (const auto& [k, v] : rates->entries()) {
      if (auto rate = ini::parseFloat(v)) {
        c.TaxRates[k] = *rate;
      } else {
        notes.push_back(fmt::format(
            "WARNING: [TaxRates] {}={} is not a number; the entry is left out (17% is 0.17)", k,
            v));
      }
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

// The sections of the file that nothing reads: a section name is matched
// exactly, so [paths] is not [Paths] and all its keys would go unread.
void noteUnknownSections(const ini::File& file, const std::vector<const SectionReader*>& readers,
                         std::vector<std::string>& notes) {
  std::vector<std::string> known = {"TaxLabels", "TaxRates", "CharacterMapping"};
  for (const auto* reader : readers) known.push_back(reader->name());
  for (const auto& section : file.sections()) {
    if (section.name().empty()) continue;  // keys ahead of the first header
    if (std::find(known.begin(), known.end(), section.name()) != known.end()) continue;
    auto near = nearestName(section.name(), known);
    notes.push_back(
        near ? fmt::format("WARNING: [{}] is not a section - did you mean [{}]?", section.name(),
                           *near)
             : fmt::format("WARNING: [{}] is not a section; its keys are ignored", section.name()));
  }
}

}  // namespace

std::map<std::string, std::string> defaultTaxLabels() {
  return {{"1", "\xD0\x90"}, {"2", "\xD0\x95"}, {"4", "\xD0\x9A"}};  // А Е К (Cyrillic)
}

std::map<std::string, double> defaultTaxRates() { return {{"1", 0.0}, {"2", 0.17}, {"4", 0.0}}; }

std::vector<std::pair<std::string, std::string>> defaultCharacterMapping() {
  return {{"{", "\xC5\xA0"}, {"}", "\xC5\xBD"},  {"[", "\xC4\x8C"},   // Š Ž Č
          {"]", "\xC4\x86"}, {"\\", "\xC4\x90"}, {"~", "\xC4\x8C"}};  // Ć Đ Č
}

std::optional<std::string> nearestName(std::string_view name,
                                       const std::vector<std::string>& candidates) {
  // Levenshtein distance over ASCII-folded bytes, one row at a time.
  auto distance = [&](std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
      size_t diagonal = row[0];
      row[0] = i;
      for (size_t j = 1; j <= b.size(); ++j) {
        size_t above = row[j];
        row[j] =
            std::min({row[j] + 1, row[j - 1] + 1,
                      diagonal + (ascii::toLower(a[i - 1]) == ascii::toLower(b[j - 1]) ? 0 : 1)});
        diagonal = above;
      }
    }
    return row[b.size()];
  };
  std::optional<std::string> best;
  size_t bestDistance = 0;
  for (const auto& candidate : candidates) {
    // Near: at most one edit in three letters of the candidate, at least one.
    const size_t limit = std::max<size_t>(1, candidate.size() / 3);
    const size_t d = distance(name, candidate);
    if (d <= limit && (!best || d < bestDistance)) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

Result<Config> loadConfig(const std::string& path, Logger& warnings,
                          std::vector<std::string>* problems) {
  auto file = ini::load(path);
  if (!file) return std::unexpected(file.error());
  std::vector<std::string> discarded;
  std::vector<std::string>& notes = problems ? *problems : discarded;
  Config c;
  const Config defaults;

  SectionReader paths(*file, "Paths", notes);
  c.WatchDir = paths.text("WatchDir");
  c.ArchiveDir = paths.text("ArchiveDir");
  c.ErrorDir = paths.text("ErrorDir");
  c.ProcessingDir = paths.text("ProcessingDir");

  SectionReader api(*file, "API", notes);
  c.Endpoint = api.textOr("Endpoint", defaults.Endpoint);
  c.BearerToken = api.text("BearerToken");
  c.PINCode = api.text("PINCode");
  c.RequestID = api.text("RequestID");
  c.Timeout = std::chrono::seconds(api.integerOr(
      "Timeout", static_cast<int32_t>(defaults.Timeout.count()), "a whole number of seconds"));
  c.RetryAttempts = api.integerOr("RetryAttempts", defaults.RetryAttempts);
  c.RetryDelay = api.integerOr("RetryDelay", defaults.RetryDelay);

  SectionReader invoice(*file, "Invoice", notes);
  c.InvoiceType = invoice.textOr("InvoiceType", defaults.InvoiceType);
  c.TransactionType = invoice.textOr("TransactionType", defaults.TransactionType);
  c.PaymentType = invoice.textOr("PaymentType", defaults.PaymentType);
  c.DefaultCashier = invoice.textOr("DefaultCashier", defaults.DefaultCashier);
  c.DefaultBuyerID = invoice.text("DefaultBuyerID");
  c.InvoiceNumberPrefix = invoice.text("InvoiceNumberPrefix");

  SectionReader test(*file, "Test", notes);
  c.TestMode = test.yesNoOr("TestMode", defaults.TestMode);
  c.TestInvoiceFile = test.text("TestInvoiceFile");
  c.DryRun = test.yesNoOr("DryRun", defaults.DryRun);
  readTestMode(c, warnings);

  SectionReader logging(*file, "Logging", notes);
  c.LogLevel = logging.textOr("Level", defaults.LogLevel);
  c.LogFilePath = logging.textOr("FilePath", defaults.LogFilePath);
  c.MaxLogSize = logging.integerOr("MaxSize", defaults.MaxLogSize);
  c.MaxBackups = logging.integerOr("MaxBackups", defaults.MaxBackups);
  c.LogToConsole = logging.yesNoOr("Console", defaults.LogToConsole);
  checkLogging(c, defaults, notes);

  SectionReader service(*file, "Service", notes);
  c.ProcessOnStartup = service.yesNoOr("ProcessOnStartup", defaults.ProcessOnStartup);
  c.PollInterval = service.integerOr("PollInterval", defaults.PollInterval);
  c.MaxConcurrent = service.integerOr("MaxConcurrent", defaults.MaxConcurrent);
  c.FileEncoding = service.textOr("FileEncoding", defaults.FileEncoding);
  c.HoldWhenTerminalUnavailable =
      service.yesNoOr("HoldWhenTerminalUnavailable", defaults.HoldWhenTerminalUnavailable);

  readMaps(c, *file, notes);

  SectionReader receipt(*file, "Receipt", notes);
  c.SaveReceiptImage = receipt.yesNoOr("SaveImage", defaults.SaveReceiptImage);
  c.SaveReceiptText = receipt.yesNoOr("SaveText", defaults.SaveReceiptText);
  c.ReceiptImageDir = receipt.text("ImageDir");
  c.ReceiptImageFormat = receipt.textOr("ImageFormat", defaults.ReceiptImageFormat);

  SectionReader portal(*file, "Portal", notes);
  c.PortalURL = portal.text("URL");
  c.PortalCAFile = portal.text("CAFile");

  SectionReader web(*file, "Web", notes);
  c.WebListen = web.text("Listen");
  if (!c.WebListen.empty()) {
    // The page answers anyone who reaches its address: this computer only.
    if (auto listen = parseListenAddress(c.WebListen); !listen) {
      notes.push_back(fmt::format(
          "WARNING: [Web] Listen={} is refused: {}; the page is served only on this computer "
          "(127.0.0.1 or [::1] with a port) - no page",
          c.WebListen, listen.error().message()));
      c.WebListen.clear();
    }
  }

  // Everything the program reads has been asked for by now.
  const std::vector<const SectionReader*> readers = {&paths,   &api,     &invoice, &test, &logging,
                                                     &service, &receipt, &portal,  &web};
  for (const auto* reader : readers) reader->noteUnknownKeys();
  noteUnknownSections(*file, readers, notes);

  if (api.text("Endpoint").empty()) {
    notes.push_back("WARNING: [API] Endpoint is not set: using " + defaults.Endpoint +
                    " (this computer); set it to the terminal's address");
  }
  if (c.BearerToken == kPlaceholderToken) {
    notes.push_back(
        "WARNING: [API] BearerToken is still the template's placeholder: set the terminal's "
        "token");
  }
  if (c.WatchDir.empty()) {
    notes.push_back(
        "WARNING: [Paths] WatchDir is missing or empty: it is required (the inbox "
        "folder)");
  }
  if (c.BearerToken.empty()) {
    notes.push_back(
        "WARNING: [API] BearerToken is missing or empty: it is required (the "
        "terminal's token)");
  }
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
