// Translation of ReadDirectoryChangesW records into WatchEvents
// (platform-internal; split out of the watcher so that tests can feed it
// records directly).
#pragma once

#include <windows.h>

#include <deque>
#include <string>

#include "platform/watcher.h"

namespace zrn::platform::win {

// The WatchEvent ops of one FILE_ACTION_* (0 for actions not reported).
unsigned opsFromAction(DWORD action);

// Appends the events of `len` bytes of FILE_NOTIFY_INFORMATION records,
// as filled in for the folder `dir`, to `out`. A completion of zero bytes
// means the system's buffer overflowed: one event with `overflow` set.
void decodeNotifyRecords(const BYTE* buf, DWORD len, const std::string& dir,
                         std::deque<WatchEvent>& out);

}  // namespace zrn::platform::win
