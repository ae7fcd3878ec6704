// The strip through the accessibility interface a screen reader uses: one
// button named by its marks whose press opens the inbox with no agent.
#include <QAccessible>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "Orvane/strip/hud_controller.h"
#include "Orvane/strip/tests/agents.h"

namespace orvane {
namespace {

using kelvo::AgentPhase;
using strip::testing::Fleet;

TEST(StripAccessible, IsOneButtonNamedByItsMarksWhosePressOpensTheInbox) {
  HUDController controller;
  Fleet fleet;
  fleet.add("a", AgentPhase::working);
  fleet.add("b", AgentPhase::done);
  controller.update(fleet.pointers());

  // Fetched once and used again after the last update, so the name has to follow the current marks
  // and not those at the time of the query.
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(&controller.view());
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->role(), QAccessible::Button);
  // Each mark's label is the title, a comma and the phase word; "; " joins the marks, where the
  // tool tip uses a line break.
  EXPECT_EQ(iface->text(QAccessible::Name), "Task a, Working; Task b, Done");
  EXPECT_EQ(iface->text(QAccessible::Help), "Opens the Inbox");
  ASSERT_NE(iface->actionInterface(), nullptr);
  EXPECT_EQ(iface->actionInterface()->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});

  QSignalSpy clicked(&controller, &HUDController::clicked);
  iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  // Toggle is not among the action names checked above, so it must add nothing to the count.
  iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  ASSERT_EQ(clicked.count(), 1) << "only the press acts";
  // An empty id means no particular agent, the same value a mouse click outside the marks reports.
  EXPECT_EQ(clicked.at(0).at(0).toString(), "");

  controller.update({});
  EXPECT_EQ(iface->text(QAccessible::Name), "No agents");
}

}  // namespace
}  // namespace orvane
