#pragma once
// A model connected to the real kelvod: the model's launcher starts it as
// a child (KELVO_HOME set) from beside the test binary, in a private data
// root and home, on the real clock.
#include <gtest/gtest.h>

#include "Orvane/settings/settings_controller.h"
#include "Orvane/tests/support/real_daemon.h"

namespace orvane::settings {

class RealDaemon : public ::testing::Test, public testing::RealDaemonServices {
 protected:
  ~RealDaemon() override {
    controller.reset();
    model.reset();
  }

  // A new model each time; the daemon started by the first stays.
  void start() {
    controller.reset();
    model.reset();
    model = std::make_unique<AppModel>(launcherServices());
    ASSERT_TRUE(testing::startConnected(*model, 60000)) << "no daemon came up";
  }

  template <class Tab>
  Tab& open(int tab) {
    controller = std::make_unique<SettingsController>(SettingsController::Services{model.get(), &defaults, {}, {}, {}}, tab);
    return *qobject_cast<Tab*>(controller->page());
  }

  std::unique_ptr<AppModel> model;
  std::unique_ptr<SettingsController> controller;
};

}  // namespace orvane::settings
