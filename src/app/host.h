// AgentHost: owns the pieces of one running agent, builds them in order and
// stops them in the reverse order.
//
// The constructor builds, in this order: the configuration store, the stop
// signals, the timings, the console output, the terminal hold, the pipeline
// counters, the status record (which reads the hold and the counters), the
// heartbeat record, the pending filings, the pools (telemetry reports,
// pipeline, terminal exchanges) and the background tasks; then the Agent
// view of them. The agent log and the terminal client are set once the
// configuration is loaded (setLogger, setTerminal).
//
// shutdown() requests the stop and the abandon, then closes the pools in the
// order in which their tasks hand work on (terminal exchanges to filing,
// filing to reports) while all of them still exist, so that no task submits
// to a pool already destroyed; the reports' pool last, after the exit
// cancellation, so that a report in flight is abandoned instead of waited
// for; joins the background tasks; and only then destroys the pieces, users
// before what they use. The destructor calls it.
// Never copied.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/agent.h"
#include "intake/day_record.h"
#include "web/service.h"

namespace zrn {

class AgentHost {
 public:
  explicit AgentHost(std::string configPath);
  ~AgentHost() { shutdown(); }
  AgentHost(const AgentHost&) = delete;
  AgentHost& operator=(const AgentHost&) = delete;

  Agent& agent() { return *agent_; }

  // The agent log; the terminal client, which must be made with this
  // host's configuration store and stop signals. Set before any task starts.
  void setLogger(std::shared_ptr<Logger> logger) { logger_ = std::move(logger); }
  void setTerminal(std::shared_ptr<TerminalClient> terminal) { terminal_ = std::move(terminal); }

  // Stops and destroys the pieces (see above). Idempotent.
  void shutdown();

 private:
  std::unique_ptr<ConfigStore> config_;
  std::unique_ptr<StopSignals> stops_;
  std::unique_ptr<Timings> timings_;
  std::unique_ptr<ConsoleOutput> console_;
  std::unique_ptr<TerminalHold> hold_;
  std::unique_ptr<WaitGroup> processing_;
  std::unique_ptr<std::atomic<int32_t>> currentlyProcessing_;
  std::unique_ptr<StatusRecord> status_;
  std::unique_ptr<HeartbeatRecord> heartbeat_;
  std::unique_ptr<PendingFilings> pendingFilings_;
  std::unique_ptr<InvoiceNumbers> invoiceNumbers_;
  std::unique_ptr<DayRecord> dayRecord_;
  std::unique_ptr<web::PageService> page_;
  std::unique_ptr<TaskPool> telemetryTasks_;
  std::unique_ptr<TaskPool> pipelineTasks_;
  std::unique_ptr<TaskPool> terminalTasks_;
  std::unique_ptr<BackgroundTasks> background_;
  std::shared_ptr<Logger> logger_;
  std::shared_ptr<TerminalClient> terminal_;
  std::optional<Agent> agent_;
};

}  // namespace zrn
