// The agent's life as a service: start, run, stop, and the foreground run.
//
// start launches run on Agent::background and returns at once. run writes
// the banner and "starting", creates the folders, starts the workers in
// order (config watcher; recovery, waited for; startup scan when
// ProcessOnStartup; directory watcher and periodic scan; status refresh),
// writes "running" (reporting Event::started, core/events.h) and waits for
// the cancellation. stop writes "stopping", cancels, waits up to
// Agent::timings.stopWait for the pipeline tasks counted in
// Agent::processing, joins the workers and writes "stopped" (reporting
// Event::stopped).
//
// start and stop are called once each per process, from one thread (the
// service manager's dispatch thread or the foreground run).
#pragma once

namespace zrn {

struct Agent;

void start(Agent& agent);
void stop(Agent& agent);
void run(Agent& agent);

// The foreground run: start, wait for Ctrl+C (SIGINT or SIGTERM on POSIX;
// Ctrl+C, Ctrl+Break or closing the console on Windows), stop. When tasks
// were still in flight after the stop wait, the process ends here (status 0)
// instead of waiting for them.
void runForeground(Agent& agent);

}  // namespace zrn
