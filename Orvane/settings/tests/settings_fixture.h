#pragma once
// The settings controllers over a real AppModel connected to a daemon the
// test plays (testing/fake_daemon.h): the test decides each reply and sends
// the settings events itself, so an event can come late or never. Time is a
// manual clock; supervision is faked.
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Orvane/settings/settings_controller.h"
#include "Orvane/tests/support/model_services.h"
#include "testing/fake_daemon.h"

namespace orvane::settings {

class SettingsFixture : public ::testing::Test, public testing::ModelServices<> {
 protected:
  // A model connected to a fake daemon whose snapshot holds `settings`.
  void connect(kelvo::Settings settings = {}, kelvo::HelperOutcome helper = kelvo::HelperOutcome::WhileOpen{}) {
    controller.reset();
    model.reset();
    daemon.reset();
    AppModel::Services services = modelServices();
    services.makeSupervision = [helper] { return std::make_unique<testing::FakeSupervision>(helper); };
    model = std::make_unique<AppModel>(std::move(services));
    kelvo::FleetState snapshot;
    snapshot.settings = std::move(settings);
    snapshot.seq = 1;
    seq = 1;
    daemon = std::make_unique<kelvo::testing::FakeDaemon>((dir / "kelvod.sock").string());
    daemon->setSnapshot(snapshot);
    ASSERT_TRUE(testing::startConnected(*model));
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
          out = testing::requestsOf<Case>(*daemon);
          return out.size() >= count;
        },
        count ? 30000 : 0);
    return out;
  }
  // Lets queued replies land; for checks that something did not happen.
  void drain() { waitUntil([] { return false; }, 150); }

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
