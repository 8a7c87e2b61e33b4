/*
 * Builds the portal's JSON reports and posts them, one request for each. Heartbeats and error
 * reports both take a configuration snapshot, return at once when it has no portal address, and go
 * through sendTelemetry, which gathers the machine identifier and token digest, checks the address
 * and sends. Failures travel up as wrapped errors and become warnings only in the two outer
 * functions, which return nothing to their callers. The one state kept between calls is the time
 * of the last accepted heartbeat.
 */
#include "telemetry/telemetry.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json_writer.h"
#include "core/timefmt.h"
#include "core/version.h"
#include "platform/crypto.h"
#include "platform/http.h"
#include "platform/sysinfo.h"

namespace zrn {
namespace {

constexpr std::string_view kTelemetryPath = "/api/agent/telemetry";

// A report abandoned because the process ends. Nothing is logged: the stop
// does not wait for the portal's answer, and the stop's lines stay the
// agent's last.
bool abandonedAtExit(const Error& error) { return error.kind() == ErrorKind::Cancelled; }

bool isHttps(std::string_view url) { return ascii::startsWithIgnoringCase(url, "https://"); }

// The report address: the base without trailing slashes, then the path, so
// that "https://portal/" and "https://portal" name the same endpoint.
Result<std::string> telemetryURL(const Config& config) {
  // Only a view into the configuration's string; the result is a new string, so it does not depend
  // on `config` afterwards.
  std::string_view base = config.PortalURL;
  if (!isHttps(base)) {
    return fail(fmt::format("the portal address {} is not https", config.PortalURL));
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(kTelemetryPath);
}

}  // namespace

// Fields come out in a fixed order and empty optional ones leave no trace. With no terminal and
// the message "x", the end reads "eventType":"error","message":"x"}. The portal test in
// alerts_test.cpp matches that order.
std::string encodeTelemetry(const TelemetryRequest& r) {
  std::string out = "{";
  auto key = [&out](std::string_view name, const std::string& value) {
    // Beyond the opening brace means that a field is there already, so the comma is needed
    // whichever optional fields are left out.
    if (out.size() > 1) out += ',';
    json::appendString(out, name);
    out += ':';
    json::appendString(out, value);
  };
  key("machineFingerprint", r.MachineFingerprint);
  key("bearerTokenHash", r.BearerTokenHash);
  key("agentVersion", r.AgentVersion);
  if (!r.POSTerminalID.empty()) key("posTerminalID", r.POSTerminalID);
  key("eventType", r.EventType);
  if (!r.Message.empty()) key("message", r.Message);
  out += '}';
  return out;
}

Result<std::string> hashToken(std::string_view token) {
  auto digest = platform::sha256(token);
  if (!digest) return fail(digest.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest->size() * 2);
  // The high half of the byte goes first: 0xa7 gives index 10, 'a', then index 7, '7'. Both halves
  // are at most 15, so they stay within the 16 digits.
  for (uint8_t b : *digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0f];
  }
  return hex;
}

Result<std::string> getMachineFingerprint(std::stop_token stop) {
  auto id = platform::machineIdentifier(std::move(stop));
  if (!id) return fail(id.error().wrap("failed to get machine fingerprint"));
  return id;
}

Result<void> sendTelemetry(const Config& config, std::chrono::milliseconds timeout,
                           const std::string& token, const std::string& eventType,
                           const std::string& terminalID, const std::string& message,
                           std::stop_token stop) {
  // `stop` is copied here because the request below needs it too; it is moved only at that last
  // use. A stop can thus end the identifier look-up as well as the request.
  auto fingerprint = getMachineFingerprint(stop);
  if (!fingerprint) return fail(fingerprint.error().wrap("failed to get machine fingerprint"));

  // The digest cannot fail short of a broken crypto provider; such a report
  // could not be encoded, so it fails like an encoding failure.
  auto tokenHash = hashToken(token);
  if (!tokenHash) return fail(tokenHash.error().wrap("failed to marshal telemetry"));

  TelemetryRequest report{.MachineFingerprint = *fingerprint,
                          .BearerTokenHash = *tokenHash,
                          .AgentVersion = kVersion,
                          .POSTerminalID = terminalID,
                          .EventType = eventType,
                          .Message = message};

  // An address that is not https ends the report here, before a client exists, so nothing leaves
  // the machine.
  auto url = telemetryURL(config);
  if (!url) return fail(url.error().wrap("failed to create telemetry request"));

  platform::HttpRequest request{.method = "POST",
                                .url = *url,
                                .headers = {{"Content-Type", "application/json"}},
                                .body = encodeTelemetry(report)};
  auto client = platform::HttpClient::create({.timeout = timeout, .caFile = config.PortalCAFile});
  auto response = client->send(request, std::move(stop));
  if (!response) return fail(response.error().wrap("telemetry request failed"));
  // Any other status is a failure, other 2xx codes included. The answer's body goes into the error
  // text and from there into the log.
  if (response->status != 200) {
    return fail(fmt::format("telemetry failed (HTTP {}): {}", response->status, response->body));
  }
  return {};
}

// The snapshot is held until the function returns, so a configuration published meanwhile does not
// change this report.
void sendHeartbeatIfNeeded(const ReportUses& portal, const std::string& terminalID) {
  auto config = portal.config.current();
  if (config->PortalURL.empty()) return;

  // Taken before sending, and the same value is recorded on success. A heartbeat begun just before
  // midnight and accepted just after it counts for the old day, so the next call sends one for the
  // new day.
  auto now = std::chrono::system_clock::now();
  if (auto last = portal.heartbeat.last(); last && sameLocalDay(*last, now)) return;

  portal.logger.log("Sending daily heartbeat to portal...");
  auto sent = sendTelemetry(*config, portal.timings.telemetryTimeout, config->BearerToken,
                            "heartbeat", terminalID, "Daily heartbeat", portal.exit);
  if (!sent) {
    // This test works on the error's kind, so the wrapping done in sendTelemetry must keep the
    // kind of the cause.
    if (!abandonedAtExit(sent.error())) {
      portal.logger.warnf("Failed to send heartbeat: {}", sent.error().message());
    }
    return;
  }
  portal.heartbeat.set(now);
}

// Unlike the heartbeat, this has no daily limit and leaves the record untouched: each call with an
// address configured tries one report.
void sendErrorTelemetry(const ReportUses& portal, const std::string& terminalID,
                        const std::string& message) {
  auto config = portal.config.current();
  if (config->PortalURL.empty()) return;

  portal.logger.log("Sending error telemetry to portal...");
  auto sent = sendTelemetry(*config, portal.timings.telemetryTimeout, config->BearerToken, "error",
                            terminalID, message, portal.exit);
  if (!sent && !abandonedAtExit(sent.error())) {
    portal.logger.warnf("Failed to send error telemetry: {}", sent.error().message());
  }
}

// An https address logs nothing. The configuration is only looked at here; reports go by the one
// in force when they are sent.
void logTelemetryState(const Config& config, Logger& log) {
  if (config.PortalURL.empty()) {
    log.log("Telemetry is off: no portal address configured ([Portal] URL)");
  } else if (!isHttps(config.PortalURL)) {
    log.logf("WARNING: Portal address {} is not https - telemetry reports will be refused",
             config.PortalURL);
  }
}

}  // namespace zrn
