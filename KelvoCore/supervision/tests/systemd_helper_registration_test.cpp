#include "KelvoCore/supervision/systemd_helper_registration.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using Status = HelperRegistrationStatus;
using Argv = std::vector<std::string>;

const std::string kUnit = "com.marlet.orvane.daemon.service";

// Answers systemctl by the verb after "--user" and records every call.
struct FakeSystemctl {
  std::map<std::string, CommandResult> byVerb;
  std::vector<Argv> calls;
  CommandRunner runner() {
    return [this](const Argv& argv) {
      calls.push_back(argv);
      auto it = byVerb.find(argv.size() > 2 ? argv[2] : "");
      return it == byVerb.end() ? CommandResult{} : it->second;
    };
  }
};

struct Fixture {
  testing::TempDir dir;
  FakeSystemctl systemctl{{{"is-system-running", {0, "running\n", ""}}}, {}};
  std::vector<std::string> log;
  SystemdHelperRegistration registration{{
      .executable = "/opt/orvane/kelvod",
      .unitFolder = dir / "config/systemd/user",
      .systemctl = "systemctl",
      .run = systemctl.runner(),
      .log = [this](std::string_view line) { log.emplace_back(line); },
  }};
};

int mode(const std::filesystem::path& p) {
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

void runAsync(async::awaitable<void> (SystemdHelperRegistration::*step)(), SystemdHelperRegistration& r) {
  asio::io_context ctx;
  async::runUntilDone(ctx, [&] { return (r.*step)(); });
}

TEST(HelperUnit, StartsTheBundledDaemonWhileItIsThereAndRestartsItOnFailure) {
  EXPECT_EQ(helperUnitName(), kUnit);
  EXPECT_EQ(helperUnitText("/opt/orvane/kelvod"),
            "[Unit]\n"
            "Description=Orvane helper (kelvod)\n"
            "ConditionPathExists=/opt/orvane/kelvod\n"
            "\n"
            "[Service]\n"
            "ExecStart=/opt/orvane/kelvod\n"
            "Restart=on-failure\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(HelperUnit, ExecutablePathIsQuotedOrRefusedNeverReinterpreted) {
  // A condition takes the rest of its line as the path: never quoted.
  struct Row {
    std::string path;
    std::optional<std::string> execStart;  // absent: refused
    std::string condition;
  };
  const Row rows[] = {
      {"/home/u/My Apps/kelvod", "ExecStart=\"/home/u/My Apps/kelvod\"\n",
       "ConditionPathExists=/home/u/My Apps/kelvod\n"},
      {"/opt/100%/kelvod", "ExecStart=/opt/100%%/kelvod\n", "ConditionPathExists=/opt/100%%/kelvod\n"},
      {"/opt/it's/kelvod", "ExecStart=\"/opt/it's/kelvod\"\n", "ConditionPathExists=/opt/it's/kelvod\n"},
      {"/opt/$HOME/kelvod", "ExecStart=/opt/$HOME/kelvod\n", "ConditionPathExists=/opt/$HOME/kelvod\n"},
      {"relative/kelvod", std::nullopt, ""},
      {"/opt/a\nExecStartPre=/bin/evil/kelvod", std::nullopt, ""},
      {"/opt/a\"b/kelvod", std::nullopt, ""},
      {"/opt/a\\b/kelvod", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    if (!row.execStart) {
      EXPECT_THROW(helperUnitText(row.path), std::runtime_error) << row.path;
      continue;
    }
    const std::string text = helperUnitText(row.path);
    EXPECT_NE(text.find(*row.execStart), std::string::npos) << row.path;
    EXPECT_NE(text.find(row.condition), std::string::npos) << text;
  }
}

// Sets an environment variable for one scope.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    setenv(name.c_str(), value, 1);
  }
  ~ScopedEnv() { old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str()); }
};

TEST(HelperUnit, FolderFollowsXDGConfigHome) {
  ScopedEnv home("HOME", "/home/someone");
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/tmp/cfg");
    EXPECT_EQ(userUnitFolder(), "/tmp/cfg/systemd/user");
  }
  ScopedEnv config("XDG_CONFIG_HOME", "relative");  // not absolute: ignored
  EXPECT_EQ(userUnitFolder(), "/home/someone/.config/systemd/user");
}

