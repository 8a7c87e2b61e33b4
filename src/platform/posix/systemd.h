// The service operations of platform/service.h on systemd (POSIX platform
// files only). The places systemd keeps things are a Layout, so that tests
// can point the operations at a folder of their own and at a stand-in for
// systemctl (systemd itself cannot run in a test).
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "platform/service.h"

namespace zrn::platform::systemd {

struct Layout {
  std::string runtimeDir;  // exists while systemd runs as the init system
  std::string unitDir;     // where administrators' unit files go
  std::string systemctl;   // absolute path of systemctl
  std::string useradd;     // absolute path of useradd
  std::string chown;       // absolute path of chown
};

// /run/systemd/system, /etc/systemd/system, and the absolute paths of
// systemctl, useradd and chown (under /usr, or the root's /bin and /sbin
// where only that exists).
Layout systemLayout();

// "<name>.service".
std::string unitName(const ServiceSpec& definition);

// The unit file for `definition`: runs the executable with no arguments as a
// simple service (it stops cleanly on SIGTERM) as `account` (when given),
// in the executable's folder, so that relative paths of config.ini mean
// what they mean beside the executable; restarts it on failure, starts after
// the network is online, and is wanted by multi-user.target. The path is
// quoted and escaped for systemd (%, $, \ and " keep their meaning as
// characters). An error when a field holds a line break, which a unit file
// cannot carry.
[[nodiscard]] Result<std::string> unitText(const ServiceSpec& definition);

// With an `account`: useradd creates it as a system user (its own group, no
// login, the executable's folder as home) when the system has no such user;
// each of `ownedFolders` is created when missing and given to it with all it
// holds, each of `ownedPaths` alone (chown). A folder right under the root
// (/, /var) is refused, never given away.
[[nodiscard]] Result<void> install(const Layout& layout, const ServiceSpec& definition);
[[nodiscard]] Result<void> uninstall(const Layout& layout, const ServiceSpec& definition);
[[nodiscard]] Result<void> start(const Layout& layout, const ServiceSpec& definition);
// systemctl stop waits for the stop itself; an inactive unit stops without error.
[[nodiscard]] Result<void> stop(const Layout& layout, const ServiceSpec& definition);
// systemctl restart: starts the unit when it was not running.
[[nodiscard]] Result<void> restart(const Layout& layout, const ServiceSpec& definition);
[[nodiscard]] Result<std::optional<ServiceInfo>> query(const Layout& layout,
                                                       const ServiceSpec& definition);

}  // namespace zrn::platform::systemd
