// Portal telemetry: the daily heartbeat and the error reports.
//
// A report is one compact JSON message POSTed to the portal's base address
// ([Portal] URL) followed by "/api/agent/telemetry", over HTTPS with the
// server certificate verified (trust: the system's store, or [Portal] CAFile
// when set). It names the machine (platform::machineIdentifier), the bearer
// token by its SHA-256 digest (the token itself is never sent or logged),
// the agent version, the terminal and the event. Each report uses an HTTP
// client of its own with a whole-request limit of Timings::telemetryTimeout
// (10 s); nothing is retried. The stop neither cancels nor waits for a
// report: only the end of the process abandons one still in flight
// (StopSignals::exit), without a log line.
//
// With no portal address configured no report is sent at all. An address
// whose scheme is not https is refused: reports fail with "failed to create
// telemetry request: ..." and are logged as failures.
//
// All functions may run from several tasks at once; the HeartbeatRecord is
// read and written under its own lock (check and update are separate
// steps, so two concurrent heartbeats on the same day may both be sent).
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/stop_signals.h"
#include "core/timings.h"
#include "telemetry/heartbeat_record.h"

namespace zrn {

// What the reports of a running agent use: the configuration in force (each
// report reads one snapshot taken at its start), the agent log, the record
// of the last heartbeat the portal accepted, the report time limit, and the
// cancellation that abandons a report at the end of the process. Copying it
// copies the references only.
struct ReportUses {
  const ConfigStore& config;
  Logger& logger;
  HeartbeatRecord& heartbeat;
  const Timings& timings;
  std::stop_token exit;
};

// The report as sent.
struct TelemetryRequest {
  std::string MachineFingerprint;  // machineFingerprint
  std::string BearerTokenHash;     // bearerTokenHash
  std::string AgentVersion;        // agentVersion
  std::string POSTerminalID;       // posTerminalID, omitted when empty
  std::string EventType;           // eventType: "heartbeat" or "error"
  std::string Message;             // message, omitted when empty
};

// Compact JSON: no blanks or line ends between tokens, the agent's escaping
// rules for text.
std::string encodeTelemetry(const TelemetryRequest& request);

// SHA-256 of the token's bytes as 64 lower-case hexadecimal digits; fails
// only when the OS crypto provider fails.
[[nodiscard]] Result<std::string> hashToken(std::string_view token);

// The machine identifier, or "failed to get machine fingerprint: <cause>";
// `stop` abandons a look-up that runs a program (see platform/sysinfo.h).
[[nodiscard]] Result<std::string> getMachineFingerprint(std::stop_token stop = {});

// Sends one report to the portal of `config`, with a whole-request limit of
// `timeout`; success when the portal answered HTTP 200. Errors:
// "failed to get machine fingerprint: %v", "failed to marshal telemetry: %v",
// "failed to create telemetry request: %v", "telemetry request failed: %v",
// "telemetry failed (HTTP %d): %s" (status and body). When `stop` is
// requested the request is abandoned: "telemetry request failed: %v" with
// an error of kind ErrorKind::Cancelled.
[[nodiscard]] Result<void> sendTelemetry(const Config& config, std::chrono::milliseconds timeout,
                                         const std::string& token, const std::string& eventType,
                                         const std::string& terminalID, const std::string& message,
                                         std::stop_token stop = {});

// Sends the day's heartbeat unless the portal accepted one earlier on the
// same local calendar day; a refused one is tried again with the next call.
void sendHeartbeatIfNeeded(const ReportUses& portal, const std::string& terminalID);

// Sends an error report with `message` (the text the file was filed with).
void sendErrorTelemetry(const ReportUses& portal, const std::string& terminalID,
                        const std::string& message);

// Called once by the run routine at start: logs that telemetry is off when
// no portal address is configured, and warns when the address is not https
// (every report will then fail and be logged as failed).
void logTelemetryState(const Config& config, Logger& log);

}  // namespace zrn
