#include "core/config.h"

#include <algorithm>
#include <optional>
#include <span>

#include "base/ascii.h"
#include "core/ini.h"
#include "core/listen_address.h"
#include "platform/outfile.h"
#include "platform/paths.h"

namespace zrn {
namespace {

// ------------------------------------------------------------------ settings

// config.ini is described by one table (kSettings below) that gives every
// section and key once, in the order the template writes them; the reader,
// the check for keys and sections that nothing reads and the warnings all
// walk it. A member's default is its value in a default-built Config.

struct Setting;

// What a setting's functions are given. A value that is written but cannot
// serve takes the default, with a note; an empty value is the way to ask for
// the default and passes silently.
struct Reading {
  const Setting& setting;
  const ini::Section* section;  // the file's section; null when it has none
  std::string text;             // the key's value; empty when absent
  const Config& defaults;
  std::vector<std::string>& notes;

  // Notes that the value `shown` is not `kind`, so the default `fallback`
  // is used.
  void noteDefault(const std::string& shown, std::string_view kind,
                   const std::string& fallback) const;
};

// One key of config.ini, or a section of free keys (an empty `key`: every
// entry of the section is a value, as in [TaxRates]).
struct Setting {
  using Step = void (*)(const Reading&, Config&);

  std::string_view section;
  std::string_view key;
  // Sets the member from the text. Every member starts at its default.
  Step read;
  // Refuses a value that was read but cannot serve; null when any will do.
  // Runs once its whole section is read.
  Step check = nullptr;
  // For a key that must not end up empty: what its value is.
  std::string_view requiredAs = {};
  // Whether the member is empty; set for text members.
  bool (*empty)(const Config&) = nullptr;
  // A value never shown in a note.
  bool secret = false;

