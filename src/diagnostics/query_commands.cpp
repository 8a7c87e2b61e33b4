// status, settings and attention: one GET each, one family of outputs.
#include <optional>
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

// Views into string literals, so a copy stays valid. runQuery adds the final newline to banner and
// closing, but none to progress.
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
  // Attention's texts come after the switch so that the function returns on every path; with no
  // default, a compiler that checks enum switches can report a Query added without a case.
  return {"=== Kavrena - Attention Check ===", "/api/attention", "Attention check failed: {}",
          "Checking API availability... ", "\n=== Check Complete ==="};
}

std::string besideConfig(const CommandUses& cmd, const char* name) {
  return cmd.config.beside(name);
}

// The answer of status or settings with HTTP 200.
void showObjectAnswer(const CommandUses& cmd, Query q, const std::string& body) {
  cmd.print("✅ SUCCESS\n\n");
  // Fails for a body that is not a JSON object, such as [1,2], null or plain text, and for one
  // nested too deep. The body is then shown as it came, with no key lines and no file, and the
  // command still passes, because runQuery goes by the 200.
  auto decoded = diagnostics::reencodeObject(body);
  if (!decoded) {
    cmd.print(body + "\n");
    return;
  }
  const bool status = q == Query::Status;
  cmd.print(status ? "POS Terminal Status:\n" : "Current POS Terminal Settings:\n");
  cmd.print(decoded->reencoded + "\n");
  if (status) {
    cmd.print("\n--- Key Status Information ---\n");
    const auto& keys = decoded->keys;
    // A field that is absent or of the wrong kind costs only its own line: with uid 42 and an
    // empty gsc, just the SDC line is printed.
    if (keys.sdcDateTime) cmd.print(fmt::format("  SDC DateTime: {}\n", *keys.sdcDateTime));
    if (keys.uid) cmd.print(fmt::format("  UID (Security Element): {}\n", *keys.uid));
    if (keys.gsc) cmd.print(fmt::format("  GSC Status Codes: {}\n", *keys.gsc));
  }
  auto file = besideConfig(cmd, status ? "pos_status.json" : "pos_settings.json");
  // A failed write leaves out the "saved" line and the log line but does not change the result of
  // the command.
  if (!platform::writeFile(file, decoded->reencoded)) return;
  if (status) {
    cmd.print(fmt::format("\n✓ Status saved to: {}\n", file));
    cmd.logger.logf("Status retrieved successfully and saved to {}", file);
  } else {
    cmd.print(fmt::format("\n✓ Settings saved to: {}\n", file));
    cmd.logger.logf("Settings retrieved successfully and saved to {}", file);
  }
}

void printHint(const CommandUses& cmd, const std::optional<std::string>& hint) {
  if (hint) cmd.print("Hint: " + *hint + "\n");
}

// The hint for a refused answer: the token, or the PIN of a locked terminal.
void printRefusalHint(const CommandUses& cmd, const platform::HttpResponse& response) {
  auto hint = tokenHint(response.status, response.body);
  // Asked only when the token gave no hint, so one refusal prints at most one hint. The last
  // argument says whether a PIN is configured.
  if (!hint) hint = pinHint(response.status, response.body, !cmd.config.current()->PINCode.empty());
  printHint(cmd, hint);
}

// Goes by the status alone: a 200 passes whatever its body holds. An empty body of a refusal gets
// no "Response:" line here, while status and settings print that line even when it is empty.
bool showAttentionAnswer(const CommandUses& cmd, const platform::HttpResponse& response) {
  if (response.status == 200) {
    cmd.print("✅ SUCCESS\n");
    cmd.print(
        "\nPOS Terminal Status:\n"
        "  ✓ API is available\n"
        "  ✓ Bearer token is valid\n"
        "  ✓ LPFR connection OK (if applicable)\n");
    cmd.logger.log("Attention check passed - API is available");
    return true;
  }
  cmd.print(fmt::format("❌ FAILED (HTTP {})\n", response.status));
  if (!response.body.empty()) cmd.print(fmt::format("Response: {}\n", response.body));
  cmd.logger.errorf("Attention check failed with HTTP {}", response.status);
  printRefusalHint(cmd, response);
  return false;
}

// Runs one query from banner to closing line. A request that cannot be made, a send that fails and
// a body that cannot be read each return false early, without the closing line; an answer that was
// read reaches it whatever its status.
bool runQuery(const CommandUses& cmd, Query q) {
  const auto texts = textsFor(q);
  // One snapshot serves both the printed endpoint and the request, so the two cannot differ if the
  // configuration changes in between.
  const auto config = cmd.config.current();
  const std::string url = TerminalClient::getUrl(*config, texts.path);

  cmd.print(std::string(texts.banner) + "\n");
  cmd.print(fmt::format("Version: {}\n", kVersion));
  cmd.print(fmt::format("Endpoint: {}\n\n", url));

  auto request = cmd.terminal.get(*config, texts.path);
  if (!request) {
    cmd.print(fmt::format("❌ Failed to create request: {}\n", request.error().message()));
    // The format text is picked at run time, which is why fmt::runtime is needed. It is not
    // checked at compile time: a failedLog with a second {} would throw here.
    cmd.logger.error(fmt::format(fmt::runtime(texts.failedLog), request.error().message()));
    return false;
  }
  // Printed only once the request exists, and without a newline, so that the SUCCESS or FAILED
  // mark lands on the same line.
  cmd.print(std::string(texts.progress));

  auto response = cmd.terminal.send(*request);
  if (!response) {
    cmd.print("❌ FAILED\n");
    cmd.print(fmt::format("Error: {}\n", response.error().message()));
    cmd.logger.error(fmt::format(fmt::runtime(texts.failedLog), response.error().message()));
    printHint(cmd, reachHint(response.error()));
    return false;
  }

  // attention reads no body of a 200 and takes a broken one as it came.
  if (q != Query::Attention && response->readError) {
    // Comes before the status is looked at, so a partly read body is neither shown nor saved, even
    // for a refusal.
    cmd.print(fmt::format("❌ Failed to read response: {}\n", response->readError->message()));
    return false;
  }
  bool passed = response->status == 200;
  if (q == Query::Attention) {
    passed = showAttentionAnswer(cmd, *response);
  } else if (passed) {
    showObjectAnswer(cmd, q, response->body);
  } else {
    cmd.print(fmt::format("❌ FAILED (HTTP {})\n", response->status));
    cmd.print(fmt::format("Response: {}\n", response->body));
    if (q == Query::Status) {
      cmd.logger.errorf("Status request failed with HTTP {}", response->status);
    } else {
      cmd.logger.errorf("Settings request failed with HTTP {}", response->status);
    }
    printRefusalHint(cmd, *response);
  }
  cmd.print(std::string(texts.closing) + "\n");
  return passed;
}

}  // namespace

bool getStatus(const CommandUses& cmd) { return runQuery(cmd, Query::Status); }
bool getSettings(const CommandUses& cmd) { return runQuery(cmd, Query::Settings); }
bool checkAttention(const CommandUses& cmd) { return runQuery(cmd, Query::Attention); }

}  // namespace zrn
