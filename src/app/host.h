// AgentHost: the composition root. It owns every piece of one agent, builds
// them in one order and stops them in one sequence.
//
// The configuration is loaded before the host is made, so the agent log and
// the terminal client are ordinary members. The members are declared in
// dependency order: each is built after what it uses and destroyed before
// it, so destruction needs no hand-written order. Threads do not follow
// destruction order, though: stop() ends them all, in the order below,
// before any member is destroyed (the destructor calls it).
//
// start() returns at once; the start sequence runs on a background task and
// ends when the agent runs: the banner, "starting", the folders, the
// terminal's exchanges sized by [Service] MaxConcurrent, the page, the
// config watcher, the recovery of the processing folder (waited for), the
// startup scan (when ProcessOnStartup), the directory watcher and periodic
// scan, the status refresh, the alerts' watch, the daily checks against
// the terminal's journal (intake/day_check.h), then "running"
// (Event::started, core/events.h). Before "starting" it reads the run
// marker (core/run_marker.h): a previous run that did not reach "stopped"
// raises AlertKind::uncleanStop, which ends at "running"; the marker then
// says this run started, and says it stopped at "stopped".
//
// stop(), written once, top to bottom:
//   1. "Service stopping...", status "stopping", the stop signal;
//   2. waits up to Timings::stopWait for the files in flight ("All
//      processing completed", else "Timeout waiting for processing to
//      complete");
//   3. abandons the exchanges still under way (their submission records
//      tell the next start what became of their files);
//   4. tries the pending filings once more;
//   5. closes the pipeline's pools in hand-on order (terminal turns, then
//      filing), unless files are still in flight (the caller then ends the
//      process instead of waiting for them);
//   6. joins the background tasks and closes the page;
//   7. abandons portal reports in flight and closes their pool;
//   8. status "stopped" (Event::stopped), and the run marker says so.
// Steps 1, 2 and 8 only when the agent was started. Called once per
// process from one thread; later calls do nothing. The destructor calls it,
// then waits for files that it left in flight (when the process did not
// end instead) and joins what their tasks may have started meanwhile.
#pragma once

#include <memory>
#include <string>

#include "core/config_store.h"
#include "core/console_output.h"
#include "core/day_check_board.h"
#include "core/log.h"
#include "core/status.h"
#include "core/stop_signals.h"
#include "core/terminal_hold.h"
#include "core/timings.h"
#include "diagnostics/commands.h"
#include "intake/day_check.h"
#include "intake/day_record.h"
#include "intake/detection.h"
#include "intake/invoice_numbers.h"
#include "intake/pipeline.h"
#include "intake/tasks.h"
#include "platform/http.h"
#include "telemetry/alerts.h"
#include "telemetry/heartbeat_record.h"
#include "telemetry/telemetry.h"
#include "terminal/client.h"
#include "web/service.h"

namespace zrn {

// What the agent talks to outside itself, for the host to use instead of
// making it (tests pass doubles); what is not given the host makes.
struct AgentOutside {
  // The terminal's HTTP client; none: the platform's, with [API] Timeout.
  std::unique_ptr<platform::HttpClient> terminalHttp;
};

class AgentHost {
 public:
  // `config` is the loaded config.ini at `configPath`; `logger` the agent
  // log made for it.
  AgentHost(std::string configPath, std::shared_ptr<const Config> config,
            std::shared_ptr<Logger> logger, AgentOutside outside = {});
  ~AgentHost();
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  void start();
  // True when no file was left in flight (see above).
  bool stop();

  // The foreground run: start, wait for Ctrl+C (SIGINT or SIGTERM on POSIX;
  // Ctrl+C, Ctrl+Break or closing the console on Windows), stop. When files
  // were still in flight after the stop wait, the process ends here (status
  // 0) instead of waiting for them.
  void runForeground();

  ConfigStore& config() { return config_; }
  Logger& logger() { return *logger_; }
  TerminalClient& terminal() { return terminal_; }
  StatusRecord& status() { return status_; }
  TerminalHold& hold() { return hold_; }
  Timings& timings() { return timings_; }
  StopSignals& stops() { return stops_; }
  ConsoleOutput& console() { return console_; }
  HeartbeatRecord& heartbeat() { return heartbeat_; }
  InvoiceNumbers& invoiceNumbers() { return invoiceNumbers_; }
  LastInvoice& lastInvoice() { return lastInvoice_; }
  DayRecord& dayRecord() { return dayRecord_; }
  // The installer's alerts: the daily check and the watched folders raise
  // and clear their conditions here.
  Alerts& alerts() { return alerts_; }
  Pipeline& pipeline() { return pipeline_; }
  web::PageService& page() { return page_; }
  // Where the daily check publishes each day's verdict (the page reads it;
  // so may whoever else must know).
  DayCheckBoard& dayChecks() { return dayChecks_; }
  // What the daily check uses: the terminal's journal through this agent's
  // client, polite to the sales waiting in this agent.
  DayCheckUses dayCheckUses();
  BackgroundTasks& background() { return background_; }

  ReportUses reports() { return {config_, *logger_, heartbeat_, timings_, stops_.exitToken()}; }
  CommandUses commands() { return {config_, terminal_, *logger_, console_}; }
  ScanUses scans() {
    return {pipeline_, config_,     *logger_,        hold_,       timings_,
            stops_,    background_, invoiceNumbers_, lastInvoice_};
  }

 private:
  void startUp();
  void createFolders();
  void noteThePreviousRun();

  ConfigStore config_;
  StopSignals stops_;
  Timings timings_;
  ConsoleOutput console_;
  const std::shared_ptr<Logger> logger_;
  TerminalClient terminal_;
  TerminalHold hold_;
  StatusRecord status_;  // reads the hold
  HeartbeatRecord heartbeat_;
  InvoiceNumbers invoiceNumbers_;
  LastInvoice lastInvoice_;
  DayRecord dayRecord_;  // records nothing until the page starts
  Alerts alerts_;        // alerts.json beside status.json
  DayCheckBoard dayChecks_;
  // Portal reports: a heartbeat a day and a report per error filing, each
  // bounded by its time limit; a few workers keep a slow portal from
  // queueing a burst's reports behind one another.
  TaskPool reportTasks_{4, {}, {.name = "zrn-reports"}};
  // Long-lived threads: the start sequence, the config watcher, the
  // directory watcher, the periodic scan, the status refresh, the alerts'
  // watch and, while the terminal is held, the hold's probe.
  BackgroundTasks background_;
  Pipeline pipeline_;
  web::PageService page_;
  bool started_ = false;
  bool stopped_ = false;
  std::chrono::system_clock::time_point runStarted_{};
};

}  // namespace zrn
