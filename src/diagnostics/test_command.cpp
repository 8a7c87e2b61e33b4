// test: the connection test with a test invoice.
#include <array>
#include <string>

#include <fmt/format.h>

#include "core/version.h"
#include "diagnostics/commands.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "records/records.h"
#include "terminal/client.h"
#include "terminal/json.h"
#include "terminal/submit.h"

namespace zrn {
namespace {

InvoiceRequest builtInTestInvoice(const Config& config) {
  InvoiceRequest request;
  InvoiceData& d = request.InvoiceRequest;
  d.InvoiceType = config.InvoiceType;
  d.TransactionType = config.TransactionType;
  d.BuyerID = "TEST123456";
  d.Payment.push_back(Payment{.Amount = 100, .PaymentType = config.PaymentType});
  Item item{.Name = "Test Article",
            .GTIN = "12345678",
            .Labels = {},
            .TotalAmount = 100,
            .UnitPrice = 50,
            .Quantity = 2};
  item.Labels.push_back("\xD0\x95");  // Cyrillic capital Ie
  d.Items.push_back(std::move(item));
  d.Cashier = config.DefaultCashier;
  return request;
}

// The test invoice: the built-in one, with the configured file decoded over
// it. A file whose whole content is the JSON literal null reads as an empty
// record and so leaves the built-in invoice unchanged (and counts as loaded).
// Values decoded before a type error stay, but the file is not reported as
// loaded.
InvoiceRequest testInvoice(const CommandUses& cmd, const Config& config) {
  InvoiceRequest request = builtInTestInvoice(config);
  if (config.TestInvoiceFile.empty()) return request;
  auto text = platform::readFile(config.TestInvoiceFile);
  if (!text) return request;
  if (json::readInvoiceRequestOver(*text, request)) {
    cmd.print(fmt::format("   Loaded test invoice from: {}\n", config.TestInvoiceFile));
  }
  return request;
}

// Every line after the first stands three spaces in, like the first.
std::string indentBy3(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 64);
  for (char c : text) {
    out += c;
    if (c == '\n') out += "   ";
  }
  return out;
}

void showConfiguration(const CommandUses& cmd, const Config& config) {
  cmd.print("1. Configuration Check:\n");
  cmd.print(fmt::format("   API Endpoint: {}\n", config.Endpoint));
  cmd.print(fmt::format("   Bearer Token: {}\n", maskToken(config.BearerToken)));
  cmd.print(fmt::format("   Request ID: {}\n", config.RequestID));
  cmd.print(fmt::format("   Invoice Type: {}\n", config.InvoiceType));
  cmd.print(fmt::format("   Transaction Type: {}\n", config.TransactionType));
  cmd.print(fmt::format("   Payment Type: {}\n\n", config.PaymentType));
}

void checkDirectories(const CommandUses& cmd, const Config& config) {
  cmd.print("2. Directory Access Check:\n");
  const std::array<std::pair<const char*, const std::string*>, 4> dirs{{
      {"Watch", &config.WatchDir},
      {"Archive", &config.ArchiveDir},
      {"Error", &config.ErrorDir},
      {"Processing", &config.ProcessingDir},
  }};
  for (const auto& [label, dir] : dirs) {
    // Only absence leads to creation; any other failure of the check counts
    // as present, and a failed creation is not reported.
    auto info = platform::statFile(*dir);
    if (!info && info.error().isNotFound()) {
      cmd.print(fmt::format("   {} Dir: {} [CREATING]\n", label, *dir));
      (void)platform::createDirectories(*dir);
    } else {
      cmd.print(fmt::format("   {} Dir: {} [OK]\n", label, *dir));
    }
  }
  cmd.print("\n");
}

void showSuccess(const CommandUses& cmd, const InvoiceResponse& r) {
  cmd.print("SUCCESS\n");
  cmd.print(fmt::format("   Invoice Number: {}\n", r.InvoiceNumber));
  cmd.print(fmt::format("   Invoice Counter: {}\n", r.InvoiceCounter));
  cmd.print(fmt::format("   Total Amount: {:.2f}\n", r.TotalAmount));
  cmd.print(fmt::format("   MRC: {}\n", r.MRC));
  cmd.print(fmt::format("   Server Message: {}\n", r.Messages));
  auto file = cmd.config.beside("test_response.json");
  if (platform::writeFile(file, json::write(r))) {
    cmd.print(fmt::format("\n   Full response saved to: {}\n", file));
  }
}

}  // namespace

bool runTest(const CommandUses& cmd) {
  const auto config = cmd.config.current();

  cmd.print("=== Kavrena Connection Test ===\n");
  cmd.print(fmt::format("Version: {}\n", kVersion));
  cmd.print(fmt::format("Config file: {}\n\n", cmd.config.path()));
  showConfiguration(cmd, *config);
  checkDirectories(cmd, *config);

  cmd.print("3. API Connection Test:\n");
  const InvoiceRequest invoice = testInvoice(cmd, *config);
  cmd.print(fmt::format("   Test Invoice:\n   {}\n\n", indentBy3(json::write(invoice))));

  cmd.print("   Sending test request... ");
  auto response = sendToAPI(cmd.terminal, cmd.logger, cmd.console, *config, invoice);
  if (!response && response.error().kind() == ErrorKind::PinRequired) {
    cmd.print("PIN required\n");
    cmd.print("   Unlocking security element... ");
    if (auto unlocked = cmd.terminal.unlockPin(); !unlocked) {
      cmd.print("FAILED\n");
      cmd.print(fmt::format("   PIN unlock error: {}\n", unlocked.error().message()));
      return false;
    }
    cmd.print("OK\n");
    cmd.print("   Retrying test request... ");
    response = sendToAPI(cmd.terminal, cmd.logger, cmd.console, *config, invoice);
  }

  if (response) {
    showSuccess(cmd, *response);
  } else {
    cmd.print("FAILED\n");
    cmd.print(fmt::format("   Error: {}\n", response.error().message()));
  }
  cmd.print("\n=== Test Complete ===\n");
  return response.has_value();
}

}  // namespace zrn
