// Config: every setting of config.ini after defaults.
//
// A Config is built whole by loadConfig and never changed once published
// (Agent publishes std::shared_ptr<const Config>); it is therefore safe to
// read from any number of threads without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/log.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace zrn {

struct Config {
  // [Paths]
  std::string WatchDir;
  std::string ArchiveDir;
  std::string ErrorDir;
  std::string ProcessingDir;
  // [API]
  std::string Endpoint = "http://127.0.0.1:3566/api/invoices";
  std::string BearerToken;
  std::string PINCode;
  std::string RequestID;
  std::chrono::seconds Timeout{60};  // <= 0: no time limit
  int32_t RetryAttempts = 3;
  int32_t RetryDelay = 1;
  // [Invoice]
  std::string InvoiceType = "Normal";
  std::string TransactionType = "Sale";
  std::string PaymentType = "Cash";
  std::string DefaultCashier = "Agent";
  std::string DefaultBuyerID;
  std::string InvoiceNumberPrefix;
  // [Test]
  bool TestMode = false;
  std::string TestInvoiceFile;
  bool DryRun = false;
  // [Logging]
  std::string LogLevel = "INFO";
  std::string LogFilePath = "agent.log";
  int32_t MaxLogSize = 10;
  int32_t MaxBackups = 30;
  bool LogToConsole = true;
  // [Service]
  bool ProcessOnStartup = true;
  int32_t PollInterval = 60;
  int32_t MaxConcurrent = 1;
  std::string FileEncoding = "UTF-8";
  // Seconds an inbox file that does not look like a whole sale must stay
  // unchanged (size and modification time) before it is taken; 0: at once.
  int32_t SettleSeconds = 5;
  // Keep sales in the inbox while the terminal is unavailable instead of
  // filing them as errors. Off when the key is missing; the template sets it.
  bool HoldWhenTerminalUnavailable = false;
  // [TaxLabels], [TaxRates], [CharacterMapping]
  std::map<std::string, std::string> TaxLabels;
  std::map<std::string, double> TaxRates;
  // Kept in file order: substitutions are applied in this order.
  std::vector<std::pair<std::string, std::string>> CharacterMapping;
  // [Receipt]
  bool SaveReceiptImage = false;
  bool SaveReceiptText = true;
  std::string ReceiptImageDir;
  std::string ReceiptImageFormat = "Png";
  // [Portal] telemetry base address (https only); empty: telemetry off.
  std::string PortalURL;
  // [Portal] optional PEM file of extra trusted certificate authorities.
  std::string PortalCAFile;
  // [Portal] minutes a terminal hold lasts before the installer is alerted
  // (telemetry/alerts.h).
  int32_t AlertAfterMinutes = 30;
  // [Web] Listen: the loopback address and port of the shop's page
  // (core/listen_address.h). Empty: no page; a value that is no loopback address
  // is dropped at load with a warning.
  std::string WebListen;
  // [Reports] Dir: where the daily check's reports and the exports for the
  // books go; empty: "Reports" beside the archive folder (reportsDir).
  std::string ReportsDir;
};

// The folder of the reports: [Reports] Dir, else "Reports" in the folder
// that holds the archive folder; empty when neither is known.
std::string reportsDir(const Config& config);

// The bearer token the template writes, to be replaced by the terminal's.
inline constexpr std::string_view kPlaceholderToken = "REPLACE_WITH_YOUR_BEARER_TOKEN";

// Built-in contents of the three maps, used when config.ini has no entry in
// the section.
std::map<std::string, std::string> defaultTaxLabels();
std::map<std::string, double> defaultTaxRates();
std::vector<std::pair<std::string, std::string>> defaultCharacterMapping();

// Reads the config.ini at `path` into a new Config, every absent or
// unreadable value taking its default. Errors: a missing file gives the OS
// not-found error unchanged (Error::isNotFound), other I/O and INI syntax
// errors are returned unchanged, and an empty WatchDir or BearerToken gives
// "missing required configuration fields". When TestMode is on and
// InvoiceType is not exactly "Training", two warning lines are written to
// `warnings` (the default logger unless a test passes its own) and
// InvoiceType becomes "Training". Keeps no state; safe to call from any
// thread.
//
// `problems`, when given, receives one "WARNING: " line for each thing in
// the file that a person should fix, for the caller to show on standard
// error and in the log: a number or yes/no value that could not be read and
// took its default (naming section, key and default; the values of
// BearerToken and PINCode never appear), a tax rate left out, a key or
// section that nothing reads (with the nearest known name), an Endpoint not
// set, the template's placeholder token, a [Web] Listen that is not a
// loopback address, and each missing required field
// (filled also when the load fails on it). Nothing when the file could not
// be read or parsed.
[[nodiscard]] Result<Config> loadConfig(const std::string& path, Logger& warnings = defaultLogger(),
                                        std::vector<std::string>* problems = nullptr);

// A key of config.ini as loadConfig knows it. `key` is empty for a section
// whose keys are free: its entries are the values ([TaxLabels], [TaxRates],
// [CharacterMapping]).
struct ConfigKey {
  std::string_view section;
  std::string_view key;
};

// Every section and key that loadConfig reads, in the order the template
// writes them.
std::vector<ConfigKey> configKeys();

// Of `candidates`, the one nearest to `name` by edit distance with ASCII
// letters compared case-blind, when it is near enough to be a slip (at most
// one edit in three letters of the candidate); the first of equals.
std::optional<std::string> nearestName(std::string_view name,
                                       const std::vector<std::string>& candidates);

// The commented default config.ini: UTF-8 without byte-order mark, LF line
// ends, stamped with `generated` and pointing its folders and log file at
// `locations`. Loading it back yields exactly the built-in defaults.
std::string defaultConfigText(const platform::LocalTime& generated,
                              const platform::DefaultLocations& locations);

// Writes defaultConfigText (for now and this OS's locations) to `path`,
// creating it or replacing its content, permission bits 0600 on POSIX (the
// file holds the bearer token and the PIN; a replaced file loses its wider
// bits too). Returns the write error, if any.
[[nodiscard]] Result<void> createDefaultConfig(const std::string& path);

}  // namespace zrn
