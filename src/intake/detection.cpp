#include "intake/detection.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "base/mutex.h"
#include "base/wait.h"
#include "core/status.h"
#include "inp/inp.h"
#include "intake/filing.h"
#include "intake/journal.h"
#include "intake/pipeline.h"
#include "intake/submission.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/watcher.h"
#include "telemetry/alerts.h"
#include "terminal/submit.h"

namespace zrn {

using platform::baseName;
using platform::joinPath;

namespace {

constexpr int kDefaultPollSeconds = 60;

bool isExcluded(const std::string& name) { return ascii::equalsIgnoringCase(name, "FDIS.INP"); }

bool hasINPExtension(const std::string& nameOrPath) {
  return ascii::toLower(nameOrPath).ends_with(".inp");
}

// Paths of the INP files in `dir`: the regular files whose extension is
// ".inp" in any letter case. All-lower-case extensions come first, then
// all-upper-case ones, then the other letter cases, each group in byte
// order. The letter case is folded here rather than by the listing, so that
// every OS finds the same files in the same order.
std::vector<std::string> listINP(const std::string& dir) {
  std::vector<std::string> lowerCase, upperCase, mixedCase;
  for (auto& name : platform::listMatching(dir, "*")) {
    if (!hasINPExtension(name)) continue;
    std::string_view ext = std::string_view(name).substr(name.size() - 4);
    auto& group = ext == ".inp" ? lowerCase : ext == ".INP" ? upperCase : mixedCase;
    group.push_back(joinPath(dir, name));
  }
  lowerCase.insert(lowerCase.end(), upperCase.begin(), upperCase.end());
  lowerCase.insert(lowerCase.end(), mixedCase.begin(), mixedCase.end());
  return lowerCase;
}

// Wakes the periodic scan early, when the watcher lost events.
class ScanTrigger {
 public:
  void fire() {
    {
      MutexLock lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Waits until `deadline`, a fire() or the stop; true unless stopped.
  bool wait(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
    MutexLock lock(mu_);
    cv_.wait_until(lock, stop, deadline, [&]() REQUIRES(mu_) { return fired_; });
    fired_ = false;
    return !stop.stop_requested();
  }

 private:
  Mutex mu_;
  CondVarAny cv_;
  bool fired_ GUARDED_BY(mu_) = false;
};

// One tick of the periodic scan: every eligible file still in the inbox
// whose last change lies more than the scan age in the past, unless a task
// for it already waits in the pipeline's queue.
void scanInbox(const ScanUses& scans) {
  Pipeline& pipeline = scans.pipeline;
  pipeline.pendingFilings().retryAll();
  // Held files wait in the inbox; the hold's probe takes them when it ends.
  if (scans.hold.active()) return;
  auto now = std::chrono::system_clock::now();
  for (const auto& path : listINP(scans.config.current()->WatchDir)) {
    std::string name = baseName(path);
    if (isExcluded(name)) continue;
    auto info = platform::statFile(path);
    if (!info) continue;
    if (now - info->modified <= scans.timings.scanAge) continue;
    if (pipeline.isQueued(path)) continue;
    scans.logger.logf("Periodic scan found file: {}", name);
    pipeline.start(path);
  }
}

void scanLoop(const ScanUses& scans, std::shared_ptr<ScanTrigger> trigger) {
  auto stop = scans.stops.stopToken();
  auto period = pollPeriod(scans.config.current()->PollInterval);
  auto next = std::chrono::steady_clock::now() + period;
  while (trigger->wait(stop, next)) {
    auto now = std::chrono::steady_clock::now();
    if (now >= next) next = now + period;
    scanInbox(scans);
  }
}

// The inbox's watch: which watcher is the current one, and the keeper's
// wake-up when that one reports the folder gone.
class InboxWatch {
 public:
  // The watcher of generation `generation` reported the folder gone.
  void lost(uint64_t generation) {
    {
      MutexLock lock(mu_);
      if (generation != generation_) return;
      lost_ = true;
    }
    cv_.notify_all();
  }
  // A new watcher is the current one; returns its generation.
  uint64_t renewed() {
    MutexLock lock(mu_);
    lost_ = false;
    return ++generation_;
  }
  // Waits `pause`, until lost() or the stop; true when the current watcher
  // was reported lost.
  bool wait(std::stop_token stop, std::chrono::milliseconds pause) {
    MutexLock lock(mu_);
    cv_.wait_for(lock, stop, pause, [&]() REQUIRES(mu_) { return lost_; });
    bool was = lost_;
    lost_ = false;
    return was;
  }

 private:
  Mutex mu_;
  CondVarAny cv_;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool lost_ GUARDED_BY(mu_) = false;
};

void eventLoop(const ScanUses& scans, std::shared_ptr<platform::DirectoryWatcher> watcher,
               std::shared_ptr<ScanTrigger> trigger, std::shared_ptr<InboxWatch> inbox,
               uint64_t generation) {
  auto stop = scans.stops.stopToken();
  while (auto event = watcher->next(stop)) {
    if (event->folderGone) {
      inbox->lost(generation);
      continue;
    }
    if (event->error) {
      scans.logger.errorf("Watcher error: {}", event->error->message());
      continue;
    }
    if (event->overflow) {
      trigger->fire();
      continue;
    }
    if (!hasINPExtension(event->path)) continue;
    std::string name = baseName(event->path);
    if (isExcluded(name)) continue;
    StatusRecord& status = scans.pipeline.filing().status;
    if (event->ops & (platform::WatchEvent::Remove | platform::WatchEvent::Rename)) {
      status.fileLeftInbox(name);
    }
    if (!(event->ops & (platform::WatchEvent::Create | platform::WatchEvent::Write))) continue;
    // A folder named like an invoice is no sale. A path already gone goes
    // on: its task finds it taken and ends quietly.
    if (platform::exists(event->path) && !platform::isRegularFile(event->path)) continue;
    // It waits for the terminal from now on, also while the terminal is held.
    if (auto info = platform::statFile(event->path)) status.fileInInbox(name, info->modified);
    // A file that arrives or is returned during a hold waits in the inbox.
    if (scans.hold.active()) continue;
    scans.logger.logf("Detected new file: {}", name);
    scans.pipeline.start(event->path);
  }
  watcher->close();
}

// The files of an inbox that is back, taken at once: the watcher saw
// nothing of what was put there while it was away.
void takeInboxFiles(const ScanUses& scans, const std::string& watchDir) {
  if (scans.hold.active()) return;
  auto stop = scans.stops.stopToken();
  for (const auto& path : listINP(watchDir)) {
    if (isExcluded(baseName(path)) || scans.pipeline.isQueued(path)) continue;
    scans.logger.logf("Detected new file: {}", baseName(path));
    scans.pipeline.start(path);
    if (!sleepFor(stop, scans.timings.startupScanPause)) return;
  }
}

// Keeps the inbox watched: notices it gone (reported by its watcher, or not
// found at a look every Timings::folderCheck), says so once, and when a
// folder of its name is there again watches that one with a new watcher and
// takes its files.
void keepInboxWatched(const ScanUses& scans, std::string watchDir,
                      std::shared_ptr<platform::DirectoryWatcher> watcher,
                      std::shared_ptr<ScanTrigger> trigger, std::shared_ptr<InboxWatch> inbox) {
  auto stop = scans.stops.stopToken();
  StatusRecord& status = scans.pipeline.filing().status;
  bool missing = false;
  bool unwatchableNoted = false;
  for (;;) {
    const bool lost = inbox->wait(stop, scans.timings.folderCheck);
    if (stop.stop_requested()) return;
    const bool there = platform::isDirectory(watchDir);
    if (!missing && (lost || !there)) {
      missing = true;
      unwatchableNoted = false;
      scans.logger.logf(
          "WARNING: The inbox {} has gone (removed or renamed) - sales cannot arrive until a "
          "folder of that name is there again",
          watchDir);
      status.setFolderMissing(watchDir, true);
      status.rewrite();
      if (Alerts* alerts = scans.pipeline.alerts()) {
        alerts->raise(AlertKind::folderGone, watchDir,
                      "The watched inbox " + watchDir + " is gone (removed or renamed)",
                      std::chrono::system_clock::now());
      }
      if (watcher) watcher->close();
      watcher.reset();
    }
    if (!missing || !there) continue;
    auto made = platform::DirectoryWatcher::create();
    Result<void> added = made ? (*made)->add(watchDir) : Result<void>(fail(made.error()));
    if (!added) {
      // Tried again at the next look; said once.
      if (!unwatchableNoted) {
        scans.logger.errorf("Failed to watch the inbox again: {}", added.error().message());
        unwatchableNoted = true;
      }
      continue;
    }
    missing = false;
    watcher = std::move(*made);
    const uint64_t generation = inbox->renewed();
    scans.background.spawn([scans, watcher, trigger, inbox, generation] {
      eventLoop(scans, watcher, trigger, inbox, generation);
    });
    scans.logger.logf("The inbox {} is back - watching it again", watchDir);
    status.setFolderMissing(watchDir, false);
    status.rewrite();
    if (Alerts* alerts = scans.pipeline.alerts()) alerts->clear(AlertKind::folderGone, watchDir);
    takeInboxFiles(scans, watchDir);
  }
}

// Returns one file to the inbox under a name that is free there; a copy of
// a file the inbox still holds (a claim that a power cut left under both
// names) just goes.
void returnToInbox(const ScanUses& scans, const std::string& path, const std::string& watchDir) {
  if (removeCopyLeftInInbox(scans.pipeline.filing(), path)) return;
  std::string name = baseName(path);
  auto moved = moveToFreeName(scans.pipeline.filing(), path, watchDir, name, {});
  if (!moved) scans.logger.errorf("Failed to recover file {}: {}", name, moved.error().message());
}

}  // namespace

std::vector<WaitingFile> waitingFiles(const std::string& dir) {
  std::vector<WaitingFile> files;
  for (auto& path : listINP(dir)) {
    if (isExcluded(baseName(path))) continue;
    // A file taken meanwhile has no status: it no longer waits.
    if (auto info = platform::statFile(path)) files.push_back({path, info->modified});
  }
  std::sort(files.begin(), files.end(), [](const WaitingFile& a, const WaitingFile& b) {
    return a.modified != b.modified ? a.modified < b.modified : a.path < b.path;
  });
  return files;
}

InboxSettling::Look InboxSettling::look(std::chrono::steady_clock::time_point now,
                                        std::chrono::milliseconds settle) {
  auto info = platform::statFile(path_);
  if (!info) return info.error().isNotFound() ? Look::Gone : Look::Take;
  const std::pair seen{info->size, info->modified};
  if (seen_ != seen) {
    seen_ = seen;
    since_ = now;
    auto bytes = platform::readFile(path_);
    if (!bytes) return bytes.error().isNotFound() ? Look::Gone : Look::Take;
    whole_ = looksLikeWholeSale(*bytes);
  }
  if (whole_ || settle.count() <= 0 || now - since_ >= settle) return Look::Take;
  return Look::Wait;
}

std::chrono::seconds pollPeriod(int pollInterval) {
  return std::chrono::seconds(pollInterval > 0 ? pollInterval : kDefaultPollSeconds);
}

void periodicScan(const ScanUses& scans) { scanLoop(scans, std::make_shared<ScanTrigger>()); }

void recoverProcessingFiles(const ScanUses& scans) {
  Pipeline& pipeline = scans.pipeline;
  auto cfg = scans.config.current();
  const FilingUses filing = pipeline.filing();
  auto paths = listINP(cfg->ProcessingDir);
  if (!paths.empty()) {
    scans.logger.logf("Recovering {} files from processing directory", paths.size());
  }
  noteArchivedNumbers(cfg->ArchiveDir, scans.invoiceNumbers);
  // The agent's own record first: the archive may have been moved away.
  if (auto last = scans.lastInvoice.get()) {
    scans.invoiceNumbers.note(last->number.text());
  }
  // Looked up once every record is read: a look must know every number the
  // terminal gave this agent, those of the answers saved here among them.
  std::vector<std::pair<std::string, SubmissionRecord>> inFlight;
  for (const auto& path : paths) {
    auto record = readSubmissionRecord(path);
    if (removeCopyFiledBefore(filing, path, record.answer, record.sent)) {
      clearSubmissionRecord(path);
    } else if (record.answer) {
      scans.invoiceNumbers.note(record.answer->InvoiceNumber);
      auto number = splitInvoiceNumber(record.answer->InvoiceNumber);
      if (number && record.sent) {
        (void)scans.lastInvoice.note(
            {*number, record.sent->InvoiceRequest,
             record.preparedAt.value_or(std::chrono::system_clock::now())});
      }
      // Its signing is logged with its filing, as a running agent's: the
      // agent that had the answer ended before it filed the invoice.
      if (auto archived = archiveOrWhy(filing, path, record.answer, /*logFailure=*/true,
                                       createdLine(record.answer->InvoiceNumber));
          !archived) {
        // Retried at every periodic scan, as a running agent's filings are.
        pipeline.pendingFilings().add(path, archived.error().message(),
                                      [filing, path, answer = *record.answer]() -> Result<void> {
                                        if (!platform::exists(path)) return {};
                                        return archiveOrWhy(filing, path, answer,
                                                            /*logFailure=*/false);
                                      });
      }
    } else if (record.accepted) {
      scans.invoiceNumbers.note(record.acceptedInvoiceNumber);
      moveToErrorForAPerson(filing, path, acceptedUnsavedReason(record.acceptedInvoiceNumber));
    } else if (record.answerUnreadable) {
      moveToErrorForAPerson(filing, path, kOutcomeUnknownReason);
    } else if (record.inFlight) {
      inFlight.emplace_back(path, std::move(record));
    } else {
      // Its prepared request goes once the file is back in the inbox.
      returnToInbox(scans, path, cfg->WatchDir);
      clearSubmissionRecord(path);
    }
  }
  for (const auto& [path, record] : inFlight) pipeline.resolveInFlight(path, record);
  removeOrphanedRecords(cfg->ProcessingDir);
}

void processExistingFiles(const ScanUses& scans) {
  auto paths = listINP(scans.config.current()->WatchDir);
  if (paths.empty()) return;
  scans.logger.logf("Found {} existing files to process", paths.size());
  auto stop = scans.stops.stopToken();
  for (const auto& path : paths) {
    if (isExcluded(baseName(path))) continue;
    scans.pipeline.start(path);
    if (!sleepFor(stop, scans.timings.startupScanPause)) return;
  }
}

Result<void> startFileMonitoring(const ScanUses& scans) {
  auto watcher = platform::DirectoryWatcher::create();
  if (!watcher) return std::unexpected(watcher.error());
  return startFileMonitoring(scans, std::move(*watcher));
}

Result<void> startFileMonitoring(const ScanUses& scans,
                                 std::unique_ptr<platform::DirectoryWatcher> watcher) {
  std::string watchDir = scans.config.current()->WatchDir;
  // The folder is added before the loop starts; the watcher queues what
  // happens meanwhile, so nothing is lost.
  if (auto added = watcher->add(watchDir); !added) return std::unexpected(added.error());
  auto trigger = std::make_shared<ScanTrigger>();
  auto inbox = std::make_shared<InboxWatch>();
  std::shared_ptr<platform::DirectoryWatcher> shared = std::move(watcher);
  const uint64_t generation = inbox->renewed();
  scans.background.spawn([scans, shared, trigger, inbox, generation] {
    eventLoop(scans, shared, trigger, inbox, generation);
  });
  scans.logger.logf("Monitoring directory: {}", watchDir);
  scans.background.spawn([scans, trigger] { scanLoop(scans, trigger); });
  scans.background.spawn([scans, watchDir, shared, trigger, inbox] {
    keepInboxWatched(scans, watchDir, shared, trigger, inbox);
  });
  return {};
}

}  // namespace zrn
