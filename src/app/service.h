// The service side of the entry point: the run without arguments and the
// service-control verbs, through the service-manager wrapper.
#pragma once

#include <chrono>
#include <string>

#include "app/host.h"
#include "base/error.h"
#include "core/config.h"

namespace zrn {

// True for exactly "install", "uninstall", "start", "stop" and "restart".
bool isServiceVerb(const std::string& word);

// Registers the agent with the service-manager wrapper and runs it: as the
// service "Kavrena" under the service manager, else in the foreground until
// an interrupt. Returns when the run ends; an error when registration or
// the run failed (the entry point writes it to the agent log, exit 1).
[[nodiscard]] Result<void> runService(AgentHost& host);

// Executes one of the verbs of isServiceVerb through the system's service
// manager (platform/service.h); any other word fails with "Unknown action
// <word>". Success prints nothing. The error is the cause alone; the entry
// point reports it as "Failed to <verb> <display name>: <cause>". stop and
// restart check the service every `stopPoll`. `config` gives install the
// folders that the service writes.
[[nodiscard]] Result<void> controlService(const Config& config, std::chrono::milliseconds stopPoll,
                                          const std::string& verb);

// What the MSI package cannot do itself, run by it as a custom action with
// administrator rights after it registered the service (the word
// kInstallerSetupWord, followed by the inbox group, which may be empty or
// blank: no group is given the inbox, and its permissions stay as they are):
// gives the installation folder, config.ini (when it exists; config.ini is
// never written here) and the inbox the permissions of
// platform::protectInstallation, the inbox of config.ini or else the
// template's, and the service the recovery actions of install.
[[nodiscard]] Result<void> setUpInstallation(const std::string& inboxGroup);

// Not a verb for people, so it is not in the usage text.
inline constexpr const char* kInstallerSetupWord = "--installer-setup";

}  // namespace zrn
