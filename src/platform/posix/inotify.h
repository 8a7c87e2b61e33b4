// Translation of inotify records into WatchEvents (platform-internal; split
// out of the watcher so that tests can feed it records the kernel rarely
// produces, such as a queue overflow).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "platform/watcher.h"

namespace zrn::platform {

// The WatchEvent ops of one inotify mask (0 for masks not reported).
unsigned opsFromInotifyMask(uint32_t mask);

// Appends the events of `len` bytes of inotify records to `out`. `dirs` maps
// watch descriptors to their folders; records of unknown descriptors are
// dropped, and IN_IGNORED removes its descriptor from `dirs`. A queue
// overflow yields one event with `overflow` set and an empty path.
void decodeInotifyRecords(const char* buf, size_t len, std::unordered_map<int, std::string>& dirs,
                          std::deque<WatchEvent>& out);

}  // namespace zrn::platform
