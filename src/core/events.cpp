/*
 * Routes event entries to one writer shared by the whole process. reportEvent copies that writer
 * under the mutex and then calls the copy; setEventWriter swaps it, and useSystemEventLog installs
 * one that writes to the operating system's log. Entries reported before a writer is installed are
 * dropped.
 */
#include "core/events.h"

#include <utility>

#include "base/mutex.h"
#include "core/version.h"
#include "platform/eventlog.h"

namespace zrn {

namespace {

struct Installed {
  Mutex mu;
  EventWriter writer GUARDED_BY(mu);
};

Installed& installed() {
  static Installed installed;
  return installed;
}

platform::EventType typeOf(Event event) {
  switch (event) {
    case Event::fatal:
    case Event::errorFiling:
      return platform::EventType::error;
    case Event::holdStarted:
    case Event::alertRaised:
      return platform::EventType::warning;
    case Event::started:
    case Event::stopped:
    case Event::holdEnded:
    case Event::alertEnded:
      break;
  }
  return platform::EventType::information;
}

}  // namespace

EventWriter setEventWriter(EventWriter writer) {
  Installed& in = installed();
  MutexLock lock(in.mu);
  return std::exchange(in.writer, std::move(writer));
}

void reportEvent(Event event, std::string_view text) {
  EventWriter writer;
  {
    Installed& in = installed();
    MutexLock lock(in.mu);
    // Copied so that the call below runs without the mutex: a slow writer then blocks no other
    // reporting thread here.
    writer = in.writer;
  }
  if (writer) writer(event, text);
}

void useSystemEventLog() {
  // Lives until the process ends: a fatal error reports from any thread at
  // any time.
  static platform::EventLog* log = new platform::EventLog(kServiceName);
  setEventWriter([](Event event, std::string_view text) {
    (void)log->write(typeOf(event), static_cast<std::uint16_t>(event), text);
  });
}

}  // namespace zrn
