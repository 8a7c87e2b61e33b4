// Detection of new INP files in the inbox, and the recovery of files that an
// earlier run left in the processing folder.
//
// Every detector starts pipeline tasks through Pipeline::start (pipeline.h).
// An INP file is a regular file whose name ends in ".inp" in any letter
// case; folders and other non-regular entries are never taken, by any
// detector. A file named FDIS.INP, in any letter case, is never taken. Scans
// and recovery take "*.inp" first, then "*.INP", then the other letter cases
// (".Inp"), each group in byte order of the names.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zrn {

class BackgroundTasks;
class ConfigStore;
class InvoiceNumbers;
class LastInvoice;
class Logger;
class Pipeline;
class StopSignals;
class TerminalHold;
struct Timings;
namespace platform {
class DirectoryWatcher;
}

// What the scans and the recovery use: the pipeline they start tasks on
// and the few pieces they read beside it. Every piece outlives them.
struct ScanUses {
  Pipeline& pipeline;
  const ConfigStore& config;
  Logger& logger;
  const TerminalHold& hold;  // held files wait in the inbox
  const Timings& timings;
  const StopSignals& stops;
  BackgroundTasks& background;     // runs the watcher's loop and the periodic scan
  InvoiceNumbers& invoiceNumbers;  // noted by the recovery
  LastInvoice& lastInvoice;
};

// Returns the INP files of the processing folder to the inbox, except
// those with a submission record (submission.h): a file whose answer was
// saved is archived with that answer (a failed archive move is retried at
// every periodic scan); one whose submission was in flight is settled from
// the terminal's journal in the terminal's turn (Pipeline::resolveInFlight). First
// notes the numbers of the newest archived answers (InvoiceNumbers). Runs
// to its end; the journal look-ups run on after it.
void recoverProcessingFiles(const ScanUses& scans);

// The startup scan: one task per INP file waiting in the inbox, a short
// pause (Timings::startupScanPause) between them.
void processExistingFiles(const ScanUses& scans);

// Starts the directory watcher on WatchDir, its event loop and the periodic
// scan (both on ScanUses::background, ending with the agent's cancellation).
// Fails when the watcher cannot be created or the folder cannot be watched.
[[nodiscard]] Result<void> startFileMonitoring(const ScanUses& scans);
// The same with a given watcher (tests pass one that injects faults).
[[nodiscard]] Result<void> startFileMonitoring(const ScanUses& scans,
                                               std::unique_ptr<platform::DirectoryWatcher> watcher);

// The periodic scan alone: every PollInterval seconds (read once), takes
// every eligible file still in the inbox whose last change lies more than
// Timings::scanAge in the past, unless a task for it is still queued or
// watches it settle (Pipeline::isQueued).
// Runs until the agent's cancellation. (startFileMonitoring runs it with a
// trigger that the watcher fires when it lost events.)
void periodicScan(const ScanUses& scans);

// An INP file waiting in a folder, with its last change.
struct WaitingFile {
  std::string path;
  std::chrono::system_clock::time_point modified;
};
// The eligible INP files of `dir` (FDIS.INP left out), oldest first by
// their last change, equal times by path.
std::vector<WaitingFile> waitingFiles(const std::string& dir);

// The watch of one inbox file before its claim, so that a file the back
// office writes in pieces (closing it in between) is taken once, whole: a
// file that looks like a whole sale (looksLikeWholeSale of inp.h) is taken
// at its first look; any other is taken once its size and modification
// time have stayed the same for the settle time, counted on the agent's own
// clock from the first look that saw them. Each look stats the file and
// reads it only when those changed. Not thread-safe: one task owns it.
class InboxSettling {
 public:
  enum class Look {
    Take,  // claim it now
    Wait,  // look again after a poll
    Gone,  // it left the inbox (taken, renamed, removed)
  };
  explicit InboxSettling(std::string path) : path_(std::move(path)) {}

  // One look at `now` with the settle time `settle` (zero or less: take it).
  // A file that cannot be looked at or read for another reason than its
  // absence is taken, so that the claim and the completeness check report
  // the cause.
  Look look(std::chrono::steady_clock::time_point now, std::chrono::milliseconds settle);
  // True when the last look found it not looking like a whole sale.
  bool incomplete() const { return !whole_; }

 private:
  const std::string path_;
  std::optional<std::pair<uint64_t, std::chrono::system_clock::time_point>> seen_;
  std::chrono::steady_clock::time_point since_{};
  bool whole_ = false;
};

// The periodic scan's period for a PollInterval setting: the setting in
// seconds, or the default 60 seconds when it is zero or less.
std::chrono::seconds pollPeriod(int pollInterval);

}  // namespace zrn
