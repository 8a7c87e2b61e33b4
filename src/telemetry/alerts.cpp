/*
 * Keeps the conditions and the waiting reports under one mutex, mu_, and mirrors both to a file.
 * raise() and clear() switch a condition on or off; where that calls for an announcement, the text
 * goes to the log, the event log and, through queue(), to the end of the report queue, which also
 * wakes the watch. deliver() sends from the front of that queue and releases the mutex during each
 * send, so the queue may change meanwhile. watchAlerts() runs the cycle: look at the conditions,
 * deliver, wait.
 */
#include "telemetry/alerts.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "core/events.h"
#include "core/timefmt.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "telemetry/telemetry.h"

namespace zrn {
namespace {

// kindNamed() searches this list when the file is read, so a kind absent from it is written by
// save() but skipped by load().
constexpr AlertKind kKinds[] = {AlertKind::hold,       AlertKind::fileLeft, AlertKind::dailyCheck,
                                AlertKind::folderGone, AlertKind::lowSpace, AlertKind::uncleanStop};

std::optional<AlertKind> kindNamed(std::string_view name) {
  for (AlertKind k : kKinds) {
    if (alertKindName(k) == name) return k;
  }
  return std::nullopt;
}

// Times are kept in the file as whole milliseconds since the epoch; anything finer is cut off.
int64_t toMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point fromMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

std::string timeText(std::chrono::system_clock::time_point t) {
  return logDateTime(platform::toLocalTime(t));
}

Result<void> sendToPortal(const Config& config, std::chrono::milliseconds timeout,
                          const std::string& text, std::stop_token stop) {
  return sendTelemetry(config, timeout, config.BearerToken, "error", "", text, std::move(stop));
}

constexpr uint64_t kGiB = uint64_t(1) << 30;

// From 1 GiB up the size has one decimal, below that it is whole MiB rounded down: 1.5 GiB gives
// "1.5 GB", one byte under 1 GiB gives "1023 MB".
std::string sizeText(uint64_t bytes) {
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", double(bytes) / double(kGiB));
  return fmt::format("{} MB", bytes >> 20);
}

}  // namespace

// These names are stored in the file and matched by kindNamed() at the next start. Changing one
// makes load() skip the conditions saved under the old name.
std::string_view alertKindName(AlertKind kind) {
  switch (kind) {
    case AlertKind::hold:
      return "hold";
    case AlertKind::fileLeft:
      return "file_left";
    case AlertKind::dailyCheck:
      return "daily_check";
    case AlertKind::folderGone:
      return "folder_gone";
    case AlertKind::lowSpace:
      return "low_space";
    case AlertKind::uncleanStop:
      return "unclean_stop";
  }
  return "unknown";
}

Alerts::Alerts(std::string statePath, const ConfigStore& config, Logger& logger,
               const Timings& timings, AlertSender send, Clock clock)
    : path_(std::move(statePath)),
      config_(config),
      logger_(logger),
      timings_(timings),
      send_(send ? std::move(send)
                 : AlertSender(
                       [&timings](const Config& c, const std::string& text, std::stop_token stop) {
                         // The default sender holds a reference to the timings, as the object
                         // itself does, so they must outlive it.
                         return sendToPortal(c, timings.telemetryTimeout, text, std::move(stop));
                       })),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  load();
}

std::string Alerts::today(TimePoint now) const { return dayFolderName(platform::toLocalTime(now)); }

// The pointer goes into conditions_ and holds only until an element is added or erased, and only
// while mu_ is held.
Alerts::Condition* Alerts::find(AlertKind kind, const std::string& key) {
  for (auto& c : conditions_) {
    if (c.kind == kind && c.key == key) return &c;
  }
  return nullptr;
}

// At the limit the oldest report is dropped to make room, so the newest is always taken. The
// callers of announce() and announceEnd() save afterwards; nothing here writes the file.
void Alerts::queue(std::string text, TimePoint now) {
  if (config_.current()->PortalURL.empty()) return;
  if (reports_.size() >= kMaxWaiting) {
    logger_.warnf("WARNING: Alert not delivered to the portal: {}", reports_.front().text);
    reports_.pop_front();
  }
  reports_.push_back(Report{.id = nextId_++, .text = std::move(text), .arose = now});
  woken_ = true;
  work_.notify_all();
}

