// The systemd side of the service operations. systemd cannot run in a test,
// so a small stand-in for systemctl records its arguments; the unit files
// are real files in a folder of the test's own.
#include "platform/posix/systemd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs.h"
#include "support/fixtures.h"

namespace zrn::platform::systemd {
namespace {

using testing::TempDir;

// Run as root: the unit and the verbs alone.
const ServiceSpec kSpec{
    "Kavrena",
    "Kavrena - Automatic Fiscal Invoice Processing",
    "Monitors directory for Q-LEDGER INP files and processes fiscal invoices via ZRN API",
    "/opt/kavrena/zrnagent",
    {},
    {},
    {}};

ServiceSpec asUser(std::string account) {
  ServiceSpec definition = kSpec;
  definition.account = std::move(account);
  return definition;
}

TEST(SystemdUnit, WholeUnit) {
  auto unit = unitText(asUser("kavrena"));
  ASSERT_TRUE(unit) << unit.error().message();
  EXPECT_EQ(
      *unit,
      "# Monitors directory for Q-LEDGER INP files and processes fiscal invoices via ZRN API\n"
      "[Unit]\n"
      "Description=Kavrena - Automatic Fiscal Invoice Processing\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "User=kavrena\n"
      "WorkingDirectory=/opt/kavrena\n"
      "ExecStart=\"/opt/kavrena/zrnagent\"\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  EXPECT_EQ(unitName(kSpec), "Kavrena.service");
  // As root, the same unit without User=; still in the executable's folder.
  auto asRoot = unitText(kSpec);
  ASSERT_TRUE(asRoot);
  EXPECT_EQ(asRoot->find("User="), std::string::npos);
  EXPECT_NE(asRoot->find("\nWorkingDirectory=/opt/kavrena\n"), std::string::npos);
}

// Characters that systemd reads as quoting, escapes, specifiers or variables
// stay part of the path; a line break cannot be written at all.
TEST(SystemdUnit, ExecutablePathIsOneLiteralWord) {
  struct Case {
    std::string path;
    std::string execStart;
  };
  const Case cases[] = {
      {"/opt/Kavrena Agent/zrnagent", "ExecStart=\"/opt/Kavrena Agent/zrnagent\"\n"},
      {"/opt/100%/zrnagent", "ExecStart=\"/opt/100%%/zrnagent\"\n"},
      {"/opt/$HOME/zrnagent", "ExecStart=\"/opt/$$HOME/zrnagent\"\n"},
      {"/opt/a\\b/zrnagent", "ExecStart=\"/opt/a\\\\b/zrnagent\"\n"},
      {"/opt/say \"hi\"; rm -rf x/zrnagent",
       "ExecStart=\"/opt/say \\\"hi\\\"; rm -rf x/zrnagent\"\n"},
      {"-/opt/zrnagent", "ExecStart=\"-/opt/zrnagent\"\n"},
  };
  for (const auto& c : cases) {
    ServiceSpec definition = kSpec;
    definition.executable = c.path;
    auto unit = unitText(definition);
    ASSERT_TRUE(unit) << c.path;
    EXPECT_NE(unit->find("\n" + c.execStart), std::string::npos) << *unit;
  }
  ServiceSpec broken = kSpec;
  broken.executable = "/opt/x\n[Service]\nExecStartPre=/bin/evil";
  EXPECT_FALSE(unitText(broken));
  EXPECT_FALSE(unitText(asUser("kavrena\nExecStartPre=/bin/evil")));
  // The working folder keeps a % as a character too.
  ServiceSpec percent = kSpec;
  percent.executable = "/opt/100%/zrnagent";
  EXPECT_NE(unitText(percent)->find("\nWorkingDirectory=/opt/100%%\n"), std::string::npos);
}

// A systemd layout in a temporary folder with a systemctl stand-in that
// appends its arguments to `calls` and fails the verbs named by files
// "fail-<verb>" (writing a complaint to standard error).
class SystemdControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(createDirectories(dir.join("run")));
    ASSERT_TRUE(createDirectories(dir.join("units")));
    layout = {dir.join("run"), dir.join("units"), dir.join("systemctl"), dir.join("useradd"),
              dir.join("chown")};
    // useradd and chown record their arguments as systemctl does.
    for (const char* program : {"useradd", "chown"}) {
      testing::writeFile(dir.join(program), std::string("#!/bin/sh\n"
                                                        "cd \"$(dirname \"$0\")\"\n"
                                                        "echo \"") +
                                                program +
                                                " $*\" >> calls\n"
                                                "if [ -f \"fail-" +
                                                program + "\" ]; then echo \"" + program +
                                                ": refused\" >&2; exit 1; fi\n");
      ASSERT_EQ(::chmod(dir.join(program).c_str(), 0755), 0);
    }
    testing::writeFile(
        layout.systemctl,
        "#!/bin/sh\n"
        "cd \"$(dirname \"$0\")\"\n"
        "echo \"$*\" >> calls\n"
        "if [ -f \"fail-$1\" ]; then echo \"Failed to $1 $2: Access denied\" >&2; exit 1; fi\n"
        "case \"$1\" in is-active) echo active; exit 0;; is-enabled) echo enabled;; esac\n");
    ASSERT_EQ(::chmod(layout.systemctl.c_str(), 0755), 0);
  }
  std::string calls() {
    std::string text = exists(dir.join("calls")) ? testing::readFile(dir.join("calls")) : "";
    (void)removeFile(dir.join("calls"));
    return text;
  }
  std::string unitFile() const { return dir.join("units/Kavrena.service"); }

