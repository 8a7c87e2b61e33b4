#include "core/events.h"

#include <mutex>
#include <utility>

#include "core/version.h"
#include "platform/eventlog.h"

namespace zrn {

namespace {

std::mutex& writerMutex() {
  static std::mutex mu;
  return mu;
}

EventWriter& installed() {
  static EventWriter writer;  // guarded by writerMutex()
  return writer;
}

platform::EventType typeOf(Event event) {
  switch (event) {
    case Event::fatal:
    case Event::errorFiling:
      return platform::EventType::error;
    case Event::holdStarted:
      return platform::EventType::warning;
    case Event::started:
    case Event::stopped:
    case Event::holdEnded:
      break;
  }
  return platform::EventType::information;
}

}  // namespace

EventWriter setEventWriter(EventWriter writer) {
  std::lock_guard lock(writerMutex());
  return std::exchange(installed(), std::move(writer));
}

void reportEvent(Event event, std::string_view text) {
  EventWriter writer;
  {
    std::lock_guard lock(writerMutex());
    writer = installed();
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
