// StopSignals: the stop, the abandon and the exit of the running agent.
// The app layer's AgentHost (app/host.h) owns them and passes each flow the
// tokens it watches.
#pragma once

#include <stop_token>

namespace zrn {

// The cancellations of the running agent. None is ever requested on the
// console path. Thread-safe.
class StopSignals {
 public:
  // The stop: requested by AgentHost::stop (app/host.h).
  void stop() { stop_.request_stop(); }
  std::stop_token stopToken() const { return stop_.get_token(); }

  // Requested when the stop's grace has run out. An exchange with the
  // terminal that may sign an invoice (a submission, a PIN unlock) is not
  // cancelled by the stop itself: once sent, its answer is worth waiting
  // for, within the request's time limit and the grace. Only this abandons
  // it.
  void abandon() { abandon_.request_stop(); }
  std::stop_token abandonToken() const { return abandon_.get_token(); }

  // Requested when the process is about to end, after the stop. A portal
  // report is neither cancelled nor waited for by the stop; only this
  // abandons one still in flight, so that it never delays the exit.
  void exit() { exit_.request_stop(); }
  std::stop_token exitToken() const { return exit_.get_token(); }

 private:
  std::stop_source stop_;
  std::stop_source abandon_;
  std::stop_source exit_;
};

}  // namespace zrn
