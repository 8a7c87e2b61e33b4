// The systemd side of the service operations. systemd cannot run in a test,
// so a small stand-in for systemctl records its arguments; the unit files
// are real files in a folder of the test's own.
#include "platform/posix/systemd.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "platform/fs.h"
#include "support/fixtures.h"

namespace zrn::platform::systemd {
namespace {

using testing::TempDir;

const ServiceSpec kSpec{
    "Kavrena", "Kavrena - Automatic Fiscal Invoice Processing",
    "Monitors directory for Q-LEDGER INP files and processes fiscal invoices via ZRN API",
    "/opt/kavrena/zrnagent"};

TEST(SystemdUnit, WholeUnit) {
  auto unit = unitText(kSpec);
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
      "ExecStart=\"/opt/kavrena/zrnagent\"\n"
      "Restart=on-failure\n"
      "RestartSec=5\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n");
  EXPECT_EQ(unitName(kSpec), "Kavrena.service");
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
}

// A systemd layout in a temporary folder with a systemctl stand-in that
// appends its arguments to `calls` and fails the verbs named by files
// "fail-<verb>" (writing a complaint to standard error).
class SystemdControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(createDirectories(dir.join("run")));
    ASSERT_TRUE(createDirectories(dir.join("units")));
    layout = {dir.join("run"), dir.join("units"), dir.join("systemctl")};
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

}  // namespace
}  // namespace zrn::platform::systemd
