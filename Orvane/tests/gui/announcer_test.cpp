// The announcer on a real X server: it speaks from an element of the
// notification role (Orca speaks one as it shows) in the window that has
// the focus, made once per window and gone with it. That the desktop's
// accessibility bus carries it to Orca, which speaks it, is checked by
// testing/a11y/.
#include <QAccessible>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <gtest/gtest.h>

#include "Orvane/announcer.h"
#include "testing/component.h"

namespace orvane {
namespace {

class AnnouncerGui : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  }
  QQuickWindow* window(const char* title) {
    engine_.loadData(QByteArray("import QtQuick\nWindow { visible: true; width: 200; height: 120; title: \"") + title +
                     "\" }");
    auto* made = qobject_cast<QQuickWindow*>(engine_.rootObjects().constLast());
    return made && QTest::qWaitForWindowExposed(made) ? made : nullptr;
  }
  static void activate(QQuickWindow* window) {
    window->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  }
  // What the region says to assistive technology, and as what.
  static std::pair<QString, QAccessible::Role> spoken(QQuickItem* region) {
    QAccessibleInterface* iface = region ? QAccessible::queryAccessibleInterface(region) : nullptr;
    if (!iface) return {};
    return {iface->text(QAccessible::Name), iface->role()};
  }

  QQmlApplicationEngine engine_;
};

TEST_F(AnnouncerGui, SpeaksFromALiveRegionOfTheFocusedWindow) {
  AccessibleAnnouncer announcer;
  announcer.announce("Nobody hears this.");  // no window yet: nothing, and no harm

  QQuickWindow* first = window("first");
  QQuickWindow* second = window("second");
  ASSERT_TRUE(first && second);
  activate(second);
  announcer.announce("Done. Ctrl+Z to undo.");
  QQuickItem* region = announcer.region(second);
  ASSERT_TRUE(region);
  EXPECT_EQ(region->parentItem(), second->contentItem());
  EXPECT_TRUE(region->isVisible());
  EXPECT_GT(region->width() * region->height(), 0) << "an empty element reads as hidden";
  EXPECT_EQ(spoken(region), std::pair(QString("Done. Ctrl+Z to undo."), QAccessible::Notification));
  // The same text again keeps the one region.
  announcer.announce("Done. Ctrl+Z to undo.");
  EXPECT_EQ(announcer.region(second), region);
  EXPECT_EQ(second->contentItem()->childItems().size(), 1);

  activate(first);
  announcer.announce("Orvane's helper stopped. It restarts on its own.");
  EXPECT_EQ(spoken(announcer.region(first)).first, "Orvane's helper stopped. It restarts on its own.");
  EXPECT_EQ(spoken(region).first, "Done. Ctrl+Z to undo.") << "the other window's region keeps its text";

  // A closed window's region goes with it; the next text speaks where it can.
  delete first;
  announcer.announce("Still heard.");
  EXPECT_EQ(spoken(announcer.region(second)).first, "Still heard.");
}

}  // namespace
}  // namespace orvane
