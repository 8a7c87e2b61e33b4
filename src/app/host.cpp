#include "app/host.h"

namespace zrn {

AgentHost::AgentHost(std::string configPath) {
  config_ = std::make_unique<ConfigStore>(std::move(configPath));
  stops_ = std::make_unique<StopSignals>();
  timings_ = std::make_unique<Timings>();
  console_ = std::make_unique<ConsoleOutput>();
  hold_ = std::make_unique<TerminalHold>();
  processing_ = std::make_unique<WaitGroup>();
  currentlyProcessing_ = std::make_unique<std::atomic<int32_t>>(0);
  status_ =
      std::make_unique<StatusRecord>(config_->beside("status.json"), *hold_, *currentlyProcessing_);
  heartbeat_ = std::make_unique<HeartbeatRecord>();
  pendingFilings_ = std::make_unique<PendingFilings>();
  invoiceNumbers_ = std::make_unique<InvoiceNumbers>();
  dayRecord_ = std::make_unique<DayRecord>();
  telemetryTasks_ = std::make_unique<TaskPool>(4);
  pipelineTasks_ = std::make_unique<TaskPool>(TaskPool::kDefaultWorkers, stops_->stopToken());
  terminalTasks_ = std::make_unique<TaskPool>(1);
  background_ = std::make_unique<BackgroundTasks>();
  agent_.emplace(Agent{
      .config = *config_,
      .status = *status_,
      .hold = *hold_,
      .timings = *timings_,
      .stops = *stops_,
      .logger = logger_,
      .terminal = terminal_,
      .console = *console_,
      .processing = *processing_,
      .currentlyProcessing = *currentlyProcessing_,
      .heartbeat = *heartbeat_,
      .pendingFilings = *pendingFilings_,
      .invoiceNumbers = *invoiceNumbers_,
      .dayRecord = *dayRecord_,
      .page = page_,
      .telemetryTasks = *telemetryTasks_,
      .pipelineTasks = *pipelineTasks_,
      .terminalTasks = *terminalTasks_,
      .background = *background_,
  });
  page_ = std::make_unique<web::PageService>(*agent_, web::journalActions(*agent_));
}

void AgentHost::shutdown() {
  if (!agent_) return;
  stops_->stop();
  stops_->abandon();
  // Exchanges hand their files to filing, filing hands reports on.
  terminalTasks_->close();
  pipelineTasks_->close();
  // Reports still queued are dropped by the close; one in flight is
  // abandoned rather than waited for (up to its time limit).
  stops_->exit();
  telemetryTasks_->close();
  // The workers end at the cancellation.
  background_->joinAll();
  // The page acts on files and logs: it goes before them, once the reload
  // task that moves it has ended.
  page_.reset();

  agent_.reset();
  background_.reset();
  terminalTasks_.reset();
  pipelineTasks_.reset();
  telemetryTasks_.reset();
  invoiceNumbers_.reset();
  pendingFilings_.reset();
  dayRecord_.reset();
  terminal_.reset();
  heartbeat_.reset();
  status_.reset();
  currentlyProcessing_.reset();
  processing_.reset();
  hold_.reset();
  console_.reset();
  timings_.reset();
  logger_.reset();
  stops_.reset();
  config_.reset();
}

}  // namespace zrn
