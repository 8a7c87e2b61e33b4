// Alerts: the installer is told, through the portal's error reports, when a
// shop needs a person, once per condition per day and again when it ends.
//
// A condition is a kind and a key (the key tells apart conditions of one
// kind: a file's path, a folder, a day; empty where there is one of the
// kind). Its sources call raise() while it holds (as often as they like)
// and clear() when it is over. The first raise() of a local day announces
// it: "WARNING: Alert: <what> (since <time>)" in the agent log,
// Event::alertRaised in the system's event log and, with [Portal] URL set,
// the portal report "Alert: <what> (since <time>)" (event type "error").
// A condition still on at a later day is announced again that day (by
// deliver()); one that ends after it was announced is announced as over:
// "Alert ended: <what> (since <time>, ended <time>)" in the log, as
// Event::alertEnded and to the portal. A condition that begins again on a
// day it was announced already is not announced again that day, nor is its
// end.
//
// The conditions and the reports not yet taken by the portal are kept in a
// small file (written whole through a temporary file) and read back at the
// next start, so a restart does not announce again what was announced that
// day, and a report does not get lost with the process. A report is noted
// as sent when the portal has answered: a process killed in between sends
// it once more at its next start.
//
// Reports are sent only by deliver(), which the watch (watchAlerts) calls
// once per Timings::alertPeriod and soon after each announcement, on a
// thread of its own: raise() and clear() write the file and the log and
// never wait for the portal. Reports go out in the order they arose; the
// first that fails ends the round (the portal is likely away), and it is
// tried again at the next one. A report the portal has not taken a day
// after it arose is dropped ("Alert not delivered to the portal: ..."); at
// most kMaxWaiting reports wait (the oldest go first). Without [Portal] URL
// no report is queued: the log and the event log still say it.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "core/config.h"
#include "core/config_store.h"
#include "core/log.h"
#include "core/terminal_hold.h"
#include "core/timings.h"
#include "platform/sysinfo.h"

namespace zrn {

// The kinds, with the key each source uses and who raises and clears it.
enum class AlertKind {
  // The terminal hold has lasted longer than [Portal] AlertAfterMinutes; key
  // empty; the watch (lookAtConditions).
  hold,
  // A sale the terminal may have signed waits in the error folder for a
  // person; key: the INP's path there; raised by its filing
  // (moveToErrorForAPerson, intake/filing.h), cleared by the watch once the
  // file has left.
  fileLeft,
  // The check of a day against the terminal's journal failed (findings for
  // a person, or it could not finish); key: that day, YYYY-MM-DD; since:
  // when the check found it; cleared when a later check of that day passes.
  dailyCheck,
  // A watched folder is gone; key: the folder as configured; since: when it
  // was first missed; cleared when it is back.
  folderGone,
  // Little room left on the archive's volume (lowSpaceText); key empty; the
  // watch.
  lowSpace,
  // The previous run did not reach "stopped"; key empty; raised at the start
  // (app/host.h), cleared when the agent runs.
  uncleanStop,
};

// The kind's name in the alert file ("hold", "file_left", ...).
std::string_view alertKindName(AlertKind kind);

// Sends one alert text to the portal of `config`; `stop` abandons it.
using AlertSender = std::function<Result<void>(const Config& config, const std::string& text,
                                               std::stop_token stop)>;

class Alerts {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  using Clock = std::function<TimePoint()>;

  static constexpr size_t kMaxWaiting = 100;
  static constexpr std::chrono::hours kDeliveryPatience{24};

  // Reads the alert file at `statePath` (missing or unreadable: nothing
  // known). `send` defaults to the portal's error report (sendTelemetry
  // with Timings::telemetryTimeout); `clock` to the system clock. The local
  // day of a time is the platform's (platform::toLocalTime).
  Alerts(std::string statePath, const ConfigStore& config, Logger& logger, const Timings& timings,
         AlertSender send = {}, Clock clock = {});
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  // The condition (`kind`, `key`) holds: `what` says what (one sentence,
  // without the time), `since` since when. A condition already on keeps
  // the `since` of its start and takes the newest `what`.
  void raise(AlertKind kind, const std::string& key, const std::string& what, TimePoint since);
  // The condition is over (nothing happens when it was not on).
  void clear(AlertKind kind, const std::string& key);

  bool isOn(AlertKind kind, const std::string& key) const;
  // The keys of the conditions of `kind` that are on.
  std::vector<std::string> keysOn(AlertKind kind) const;
  // Reports waiting for the portal.
  size_t waiting() const;

  // Announces again the conditions still on from an earlier day, then sends
  // the waiting reports in order until one fails or `stop` is requested.
  void deliver(std::stop_token stop);

  // Waits until an announcement queued a report, `period` passed or
  // `stop`; false on the stop.
  bool waitForWork(std::stop_token stop, std::chrono::milliseconds period);

  const std::string& path() const { return path_; }

 private:
  struct Condition {
    AlertKind kind;
    std::string key;
    std::string what;
    TimePoint since;
    std::string announcedDay;  // local YYYY-MM-DD of the last announcement
    bool on = false;
    bool announced = false;  // this spell was announced (its end will be)
  };
  struct Report {
    uint64_t id = 0;
    std::string text;
    TimePoint arose;
    bool failedOnce = false;
  };

  std::string today(TimePoint now) const;
  Condition* find(AlertKind kind, const std::string& key) REQUIRES(mu_);
  void announce(Condition& c, TimePoint now) REQUIRES(mu_);
  void announceEnd(const Condition& c, TimePoint now) REQUIRES(mu_);
  void queue(std::string text, TimePoint now) REQUIRES(mu_);
  void dropStale(TimePoint now) REQUIRES(mu_);
  void load();
  void save() REQUIRES(mu_);

  const std::string path_;
  const ConfigStore& config_;
  Logger& logger_;
  const Timings& timings_;
  const AlertSender send_;
  const Clock clock_;

  mutable Mutex mu_;
  CondVarAny work_;
  bool woken_ GUARDED_BY(mu_) = false;
  std::vector<Condition> conditions_ GUARDED_BY(mu_);
  std::deque<Report> reports_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 1;
  bool saveFailed_ GUARDED_BY(mu_) = false;
};

// The rule of the low-space alert: under 1 GB or under 5 % of the volume
// left. The sentence for the alert when it holds, else none.
std::optional<std::string> lowSpaceText(const std::string& folder,
                                        const platform::VolumeSpace& space);

// What the watch looks at itself, besides what other parts raise.
struct AlertLook {
  const TerminalHold& hold;
  // The room on a volume; the platform's, tests pass their own.
  std::function<Result<platform::VolumeSpace>(const std::string& folder)> space;
};

// One look at the conditions the agent sees for itself: the hold (on for
// longer than AlertAfterMinutes × Timings::alertMinute), the room on the
// archive's volume, and the files left for a person that are no longer in
// the error folder (their condition ends).
void lookAtConditions(Alerts& alerts, const AlertLook& look, const Config& config,
                      const Timings& timings, std::chrono::system_clock::time_point now);

// The watch: looks and delivers at once, then once per Timings::alertPeriod
// and after each announcement, until `stop`. For a background task.
void watchAlerts(Alerts& alerts, const AlertLook& look, const ConfigStore& config,
                 const Timings& timings, std::stop_token stop);

// The text of the alert for a sale filed in the error folder whose outcome
// is not known (the terminal may have signed it): `path` is where it lies.
std::string fileLeftText(const std::string& path, const std::string& reason);

}  // namespace zrn
