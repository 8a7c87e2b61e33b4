// status, settings and attention: one GET each, one family of outputs.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/version.h"
#include "diagnostics/commands.h"
#include "diagnostics/reencode.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "terminal/client.h"

namespace zrn {
namespace {

enum class Query { Status, Settings, Attention };

struct QueryTexts {
  std::string_view banner;
  std::string_view path;
  std::string_view failedLog;  // "... request failed: {}"
  std::string_view progress;
  std::string_view closing;
};

QueryTexts textsFor(Query q) {
  switch (q) {
    case Query::Status:
      return {"=== Kavrena - POS Terminal Status ===", "/api/status", "Status request failed: {}",
              "Retrieving POS terminal status... ", "\n=== Status Complete ==="};
    case Query::Settings:
      return {"=== Kavrena - Settings ===", "/api/settings", "Settings request failed: {}",
              "Retrieving settings... ", "\n=== Settings Complete ==="};
    case Query::Attention:
      break;
  }
  return {"=== Kavrena - Attention Check ===", "/api/attention", "Attention check failed: {}",
          "Checking API availability... ", "\n=== Check Complete ==="};
}

std::string besideConfig(const Agent& agent, const char* name) { return agent.config.beside(name); }

// The answer of status or settings with HTTP 200.
void showObjectAnswer(Agent& agent, Query q, const std::string& body) {
  agent.print("✅ SUCCESS\n\n");
  auto decoded = diagnostics::reencodeObject(body);
  if (!decoded) {
    agent.print(body + "\n");
    return;
  }
  const bool status = q == Query::Status;
  agent.print(status ? "POS Terminal Status:\n" : "Current POS Terminal Settings:\n");
  agent.print(decoded->reencoded + "\n");
  if (status) {
    agent.print("\n--- Key Status Information ---\n");
    const auto& keys = decoded->keys;
    if (keys.sdcDateTime) agent.print(fmt::format("  SDC DateTime: {}\n", *keys.sdcDateTime));
    if (keys.uid) agent.print(fmt::format("  UID (Security Element): {}\n", *keys.uid));
    if (keys.gsc) agent.print(fmt::format("  GSC Status Codes: {}\n", *keys.gsc));
  }
  auto file = besideConfig(agent, status ? "pos_status.json" : "pos_settings.json");
  if (!platform::writeFile(file, decoded->reencoded)) return;
  if (status) {
    agent.print(fmt::format("\n✓ Status saved to: {}\n", file));
    agent.logger->logf("Status retrieved successfully and saved to {}", file);
  } else {
    agent.print(fmt::format("\n✓ Settings saved to: {}\n", file));
    agent.logger->logf("Settings retrieved successfully and saved to {}", file);
  }
}

bool showAttentionAnswer(Agent& agent, const platform::HttpResponse& response) {
  if (response.status == 200) {
    agent.print("✅ SUCCESS\n");
    agent.print(
        "\nPOS Terminal Status:\n"
        "  ✓ API is available\n"
        "  ✓ Bearer token is valid\n"
        "  ✓ LPFR connection OK (if applicable)\n");
    agent.logger->log("Attention check passed - API is available");
    return true;
  }
  agent.print(fmt::format("❌ FAILED (HTTP {})\n", response.status));
  if (!response.body.empty()) agent.print(fmt::format("Response: {}\n", response.body));
  agent.logger->logf("Attention check failed with HTTP {}", response.status);
  return false;
}

bool runQuery(Agent& agent, Query q) {
  const auto texts = textsFor(q);
  const auto config = agent.config.current();
  const std::string url = TerminalClient::getUrl(*config, texts.path);

  agent.print(std::string(texts.banner) + "\n");
  agent.print(fmt::format("Version: {}\n", kVersion));
  agent.print(fmt::format("Endpoint: {}\n\n", url));

  auto request = agent.terminal->get(*config, texts.path);
  if (!request) {
    agent.print(fmt::format("❌ Failed to create request: {}\n", request.error().message()));
    agent.logger->log(fmt::format(fmt::runtime(texts.failedLog), request.error().message()));
    return false;
  }
  agent.print(std::string(texts.progress));

  auto response = agent.terminal->send(*request);
  if (!response) {
    agent.print("❌ FAILED\n");
    agent.print(fmt::format("Error: {}\n", response.error().message()));
    agent.logger->log(fmt::format(fmt::runtime(texts.failedLog), response.error().message()));
    return false;
  }

  // attention reads no body of a 200 and takes a broken one as it came.
  if (q != Query::Attention && response->readError) {
    agent.print(fmt::format("❌ Failed to read response: {}\n", response->readError->message()));
    return false;
  }
  bool passed = response->status == 200;
  if (q == Query::Attention) {
    passed = showAttentionAnswer(agent, *response);
  } else if (passed) {
    showObjectAnswer(agent, q, response->body);
  } else {
    agent.print(fmt::format("❌ FAILED (HTTP {})\n", response->status));
    agent.print(fmt::format("Response: {}\n", response->body));
    if (q == Query::Status) {
      agent.logger->logf("Status request failed with HTTP {}", response->status);
    } else {
      agent.logger->logf("Settings request failed with HTTP {}", response->status);
    }
  }
  agent.print(std::string(texts.closing) + "\n");
  return passed;
}

}  // namespace

bool getStatus(Agent& agent) { return runQuery(agent, Query::Status); }
bool getSettings(Agent& agent) { return runQuery(agent, Query::Settings); }
bool checkAttention(Agent& agent) { return runQuery(agent, Query::Attention); }

}  // namespace zrn
