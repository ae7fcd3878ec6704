#pragma once
// What the running application owns around its one model: the engine
// thread, the real clock, the announcer, the user defaults and the model
// built on them with the data paths of this process's environment. Create
// it after the QApplication; it stops the model before the engine.
#include <functional>
#include <memory>

#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/clock.h"
#include "Orvane/engine.h"
#include "Orvane/user_defaults.h"

namespace orvane {

class AppContext {
 public:
  // `frontProbe` reads what the front-most window works on; none: nothing.
  explicit AppContext(
      std::function<std::function<kelvo::FrontContext()>(const kelvo::Paths&, double now)> frontProbe = {});
  ~AppContext();

  AppModel& model() { return *model_; }
  Engine& engine() { return engine_; }
  Clock& clock() { return clock_; }
  UserDefaults& defaults() { return defaults_; }

 private:
  Engine engine_;
  QtClock clock_;
  AccessibleAnnouncer announcer_;
  UserDefaults defaults_;
  std::unique_ptr<AppModel> model_;  // last: it uses everything above
};

// Writes the model's connection changes to the system log ("app").
void logConnectionChanges(AppModel& model);

}  // namespace orvane