  TempDir dir;
  Layout layout;
};

TEST_F(SystemdControl, InstallStartStopRestartUninstall) {
  ASSERT_TRUE(install(layout, kSpec));
  EXPECT_EQ(calls(), "daemon-reload\nenable Kavrena.service\n");
  EXPECT_EQ(testing::readFile(unitFile()), *unitText(kSpec));
  struct stat st{};
  ASSERT_EQ(::stat(unitFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto again = install(layout, kSpec);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "service Kavrena already exists");
  EXPECT_EQ(calls(), "");

  ASSERT_TRUE(start(layout, kSpec));
  ASSERT_TRUE(stop(layout, kSpec));
  ASSERT_TRUE(restart(layout, kSpec));
  EXPECT_EQ(calls(), "start Kavrena.service\nstop Kavrena.service\nrestart Kavrena.service\n");

  auto info = query(layout, kSpec);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->state, ServiceState::running);
  EXPECT_TRUE((*info)->automaticStart);
  EXPECT_EQ((*info)->command, "\"/opt/kavrena/zrnagent\"");
  EXPECT_EQ((*info)->displayName, kSpec.displayName);
  calls();

  ASSERT_TRUE(uninstall(layout, kSpec));
  EXPECT_EQ(calls(), "disable Kavrena.service\ndaemon-reload\n");
  EXPECT_FALSE(exists(unitFile()));
  auto gone = query(layout, kSpec);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

TEST_F(SystemdControl, NotInstalled) {
  const std::function<Result<void>()> verbs[] = {
      [&] { return uninstall(layout, kSpec); },
      [&] { return start(layout, kSpec); },
      [&] { return stop(layout, kSpec); },
      [&] { return restart(layout, kSpec); },
  };
  for (const auto& verb : verbs) {
    auto r = verb();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "service Kavrena is not installed");
  }
  EXPECT_EQ(calls(), "");
}

// Where systemd is not the init system, nothing is written and systemctl is
// not asked.
TEST_F(SystemdControl, WithoutSystemdEveryVerbSaysSo) {
  layout.runtimeDir = dir.join("no-systemd");
  const std::string cause =
      "systemd is not running on this system (" + layout.runtimeDir + " does not exist)";
  const std::function<Result<void>()> verbs[] = {
      [&] { return install(layout, kSpec); },
      [&] { return uninstall(layout, kSpec); },
      [&] { return start(layout, kSpec); },
      [&] { return stop(layout, kSpec); },
      [&] { return restart(layout, kSpec); },
      [&]() -> Result<void> {
        auto r = query(layout, kSpec);
        if (!r) return fail(r.error());
        return {};
      },
  };
  for (const auto& verb : verbs) {
    auto r = verb();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), cause);
  }
  EXPECT_FALSE(exists(unitFile()));
  EXPECT_EQ(calls(), "");
}

// A refused enable leaves no unit behind; systemctl's complaint is the cause.
TEST_F(SystemdControl, FailedEnableRemovesTheUnit) {
  testing::writeFile(dir.join("fail-enable"), "");
  auto r = install(layout, kSpec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "systemctl enable Kavrena.service: Failed to enable Kavrena.service: Access denied");
  EXPECT_FALSE(exists(unitFile()));
  EXPECT_EQ(calls(), "daemon-reload\nenable Kavrena.service\ndaemon-reload\n");

  (void)removeFile(dir.join("fail-enable"));
  ASSERT_TRUE(install(layout, kSpec));
  testing::writeFile(dir.join("fail-start"), "");
  auto started = start(layout, kSpec);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(),
            "systemctl start Kavrena.service: Failed to start Kavrena.service: Access denied");
}

