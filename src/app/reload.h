// Configuration reload: the task that follows config.ini while the agent
// runs.
//
// It watches the folder that holds config.ini (not the file itself), so an
// editor that saves by writing a new file and renaming it over config.ini
// is seen like one that writes in place; a config.ini that is a symbolic
// link is followed to its target's folder. One save starts one reload: a
// rename onto config.ini, or the close of a writer that wrote it (the
// watcher's Write, see FileWatcher), and only when the file's bytes differ
// from those read last, so setting its time stamp (`touch`) or a second
// report of the same save reloads nothing. A reload that fails keeps the
// Config in force. Ends with the agent's cancellation.
#pragma once

#include <stop_token>

#include "core/config_store.h"
#include "core/log.h"
#include "core/status.h"
#include "core/terminal_hold.h"
#include "terminal/client.h"
#include "web/service.h"

namespace zrn {

// What a reload changes: the configuration in force, the log's level and
// limits, the status record, the terminal client's time limit and PIN
// failure, the hold's probe (woken) and the page's address.
struct ReloadUses {
  ConfigStore& config;
  Logger& logger;
  StatusRecord& status;
  TerminalClient& terminal;
  TerminalHold& hold;
  web::PageService& page;
};

// Runs until `stop`.
void watchConfig(const ReloadUses& to, std::stop_token stop);

// The configuration in force has [Test] DryRun on: sales would be archived
// without being fiscalised. Logs the warning and records the switch in
// status.json ("dry_run"); called at the start and after every reload.
void noteDryRun(const Config& config, StatusRecord& status, Logger& logger);

inline constexpr const char* kDryRunWarning =
    "WARNING: [Test] DryRun is on: sales in the inbox are archived without being fiscalised "
    "(nothing is sent to the terminal). Set DryRun=no in config.ini; to try the terminal "
    "safely use: zrnagent test --dry-run";

}  // namespace zrn
