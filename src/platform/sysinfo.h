// The machine identifier that names this computer in portal reports.
//
// Windows: the hardware UUID as "wmic csproduct get UUID" reports it. WMIC
// is run by its full path in the system folder (never a bare name that the
// search path or the current folder could resolve to another program); its
// standard output is split at every line feed, the second piece is taken and
// white space (carriage returns included) is trimmed from both ends.
// Windows 11 no longer ships WMIC by default, so when it is missing or fails
// the same UUID is read from the firmware's SMBIOS table (the source WMIC
// reports), and failing that the installation's MachineGuid from the
// registry; the error is WMIC's when all three fail.
//
// Linux: the contents of /etc/machine-id (or /var/lib/dbus/machine-id when
// that is missing), trimmed.
//
// Read anew on every call; thread-safe. Fails with the cause alone (the
// caller adds its own context): the program could not be started, ended with
// a failure, or gave no identifier; or the file could not be read or was
// empty. A `stop` requested while WMIC runs kills it, and the call fails
// with Error::cancelled() at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zrn::platform {

[[nodiscard]] Result<std::string> machineIdentifier(std::stop_token stop = {});

// The parsing rule for WMIC's output described above, shared by every OS so
// that it is tested everywhere.
[[nodiscard]] Result<std::string> parseWmicUuidOutput(std::string_view output);

// The system UUID of an SMBIOS structure table (the structures themselves,
// without the header Windows puts in front), written as WMIC writes it:
// upper-case hex in 8-4-4-4-12 groups, the first three fields read
// little-endian as SMBIOS 2.6 and later store them. None when the table has
// no System Information structure or its UUID is unset (all 00 or all FF).
[[nodiscard]] std::optional<std::string> smbiosSystemUuid(std::span<const std::uint8_t> table);

// The size of the volume that holds `path` (an existing file or folder) and
// the room left on it for this process, in bytes (POSIX statvfs: the blocks
// available to an unprivileged user; Windows GetDiskFreeSpaceExW: the bytes
// free to the caller, quotas counted). Fails with the OS error, e.g. for a
// path that does not exist. Thread-safe.
struct VolumeSpace {
  std::uint64_t available = 0;
  std::uint64_t total = 0;
};
[[nodiscard]] Result<VolumeSpace> volumeSpace(const std::string& path);

}  // namespace zrn::platform