// The day is noted even without a portal, because it also limits the log and event log to one
// announcement a day.
void Alerts::announce(Condition& c, TimePoint now) {
  c.announcedDay = today(now);
  c.announced = true;
  const std::string text = fmt::format("{} (since {})", c.what, timeText(c.since));
  logger_.warn("WARNING: Alert: " + text);
  reportEvent(Event::alertRaised, "Alert: " + text);
  queue("Alert: " + text, now);
}

void Alerts::announceEnd(const Condition& c, TimePoint now) {
  const std::string text =
      fmt::format("{} (since {}, ended {})", c.what, timeText(c.since), timeText(now));
  logger_.log("Alert ended: " + text);
  reportEvent(Event::alertEnded, "Alert ended: " + text);
  queue("Alert ended: " + text, now);
}

// A new condition starts off and with an empty day, so it passes through the same steps as one
// that begins again. One that ended and returns on its announced day goes on with announced false:
// nothing is said now, and clear() stays silent too unless a later day announced it.
void Alerts::raise(AlertKind kind, const std::string& key, const std::string& what,
                   TimePoint since) {
  const TimePoint now = clock_();
  MutexLock lock(mu_);
  Condition* c = find(kind, key);
  if (!c) {
    conditions_.push_back(
        Condition{.kind = kind, .key = key, .what = what, .since = since, .announcedDay = {}});
    c = &conditions_.back();
  }
  // Sources repeat raise() at each look; with the same text on the same day nothing has changed,
  // and the file is not rewritten. A changed text is saved but not announced again that day.
  if (c->on && c->what == what && c->announcedDay == today(now)) return;
  if (!c->on) {
    c->on = true;
    c->since = since;
    c->announced = false;
  }
  c->what = what;
  if (c->announcedDay != today(now)) announce(*c, now);
  save();
}

void Alerts::clear(AlertKind kind, const std::string& key) {
  const TimePoint now = clock_();
  MutexLock lock(mu_);
  Condition* c = find(kind, key);
  if (!c || !c->on) return;
  c->on = false;
  // Must come before the flag is reset and before the erase below, which leaves c dangling.
  if (c->announced) announceEnd(*c, now);
  c->announced = false;
  // Kept for the rest of the day it was announced on, so that it is not
  // announced again that day.
  if (c->announcedDay != today(now)) {
    std::erase_if(conditions_, [&](const Condition& x) { return x.kind == kind && x.key == key; });
  }
  save();
}

// An entry may be present but off, kept for the rest of its day, so finding it is not enough.
bool Alerts::isOn(AlertKind kind, const std::string& key) const {
  MutexLock lock(mu_);
  for (const auto& c : conditions_) {
    if (c.kind == kind && c.key == key) return c.on;
  }
  return false;
}

// Returns copies, so the caller can call clear(), which may erase conditions, while going through
// the keys.
std::vector<std::string> Alerts::keysOn(AlertKind kind) const {
  MutexLock lock(mu_);
  std::vector<std::string> keys;
  for (const auto& c : conditions_) {
    if (c.kind == kind && c.on) keys.push_back(c.key);
  }
  return keys;
}

size_t Alerts::waiting() const {
  MutexLock lock(mu_);
  return reports_.size();
}

// Reports are appended as they arise, so the front is the oldest and the loop can stop at the
// first one still young enough.
void Alerts::dropStale(TimePoint now) {
  while (!reports_.empty() && now - reports_.front().arose >= kDeliveryPatience) {
    logger_.warnf("WARNING: Alert not delivered to the portal: {}", reports_.front().text);
    reports_.pop_front();
  }
}

