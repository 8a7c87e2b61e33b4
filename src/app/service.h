// The service side of the entry point: the run without arguments and the
// service-control verbs, through the service-manager wrapper.
#pragma once

#include <string>

#include "base/error.h"
#include "core/agent.h"

namespace zrn {

// True for exactly "install", "uninstall", "start", "stop" and "restart".
bool isServiceVerb(const std::string& word);

// Registers the Agent with the service-manager wrapper and runs it: as the
// service "Kavrena" under the service manager, else in the foreground until
// an interrupt. Returns when the run ends; an error when registration or
// the run failed (the entry point writes it to the agent log, exit 1).
// Expects agent.config, agent.logger and agent.terminal set.
[[nodiscard]] Result<void> runService(Agent& agent);

// Executes one of the verbs of isServiceVerb through the system's service
// manager (platform/service.h); any other word fails with "Unknown action
// <word>". Success prints nothing. The error is the cause alone; the entry
// point reports it as "Failed to <verb> <display name>: <cause>". stop and
// restart check the service every Agent::timings.serviceStopPoll.
[[nodiscard]] Result<void> controlService(Agent& agent, const std::string& verb);

}  // namespace zrn
