#pragma once
// The ask panel as the hot key shows it, drawn in the test's theme.
#include <QSignalSpy>

#include "Orvane/ask/ask_panel_controller.h"
#include "Orvane/theme/theme.h"

namespace orvane::testing {

struct ShownPanel {
  ShownPanel(AppModel& model, Clock& clock, Theme& theme)
      : panel(model, clock, themed(theme)), closed(&panel, &AskPanelController::closed) {
    panel.toggle();
  }
  static AskPanelController::Options themed(Theme& theme) {
    AskPanelController::Options options;
    options.theme = &theme;
    return options;
  }
  AskPanelController panel;
  QSignalSpy closed;  // its closings
};

}  // namespace orvane::testing
