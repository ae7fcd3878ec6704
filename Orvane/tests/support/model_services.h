#pragma once
// What a test's model stands on: a private folder, the engine, a clock (a
// manual one unless the test wants real time), an announcer and the user
// defaults kept in the folder, with the model's services built over them.
// A fixture derives from ModelServices beside ::testing::Test, so these read
// as its own members; what it declares itself (the model, a daemon) is
// destroyed before them.
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/clock.h"
#include "Orvane/engine.h"
#include "Orvane/supervision.h"
#include "Orvane/tests/wait.h"
#include "Orvane/user_defaults.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace orvane::testing {

using orvane::waitUntil;

// The daemon is already there (a fake one), or never needed.
class NoSupervision final : public Supervision {
 public:
  Task<kelvo::HelperOutcome> ensure() override { co_return kelvo::HelperOutcome::WhileOpen{}; }
  Task<void> openLoginItems() override { co_return; }
};

// Every pass ends as the test sets `outcome`.
class FakeSupervision final : public Supervision {
 public:
  explicit FakeSupervision(kelvo::HelperOutcome outcome = kelvo::HelperOutcome::WhileOpen{})
      : outcome(std::move(outcome)) {}
  kelvo::HelperOutcome outcome;
  int allowed = 0;
  // What later passes find once the user has allowed the service.
  std::optional<kelvo::HelperOutcome> afterAllowing;
  Task<kelvo::HelperOutcome> ensure() override { co_return outcome; }
  Task<void> openLoginItems() override {
    ++allowed;
    if (afterAllowing) outcome = *afterAllowing;
    co_return;
  }
};

// Speaks nothing and keeps what it was given, for tests that check it.
class SilentAnnouncer final : public Announcer {
 public:
  std::vector<QString> said;
  void announce(const QString& text) override { said.push_back(text); }
};

template <class ClockType = ManualClock, class AnnouncerType = SilentAnnouncer>
class ModelServices {
 public:
  // The arguments, if any, go to the clock (a manual clock's start).
  template <class... ClockArgs>
  explicit ModelServices(ClockArgs&&... clockArgs) : clock(std::forward<ClockArgs>(clockArgs)...) {}

  // The services over these members, with no supervision and no front probe
  // until the test sets them; the data root is the folder itself unless
  // `paths` says otherwise.
  AppModel::Services modelServices(kelvo::Paths paths) {
    AppModel::Services services;
    services.engine = &engine;
    services.clock = &clock;
    services.announcer = &announcer;
    services.defaults = &defaults;
    services.paths = std::move(paths);
    return services;
  }
  AppModel::Services modelServices() { return modelServices(kelvo::Paths{dir.path(), dir / "home"}); }
  // For a model whose daemon the test provides (or that needs none).
  AppModel::Services daemonThereServices() {
    AppModel::Services services = modelServices();
    services.makeSupervision = [] { return std::make_unique<NoSupervision>(); };
    return services;
  }

  kelvo::testing::TempDir dir;
  Engine engine;
  ClockType clock;
  AnnouncerType announcer;
  UserDefaults defaults{QString::fromStdString((dir / "Orvane.conf").string())};
};

// Starts `model` and waits until it holds a session with its daemon.
inline bool startConnected(AppModel& model, int limitMs = 30000) {
  model.start();
  return waitUntil([&] { return model.connected(); }, limitMs);
}

// The requests of one kind that a daemon played by the test has seen.
template <class Case>
std::vector<Case> requestsOf(const kelvo::testing::FakeDaemon& daemon) {
  std::vector<Case> out;
  for (const auto& r : daemon.requests())
    if (auto* c = std::get_if<Case>(&r)) out.push_back(*c);
  return out;
}

}  // namespace orvane::testing
