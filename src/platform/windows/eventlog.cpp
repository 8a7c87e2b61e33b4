#include "platform/eventlog.h"

#include <windows.h>

#include <utility>

#include "platform/windows/winutil.h"

namespace zrn::platform {
namespace {

// ReportEvent refuses a text longer than this (in UTF-16 units).
constexpr std::size_t kMaxText = 31839;

WORD windowsType(EventType type) {
  switch (type) {
    case EventType::warning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::error:
      return EVENTLOG_ERROR_TYPE;
    case EventType::information:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

EventLog::EventLog(std::string source) : source_(std::move(source)) {}

EventLog::~EventLog() {
  if (handle_ != nullptr) DeregisterEventSource(static_cast<HANDLE>(handle_));
}

bool EventLog::write(EventType type, std::uint16_t id, std::string_view message) {
  std::wstring text = win::wideFromUtf8(message);
  if (text.size() > kMaxText) {
    text.resize(kMaxText);
    // Not half a surrogate pair.
    if (IS_HIGH_SURROGATE(text.back())) text.pop_back();
  }
  HANDLE source;
  {
    MutexLock lock(mu_);
    if (handle_ == nullptr) {
      handle_ = RegisterEventSourceW(nullptr, win::wideFromUtf8(source_).c_str());
    }
    source = static_cast<HANDLE>(handle_);
  }
  if (source == nullptr) return false;
  // The handle serves concurrent reports; only its registration is serialised.
  const wchar_t* strings[] = {text.c_str()};
  return ReportEventW(source, windowsType(type), 0, id, nullptr, 1, 0, strings, nullptr) != FALSE;
}

}  // namespace zrn::platform
