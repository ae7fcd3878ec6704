#pragma once
// A model connected to the real kelvod: the model's launcher starts it as
// a child (KELVO_HOME set) from beside the test binary, in a private data
// root and home, on the real clock.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/daemon_launcher.h"
#include "Orvane/engine.h"
#include "Orvane/settings/settings_controller.h"
#include "Orvane/tests/wait.h"
#include "Orvane/user_defaults.h"
#include "KelvoCore/environment.h"
#include "testing/temp_dir.h"

namespace orvane::settings {

class RealDaemon : public ::testing::Test {
 protected:
  class Silent final : public Announcer {
   public:
    void announce(const QString&) override {}
  };

  RealDaemon() {
    keep("KELVO_HOME", (dir / "data").string());
    keep("HOME", (dir / "home").string());
    keep("SHELL", "/bin/sh");
  }
  ~RealDaemon() override {
    controller.reset();
    model.reset();
    for (auto& [name, old] : saved) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }

  // A new model each time; the daemon started by the first stays.
  void start() {
    controller.reset();
    model.reset();
    AppModel::Services services;
    services.engine = &engine;
    services.clock = &clock;
    services.announcer = &announcer;
    services.defaults = &defaults;
    services.makeSupervision = [this] { return std::make_unique<DaemonLauncher>(engine); };
    services.paths = kelvo::Paths::current(kelvo::processEnvironment());
    model = std::make_unique<AppModel>(std::move(services));
    model->start();
    ASSERT_TRUE(waitUntil([&] { return model->connected(); }, 60000)) << "no daemon came up";
  }

  template <class Tab>
  Tab& open(int tab) {
    controller = std::make_unique<SettingsController>(SettingsController::Services{model.get(), &defaults, {}, {}}, tab);
    return *qobject_cast<Tab*>(controller->page());
  }

  kelvo::testing::TempDir dir;
  Engine engine;
  QtClock clock;
  Silent announcer;
  UserDefaults defaults{QString::fromStdString((dir / "Orvane.conf").string())};
  std::unique_ptr<AppModel> model;
  std::unique_ptr<SettingsController> controller;

 private:
  void keep(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace orvane::settings
