// Rows whose entries go away while the inbox draws them: the selected
// result card with its next steps, and working rows, taken out and made
// again round after round. The test main fails the test on any QML warning,
// such as a binding that reads a row whose model entry is gone.
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/gui/inbox_window.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;

FleetState round(int n) {
  Fleet fleet;
  if (n % 2 == 0) {
    fleet.result("fixed", 10, "Fixed the crash.\n\nNext steps:\n- Add a test for empty input\n- Release 1.2.2")
        .working("w1", 0)
        .working("w2", 5);
  } else {
    fleet.result("other", 20, "Done.").working("w3", 0);
  }
  fleet.state.seq = n + 1;
  return fleet.state;
}

TEST(InboxChurnGui, RowsWhoseEntriesGoAwayWarnOfNothing) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  testing::ModelServices<QtClock> ground;
  AppModel model(ground.daemonThereServices());
  model.replaceState(round(0));
  InboxController controller(model, ground.clock, [](const std::string&) {});

  Theme theme;
  QQmlEngine qml;
  QString error;
  const std::unique_ptr<QQuickWindow> window =
      showInboxWindow(qml, controller, theme, "Churned inbox under test", error);
  ASSERT_TRUE(window) << error.toStdString();
  ASSERT_TRUE(waitUntil([&] { return window->isExposed(); }));
  controller.show();
  // The selected card shows its next steps; it goes away with its agent.
  const QString fixed = QStringLiteral("r:fixed:t1");
  for (int n = 1; n <= 20; ++n) {
    if (n % 2 == 1) {
      controller.select(fixed);
      ASSERT_EQ(controller.selectedText(), fixed);
      QTest::qWait(n % 4 == 1 ? 30 : 0);
    }
    model.replaceState(round(n));
    QTest::qWait(n % 4 == 0 ? 30 : 0);
  }
  QTest::qWait(100);
}

}  // namespace
}  // namespace orvane