void Alerts::deliver(std::stop_token stop) {
  const TimePoint now = clock_();
  std::shared_ptr<const Config> config = config_.current();
  {
    MutexLock lock(mu_);
    // Reset before the work: a report queued during the sends below sets it again, and the next
    // waitForWork() returns at once.
    woken_ = false;
    const std::string day = today(now);
    const size_t before = conditions_.size();
    // Ended conditions were kept only to silence a return on the same day; once the day has
    // changed they can go.
    std::erase_if(conditions_, [&](const Condition& c) { return !c.on && c.announcedDay != day; });
    bool changed = conditions_.size() != before;
    for (auto& c : conditions_) {
      if (c.on && c.announcedDay != day) {
        announce(c, now);
        changed = true;
      }
    }
    // Counted after the announcements, which have set changed already, so a difference here means
    // stale reports were dropped.
    const size_t waiting = reports_.size();
    dropStale(now);
    if (changed || reports_.size() != waiting) save();
    if (config->PortalURL.empty()) return;
  }
  while (!stop.stop_requested()) {
    Report next;
    {
      MutexLock lock(mu_);
      if (reports_.empty()) return;
      next = reports_.front();
    }
    // Sent from a copy and without the mutex, so raise() and clear() do not wait for the portal.
    auto sent = send_(*config, next.text, stop);
    MutexLock lock(mu_);
    if (!sent) {
      // A cancelled send is the stop, not a failure of the portal: the report stays queued and
      // nothing is logged.
      if (sent.error().kind() == ErrorKind::Cancelled) return;
      // Said once per report: a portal away for hours must not fill the log.
      auto it = std::find_if(reports_.begin(), reports_.end(),
                             [&](const Report& r) { return r.id == next.id; });
      if (it != reports_.end() && !it->failedOnce) {
        it->failedOnce = true;
        logger_.warnf("Failed to send alert to portal (sent again at the next round): {}",
                      sent.error().message());
      }
      return;
    }
    // Removed by id, not from the front: while the mutex was free, a full queue may have dropped
    // this report, and the front would then be another one. Saving after each report keeps those
    // already sent from going out again after a restart.
    std::erase_if(reports_, [&](const Report& r) { return r.id == next.id; });
    save();
  }
}

// The flag is tested under the mutex before waiting, so a report queued between deliver() and this
// call is not missed.
bool Alerts::waitForWork(std::stop_token stop, std::chrono::milliseconds period) {
  MutexLock lock(mu_);
  work_.wait_for(lock, stop, period, [&]() REQUIRES(mu_) { return woken_; });
  woken_ = false;
  return !stop.stop_requested();
}

// ------------------------------------------------------------------ the file

void Alerts::save() {
  json::Writer w(json::Style::Indented);
  w.beginObject();
  w.key("conditions");
  w.beginArray();
  for (const auto& c : conditions_) {
    w.beginObject();
    w.key("kind");
    w.string(alertKindName(c.kind));
    w.key("key");
    w.string(c.key);
    w.key("what");
    w.string(c.what);
    w.key("since_ms");
    w.integer(toMillis(c.since));
    w.key("announced_day");
    w.string(c.announcedDay);
    w.key("on");
    w.boolean(c.on);
    w.key("announced");
    w.boolean(c.announced);
    w.endObject();
  }
  w.endArray();
  w.key("reports");
  w.beginArray();
  for (const auto& r : reports_) {
    w.beginObject();
    w.key("text");
    w.string(r.text);
    w.key("arose_ms");
    w.integer(toMillis(r.arose));
    w.endObject();
  }
  w.endArray();
  w.endObject();
  auto written = platform::writeFileAtomic(path_, w.take());
  // Said once until a write succeeds again: the alerts themselves go on.
  if (!written && !saveFailed_) {
    logger_.errorf("Failed to keep the alerts in {}: {}", path_, written.error().message());
  }
  saveFailed_ = !written;
}

