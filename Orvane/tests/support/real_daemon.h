#pragma once
// A model with the real kelvod: the model's own launcher starts the daemon
// as a child, found beside the test binary as the app finds it, in a
// private data root (KELVO_HOME) and home inside the test's folder, with a
// plain shell, on real time.
#include <QProcessEnvironment>
#include <QString>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "KelvoCore/environment.h"
#include "Orvane/daemon_launcher.h"
#include "Orvane/tests/support/model_services.h"
#include "testing/component.h"
#include "testing/scoped_env.h"

namespace orvane::testing {

class RealDaemonServices : public ModelServices<QtClock> {
 public:
  // The services of a model whose supervision is the app's launcher, on the
  // paths the launched daemon takes from the environment.
  AppModel::Services launcherServices() {
    AppModel::Services services = modelServices(kelvo::Paths::current(kelvo::processEnvironment()));
    services.makeSupervision = [this] { return std::make_unique<DaemonLauncher>(engine); };
    return services;
  }

  kelvo::testing::ScopedEnv kelvoHomeVariable{"KELVO_HOME", (dir / "data").string()};
  kelvo::testing::ScopedEnv homeVariable{"HOME", (dir / "home").string()};
  kelvo::testing::ScopedEnv shellVariable{"SHELL", "/bin/sh"};
};

// Sends `request` on the model's session and waits for the reply; a reply
// that never comes fails the test and reads as an error.
inline kelvo::Reply requestThrough(AppModel& model, kelvo::Request request, int limitMs = 60000) {
  std::optional<kelvo::Reply> out;
  // The request reaches the coroutine as a named parameter: g++ 12 destroys
  // a temporary inside a co_await expression twice.
  auto send = [](AppModel& m, kelvo::Request req, std::optional<kelvo::Reply>& into) -> Task<void> {
    into = co_await m.request(std::move(req));
  };
  model.run(send(model, std::move(request), out));
  EXPECT_TRUE(waitUntil([&] { return out.has_value(); }, limitMs));
  return out ? *out : kelvo::Reply(kelvo::ReplyError{"no reply"});
}

// A `claude` in `bin` that answers the detection probes as signed in to a
// Max plan and, asked to work, runs the shell lines `work`.
inline void writeClaude(const std::filesystem::path& bin, const std::string& work) {
  std::filesystem::create_directories(bin);
  const std::filesystem::path file = bin / "claude";
  std::ofstream(file) << "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  --version) echo '2.1.0 (Claude Code)'; exit 0;;\n"
                         "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\"}';"
                         " exit 0;;\n"
                         "esac\n"
                      << work;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

// A `claude` that plays a recorded turn (a Bash call that is denied);
// `paced` leaves 50 ms between its lines, so that they can be seen one by one.
inline void writeStandInClaude(const std::filesystem::path& bin, bool paced = false) {
  const std::string turn = kelvo::testing::sourcePath("testing/fixtures/claude-turn-bash-denied.jsonl");
  writeClaude(bin,
              "cat > /dev/null\n" +
                  (paced ? "while IFS= read -r line; do printf '%s\\n' \"$line\"; sleep 0.05; done < '" + turn + "'\n"
                         : "cat '" + turn + "'\n"));
}

// The environment of the built Orvane run as a process of the test, which
// starts its own kelvod: data root, home and configuration inside `dir`, a
// plain shell, and the real display rather than the offscreen platform.
inline QProcessEnvironment appEnvironment(const std::filesystem::path& dir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("KELVO_HOME", QString::fromStdString((dir / "data").string()));
  env.insert("HOME", QString::fromStdString((dir / "home").string()));
  env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir / "config").string()));
  env.insert("SHELL", "/bin/sh");
  env.remove("QT_QPA_PLATFORM");
  return env;
}

// Gone, or a zombie nobody has reaped yet.
inline bool processEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A child of `pid` whose command is `name` (kelvod, started by the app), or 0.
inline pid_t childNamed(pid_t pid, const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string command;
      std::getline(comm, command);
      if (command == name) return child;
    }
  }
  return 0;
}

}  // namespace orvane::testing
