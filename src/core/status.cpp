#include "core/status.h"

#include <mutex>

#include "base/json_writer.h"
#include "core/agent.h"
#include "core/timefmt.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace zrn {

namespace {

void appendKey(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ",\n";
  out += "  ";
  json::appendString(out, key);
  out += ": ";
}

void appendTime(std::string& out, TimePoint t, bool set) {
  json::appendString(out, rfc3339Nano(set ? t : TimePoint{}));
}

// Records a change of the record and returns once status.json holds it (or
// a later state). `lock` holds statusMutex exclusively; the file is written
// outside it, by one thread at a time, from a copy taken under it, so a
// newer state is never replaced by an older one.
void writeStatusFile(Agent& agent, std::unique_lock<std::shared_mutex>& lock) {
  auto& w = agent.statusWrites;
  const uint64_t mine = ++w.changed;
  w.done.wait(lock, [&] { return w.written >= mine || !w.writing; });
  if (w.written >= mine) return;
  w.writing = true;
  const std::string path = statusFilePath(agent);
  while (w.written < w.changed) {
    const uint64_t taking = w.changed;
    agent.status.CurrentlyProcessing = agent.currentlyProcessing.load();
    agent.status.Held = agent.hold.active();
    agent.status.HeldSince = agent.status.Held ? agent.hold.since() : TimePoint{};
    std::string text = statusJson(agent.status);
    lock.unlock();
    // A failed write is deliberately silent: the next write tries again.
    (void)platform::writeFileAtomic(path, text);
    lock.lock();
    w.written = taking;
    w.done.notify_all();
  }
  w.writing = false;
  w.done.notify_all();
}

}  // namespace

std::string statusJson(const Status& s) {
  std::string out = "{\n";
  appendKey(out, "version", true);
  json::appendString(out, s.Version);
  appendKey(out, "status");
  json::appendString(out, s.Status);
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
  appendTime(out, s.HeldSince, s.Held);
  appendKey(out, "inbox_waiting");
  out += std::to_string(s.InboxWaiting);
  appendKey(out, "inbox_oldest_age_seconds");
  out += std::to_string(s.OldestWaitingSeconds);
  out += "\n}";
  return out;
}

std::string statusFilePath(const Agent& agent) {
  return platform::utf8FromPath(platform::pathFromUtf8(agent.configDir()) / "status.json");
}

void updateStatus(Agent& agent, std::string_view status, const std::string& lastProcessed) {
  std::unique_lock lock(agent.statusMutex);
  agent.status.Status = std::string(status);
  if (!lastProcessed.empty()) {
    agent.status.LastProcessed = lastProcessed;
    agent.status.LastProcessedTime = std::chrono::system_clock::now();
    agent.status.HasLastProcessedTime = true;
  }
  writeStatusFile(agent, lock);
}

void rewriteStatus(Agent& agent) {
  std::unique_lock lock(agent.statusMutex);
  writeStatusFile(agent, lock);
}

void recordFileError(Agent& agent, const std::string& reason) {
  agent.status.FilesError.fetch_add(1);
  std::unique_lock lock(agent.statusMutex);
  agent.status.LastError = reason;
}

}  // namespace zrn
