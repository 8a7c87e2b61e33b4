// The service side of the entry point: the run without arguments and the
// service-control verbs, through the service-manager wrapper.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "app/host.h"
#include "base/error.h"
#include "core/config.h"
#include "platform/service.h"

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

// The service as install registers it for the agent `executable` and its
// configuration: run as kServiceAccount, which is given the folders the
// service writes and the files of filesBesideTheExecutable.
platform::ServiceSpec installDefinition(const std::string& executable, const Config& config);

// The files the agent and its commands write beside the executable
// `executable` (its lock, status.json, last_invoice.txt, the answers the
// console commands save) and the agent log when it lies there too: install
// gives them to the service's user, and a run as root leaves them to the
// owner of their folder.
std::vector<std::string> filesBesideTheExecutable(const std::string& executable,
                                                  const Config& config);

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
