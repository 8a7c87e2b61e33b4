// How watchers name the file of an event (platform-internal).
#pragma once

#include <string>
#include <string_view>

namespace zrn::platform {

// The folder as given to add(), without trailing separators (a root keeps
// its own), joined with `name` by the OS's preferred separator; the folder
// itself when `name` is empty.
std::string watchEventPath(std::string_view dir, std::string_view name);

}  // namespace zrn::platform