void Alerts::load() {
  auto text = platform::readFile(path_);
  if (!text) return;
  // Without exceptions, broken JSON yields a discarded value, which is not an object, so the
  // alerts start empty.
  auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return;
  MutexLock lock(mu_);
  // value() throws when a field has another type than its default. Entries read before that stay;
  // the rest of the file is skipped, including the reports if a condition was at fault.
  try {
    for (const auto& e : doc.value("conditions", nlohmann::json::array())) {
      auto kind = kindNamed(e.value("kind", ""));
      if (!kind) continue;
      conditions_.push_back(Condition{.kind = *kind,
                                      .key = e.value("key", ""),
                                      .what = e.value("what", ""),
                                      .since = fromMillis(e.value("since_ms", int64_t(0))),
                                      .announcedDay = e.value("announced_day", ""),
                                      .on = e.value("on", false),
                                      .announced = e.value("announced", false)});
    }
    for (const auto& e : doc.value("reports", nlohmann::json::array())) {
      // A report without a time counts as from the epoch, so the first deliver() drops it as too
      // old.
      reports_.push_back(Report{.id = nextId_++,
                                .text = e.value("text", ""),
                                .arose = fromMillis(e.value("arose_ms", int64_t(0)))});
    }
  } catch (const nlohmann::json::exception&) {
    // A file of another shape: what could be read is kept.
  }
  woken_ = !reports_.empty();
}

// ------------------------------------------------------------------ sources

std::optional<std::string> lowSpaceText(const std::string& folder,
                                        const platform::VolumeSpace& space) {
  // A total of zero gives no share to compute, and the division below would fail to give a figure.
  if (space.total == 0) return std::nullopt;
  // The 5 % rule in whole numbers: of 100 GiB, 4 GiB free is low (80 < 100), while exactly 5 GiB
  // is not (100 < 100 is false).
  const bool low = space.available < kGiB || space.available * 20 < space.total;
  if (!low) return std::nullopt;
  return fmt::format("Little disk space left for the archive ({}): {} free of {} ({:.1f} %)",
                     folder, sizeText(space.available), sizeText(space.total),
                     100.0 * double(space.available) / double(space.total));
}

void lookAtConditions(Alerts& alerts, const AlertLook& look, const Config& config,
                      const Timings& timings, std::chrono::system_clock::time_point now) {
  if (look.hold.active()) {
    const auto since = look.hold.since();
    // A hold still shorter than the limit neither raises nor clears. With a limit of 30 and an
    // alertMinute of one minute, a hold since 10:00 is raised at the first look from 10:30 on, and
    // the alert says since 10:00.
    if (now - since >= config.AlertAfterMinutes * timings.alertMinute) {
      // The plain words first, for the installer; the terminal's own after.
      const std::string reason = look.hold.reason();
      alerts.raise(
          AlertKind::hold, "",
          "Terminal unavailable, sales wait in the inbox: " +
              (reason.empty() ? look.hold.cause() : reason + " (" + look.hold.cause() + ")"),
          since);
    }
  } else {
    alerts.clear(AlertKind::hold, "");
  }

  if (!config.ArchiveDir.empty()) {
    auto space =
        look.space ? look.space(config.ArchiveDir) : platform::volumeSpace(config.ArchiveDir);
    // When the room cannot be read, the condition stays as it was.
    if (space) {
      if (auto low = lowSpaceText(config.ArchiveDir, *space)) {
        // The time counts only when the condition goes on; later looks just refresh the figures in
        // the text.
        alerts.raise(AlertKind::lowSpace, "", *low, now);
      } else {
        alerts.clear(AlertKind::lowSpace, "");
      }
    }
  }

  // Gone only when the system says so: an error folder on a drive that is
  // away for a moment ends nothing.
  for (const auto& path : alerts.keysOn(AlertKind::fileLeft)) {
    auto there = platform::statFile(path);
    if (!there && there.error().isNotFound()) alerts.clear(AlertKind::fileLeft, path);
  }
}

void watchAlerts(Alerts& alerts, const AlertLook& look, const ConfigStore& config,
                 const Timings& timings, std::stop_token stop) {
  // Looking comes first so that what it finds goes out in the same round. The configuration is
  // fetched anew each round, so a changed one takes effect without a restart.
  do {
    lookAtConditions(alerts, look, *config.current(), timings, std::chrono::system_clock::now());
    alerts.deliver(stop);
  } while (alerts.waitForWork(stop, timings.alertPeriod));
}

std::string fileLeftText(const std::string& path, const std::string& reason) {
  return fmt::format(
      "Sale left in the error folder for a person, the terminal may have signed it: "
      "{} - {}",
      path, reason);
}

}  // namespace zrn
