// Status: the runtime status record mirrored to status.json.
//
// Text and time fields are guarded by StatusRecord's lock; the two file
// counters are atomics changed outside the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"

namespace zrn {

class TerminalHold;

using TimePoint = std::chrono::system_clock::time_point;

// What status.json says of the last daily check.
struct DayCheckCounts {
  std::string day;  // "last_check_day"
  bool ok = false;  // "last_check_ok"
  int64_t sales = 0;
  int64_t refunds = 0;
  int64_t notRecorded = 0;
  int64_t otherTills = 0;
  int64_t gaps = 0;
};

struct Status {
  std::string Version;
  std::string State;  // "status": "initializing", "starting", "running", "stopping", "stopped"
  TimePoint StartTime{};
  std::string LastProcessed;
  TimePoint LastProcessedTime{};  // zero (epoch) until the first archived file
  bool HasLastProcessedTime = false;
  std::atomic<int64_t> FilesProcessed{0};
  std::atomic<int64_t> FilesError{0};
  int32_t CurrentlyProcessing = 0;
  std::string LastError;  // omitted from the file while empty
  TimePoint ConfigLoaded{};
  bool HasConfigLoaded = false;
  // The terminal hold, copied from the TerminalHold at each write.
  bool DryRun = false;  // [Test] DryRun in force: written only when on
  bool Held = false;
  TimePoint HeldSince{};   // zero (epoch) while not held
  std::string HoldCause;   // empty while not held
  std::string HoldReason;  // the cause in plain words; empty while not held
  // Files waiting in the inbox by name, with the last change of each: as
  // the last listing of refreshInboxFigures (intake/inbox.h) found them,
  // less the files taken since, with the files that came or went back
  // since. "inbox_waiting" is their count.
  std::map<std::string, TimePoint> InInboxSince;  // by name in the inbox
  int64_t OldestWaitingSeconds = 0;               // 0 while none waits
  // The files inside the pipeline (the processing folder), by the last
  // change of each as it arrived; with the inbox's, the files waiting for
  // the terminal.
  std::map<std::string, TimePoint> InPipelineSince;  // by path
  // Signed sales whose filing failed and is tried again (intake/
  // pending_filings.h), and why the last attempt failed.
  int64_t PendingFilings = 0;
  std::string PendingFilingReason;  // empty while none is pending
  // Watched folders that have gone (removed or renamed away), in the order
  // they went.
  std::vector<std::string> MissingFolders;
  // The last daily check against the terminal's journal
  // (intake/day_check.h); written only once a check has run.
  std::optional<DayCheckCounts> LastCheck;
};

// The files waiting for the terminal: in the inbox (InInboxSince) and
// inside the pipeline, and the last change of the oldest of them.
struct WaitingFigures {
  int64_t count = 0;
  std::optional<TimePoint> oldest;
};
WaitingFigures waitingFigures(const Status& s);

// Bookkeeping of the writes of status.json, guarded by StatusRecord's lock.
// Writes are batched: a thread that finds no write under way writes the
// record as it stands, and writes again while others changed it meanwhile;
// those others wait until a write that began after their change is done. So
// a burst of changes costs far fewer writes than changes, and every change is
// in the file when its call returns.
//
// The file is a monitor's view, not a record the agent reads back: the
// figures of each filing are written at once but flushed to the disk at
// most once per StatusRecord's `flushEvery`; every other change (the status word, the
// hold, the inbox figures, the pipeline settling after a burst) is flushed
// before its call returns. After a power cut the file shows at worst the
// figures of a moment earlier (on a file system that keeps no order between
// a file's data and its name, possibly an empty file) until the next start
// writes it again.
struct StatusFileWrites {
  uint64_t changed = 0;      // changes so far
  uint64_t written = 0;      // changes that the last finished write holds
  uint64_t flushWanted = 0;  // the newest change whose caller waits for a flush
  uint64_t flushed = 0;      // changes that the last flushed write holds
  std::chrono::steady_clock::time_point lastFlush{};
  std::chrono::steady_clock::time_point lastWrite{};  // when the last write began
  bool writing = false;                               // a thread writes (outside the lock)
  CondVarAny done;                                    // a write finished
};

// The longest a filing's figures wait in status.json for a flushed write.
inline constexpr std::chrono::milliseconds kStatusFlushEvery{1000};
// Under a burst, filings that follow a write of status.json by less than
// this leave their figures to the next write (StatusRecord::updateFiled).
inline constexpr std::chrono::milliseconds kStatusFilingsShareWrite{200};

// Status words.
inline constexpr std::string_view kStatusInitializing = "initializing";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopping = "stopping";
inline constexpr std::string_view kStatusStopped = "stopped";

// The status.json text of `s`: keys in record order, two-blank indent, no
// line end after the closing brace, "last_error" left out while empty. The
// hold and inbox fields come last ("terminal_hold", "terminal_hold_since"
// (null while not held), "inbox_waiting", "inbox_oldest_age_seconds"), then
// "terminal_hold_cause" (null while not held), "waiting_for_terminal" (the
// files in the inbox and inside the pipeline) and "oldest_waiting_since"
// (the last change of the oldest of them; null while none waits), and,
// once a daily check has run, "last_check_day", "last_check_ok" and its
// counts ("last_check_sales", "last_check_refunds",
// "last_check_not_recorded", "last_check_other_tills", "last_check_gaps").
// "terminal_hold_reason" (the cause in plain words, null while not held)
// follows "terminal_hold_cause"; "pending_filings" (signed sales waiting to
// be filed), "pending_filings_reason" (why the last attempt failed; null
// while none is pending) and "missing_folders" (the watched folders that
// have gone, an array) follow "oldest_waiting_since".
// The caller keeps the text fields from changing (StatusRecord's lock).
std::string statusJson(const Status& s);

// The status record of the running agent and its file, status.json beside
// config.ini. Thread-safe; its lock is taken before the TerminalHold's.
class StatusRecord {
 public:
  // `hold` is copied into the record at every write; it outlives it.
  // `flushEvery`: how long a filing's figures may wait for a flushed write;
  // `shareWrite`: see updateFiled.
  StatusRecord(std::string filePath, const TerminalHold& hold,
               std::chrono::milliseconds flushEvery = kStatusFlushEvery,
               std::chrono::milliseconds shareWrite = kStatusFilingsShareWrite)
      : filePath_(std::move(filePath)),
        hold_(hold),
        flushEvery_(flushEvery),
        shareWrite_(shareWrite) {}
  StatusRecord(const StatusRecord&) = delete;
  StatusRecord& operator=(const StatusRecord&) = delete;