  constexpr Setting checkedBy(Step f) const {
    Setting s = *this;
    s.check = f;
    return s;
  }
  constexpr Setting required(std::string_view what) const {
    Setting s = *this;
    s.requiredAs = what;
    return s;
  }
  constexpr Setting secretValue() const {
    Setting s = *this;
    s.secret = true;
    return s;
  }
};

void Reading::noteDefault(const std::string& shown, std::string_view kind,
                          const std::string& fallback) const {
  notes.push_back(setting.secret
                      ? fmt::format("WARNING: [{}] {} is not {}; using the default {}",
                                    setting.section, setting.key, kind, fallback)
                      : fmt::format("WARNING: [{}] {}={} is not {}; using the default {}",
                                    setting.section, setting.key, shown, kind, fallback));
}

// ------------------------------------------------------------------ values by kind

template <auto M>
void readText(const Reading& r, Config& c) {
  if (!r.text.empty()) c.*M = r.text;
}

template <auto M>
void readInteger(const Reading& r, Config& c) {
  if (auto n = ini::parseInt(r.text)) {
    c.*M = *n;
  } else if (!r.text.empty()) {
    r.noteDefault(r.text, "a whole number", std::to_string(r.defaults.*M));
  }
}

template <auto M>
void readSeconds(const Reading& r, Config& c) {
  if (auto n = ini::parseInt(r.text)) {
    c.*M = std::chrono::seconds(*n);
  } else if (!r.text.empty()) {
    r.noteDefault(r.text, "a whole number of seconds", std::to_string((r.defaults.*M).count()));
  }
}

template <auto M>
void readYesNo(const Reading& r, Config& c) {
  if (auto b = ini::parseYesNo(r.text)) {
    c.*M = *b;
  } else if (!r.text.empty()) {
    r.noteDefault(r.text, "yes or no", r.defaults.*M ? "yes" : "no");
  }
}

template <auto M>
bool isEmpty(const Config& c) {
  return (c.*M).empty();
}

template <auto M>
constexpr Setting text(std::string_view section, std::string_view key) {
  return {.section = section, .key = key, .read = &readText<M>, .empty = &isEmpty<M>};
}
template <auto M>
constexpr Setting integer(std::string_view section, std::string_view key) {
  return {section, key, &readInteger<M>};
}
template <auto M>
constexpr Setting seconds(std::string_view section, std::string_view key) {
  return {section, key, &readSeconds<M>};
}
template <auto M>
constexpr Setting yesNo(std::string_view section, std::string_view key) {
  return {section, key, &readYesNo<M>};
}
// A section whose entries `read` takes whole.
constexpr Setting entries(std::string_view section, Setting::Step read) {
  return {section, "", read};
}

// ------------------------------------------------------------------ unusual values

// A level the log does not know, a size limit below one megabyte or a
// negative number of backups would leave the log without its limits: each
// takes its default.
void checkLogLevel(const Reading& r, Config& c) {
  if (parseLogLevel(c.LogLevel)) return;
  r.noteDefault(c.LogLevel, "DEBUG, INFO, WARN or ERROR", r.defaults.LogLevel);
  c.LogLevel = r.defaults.LogLevel;
}

void checkLogSize(const Reading& r, Config& c) {
  if (c.MaxLogSize >= 1) return;
  r.noteDefault(std::to_string(c.MaxLogSize), "a size in megabytes",
                std::to_string(r.defaults.MaxLogSize));
  c.MaxLogSize = r.defaults.MaxLogSize;
}

void checkSettleSeconds(const Reading& r, Config& c) {
  if (c.SettleSeconds >= 0) return;
  r.noteDefault(std::to_string(c.SettleSeconds), "a number of seconds",
                std::to_string(r.defaults.SettleSeconds));
  c.SettleSeconds = r.defaults.SettleSeconds;
}

void checkAlertAfter(const Reading& r, Config& c) {
  if (c.AlertAfterMinutes >= 0) return;
  r.noteDefault(std::to_string(c.AlertAfterMinutes), "a number of minutes",
                std::to_string(r.defaults.AlertAfterMinutes));
  c.AlertAfterMinutes = r.defaults.AlertAfterMinutes;
}

void checkLogBackups(const Reading& r, Config& c) {
  if (c.MaxBackups >= 0) return;
  r.noteDefault(std::to_string(c.MaxBackups), "a number of files",
                std::to_string(r.defaults.MaxBackups));
  c.MaxBackups = r.defaults.MaxBackups;
}

// The page answers anyone who reaches its address: this computer only.
void checkListen(const Reading& r, Config& c) {
  if (c.WebListen.empty()) return;
  if (auto listen = parseListenAddress(c.WebListen); !listen) {
    r.notes.push_back(
        fmt::format("WARNING: [{}] {}={} is refused: {}; the page is served only on this computer "
                    "(127.0.0.1 or [::1] with a port) - no page",
                    r.setting.section, r.setting.key, c.WebListen, listen.error().message()));
    c.WebListen.clear();
  }
}

// A section with entries replaces the built-in ones whole.
void readTaxLabels(const Reading& r, Config& c) {
  if (!r.section || r.section->empty()) {
    c.TaxLabels = defaultTaxLabels();
    return;
  }
  for (const auto& [k, v] : r.section->entries()) c.TaxLabels[k] = v;
}

void readTaxRates(const Reading& r, Config& c) {
  if (!r.section || r.section->empty()) {
    c.TaxRates = defaultTaxRates();
    return;
  }
  for (const auto& [k, v] : r.section->entries()) {
    if (auto rate = ini::parseFloat(v)) {
      c.TaxRates[k] = *rate;
    } else {
      r.notes.push_back(
          fmt::format("WARNING: [{}] {}={} is not a number; the entry is left out (17% is 0.17)",
                      r.setting.section, k, v));
    }
  }
}

// Kept in file order: substitutions are applied in this order.
void readCharacterMapping(const Reading& r, Config& c) {
  c.CharacterMapping =
      r.section && !r.section->empty() ? r.section->entries() : defaultCharacterMapping();
}

// ------------------------------------------------------------------ the table

using C = Config;

constexpr Setting kSettings[] = {
    text<&C::WatchDir>("Paths", "WatchDir").required("the inbox folder"),
    text<&C::ArchiveDir>("Paths", "ArchiveDir"),
    text<&C::ErrorDir>("Paths", "ErrorDir"),
    text<&C::ProcessingDir>("Paths", "ProcessingDir"),

    text<&C::Endpoint>("API", "Endpoint").required("the terminal's address"),
    text<&C::BearerToken>("API", "BearerToken").secretValue().required("the terminal's token"),
    text<&C::PINCode>("API", "PINCode").secretValue(),
    text<&C::RequestID>("API", "RequestID"),
    seconds<&C::Timeout>("API", "Timeout"),
    integer<&C::RetryAttempts>("API", "RetryAttempts"),
    integer<&C::RetryDelay>("API", "RetryDelay"),

    text<&C::InvoiceType>("Invoice", "InvoiceType"),
    text<&C::TransactionType>("Invoice", "TransactionType"),
    text<&C::PaymentType>("Invoice", "PaymentType"),
    text<&C::DefaultCashier>("Invoice", "DefaultCashier"),
    text<&C::DefaultBuyerID>("Invoice", "DefaultBuyerID"),
    text<&C::InvoiceNumberPrefix>("Invoice", "InvoiceNumberPrefix"),

    yesNo<&C::TestMode>("Test", "TestMode"),
    text<&C::TestInvoiceFile>("Test", "TestInvoiceFile"),
    yesNo<&C::DryRun>("Test", "DryRun"),

    text<&C::LogLevel>("Logging", "Level").checkedBy(&checkLogLevel),
    text<&C::LogFilePath>("Logging", "FilePath"),
    integer<&C::MaxLogSize>("Logging", "MaxSize").checkedBy(&checkLogSize),
    integer<&C::MaxBackups>("Logging", "MaxBackups").checkedBy(&checkLogBackups),
    yesNo<&C::LogToConsole>("Logging", "Console"),

    yesNo<&C::ProcessOnStartup>("Service", "ProcessOnStartup"),
    integer<&C::PollInterval>("Service", "PollInterval"),
    integer<&C::MaxConcurrent>("Service", "MaxConcurrent"),
    text<&C::FileEncoding>("Service", "FileEncoding"),
    integer<&C::SettleSeconds>("Service", "SettleSeconds").checkedBy(&checkSettleSeconds),
    yesNo<&C::HoldWhenTerminalUnavailable>("Service", "HoldWhenTerminalUnavailable"),

    entries("TaxLabels", &readTaxLabels),
    entries("TaxRates", &readTaxRates),
    entries("CharacterMapping", &readCharacterMapping),

    yesNo<&C::SaveReceiptImage>("Receipt", "SaveImage"),
    yesNo<&C::SaveReceiptText>("Receipt", "SaveText"),
    text<&C::ReceiptImageDir>("Receipt", "ImageDir"),
    text<&C::ReceiptImageFormat>("Receipt", "ImageFormat"),

    text<&C::PortalURL>("Portal", "URL"),
    text<&C::PortalCAFile>("Portal", "CAFile"),
    integer<&C::AlertAfterMinutes>("Portal", "AlertAfterMinutes").checkedBy(&checkAlertAfter),

    text<&C::WebListen>("Web", "Listen").checkedBy(&checkListen),

    text<&C::ReportsDir>("Reports", "Dir"),
};

// ------------------------------------------------------------------ walkers

// Calls `f` with the rows of each section in table order; the rows of a
// section stand together.
template <typename F>
void forEachSection(F f) {
  std::span<const Setting> rest(kSettings);
  while (!rest.empty()) {
    size_t n = 1;
    while (n < rest.size() && rest[n].section == rest[0].section) ++n;
    f(rest.first(n));
    rest = rest.subspan(n);
  }
}

// Reads every section of the table from `file` into `c`. A section's
// unreadable values are noted before the ones its checks refuse.
void readSettings(const ini::File& file, Config& c, const Config& defaults,
                  std::vector<std::string>& notes) {
  forEachSection([&](std::span<const Setting> rows) {
    const ini::Section* section = file.section(rows[0].section);
    auto reading = [&](const Setting& s) {
      std::string value = section && !s.key.empty() ? section->value(s.key) : std::string();
      return Reading{s, section, std::move(value), defaults, notes};
    };
    for (const Setting& s : rows) s.read(reading(s), c);
    for (const Setting& s : rows) {
      if (s.check) s.check(reading(s), c);
    }
  });
}

// One warning for each key that no row of its section names, with the
// nearest key that one does, and one for each section that the table does
// not have: a section name is matched exactly, so [paths] is not [Paths] and
// all its keys would go unread.
void noteUnknownNames(const ini::File& file, std::vector<std::string>& notes) {
  std::vector<std::string> sections;
  forEachSection([&](std::span<const Setting> rows) {
    sections.emplace_back(rows[0].section);
    const ini::Section* section = file.section(rows[0].section);
    if (!section || rows[0].key.empty()) return;  // absent, or free keys
    std::vector<std::string> keys;
    for (const Setting& s : rows) keys.emplace_back(s.key);
    for (const auto& [key, value] : section->entries()) {
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      auto near = nearestName(key, keys);
      notes.push_back(near ? fmt::format("WARNING: [{}] {} is not a setting - did you mean {}?",
                                         section->name(), key, *near)
                           : fmt::format("WARNING: [{}] {} is not a setting; it is ignored",
                                         section->name(), key));
    }
  });
  for (const auto& section : file.sections()) {
    if (section.name().empty()) continue;  // keys ahead of the first header
    if (std::find(sections.begin(), sections.end(), section.name()) != sections.end()) continue;
    auto near = nearestName(section.name(), sections);
    notes.push_back(
        near ? fmt::format("WARNING: [{}] is not a section - did you mean [{}]?", section.name(),
                           *near)
             : fmt::format("WARNING: [{}] is not a section; its keys are ignored", section.name()));
  }
}

// One warning for each value cut at an unquoted ';' or '#' inside a token
// (BearerToken=ab#cd reads as "ab"): it names the key and the backquotes
// that keep the whole value, never the value, which may be a secret.
void noteCutValues(const ini::File& file, std::vector<std::string>& notes) {
  for (const auto& section : file.sections()) {
    for (const auto& [key, at] : section.cut()) {
      const std::string where =
          section.name().empty() ? key : fmt::format("[{}] {}", section.name(), key);
      notes.push_back(fmt::format(
          "WARNING: {} is cut at the '{}' in its value and only the part before it is used; "
          "write a value holding '#' or ';' in backquotes: {}=`...`",
          where, at, key));
    }
  }
}

// One warning for each required key left empty; true when there is one.
bool noteMissing(const Config& c, std::vector<std::string>& notes) {
  bool missing = false;
  for (const Setting& s : kSettings) {
    if (s.requiredAs.empty() || !s.empty(c)) continue;
    notes.push_back(fmt::format("WARNING: [{}] {} is missing or empty: it is required ({})",
                                s.section, s.key, s.requiredAs));
    missing = true;
  }
  return missing;
}

void readTestMode(Config& c, Logger& warnings) {
  if (!c.TestMode || c.InvoiceType == "Training") return;
  warnings.log(
      fmt::format("\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: TestMode is enabled but InvoiceType is '{}'",
                  c.InvoiceType));
  warnings.log("   Automatically overriding to 'Training' to prevent real fiscal invoices");
  c.InvoiceType = "Training";
}

}  // namespace

std::vector<ConfigKey> configKeys() {
  std::vector<ConfigKey> keys;
  for (const Setting& s : kSettings) keys.push_back({s.section, s.key});
  return keys;
}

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
  noteCutValues(*file, notes);
  readSettings(*file, c, defaults, notes);
  readTestMode(c, warnings);
  noteUnknownNames(*file, notes);

  if (file->value("API", "Endpoint").empty()) {
    notes.push_back("WARNING: [API] Endpoint is not set: using " + defaults.Endpoint +
                    " (this computer); set it to the terminal's address");
  }
  if (c.BearerToken == kPlaceholderToken) {
    notes.push_back(
        "WARNING: [API] BearerToken is still the template's placeholder: set the terminal's "
        "token");
  }
  if (noteMissing(c, notes)) return fail("missing required configuration fields");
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

namespace zrn {

std::string reportsDir(const Config& config) {
  if (!config.ReportsDir.empty()) return config.ReportsDir;
  if (config.ArchiveDir.empty()) return {};
  auto archive = platform::pathFromUtf8(config.ArchiveDir);
  // "Archive/" names the folder itself, not an entry of it.
  if (!archive.has_filename()) archive = archive.parent_path();
  return platform::utf8FromPath(archive.parent_path() / platform::pathFromUtf8("Reports"));
}

}  // namespace zrn