// With an account, install creates the user when the system has none, makes
// and gives it the folders the service writes (with what they hold) and the
// installation folder with config.ini (alone), before it writes the unit.
TEST_F(SystemdControl, InstallPreparesTheServiceUser) {
  const std::string inbox = dir.join("data/Inbox");
  const std::string logs = dir.join("logs");
  const std::string home = dir.join("opt");
  struct Case {
    const char* name;
    std::string account;
    const char* failing;  // the stand-in that refuses, or ""
    std::string calls;
    bool installed;
  };
  const std::string useradd = "useradd --system --user-group --no-create-home --home-dir " + home +
                              " --shell /usr/sbin/nologin zrn-no-such-user\n";
  const std::string chown = "chown -R zrn-no-such-user: " + inbox + " " + logs +
                            "\nchown -h zrn-no-such-user: " + home + " " + home + "/config.ini\n";
  const Case cases[] = {
      {"missing user is created", "zrn-no-such-user", "",
       useradd + chown + "daemon-reload\nenable Kavrena.service\n", true},
      {"existing user is kept", "root", "",
       "chown -R root: " + inbox + " " + logs + "\nchown -h root: " + home + " " + home +
           "/config.ini\ndaemon-reload\nenable Kavrena.service\n",
       true},
      {"useradd refused", "zrn-no-such-user", "useradd", useradd, false},
      {"chown refused", "zrn-no-such-user", "chown",
       useradd + "chown -R zrn-no-such-user: " + inbox + " " + logs + "\n", false},
  };
  ASSERT_TRUE(createDirectories(home));
  testing::writeFile(home + "/config.ini", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceSpec definition = asUser(c.account);
    definition.executable = home + "/zrnagent";
    definition.ownedFolders = {inbox, logs};
    definition.ownedPaths = {home, home + "/config.ini"};
    if (*c.failing) testing::writeFile(dir.join(std::string("fail-") + c.failing), "");
    auto r = install(layout, definition);
    EXPECT_EQ(bool(r), c.installed) << (r ? "" : r.error().message());
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(exists(unitFile()), c.installed);
    if (c.installed) {
      EXPECT_NE(testing::readFile(unitFile()).find("\nUser=" + c.account + "\n"),
                std::string::npos);
      EXPECT_TRUE(exists(inbox));
      EXPECT_TRUE(exists(logs));
      ASSERT_TRUE(uninstall(layout, definition));
      calls();
    } else {
      EXPECT_NE(r.error().message().find(std::string(c.failing) + " "), std::string::npos)
          << r.error().message();
      (void)removeFile(dir.join(std::string("fail-") + c.failing));
    }
  }
}

// The files are given themselves: a symbolic link is not followed (-h), and
// a file that a run has not made yet is passed by.
TEST_F(SystemdControl, InstallGivesFilesThemselvesAndPassesMissingOnesBy) {
  const std::string home = dir.join("opt");
  ASSERT_TRUE(createDirectories(home));
  testing::writeFile(home + "/config.ini", "");
  testing::writeFile(home + "/zrnagent.lock", "");
  ASSERT_EQ(::symlink("/etc/passwd", (home + "/status.json").c_str()), 0);
  ServiceSpec definition = asUser("root");
  definition.executable = home + "/zrnagent";
  definition.ownedPaths = {home, home + "/config.ini", home + "/zrnagent.lock",
                           home + "/status.json", home + "/last_invoice.txt"};
  ASSERT_TRUE(install(layout, definition));
  EXPECT_EQ(calls(), "chown -h root: " + home + " " + home + "/config.ini " + home +
                         "/zrnagent.lock " + home +
                         "/status.json\ndaemon-reload\nenable Kavrena.service\n");
}

// Nothing right under the root, and no relative path, is given away; nothing
// runs before that is known.
TEST_F(SystemdControl, InstallGivesNoTopFolderAway) {
  for (const std::string folder :
       {"/", "/var", "/var/", "//var//", "/var/lib/..", "relative/Inbox"}) {
    ServiceSpec definition = asUser("zrn-no-such-user");
    definition.ownedFolders = {folder};
    auto r = install(layout, definition);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error().message(), "will not give " + folder +
                                       " to the user zrn-no-such-user: only an absolute path "
                                       "below a folder of the root");
    EXPECT_EQ(calls(), "");
    EXPECT_FALSE(exists(unitFile()));
  }
}

}  // namespace
}  // namespace zrn::platform::systemd
