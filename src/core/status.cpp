/*
 * Holds the agent's state in memory and mirrors it to a JSON file. Most setters only change the
 * record under mu_ and leave their values to the next write; update and rewrite go on to
 * writeFile, where one thread writes for all that wait. The hold's state and the pipeline count
 * enter the record only there, just before statusJson turns it into text.
 */
#include "core/status.h"

#include <algorithm>
#include <mutex>

#include "base/json_writer.h"
#include "core/terminal_hold.h"
#include "core/timefmt.h"
#include "platform/fs.h"

namespace zrn {

namespace {

// The comma goes before a key, not after a value, so an optional key can be left out without a
// stray comma.
void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ",\n";
  out += "  ";
  json::appendString(out, key);
  out += ": ";
}

// With `set` false this writes the clock's epoch, so the value stays a time string and not null.
void appendTime(std::string& out, TimePoint t, bool set) {
  json::appendString(out, rfc3339Nano(set ? t : TimePoint{}));
}

}  // namespace

WaitingFigures waitingFigures(const Status& s) {
  WaitingFigures w;
  w.count = static_cast<int64_t>(s.InInboxSince.size() + s.InPipelineSince.size());
  // Pointers keep the braced list from copying both maps. With inbox files changed at 10:00 and
  // 10:05 and a pipeline file at 09:58, count is 3 and oldest is 09:58.
  for (const auto& files : {&s.InInboxSince, &s.InPipelineSince}) {
    for (const auto& [key, since] : *files) {
      if (!w.oldest || since < *w.oldest) w.oldest = since;
    }
  }
  return w;
}

std::string statusJson(const Status& s) {
  std::string out = "{\n";
  appendKey(out, "version", true);
  json::appendString(out, s.Version);
  appendKey(out, "status");
  json::appendString(out, s.State);
  appendKey(out, "start_time");
  appendTime(out, s.StartTime, true);
  appendKey(out, "last_processed");
  json::appendString(out, s.LastProcessed);
  appendKey(out, "last_processed_time");
  appendTime(out, s.LastProcessedTime, s.HasLastProcessedTime);
  appendKey(out, "files_processed");
  out += std::to_string(s.FilesProcessed.load());
  appendKey(out, "files_error");
  out += std::to_string(s.FilesError.load());
  appendKey(out, "currently_processing");
  out += std::to_string(s.CurrentlyProcessing);
  if (!s.LastError.empty()) {
    appendKey(out, "last_error");
    json::appendString(out, s.LastError);
  }
  appendKey(out, "config_loaded");
  appendTime(out, s.ConfigLoaded, s.HasConfigLoaded);
  appendKey(out, "terminal_hold");
  out += s.Held ? "true" : "false";
  appendKey(out, "terminal_hold_since");
  if (s.Held) {
    appendTime(out, s.HeldSince, true);
  } else {
    out += "null";
  }
  appendKey(out, "inbox_waiting");
  out += std::to_string(s.InInboxSince.size());
  appendKey(out, "inbox_oldest_age_seconds");
  out += std::to_string(s.OldestWaitingSeconds);
  appendKey(out, "terminal_hold_cause");
  if (s.Held) {
    json::appendString(out, s.HoldCause);
  } else {
    out += "null";
  }
  appendKey(out, "terminal_hold_reason");
  if (s.Held) {
    json::appendString(out, s.HoldReason);
  } else {
    out += "null";
  }
  const WaitingFigures waiting = waitingFigures(s);
  appendKey(out, "waiting_for_terminal");
  out += std::to_string(waiting.count);
  appendKey(out, "oldest_waiting_since");
  if (waiting.oldest) {
    appendTime(out, *waiting.oldest, true);
  } else {
    out += "null";
  }
  appendKey(out, "pending_filings");
  out += std::to_string(s.PendingFilings);
  appendKey(out, "pending_filings_reason");
  if (s.PendingFilings > 0) {
    json::appendString(out, s.PendingFilingReason);
  } else {
    out += "null";
  }
  appendKey(out, "missing_folders");
  out += "[";
  for (size_t i = 0; i < s.MissingFolders.size(); ++i) {
    out += i == 0 ? "\n    " : ",\n    ";
    json::appendString(out, s.MissingFolders[i]);
  }
  out += s.MissingFolders.empty() ? "]" : "\n  ]";
  if (s.DryRun) {
    appendKey(out, "dry_run");
    out += "true";
  }
  if (s.LastCheck) {
    const DayCheckCounts& c = *s.LastCheck;
    appendKey(out, "last_check_day");
    json::appendString(out, c.day);
    appendKey(out, "last_check_ok");
    out += c.ok ? "true" : "false";
    for (const auto& [key, value] :
         {std::pair{"last_check_sales", c.sales}, std::pair{"last_check_refunds", c.refunds},
          std::pair{"last_check_not_recorded", c.notRecorded},
          std::pair{"last_check_other_tills", c.otherTills},
          std::pair{"last_check_gaps", c.gaps}}) {
      appendKey(out, key);
      out += std::to_string(value);
    }
  }
  out += "\n}";
  return out;
}

