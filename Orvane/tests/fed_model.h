#pragma once
// A model that is never started, for tests that feed it the daemon's frames
// themselves (AppModel::replaceState and apply), with quiet services in a
// folder of its own.
#include <memory>

#include "Orvane/app_model.h"
#include "Orvane/tests/support/model_services.h"

namespace orvane::fleet_testing {

struct FedModel : testing::ModelServices<> {
  FedModel() { model = std::make_unique<AppModel>(modelServices()); }
  std::unique_ptr<AppModel> model;
};

}  // namespace orvane::fleet_testing
