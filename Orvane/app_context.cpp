/*
 * Wires the engine, clock, announcer and defaults to the daemon's paths and builds the model from
 * pointers to them. The logging function listens to that model and turns its connection and helper
 * signals into log lines.
 */
#include "Orvane/app_context.h"

#include "KelvoCore/environment.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/log.h"
#include "KelvoCore/paths.h"
#include "Orvane/daemon_launcher.h"

namespace orvane {

AppContext::AppContext(
    std::function<std::function<kelvo::FrontContext()>(const kelvo::Paths&, double now)> frontProbe) {
  kelvo::ignoreBrokenPipe();
  AppModel::Services services;
  services.engine = &engine_;
  services.clock = &clock_;
  services.announcer = &announcer_;
  services.defaults = &defaults_;
  services.makeSupervision = [engine = &engine_] { return std::make_unique<DaemonLauncher>(*engine); };
  services.paths = kelvo::Paths::current(kelvo::processEnvironment());
  services.frontProbe = std::move(frontProbe);
  // The model keeps raw pointers to the members set above, so they must outlive it.
  model_ = std::make_unique<AppModel>(std::move(services));
}

// The model and its tasks go first, while the services they use still exist.
AppContext::~AppContext() { model_.reset(); }

void logConnectionChanges(AppModel& model) {
  QObject::connect(&model, &AppModel::connectedChanged, &model, [&model] {
    if (!model.connected()) {
      kelvo::log::info("app", "disconnected from the daemon");
      return;
    }
    // `connectedTo` stores the snapshot before it emits `connectedChanged`, so these counts are
    // the new connection's.
    const auto& state = model.state();
    kelvo::log::info("app", "connected to the daemon: " + std::to_string(state.agents.size()) + " agents, " +
                                std::to_string(state.questions.size()) + " open questions, seq " +
                                std::to_string(state.seq));
  });
  QObject::connect(&model, &AppModel::helperChanged, &model, [&model] {
    if (model.helper()) kelvo::log::info("app", "helper: " + kelvo::describe(*model.helper()));
  });
}

}  // namespace orvane
