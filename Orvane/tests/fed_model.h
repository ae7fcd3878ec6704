#pragma once
// A model that is never started, for tests that feed it the daemon's frames
// themselves (AppModel::replaceState and apply), with quiet services in a
// folder of its own.
#include <memory>

#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/clock.h"
#include "Orvane/engine.h"
#include "Orvane/user_defaults.h"
#include "testing/temp_dir.h"

namespace orvane::fleet_testing {

struct FedModel {
  class Silent final : public Announcer {
   public:
    void announce(const QString&) override {}
  };

  FedModel() {
    AppModel::Services services;
    services.engine = &engine;
    services.clock = &clock;
    services.announcer = &announcer;
    services.defaults = &defaults;
    services.paths = kelvo::Paths{dir.path(), dir / "home"};
    model = std::make_unique<AppModel>(std::move(services));
  }

  kelvo::testing::TempDir dir;
  Engine engine;
  ManualClock clock;
  Silent announcer;
  UserDefaults defaults{QString::fromStdString((dir / "Orvane.conf").string())};
  std::unique_ptr<AppModel> model;
};

}  // namespace orvane::fleet_testing
