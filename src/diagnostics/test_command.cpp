// test: the connection test with a test invoice.
#include <array>
#include <string>

#include <fmt/format.h>

#include "core/version.h"
#include "diagnostics/commands.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "terminal/client.h"
#include "terminal/json.h"
#include "terminal/records.h"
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
InvoiceRequest testInvoice(Agent& agent, const Config& config) {
  InvoiceRequest request = builtInTestInvoice(config);
  if (config.TestInvoiceFile.empty()) return request;
  auto text = platform::readFile(config.TestInvoiceFile);
  if (!text) return request;
  if (json::readInvoiceRequestOver(*text, request)) {
    agent.print(fmt::format("   Loaded test invoice from: {}\n", config.TestInvoiceFile));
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

void showConfiguration(Agent& agent, const Config& config) {
  agent.print("1. Configuration Check:\n");
  agent.print(fmt::format("   API Endpoint: {}\n", config.Endpoint));
  agent.print(fmt::format("   Bearer Token: {}\n", maskToken(config.BearerToken)));
  agent.print(fmt::format("   Request ID: {}\n", config.RequestID));
  agent.print(fmt::format("   Invoice Type: {}\n", config.InvoiceType));
  agent.print(fmt::format("   Transaction Type: {}\n", config.TransactionType));
  agent.print(fmt::format("   Payment Type: {}\n\n", config.PaymentType));
}

void checkDirectories(Agent& agent, const Config& config) {
  agent.print("2. Directory Access Check:\n");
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
      agent.print(fmt::format("   {} Dir: {} [CREATING]\n", label, *dir));
      (void)platform::createDirectories(*dir);
    } else {
      agent.print(fmt::format("   {} Dir: {} [OK]\n", label, *dir));
    }
  }
  agent.print("\n");
}

void showSuccess(Agent& agent, const InvoiceResponse& r) {
  agent.print("SUCCESS\n");
  agent.print(fmt::format("   Invoice Number: {}\n", r.InvoiceNumber));
  agent.print(fmt::format("   Invoice Counter: {}\n", r.InvoiceCounter));
  agent.print(fmt::format("   Total Amount: {:.2f}\n", r.TotalAmount));
  agent.print(fmt::format("   MRC: {}\n", r.MRC));
  agent.print(fmt::format("   Server Message: {}\n", r.Messages));
  auto file = agent.config.beside("test_response.json");
  if (platform::writeFile(file, json::write(r))) {
    agent.print(fmt::format("\n   Full response saved to: {}\n", file));
  }
}

}  // namespace

bool runTest(Agent& agent) {
  const auto config = agent.config.current();

  agent.print("=== Kavrena Connection Test ===\n");
  agent.print(fmt::format("Version: {}\n", kVersion));
  agent.print(fmt::format("Config file: {}\n\n", agent.config.path()));
  showConfiguration(agent, *config);
  checkDirectories(agent, *config);

  agent.print("3. API Connection Test:\n");
  const InvoiceRequest invoice = testInvoice(agent, *config);
  agent.print(fmt::format("   Test Invoice:\n   {}\n\n", indentBy3(json::write(invoice))));

  agent.print("   Sending test request... ");
  auto response = sendToAPI(*agent.terminal, *agent.logger, agent.console, *config, invoice);
  if (!response && response.error().kind() == ErrorKind::PinRequired) {
    agent.print("PIN required\n");
    agent.print("   Unlocking security element... ");
    if (auto unlocked = agent.terminal->unlockPin(); !unlocked) {
      agent.print("FAILED\n");
      agent.print(fmt::format("   PIN unlock error: {}\n", unlocked.error().message()));
      return false;
    }
    agent.print("OK\n");
    agent.print("   Retrying test request... ");
    response = sendToAPI(*agent.terminal, *agent.logger, agent.console, *config, invoice);
  }

  if (response) {
    showSuccess(agent, *response);
  } else {
    agent.print("FAILED\n");
    agent.print(fmt::format("   Error: {}\n", response.error().message()));
  }
  agent.print("\n=== Test Complete ===\n");
  return response.has_value();
}

}  // namespace zrn
