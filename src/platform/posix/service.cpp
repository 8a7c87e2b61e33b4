/*
 * Installs, controls and queries a service by writing a systemd unit file and running systemctl.
 * The functions in the systemd namespace take a Layout, which names the folders and programs they
 * use, and the plain functions at the end call them with systemLayout(). Whether the unit file
 * exists decides if a service counts as installed; no other record is kept. Commands whose exit
 * status matters go through run, which turns a failure into a readable error, while query reads
 * the output of systemctl itself.
 */
#include "platform/service.h"

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/posix/systemd.h"
#include "platform/process.h"

namespace zrn::platform {
namespace systemd {
namespace {

Error notInstalled(const ServiceSpec& definition) {
  return Error("service " + definition.name + " is not installed");
}

// A service named "agent" in /etc/systemd/system gives /etc/systemd/system/agent.service.
std::string unitPath(const Layout& layout, const ServiceSpec& definition) {
  return utf8FromPath(pathFromUtf8(layout.unitDir) / pathFromUtf8(unitName(definition)));
}

// systemd's own test whether it is the init system (sd_booted).
Result<void> requireSystemd(const Layout& layout) {
  if (!platform::exists(layout.runtimeDir)) {
    return fail("systemd is not running on this system (" + layout.runtimeDir + " does not exist)");
  }
  return {};
}

// Only the end is trimmed. stateOf compares whole words, so the "active\n" that systemctl prints
// has to become "active" first.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

// Runs `program` with `args`; its output when it succeeded. A failure reads
// "<program's name> <args>: <what it wrote>".
Result<std::string> run(const std::string& program, const std::vector<std::string>& args) {
  // Errors show the bare program name, as in "systemctl enable agent.service", without its folder.
  std::string shown = utf8FromPath(pathFromUtf8(program).filename());
  for (const auto& a : args) shown += " " + a;
  auto ran = runProcess(program, args, {}, std::chrono::minutes(5));
  if (!ran) return fail(ran.error().wrap(shown));
  if (ran->timedOut) return fail(shown + ": no answer within 5 minutes");
  if (ran->exitCode != 0) {
    // Standard output is used only when standard error is wholly empty, and the exit status only
    // when the chosen text is blank after trimming, so the message never ends at the colon.
    std::string said = trimmed(ran->err.empty() ? ran->out : ran->err);
    if (said.empty()) said = "exit status " + std::to_string(ran->exitCode);
    return fail(shown + ": " + said);
  }
  return ran->out;
}

Result<std::string> systemctl(const Layout& layout, const std::vector<std::string>& args) {
  return run(layout.systemctl, args);
}

// A value for an ExecStart= line: one word, in double quotes, with the
// characters that systemd would otherwise read as escapes, specifiers or
// variables written as themselves.
std::string quotedArgument(const std::string& value) {
  // For example /opt/50%/$x becomes "/opt/50%%/$$x", which systemd reads back as the original
  // path.
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A free-text value (Description=): only specifiers need escaping.
std::string textValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Whether the system knows a user of this name.
bool userExists(const std::string& name) {
  struct passwd entry{};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwnam_r returns 0 with a null result for an unknown name, so both parts are needed. A
  // lookup that fails also counts as no such user. The buffer holds the strings that entry points
  // to.
  return ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
         found != nullptr;
}

// A path that may be given to the service's user: absolute, and deeper than
// a folder right under the root.
Result<void> requireGivable(const std::string& path, const std::string& account) {
  // Normalizing first keeps ".." from adding depth: /srv/../etc becomes /etc, one part, and is
  // refused, while /var/lib/agent has three and passes. The empty part that a trailing slash
  // leaves is not counted, so /srv/ is refused too.
  const auto p = pathFromUtf8(path).lexically_normal();
  const auto below = p.relative_path();
  const auto parts =
      std::count_if(below.begin(), below.end(), [](const auto& part) { return !part.empty(); });
  if (!p.is_absolute() || parts < 2) {
    return fail("will not give " + path + " to the user " + account +
                ": only an absolute path below a folder of the root");
  }
  return {};
}

// The service's user, created when missing, and what it must own.
Result<void> prepareAccount(const Layout& layout, const ServiceSpec& definition) {
  const std::string& account = definition.account;
  // Both lists are checked before anything is changed, so a refused path leaves no new user,
  // folder or owner behind.
  for (const auto& path : definition.ownedFolders) {
    if (auto ok = requireGivable(path, account); !ok) return ok;
  }
  for (const auto& path : definition.ownedPaths) {
    if (auto ok = requireGivable(path, account); !ok) return ok;
  }
  if (!userExists(account)) {
    // The executable's folder is only recorded as the home; --no-create-home keeps useradd from
    // making it.
    const std::string home = utf8FromPath(pathFromUtf8(definition.executable).parent_path());
    if (auto made =
            run(layout.useradd, {"--system", "--user-group", "--no-create-home", "--home-dir", home,
                                 "--shell", "/usr/sbin/nologin", account});
        !made) {
      return fail(made.error());
    }
  }
  // The colon with no group after it makes chown set the user's login group along with the owner.
  const std::string owner = account + ":";
  // chown fails when it is given no path, hence the test. The folders are created first because
  // they may not exist yet, and -R then covers what they already contain.
  if (!definition.ownedFolders.empty()) {
    for (const auto& folder : definition.ownedFolders) {
      if (auto made = createDirectories(folder); !made) {
        return fail(made.error().wrap("failed to create " + folder));
      }
    }
    std::vector<std::string> args{"-R", owner};
    args.insert(args.end(), definition.ownedFolders.begin(), definition.ownedFolders.end());
    if (auto given = run(layout.chown, args); !given) return fail(given.error());
  }
  // Each path itself, a symbolic link too, never what a link points at
  // (-h); paths that do not exist are passed by.
  std::vector<std::string> args{"-h", owner};
  for (const auto& path : definition.ownedPaths) {
    struct stat st{};
    // lstat looks at the link itself, so a link whose target is missing is still passed to chown.
    if (::lstat(path.c_str(), &st) == 0) args.push_back(path);
  }
  // The option and the owner are always there, so more than two entries means that at least one
  // path was found.
  if (args.size() > 2) {
    if (auto given = run(layout.chown, args); !given) return fail(given.error());
  }
  return {};
}

// The check for systemd comes first, so a system without it is reported as such and not as a
// missing service.
Result<void> requireInstalled(const Layout& layout, const ServiceSpec& definition) {
  if (auto running = requireSystemd(layout); !running) return running;
  if (!platform::exists(unitPath(layout, definition))) return fail(notInstalled(definition));
  return {};
}

// The verb goes to systemctl unchanged. Testing for the unit file beforehand gives the caller the
// plain "not installed" error instead of systemctl's own wording.
Result<void> control(const Layout& layout, const ServiceSpec& definition, const std::string& verb) {
  if (auto installed = requireInstalled(layout, definition); !installed) return installed;
  if (auto done = systemctl(layout, {verb, unitName(definition)}); !done) return fail(done.error());
  return {};
}

ServiceState stateOf(const std::string& active) {
  if (active == "active" || active == "reloading") return ServiceState::running;
  // A failed unit has no running process, so it counts as stopped. Words not listed here, such as
  // "unknown", end up as other.
  if (active == "inactive" || active == "failed") return ServiceState::stopped;
  if (active == "activating") return ServiceState::startPending;
  if (active == "deactivating") return ServiceState::stopPending;
  return ServiceState::other;
}

// The value of the first "key=" line of a unit.
std::string unitValue(const std::string& unit, const std::string& key) {
  size_t at = 0;
  while (at < unit.size()) {
    size_t end = unit.find('\n', at);
    if (end == std::string::npos) end = unit.size();
    std::string_view line(unit.data() + at, end - at);
    // The "=" is part of the match, so ExecStart does not find an ExecStartPre= line. The value
    // comes back as written, with its quotes and doubled characters, and sections are not told
    // apart. A key that is not found gives an empty string.
    if (line.starts_with(key + "=")) return std::string(line.substr(key.size() + 1));
    at = end + 1;
  }
  return {};
}

}  // namespace

Layout systemLayout() {
  Layout layout{"/run/systemd/system", "/etc/systemd/system", "/usr/bin/systemctl",
                "/usr/sbin/useradd", "/usr/bin/chown"};
  // The pairs hold pointers into layout, so the assignment changes the result. The second place is
  // taken only when the first is missing and the second exists; with neither, the first stays and
  // running it fails later.
  for (auto [program, other] :
       {std::pair{&layout.systemctl, "/bin/systemctl"}, std::pair{&layout.useradd, "/sbin/useradd"},
        std::pair{&layout.chown, "/bin/chown"}}) {
    if (!platform::exists(*program) && platform::exists(other)) *program = other;
  }
  return layout;
}

std::string unitName(const ServiceSpec& definition) { return definition.name + ".service"; }

Result<std::string> unitText(const ServiceSpec& definition) {
  // A line break would end the line early and let systemd read the rest as a setting of its own,
  // so such values are refused, not escaped.
  for (const auto* field : {&definition.name, &definition.displayName, &definition.description,
                            &definition.executable, &definition.account}) {
    if (field->find_first_of("\r\n") != std::string::npos) {
      return fail("a unit file cannot hold the line break in \"" + *field + "\"");
    }
  }
  std::string unit;
  unit += "# " + definition.description + "\n";
  unit += "[Unit]\n";
  unit += "Description=" + textValue(definition.displayName) + "\n";
  unit += "Wants=network-online.target\n";
  unit += "After=network-online.target\n";
  unit += "\n[Service]\n";
  unit += "Type=simple\n";
  // Without a User= line systemd runs a system service as root, which is what an empty account
  // leads to.
  if (!definition.account.empty()) unit += "User=" + definition.account + "\n";
  // systemd takes the rest of this line as one path, so it is not quoted like ExecStart and only
  // "%" is doubled.
  unit += "WorkingDirectory=" +
          textValue(utf8FromPath(pathFromUtf8(definition.executable).parent_path())) + "\n";
  unit += "ExecStart=" + quotedArgument(definition.executable) + "\n";
  // A clean exit is final; after a failure systemd waits the five seconds below before starting
  // the program again.
  unit += "Restart=on-failure\n";
  unit += "RestartSec=5\n";
  unit += "\n[Install]\n";
  // This is the target that "enable" links the unit to, and so what makes it start at boot.
  unit += "WantedBy=multi-user.target\n";
  return unit;
}

// Registers the service for the next boot but does not start it. The unit text is built before the
// account is prepared, so a bad definition changes nothing. Once prepareAccount has run, a later
// failure leaves the user and the new folders in place; only the unit file is taken back.
Result<void> install(const Layout& layout, const ServiceSpec& definition) {
  if (auto running = requireSystemd(layout); !running) return running;
  const std::string path = unitPath(layout, definition);
  if (platform::exists(path)) return fail("service " + definition.name + " already exists");
  auto text = unitText(definition);
  if (!text) return fail(text.error());
  if (!definition.account.empty()) {
    if (auto prepared = prepareAccount(layout, definition); !prepared) return prepared;
  }
  if (auto written = writeFileAtomic(path, *text); !written) return written;
  // systemd has to read the new file before the unit is enabled. Either failure ends up in
  // enabled, so one cleanup serves both.
  auto enabled = systemctl(layout, {"daemon-reload"});
  if (enabled) enabled = systemctl(layout, {"enable", unitName(definition)});
  if (!enabled) {
    // No half-installed unit stays behind.
    (void)removeFile(path);
    (void)systemctl(layout, {"daemon-reload"});
    // The results of the cleanup are dropped so that the caller gets the error that caused it.
    return fail(enabled.error());
  }
  return {};
}

Result<void> uninstall(const Layout& layout, const ServiceSpec& definition) {
  if (auto installed = requireInstalled(layout, definition); !installed) return installed;
  // Disabling needs the [Install] section to find the links it must remove, so it comes before the
  // file is deleted. The account and the folders it owns are left alone.
  if (auto disabled = systemctl(layout, {"disable", unitName(definition)}); !disabled) {
    return fail(disabled.error());
  }
  if (auto removed = removeFile(unitPath(layout, definition)); !removed) return removed;
  // Without the reload systemd would go on knowing the unit from memory. The file is already gone
  // here, so after a failure a second uninstall reports the service as not installed.
  if (auto reloaded = systemctl(layout, {"daemon-reload"}); !reloaded)
    return fail(reloaded.error());
  return {};
}

Result<void> start(const Layout& layout, const ServiceSpec& definition) {
  return control(layout, definition, "start");
}
Result<void> stop(const Layout& layout, const ServiceSpec& definition) {
  return control(layout, definition, "stop");
}
Result<void> restart(const Layout& layout, const ServiceSpec& definition) {
  return control(layout, definition, "restart");
}

// A missing unit file is an ordinary answer, an empty optional inside a successful Result; an
// error means that the state could not be found out.
Result<std::optional<ServiceInfo>> query(const Layout& layout, const ServiceSpec& definition) {
  if (auto running = requireSystemd(layout); !running) return fail(running.error());
  auto unit = readFile(unitPath(layout, definition));
  if (!unit) {
    if (unit.error().isNotFound()) return std::optional<ServiceInfo>();
    return fail(unit.error());
  }
  ServiceInfo info;
  // Both values are as the unit file has them, so the command keeps its quotes and a "%" in the
  // name stays doubled. The description comes from the definition instead.
  info.command = unitValue(*unit, "ExecStart");
  info.displayName = unitValue(*unit, "Description");
  info.description = definition.description;
  // is-active and is-enabled answer through their exit status as well as
  // their output; the output is what counts here.
  auto active = runProcess(layout.systemctl, {"is-active", unitName(definition)}, {},
                           std::chrono::minutes(1));
  // run is avoided because is-active exits nonzero for a stopped service, which run would turn
  // into an error. Only a failure to run systemctl is one here.
  if (!active) return fail(active.error().wrap("systemctl is-active"));
  info.state = stateOf(trimmed(active->out));
  auto enabled = runProcess(layout.systemctl, {"is-enabled", unitName(definition)}, {},
                            std::chrono::minutes(1));
  if (!enabled) return fail(enabled.error().wrap("systemctl is-enabled"));
  // Only the exact word counts: "disabled", "static" and "enabled-runtime" all give false.
  info.automaticStart = trimmed(enabled->out) == "enabled";
  return std::optional<ServiceInfo>(std::move(info));
}

}  // namespace systemd

const char* serviceManagerName() { return "systemd"; }

Result<void> installService(const ServiceSpec& definition) {
  return systemd::install(systemd::systemLayout(), definition);
}
// Succeeds without touching the system: the unit text written by install already holds the restart
// settings.
Result<void> configureInstalledService(const ServiceSpec&) { return {}; }

Result<void> uninstallService(const ServiceSpec& definition) {
  return systemd::uninstall(systemd::systemLayout(), definition);
}
Result<void> startService(const ServiceSpec& definition) {
  return systemd::start(systemd::systemLayout(), definition);
}
// The caller's timeout is not used, here or in restartService: run gives systemctl five minutes in
// either case.
Result<void> stopService(const ServiceSpec& definition, std::chrono::milliseconds) {
  return systemd::stop(systemd::systemLayout(), definition);
}
Result<void> restartService(const ServiceSpec& definition, std::chrono::milliseconds) {
  return systemd::restart(systemd::systemLayout(), definition);
}
Result<std::optional<ServiceInfo>> queryService(const ServiceSpec& definition) {
  return systemd::query(systemd::systemLayout(), definition);
}

// systemd runs the agent as a plain process and stops it with SIGTERM,
// which the foreground run handles.
Result<bool> runAsService(const ServiceSpec&, const ServiceCallbacks&) { return false; }

}  // namespace zrn::platform