TEST(SystemdRegistration, StatusFromTheUserManagerAndTheUnitState) {
  struct Row {
    std::string manager;  // is-system-running output
    std::string unit;     // is-enabled output
    Status status;
  };
  const Row rows[] = {
      {"running\n", "enabled\n", Status::enabled},
      {"degraded\n", "enabled-runtime\n", Status::enabled},
      {"running\n", "disabled\n", Status::notRegistered},
      {"running\n", "", Status::notRegistered},  // no unit file: only an error on stderr
      {"running\n", "static\n", Status::notRegistered},
      {"starting\n", "masked\n", Status::requiresApproval},
      {"running\n", "masked-runtime\n", Status::requiresApproval},
      {"offline\n", "enabled\n", Status::notFound},  // unit files readable, but no manager to run them
      {"", "enabled\n", Status::notFound},           // no user bus at all
  };
  for (const auto& row : rows) {
    Fixture f;
    f.systemctl.byVerb["is-system-running"] = {row.manager.empty() ? 1 : 0, row.manager, ""};
    f.systemctl.byVerb["is-enabled"] = {row.unit == "enabled\n" ? 0 : 1, row.unit, ""};
    EXPECT_EQ(f.registration.status(), row.status) << row.manager << " / " << row.unit;
    EXPECT_EQ(f.systemctl.calls.front(), (Argv{"systemctl", "--user", "is-system-running"}));
    if (row.status != Status::notFound) {
      EXPECT_EQ(f.systemctl.calls.back(), (Argv{"systemctl", "--user", "is-enabled", kUnit}));
    }
  }
}

TEST(SystemdRegistration, RegisterWritesAPrivateUnitThenEnablesAndStartsIt) {
  Fixture f;
  runAsync(&SystemdHelperRegistration::registerService, f.registration);
  auto unit = f.dir / "config/systemd/user" / kUnit;
  EXPECT_EQ(testing::readFile(unit), helperUnitText("/opt/orvane/kelvod"));
  EXPECT_EQ(mode(unit), 0600);
  EXPECT_EQ(mode(f.dir / "config/systemd/user"), 0700);
  EXPECT_EQ(f.systemctl.calls, (std::vector<Argv>{{"systemctl", "--user", "is-system-running"},
                                                  {"systemctl", "--user", "daemon-reload"},
                                                  {"systemctl", "--user", "enable", "--now", kUnit}}));

  f.systemctl.calls.clear();
  runAsync(&SystemdHelperRegistration::unregisterService, f.registration);
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(f.systemctl.calls, (std::vector<Argv>{{"systemctl", "--user", "disable", "--now", kUnit},
                                                  {"systemctl", "--user", "daemon-reload"}}));
}

TEST(SystemdRegistration, WithoutAUserManagerRegisterFailsAndWritesNothing) {
  Fixture f;
  f.systemctl.byVerb["is-system-running"] = {1, "offline\n", ""};
  EXPECT_THROW(runAsync(&SystemdHelperRegistration::registerService, f.registration), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "config"));
  EXPECT_EQ(f.systemctl.calls.size(), 1u);
}

TEST(SystemdRegistration, AFailingSystemctlThrowsItsOwnWords) {
  Fixture f;
  f.systemctl.byVerb["enable"] = {1, "", "Failed to enable unit: Unit file is masked.\nmore\n"};
  try {
    runAsync(&SystemdHelperRegistration::registerService, f.registration);
    ADD_FAILURE() << "register did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "systemctl --user enable failed (1): Failed to enable unit: Unit file is masked.");
  }
}