// Records a change of the record and returns once status.json holds it (or
// a later state). `lock` holds mu_ exclusively; the file is written outside
// it, by one thread at a time, from a copy taken under it, so a newer state
// is never replaced by an older one.
void StatusRecord::writeFile(WriterLock& lock, bool flush) {
  auto& w = writes_;
  // Each change takes the next number, and a write covers the numbers up to the one it took. Say
  // change 5 is being written when another thread makes change 6: that thread waits, the writer
  // ends with written at 5, sees changed at 6 and goes round again, and the waiter returns without
  // writing.
  const uint64_t mine = ++w.changed;
  if (flush) w.flushWanted = mine;
  auto covered = [&]() REQUIRES(mu_) { return flush ? w.flushed >= mine : w.written >= mine; };
  // A thread leaves this wait either covered or as the next writer; it sets `writing` before it
  // releases the lock, which keeps the writers to one.
  w.done.wait(lock, [&]() REQUIRES(mu_) { return covered() || !w.writing; });
  if (covered()) return;
  w.writing = true;
  while (w.written < w.changed || w.flushed < w.flushWanted) {
    // Read before the lock is dropped: a change made during the file write gets a higher number
    // and is not taken for written.
    const uint64_t taking = w.changed;
    const auto now = std::chrono::steady_clock::now();
    // A write that no caller wants flushed is flushed too once flushEvery_ has passed: at 1000 ms,
    // one that begins 400 ms after the last flushed write began is plain, one at 1200 ms is
    // flushed.
    const bool flushing = w.flushed < w.flushWanted || now - w.lastFlush >= flushEvery_;
    w.lastWrite = now;
    status_.CurrentlyProcessing = inPipeline_.load();
    status_.Held = hold_.active();
    status_.HeldSince = status_.Held ? hold_.since() : TimePoint{};
    status_.HoldCause = status_.Held ? hold_.cause() : std::string();
    status_.HoldReason = status_.Held ? hold_.reason() : std::string();
    std::string text = statusJson(status_);
    // The guard's mutex itself is released and retaken, so that the
    // analysis sees the record unguarded in between; the guard still holds
    // it when this returns.
    mu_.unlock();
    // A failed write is deliberately silent: the next write tries again.
    (void)(flushing ? platform::writeFileAtomic(filePath_, text)
                    : platform::writeFileReplacing(filePath_, text));
    mu_.lock();
    // The numbers move on even when the write failed; otherwise the loop would repeat without a
    // pause and the waiting callers would not return.
    w.written = taking;
    if (flushing) {
      w.flushed = taking;
      w.lastFlush = now;
    }
    w.done.notify_all();
  }
  w.writing = false;
  w.done.notify_all();
}

void StatusRecord::begin(std::string_view version, TimePoint startTime) {
  WriterLock lock(mu_);
  status_.Version = std::string(version);
  status_.State = std::string(kStatusInitializing);
  status_.StartTime = startTime;
}

namespace {

void setLastProcessed(Status& s, const std::string& name) {
  s.LastProcessed = name;
  s.LastProcessedTime = std::chrono::system_clock::now();
  s.HasLastProcessedTime = true;
}

}  // namespace

void StatusRecord::update(std::string_view status, const std::string& lastProcessed) {
  WriterLock lock(mu_);
  // A filing's figures under the same word are flushed with a later write.
  const bool flush = lastProcessed.empty() || status_.State != status;
  // Set only after `flush` has compared the old word; the other way round, a filing that changes
  // the word would miss its flush.
  status_.State = std::string(status);
  if (!lastProcessed.empty()) setLastProcessed(status_, lastProcessed);
  writeFile(lock, flush);
}

void StatusRecord::updateFiled(std::string_view status, const std::string& lastProcessed) {
  {
    WriterLock lock(mu_);
    // Returning early leaves writes_.changed alone, so nobody waits for these values; they go out
    // with the next text built from status_. With shareWrite_ at 200 ms, a filing 150 ms after the
    // last write began is only recorded, and one at 250 ms goes through update.
    if (status_.State == status && inPipeline_.load() > 0 &&
        std::chrono::steady_clock::now() - writes_.lastWrite < shareWrite_) {
      setLastProcessed(status_, lastProcessed);
      return;
    }
  }
  update(status, lastProcessed);
}

// Counts as a change of its own, so the file is written even when no value differs.
void StatusRecord::rewrite() {
  WriterLock lock(mu_);
  writeFile(lock, /*flush=*/true);
}

