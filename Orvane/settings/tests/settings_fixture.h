#pragma once
// The settings controllers over a real AppModel connected to a daemon the
// test plays (testing/fake_daemon.h): the test decides each reply and sends
// the settings events itself, so an event can come late or never. Time is a
// manual clock; supervision is faked.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/engine.h"
#include "Orvane/settings/settings_controller.h"
#include "Orvane/supervision.h"
#include "Orvane/tests/wait.h"
#include "Orvane/user_defaults.h"
#include "testing/fake_daemon.h"
#include "testing/temp_dir.h"

namespace orvane::settings {

class FakeSupervision final : public Supervision {
 public:
  kelvo::HelperOutcome outcome = kelvo::HelperOutcome::WhileOpen{};
  Task<kelvo::HelperOutcome> ensure() override { co_return outcome; }
  void openLoginItems() override {}
};

class QuietAnnouncer final : public Announcer {
 public:
  void announce(const QString&) override {}
};

class SettingsFixture : public ::testing::Test {
 protected:
  // A model connected to a fake daemon whose snapshot holds `settings`.
  void connect(kelvo::Settings settings = {}, kelvo::HelperOutcome helper = kelvo::HelperOutcome::WhileOpen{}) {
    controller.reset();
    model.reset();
    daemon.reset();
    AppModel::Services services;
    services.engine = &engine;
    services.clock = &clock;
    services.announcer = &announcer;
    services.defaults = &defaults;
    services.makeSupervision = [helper] {
      auto fake = std::make_unique<FakeSupervision>();
      fake->outcome = helper;
      return fake;
    };
    services.paths = kelvo::Paths{dir.path(), dir / "home"};
    model = std::make_unique<AppModel>(std::move(services));
    kelvo::FleetState snapshot;
    snapshot.settings = std::move(settings);
    snapshot.seq = 1;
    seq = 1;
    daemon = std::make_unique<kelvo::testing::FakeDaemon>((dir / "kelvod.sock").string());
    daemon->setSnapshot(snapshot);
    model->start();
    ASSERT_TRUE(waitUntil([&] { return model->connected(); }));
  }

  SettingsController& open(int tab, SettingsController::Services extra = {}) {
    extra.model = model.get();
    extra.defaults = &defaults;
    controller = std::make_unique<SettingsController>(std::move(extra), tab);
    return *controller;
  }
  template <class Tab>
  Tab& page() {
    return *qobject_cast<Tab*>(controller->page());
  }

  // The daemon's settingsChanged, as it would push it.
  void confirm(kelvo::Settings settings) {
    const int64_t next = ++seq;
    daemon->push(kelvo::FrameEvent{kelvo::Envelope{next, 1'700'000'000.0 + double(next),
                                                   kelvo::EventSettingsChanged{std::move(settings)}}});
    ASSERT_TRUE(waitUntil([&] { return model->state().seq == next; }));
  }

  // The requests of one kind, once `count` of them have arrived.
  template <class Case>
  std::vector<Case> seen(size_t count = 0) const {
    std::vector<Case> out;
    waitUntil(
        [&] {
          out.clear();
          for (const auto& r : daemon->requests())
            if (auto* c = std::get_if<Case>(&r)) out.push_back(*c);
          return out.size() >= count;
        },
        count ? 30000 : 0);
    return out;
  }
  // Lets queued replies land; for checks that something did not happen.
  void drain() { waitUntil([] { return false; }, 150); }

  kelvo::testing::TempDir dir;
  Engine engine;
  ManualClock clock;
  QuietAnnouncer announcer;
  UserDefaults defaults{QString::fromStdString((dir / "Orvane.conf").string())};
  std::unique_ptr<kelvo::testing::FakeDaemon> daemon;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<SettingsController> controller;  // before the model goes
  int64_t seq = 1;

  ~SettingsFixture() override {
    controller.reset();
    model.reset();
  }
};

}  // namespace orvane::settings