  const std::string& filePath() const { return filePath_; }

  // The record of a process that starts: version, "initializing", start
  // time. No file write.
  void begin(std::string_view version, TimePoint startTime);

  // Sets the status word (and, when `lastProcessed` is not empty, the last
  // archived file's name and time), copies the count of files inside the
  // pipeline, and rewrites status.json whole (temporary file and rename, so
  // a reader never sees half a file). The record changes under the lock;
  // the write is batched with those of other threads (StatusFileWrites) and
  // done when this returns; it is flushed unless it only carries a filing
  // under the same word (StatusFileWrites). Write failures are ignored; the
  // record in memory keeps the new values.
  void update(std::string_view status, const std::string& lastProcessed);

  // update for a filing (`lastProcessed` its file), but under a burst: when
  // the word stays, a pipeline task is under way and a write of status.json
  // began less than `shareWrite` ago, the record changes and the file is
  // left to the next write, which is never far (the next filing's, the
  // rewrite when the last task ends, the periodic refresh). A burst then
  // costs a write per `shareWrite`, not one per file.
  void updateFiled(std::string_view status, const std::string& lastProcessed);

  // Rewrites status.json with the current word (and the hold and inbox
  // figures as they stand), flushed.
  void rewrite();

  // The error filing's counter step: FilesError plus one and LastError set,
  // without a file write (the next write carries them).
  void recordFileError(const std::string& reason);

  // An archived file: FilesProcessed plus one, without a file write.
  // Returns the new count. The counters are atomic: no lock.
  int64_t countProcessed() NO_THREAD_SAFETY_ANALYSIS {
    return status_.FilesProcessed.fetch_add(1) + 1;
  }

