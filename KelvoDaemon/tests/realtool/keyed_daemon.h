#pragma once
// The inner half of a realtool daemon test whose tools run on an API key saved
// in the app: a Secret Service of the test's own (the session bus the outer
// half started), the built kelvod on the shared root, and asks sent as the
// app sends them.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "KelvoCore/daemon_client.h"
#include "KelvoCore/json.h"
#include "KelvoCore/turn.h"
#include "KelvoDaemon/tests/realtool/daemon_rig.h"
#include "testing/io_thread.h"
#include "testing/keyring_daemon.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

class KeyedDaemon {
 public:
  explicit KeyedDaemon(std::filesystem::path root) : root_(std::move(root)) {}
  ~KeyedDaemon() {
    client_.reset();
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
    }
  }
  KeyedDaemon(const KeyedDaemon&) = delete;
  KeyedDaemon& operator=(const KeyedDaemon&) = delete;

  std::string daemonLog() const { return readFile(root_ / "kelvod.log"); }
  std::filesystem::path project() const { return root_ / "proj"; }

  // Starts the daemon and saves `key` for `provider`, as the settings window does.
  void start(std::optional<Provider> provider = std::nullopt, const std::string& key = {}) {
    using namespace std::chrono_literals;
    ASSERT_TRUE(keyring_.started()) << "gnome-keyring-daemon did not start";
    ASSERT_TRUE(keyring_.serving()) << "the test's gnome-keyring-daemon never held the Secret Service's name";
    daemon_ = spawnLogged({KELVOD_EXECUTABLE},
                          {"PATH=/usr/bin:/bin", "HOME=" + (root_ / "home").string(), "SHELL=/bin/sh", "LANG=C.UTF-8",
                           "USER=dev", "KELVO_HOME=" + (root_ / "data").string(),
                           // The key is read from the test's own Secret Service.
                           std::string("DBUS_SESSION_BUS_ADDRESS=") + std::getenv("DBUS_SESSION_BUS_ADDRESS")},
                          root_ / "kelvod.log", false);
    ASSERT_GT(daemon_, 0);
    ASSERT_TRUE(waitFor(
        [&] {
          try {
            client_ = std::make_unique<DaemonClient>(io_.executor(), (root_ / "data/kelvod.sock").string());
            return true;
          } catch (const std::exception&) {
            return false;
          }
        },
        60s))
        << "kelvod never opened its socket\n"
        << daemonLog();
    if (!provider) return;
    // The keyring may still be opening its login collection.
    Reply saved;
    ASSERT_TRUE(waitFor(
        [&] {
          Request save = RequestSetAPIKey{*provider, key};
          saved = request(save);
          return std::holds_alternative<ReplyOk>(saved);
        },
        20s))
        << json::encode(saved);
  }

  Reply request(Request r) { return io_.run(client_->request(r)); }

  FleetState snapshot() {
    Request r = RequestSnapshot{};
    return std::get<ReplySnapshot>(request(r))._0;
  }

  // What the ask panel shows for the task before it is sent.
  RoutePlan preview(const Ask& ask) {
    Request r = RequestRoute{ask};
    const Reply reply = request(r);
    const auto* plan = std::get_if<ReplyPlan>(&reply);
    EXPECT_NE(plan, nullptr) << json::encode(reply);
    return plan ? plan->_0 : RoutePlan(RouteUnavailable{"no plan"});
  }

  // Sends the ask and waits for its turn to end; the agent's state then.
  Agent askAndFinish(const Ask& ask, RouteDecision& routed) {
    using namespace std::chrono_literals;
    Request send = RequestAsk{ask};
    const Reply asked = request(send);
    const auto* reply = std::get_if<ReplyAsked>(&asked);
    EXPECT_NE(reply, nullptr) << json::encode(asked) << "\n" << daemonLog();
    if (!reply) return Agent();
    if (auto d = decision(reply->plan)) routed = *d;
    std::optional<Agent> ended;
    EXPECT_TRUE(waitFor(
        [&] {
          const FleetState state = snapshot();
          const Agent& a = state.agents.at(reply->agent);
          if (!a.running && !a.turns.empty() && a.turns.back().outcome) ended = a;
          return ended.has_value();
        },
        120s))
        << daemonLog();
    return ended.value_or(Agent());
  }

 private:
  std::filesystem::path root_;
  KeyringDaemon keyring_;
  IoThread io_;
  std::unique_ptr<DaemonClient> client_;
  pid_t daemon_ = -1;
};

inline const TurnOutcome& lastOutcome(const Agent& a) { return *a.turns.back().outcome; }

}  // namespace kelvo::testing