// The user's click on a masked helper: the mask goes, the unit file (which
// a mask in its folder had replaced) comes back, and it is enabled for the
// next login without starting a second daemon now.
TEST(SystemdRegistration, OpenLoginItemsUnmasksRestoresAndEnablesTheUnit) {
  struct Case {
    const char* name;
    std::map<std::string, CommandResult> answers;
    std::vector<Argv> calls;
    bool unitWritten;
    std::string logged;
  };
  const Argv running{"systemctl", "--user", "is-system-running"}, unmask{"systemctl", "--user", "unmask", kUnit},
      reload{"systemctl", "--user", "daemon-reload"}, enable{"systemctl", "--user", "enable", kUnit};
  const Case cases[] = {
      {"allowed", {}, {running, unmask, reload, enable}, true, "unmasked and enabled " + kUnit},
      {"unmask refused",
       {{"unmask", {1, "", "Access denied\n"}}},
       {running, unmask},
       false,
       "failed: systemctl --user unmask failed (1): Access denied"},
      {"no user manager", {{"is-system-running", {1, "offline\n", ""}}}, {running}, false, "no systemd user manager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [verb, answer] : c.answers) f.systemctl.byVerb[verb] = answer;
    f.registration.openLoginItems();
    EXPECT_EQ(f.systemctl.calls, c.calls);
    EXPECT_EQ(std::filesystem::exists(f.registration.unitPath()), c.unitWritten);
    if (c.unitWritten) {
      EXPECT_EQ(mode(f.registration.unitPath()), 0600);
    }
    ASSERT_EQ(f.log.size(), 1u);
    EXPECT_NE(f.log[0].find(c.logged), std::string::npos) << f.log[0];
  }
}

// Removing the app: the unit is disabled and its files go, also where no
// manager could disable it (the link that enabled it is removed by hand).
TEST(SystemdRegistration, RemoveTakesTheRegistrationBackForGood) {
  const Argv running{"systemctl", "--user", "is-system-running"},
      disable{"systemctl", "--user", "disable", "--now", kUnit}, reload{"systemctl", "--user", "daemon-reload"},
      resetFailed{"systemctl", "--user", "reset-failed", kUnit};
  enum class Unit { none, file, masked };
  struct Case {
    const char* name;
    Unit unit;
    bool wantsLink;
    std::map<std::string, CommandResult> answers;
    std::vector<Argv> calls;
    bool found;
    std::string problem;  // a part of it; empty: none
  };
  const Case cases[] = {
      {"registered", Unit::file, true, {}, {running, disable, reload, resetFailed}, true, ""},
      {"no user manager", Unit::file, true, {{"is-system-running", {1, "offline\n", ""}}}, {running}, true, ""},
      {"a link left without its file", Unit::none, true, {}, {running, disable, reload, resetFailed}, true, ""},
      {"masked", Unit::masked, false, {}, {running, reload, resetFailed}, true, ""},
      {"disable refused",
       Unit::file,
       true,
       {{"disable", {1, "", "Access denied\n"}}},
       {running, disable, reload, resetFailed},
       true,
       "systemctl --user disable failed (1): Access denied"},
      {"nothing registered", Unit::none, false, {}, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& [verb, answer] : c.answers) f.systemctl.byVerb[verb] = answer;
    const auto folder = f.dir / "config/systemd/user";
    std::filesystem::create_directories(folder / "default.target.wants");
    if (c.unit == Unit::file) std::ofstream(folder / kUnit) << helperUnitText("/opt/orvane/kelvod");
    if (c.unit == Unit::masked) std::filesystem::create_symlink("/dev/null", folder / kUnit);
    if (c.wantsLink) std::filesystem::create_symlink(folder / kUnit, folder / "default.target.wants" / kUnit);

    const auto removal = f.registration.remove();
    EXPECT_EQ(removal.found, c.found);
    EXPECT_EQ(f.systemctl.calls, c.calls);
    if (c.problem.empty()) {
      EXPECT_EQ(removal.problem, "");
    } else {
      EXPECT_NE(removal.problem.find(c.problem), std::string::npos) << removal.problem;
    }
    std::error_code ec;
    EXPECT_EQ(std::filesystem::symlink_status(folder / kUnit, ec).type(), std::filesystem::file_type::not_found);
    EXPECT_EQ(std::filesystem::symlink_status(folder / "default.target.wants" / kUnit, ec).type(),
              std::filesystem::file_type::not_found);
  }
}

// The real runner against a stand-in systemctl: arguments arrive as a vector.
TEST(SystemdRegistration, DrivesSystemctlByArgumentVector) {
  testing::TempDir dir;
  auto script = dir.write("systemctl",
                          "#!/bin/sh\n"
                          "printf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/calls\"\n"
                          "case \"$2\" in is-system-running) echo running;; is-enabled) echo masked;; esac\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  SystemdHelperRegistration registration({.executable = "/opt/orvane/kelvod",
                                          .unitFolder = dir / "units",
                                          .systemctl = script.string()});
  EXPECT_EQ(registration.status(), Status::requiresApproval);
  EXPECT_EQ(testing::readFile(dir / "calls"), "--user\nis-system-running\n--user\nis-enabled\n" + kUnit + "\n");
}

}  // namespace
}  // namespace kelvo
