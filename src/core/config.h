// Config: every setting of config.ini after defaults.
//
// A Config is built whole by loadConfig and never changed once published
// (Agent publishes std::shared_ptr<const Config>); it is therefore safe to
// read from any number of threads without a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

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
};

}  // namespace zrn
