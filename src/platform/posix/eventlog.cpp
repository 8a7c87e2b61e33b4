/*
 * Keeps the source name but writes nothing: each write reports false, whatever its arguments.
 */
#include "platform/eventlog.h"

#include <utility>

namespace zrn::platform {

EventLog::EventLog(std::string source) : source_(std::move(source)) {}

EventLog::~EventLog() = default;

bool EventLog::write(EventType, std::uint16_t, std::string_view) { return false; }

}  // namespace zrn::platform
