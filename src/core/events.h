// Entries in the system's event log (platform/eventlog.h) for those who
// watch the machine rather than the agent's log: the agent started and
// stopped, a fatal error, a terminal hold's start and end, each file filed
// as an error, and each alert to the installer and its end. The text of an entry is the log line of
// the event (or, where the log has none, a short sentence); it never holds a setting's value. Each
// event has its own id, for filters and alarms.
//
// Entries go to the writer installed for the process; with none installed
// (unit tests) they are dropped. The entry point installs the system's
// event log. Reporting never fails and never throws. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace zrn {

enum class Event : std::uint16_t {
  started = 1,      // information
  stopped = 2,      // information
  fatal = 3,        // error: the process ends
  holdStarted = 4,  // warning: files wait in the inbox
  holdEnded = 5,    // information
  errorFiling = 6,  // error: one file in the error folder, with its reason
  alertRaised = 7,  // warning: the installer is alerted (telemetry/alerts.h)
  alertEnded = 8,   // information: the alert's condition ended
};

using EventWriter = std::function<void(Event event, std::string_view text)>;

// Installs `writer` for the process and returns the one it replaces.
EventWriter setEventWriter(EventWriter writer);

// Hands one entry to the installed writer, if any.
void reportEvent(Event event, std::string_view text);

// Installs the system's event log, under the service's event-log source.
void useSystemEventLog();

}  // namespace zrn