  // The last daily check's verdict, carried by the next write.
  void setLastCheck(const DayCheckCounts& counts);

  // A configuration was published at `when`. No file write.
  void configLoaded(TimePoint when);
  // Whether the configuration in force has [Test] DryRun on; carried by
  // the next write.
  void setDryRun(bool on);

  // The inbox as a listing found it: each waiting file's name and last
  // change. Replaces what the record held. No file write.
  void setInboxFigures(std::map<std::string, TimePoint> waiting);
  // A file `name` waits in the inbox, last changed at `changed`: it came
  // (the watcher saw it) or went back there from the pipeline's `fromPath`
  // (a hold returned it; it leaves the pipeline in the same step, so that
  // it is never counted twice or not at all). Counted once however often
  // it is told. No file write.
  void fileInInbox(const std::string& name, TimePoint changed, const std::string& fromPath = "");
  // The file `name` left the inbox (taken, removed or renamed away). No
  // file write.
  void fileLeftInbox(const std::string& name);

  // The filings tried again (intake/pending_filings.h): how many, and why
  // the last attempt failed. No file write.
  void setPendingFilings(int64_t count, const std::string& reason);
  // The watched folder `dir` has gone (`missing`) or is back. No file write.
  void setFolderMissing(const std::string& dir, bool missing);

  // A file entered the pipeline at `path`, last changed at `changed`: one
  // more inside, and, when it came from the inbox (`inboxName`, empty when
  // it did not), one less there. No file write.
  void fileEntered(const std::string& path, TimePoint changed, const std::string& inboxName);
  // The file at `path` left the pipeline (filed, returned, or left for the
  // next start); nothing when it was not counted. No file write.
  void fileLeft(const std::string& path);

  // A pipeline task began or ended: the count of files inside the pipeline
  // ("currently_processing"), copied into the record at every write. No
  // file write; no lock. taskEnded is true when it ended the last task:
  // the file then still shows it (a filing writes before its task ends),
  // and the caller rewrites it.
  void taskBegan() { inPipeline_.fetch_add(1); }
  bool taskEnded() { return inPipeline_.fetch_sub(1) == 1; }
  int32_t currentlyProcessing() const { return inPipeline_.load(); }

  int64_t filesProcessed() const NO_THREAD_SAFETY_ANALYSIS { return status_.FilesProcessed.load(); }
  int64_t filesError() const NO_THREAD_SAFETY_ANALYSIS { return status_.FilesError.load(); }
  std::string state() const;  // the status word
  TimePoint startTime() const;
  std::string lastProcessed() const;
  std::string lastError() const;
  WaitingFigures waitingForTerminal() const;

  // The outcome of the last readiness check of the terminal that the
  // pipeline or the hold's probe made (not in status.json): none before
  // the first. `cause` is the check's error text when it failed.
  struct ReadinessCheck {
    TimePoint at;
    bool ready = false;
    std::string cause;
  };
  void readinessChecked(ReadinessCheck check);
  std::optional<ReadinessCheck> lastReadiness() const;
  int64_t pendingFilings() const;
  std::string pendingFilingReason() const;
  std::vector<std::string> missingFolders() const;

  // statusJson of the record as it stands in memory.
  std::string json() const;

 private:
  // `flush`: the caller returns once a flushed write holds its change.
  void writeFile(WriterLock& lock, bool flush) REQUIRES(mu_);
  void inboxChanged() REQUIRES(mu_);

  const std::string filePath_;
  const TerminalHold& hold_;
  const std::chrono::milliseconds flushEvery_;
  const std::chrono::milliseconds shareWrite_;
  std::atomic<int32_t> inPipeline_{0};
  mutable SharedMutex mu_;  // serialises status writes, LastError, ConfigLoaded
  // The counters inside are atomic and read without the lock.
  Status status_ GUARDED_BY(mu_);
  StatusFileWrites writes_ GUARDED_BY(mu_);
  std::optional<ReadinessCheck> readiness_ GUARDED_BY(mu_);
};

}  // namespace zrn