// The count and the text change under one lock, so a status text built under it shows both or
// neither.
void StatusRecord::recordFileError(const std::string& reason) {
  WriterLock lock(mu_);
  status_.FilesError.fetch_add(1);
  status_.LastError = reason;
}

void StatusRecord::configLoaded(TimePoint when) {
  WriterLock lock(mu_);
  status_.ConfigLoaded = when;
  status_.HasConfigLoaded = true;
}

void StatusRecord::setDryRun(bool on) {
  WriterLock lock(mu_);
  status_.DryRun = on;
}

// Must follow each change of InInboxSince, because writes print the stored age without working it
// out again. The age is cut to whole seconds (90.7 s gives 90), and a file time ahead of the clock
// gives 0, not a negative age.
void StatusRecord::inboxChanged() {
  std::optional<TimePoint> oldest;
  for (const auto& [name, since] : status_.InInboxSince) {
    if (!oldest || since < *oldest) oldest = since;
  }
  status_.OldestWaitingSeconds =
      oldest ? std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now() - *oldest)
                                        .count())
             : 0;
}

void StatusRecord::setInboxFigures(std::map<std::string, TimePoint> waiting) {
  WriterLock lock(mu_);
  status_.InInboxSince = std::move(waiting);
  inboxChanged();
}

// At a count of 0 the given reason is dropped, so no failure text outlives the last pending
// filing.
void StatusRecord::setPendingFilings(int64_t count, const std::string& reason) {
  WriterLock lock(mu_);
  status_.PendingFilings = count;
  status_.PendingFilingReason = count > 0 ? reason : std::string();
}

// Telling the same state twice changes nothing: a folder is listed once, and the return of one not
// listed is ignored.
void StatusRecord::setFolderMissing(const std::string& dir, bool missing) {
  WriterLock lock(mu_);
  auto& list = status_.MissingFolders;
  auto at = std::find(list.begin(), list.end(), dir);
  if (missing && at == list.end()) list.push_back(dir);
  if (!missing && at != list.end()) list.erase(at);
}

int64_t StatusRecord::pendingFilings() const {
  ReaderLock lock(mu_);
  return status_.PendingFilings;
}

std::string StatusRecord::pendingFilingReason() const {
  ReaderLock lock(mu_);
  return status_.PendingFilingReason;
}

std::vector<std::string> StatusRecord::missingFolders() const {
  ReaderLock lock(mu_);
  return status_.MissingFolders;
}

void StatusRecord::fileInInbox(const std::string& name, TimePoint changed,
                               const std::string& fromPath) {
  WriterLock lock(mu_);
  if (!fromPath.empty()) status_.InPipelineSince.erase(fromPath);
  status_.InInboxSince[name] = changed;
  inboxChanged();
}

void StatusRecord::fileLeftInbox(const std::string& name) {
  WriterLock lock(mu_);
  if (status_.InInboxSince.erase(name) > 0) inboxChanged();
}

// The inbox knows a file by name and the pipeline by path, so the move needs both. It happens
// under one lock, so waitingFigures counts the file once throughout.
void StatusRecord::fileEntered(const std::string& path, TimePoint changed,
                               const std::string& inboxName) {
  WriterLock lock(mu_);
  if (!inboxName.empty() && status_.InInboxSince.erase(inboxName) > 0) inboxChanged();
  status_.InPipelineSince[path] = changed;
}

void StatusRecord::fileLeft(const std::string& path) {
  WriterLock lock(mu_);
  status_.InPipelineSince.erase(path);
}

void StatusRecord::setLastCheck(const DayCheckCounts& counts) {
  WriterLock lock(mu_);
  status_.LastCheck = counts;
}

std::string StatusRecord::state() const {
  ReaderLock lock(mu_);
  return status_.State;
}

TimePoint StatusRecord::startTime() const {
  ReaderLock lock(mu_);
  return status_.StartTime;
}

std::string StatusRecord::lastProcessed() const {
  ReaderLock lock(mu_);
  return status_.LastProcessed;
}

std::string StatusRecord::lastError() const {
  ReaderLock lock(mu_);
  return status_.LastError;
}

WaitingFigures StatusRecord::waitingForTerminal() const {
  ReaderLock lock(mu_);
  return waitingFigures(status_);
}

void StatusRecord::readinessChecked(ReadinessCheck check) {
  WriterLock lock(mu_);
  readiness_ = std::move(check);
}

std::optional<StatusRecord::ReadinessCheck> StatusRecord::lastReadiness() const {
  ReaderLock lock(mu_);
  return readiness_;
}

// The hold fields and "currently_processing" are those copied by the last writeFile, so they can
// lag behind hold_ and inPipeline_.
std::string StatusRecord::json() const {
  ReaderLock lock(mu_);
  return statusJson(status_);
}

}  // namespace zrn
