// The panel's window logic on the offscreen platform: where it is placed,
// how it fits the view's height, which folder a show takes, toggle and
// close, and how a screenshot steps the panel aside.
#include "Orvane/ask/ask_panel_controller.h"

#include <QGuiApplication>
#include <QQmlEngine>
#include <QQmlIncubationController>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "Orvane/ask/tests/ask_fixture.h"
#include "Orvane/theme/theme.h"
#include "testing/records.h"

namespace orvane {
namespace {

using orvane::testing::waitUntil;
namespace fs = std::filesystem;

class AskPanelControllerTest : public orvane::testing::ConnectedModel {
 protected:
  AskPanelController::Options options(std::vector<ScreenshotTool> tools = {}) {
    AskPanelController::Options o;
    o.theme = &theme;
    ScreenCapture::Seams seams;
    seams.tools = std::move(tools);
    seams.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "DISPLAY" && display) return ":9";
      return std::nullopt;
    };
    o.capture = std::make_unique<ScreenCapture>(dir / "root/attachments", std::move(seams));
    return o;
  }
  QRect visible() const { return QGuiApplication::primaryScreen()->availableGeometry(); }

  bool display = true;
  Theme theme;
};

TEST_F(AskPanelControllerTest, ShownAtItsPlaceAndFittedToTheViewWithinItsLimits) {
  AskPanelController panel(*model, clock, options());
  panel.show();
  ASSERT_TRUE(panel.view()) << "the view did not load";
  QQuickWindow* window = panel.window();
  EXPECT_TRUE(window->flags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(window->flags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(window->x(), visible().x() + visible().width() / 2 - 330);
  // The view's own height is below the least one.
  EXPECT_EQ(window->height(), 176);
  EXPECT_EQ(window->width(), 660);
  const int top = window->y();
  EXPECT_EQ(top + 188, visible().y() + qRound(visible().height() * 0.38)) << "the bottom edge of the 188 tall frame";

  struct Step {
    double report;
    int height;
  };
  const Step steps[] = {{120, 176}, {175.5, 176}, {189.6, 190}, {190.4, 190}, {440.4, 440}, {600, 440}, {300, 300}};
  for (const auto& s : steps) {
    panel.fit(s.report);
    EXPECT_EQ(window->height(), s.height) << s.report;
    EXPECT_EQ(window->y(), top) << "the top edge stays";
  }

  // Moved away by the user: the next report keeps the left and top edges.
  window->setPosition(20, 30);
  panel.fit(350);
  EXPECT_EQ(window->geometry(), QRect(20, 30, 660, 350));
  // And the next show puts it back.
  panel.show();
  EXPECT_EQ(window->x(), visible().x() + visible().width() / 2 - 330);
  EXPECT_EQ(window->y(), top);
}

TEST_F(AskPanelControllerTest, AGivenFolderThatExistsIsTakenElseTheFrontIsFollowed) {
  fs::create_directories(dir / "given");
  fs::create_directories(dir / "front");
  front = {(dir / "front").string(), std::nullopt};
  AskPanelController panel(*model, clock, options());

  panel.show(QString::fromStdString((dir / "given").string()));
  EXPECT_EQ(model->workspace(), (dir / "given").string());
  EXPECT_EQ(defaults.string(kWorkspaceKey), (dir / "given").string());
  EXPECT_FALSE(model->front());

  panel.show(QString::fromStdString((dir / "missing").string()));
  EXPECT_EQ(model->workspace(), (dir / "front").string());
  ASSERT_TRUE(model->front());
  EXPECT_EQ(model->front()->workspace, (dir / "front").string());
}

TEST_F(AskPanelControllerTest, ToggleHidesWithOneCloseAndShowsAFreshViewAgain) {
  AskPanelController panel(*model, clock, options());
  QSignalSpy closed(&panel, &AskPanelController::closed);
  panel.toggle();
  ASSERT_TRUE(panel.isVisible());
  QPointer<AskController> first = panel.controller();
  first->setText("half a thought");
  first->drop({QUrl::fromLocalFile("/tmp/a.txt")});

  panel.toggle();
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_EQ(panel.controller()->text(), "half a thought") << "the hidden view stays until the next show";

  panel.toggle();
  EXPECT_TRUE(panel.isVisible());
  EXPECT_NE(panel.controller(), first.data());
  EXPECT_EQ(panel.controller()->text(), "");
  EXPECT_TRUE(panel.controller()->attachments().empty());
  EXPECT_EQ(closed.count(), 1);
  EXPECT_TRUE(waitUntil([&] { return first.isNull(); }, 2000)) << "the old view is released";

  panel.controller()->key(Qt::Key_Escape, 0);
  EXPECT_FALSE(panel.isVisible());
  EXPECT_EQ(closed.count(), 2);
}

// A toggle is a state: those requested before the panel acts on them come
// to the visibility their count says, with one show or one hide at most.
TEST_F(AskPanelControllerTest, TogglesRequestedTogetherComeToTheStateTheirCountSays) {
  AskPanelController panel(*model, clock, options());
  QSignalSpy closed(&panel, &AskPanelController::closed);
  struct Step {
    int toggles;
    bool visible;
    int closes;  // in all so far
  };
  const Step steps[] = {{3, true, 0}, {4, true, 0}, {1, false, 1}, {2, false, 1}, {4001, true, 1}, {4000, true, 1}};
  QPointer<AskController> shown;
  for (const Step& s : steps) {
    const bool wasVisible = panel.isVisible();
    for (int i = 0; i < s.toggles; ++i) panel.requestToggle();
    EXPECT_EQ(panel.isVisible(), wasVisible) << s.toggles << ": nothing before the queued events are handled";
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.isVisible(), s.visible) << s.toggles;
    EXPECT_EQ(closed.count(), s.closes) << s.toggles;
    if (wasVisible && s.visible) {
      EXPECT_EQ(panel.controller(), shown.data()) << s.toggles << ": the same showing";
    }
    shown = panel.controller();
  }
}

// Shows and hides faster than a frame is drawn, and than a view is made
// ahead, build no view beyond the first: the one on show was never seen and
// holds nothing, so it is shown again. Once drawn, or once it holds
// something, the next show has a new one.
TEST_F(AskPanelControllerTest, AShowReusesTheViewOnlyWhileItIsUndrawnAndUntouched) {
  AskPanelController panel(*model, clock, options());
  panel.toggle();
  QPointer<AskController> first = panel.controller();
  ASSERT_TRUE(first);
  for (int i = 0; i < 401; ++i) panel.toggle();
  EXPECT_FALSE(panel.isVisible());
  panel.toggle();
  EXPECT_EQ(panel.controller(), first.data()) << "no frame came between the shows";

  first->setText("a thought");
  panel.close();
  panel.show();
  EXPECT_NE(panel.controller(), first.data()) << "it held a text";

  QPointer<AskController> second = panel.controller();
  ASSERT_TRUE(waitUntil([&] { return panel.window()->isExposed(); }, 5000));
  QSignalSpy swapped(panel.window(), &QQuickWindow::frameSwapped);
  panel.window()->update();
  ASSERT_TRUE(swapped.wait(5000)) << "a frame is drawn";
  panel.close();
  panel.show();
  EXPECT_NE(panel.controller(), second.data()) << "it was seen";
}

// Qt reports the application inactive a moment after the focus leaves (it
// waits for the focus to come back first). A hide and a quick show again
// (Escape, then the hot key) meet that late report with the new showing on
// screen and its focus in events queued behind the report: it must not hide
// it. A focus the showing had and lost does. (That a showing without the
// focus yet ignores the report needs the X server: the offscreen platform
// gives the focus at once.)
TEST_F(AskPanelControllerTest, ALateReportOfALostFocusDoesNotHideTheShowingThatHasIt) {
  Qt::ApplicationState now = Qt::ApplicationActive;
  AskPanelController::Options o = options();
  o.applicationState = [&] { return now; };
  AskPanelController panel(*model, clock, std::move(o));
  const auto reportedInactive = [&] {
    Q_EMIT qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    QTest::qWait(300);
  };

  panel.show();
  ASSERT_TRUE(waitUntil([&] { return panel.window()->isActive(); }, 2000));
  reportedInactive();
  EXPECT_TRUE(panel.isVisible());

  now = Qt::ApplicationInactive;
  reportedInactive();
  EXPECT_FALSE(panel.isVisible());
}

// The next view is made while the panel is hidden; what it shows must still
// be of the moment it is shown, and nothing of the showing before.
TEST_F(AskPanelControllerTest, AViewMadeAheadStartsEmptyAndShowsTheContextOfItsShowing) {
  fs::create_directories(dir / "first");
  fs::create_directories(dir / "second");
  front = {(dir / "first").string(), std::nullopt};
  AskPanelController panel(*model, clock, options());
  ASSERT_TRUE(waitUntil([&] { return panel.viewPrepared(); }, 10000)) << "made once the application is idle";

  panel.show();
  EXPECT_EQ(panel.controller()->folderLabel(), "In first");
  panel.controller()->setText("half a thought");
  panel.controller()->drop({QUrl::fromLocalFile("/tmp/a.txt")});
  QPointer<QQuickItem> first = panel.view();
  panel.close();
  ASSERT_TRUE(waitUntil([&] { return panel.viewPrepared(); }, 10000)) << "made while hidden";

  // The front-most window moved on, with a live session, while the panel was hidden.
  kelvo::DiscoveredSession live;
  live.harness = kelvo::Harness::claudeCode;
  live.ref = "sess-1";
  live.workspace = (dir / "second").string();
  front = {(dir / "second").string(), live};
  panel.show();
  AskController* shown = panel.controller();
  EXPECT_EQ(shown->text(), "");
  EXPECT_TRUE(shown->attachments().empty());
  EXPECT_EQ(shown->folderLabel(), "In second");
  EXPECT_EQ(shown->receiptCase(), 1) << "continues the session found at this show";
  QQuickItem* view = panel.view();
  ASSERT_TRUE(view);
  EXPECT_NE(view, first.data());
  EXPECT_TRUE(view->isVisible());
  auto* field = view->findChild<QQuickItem*>(QStringLiteral("askField"));
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("text").toString(), "");
  EXPECT_TRUE(field->hasActiveFocus());
  const int expected =
      std::clamp(qRound(view->implicitHeight()), AskPanelController::minHeight, AskPanelController::maxHeight);
  EXPECT_EQ(panel.window()->height(), expected) << "fitted to the view as it is at this show";
  EXPECT_TRUE(waitUntil([&] { return first.isNull(); }, 2000)) << "the earlier view is released";
}

// The view waits for its first show outside any window: a Qt Quick window
// starts its renderer when made, which an idle tray application should not
// hold.
TEST_F(AskPanelControllerTest, TheViewIsMadeAheadWithoutAWindowUntilTheFirstShow) {
  AskPanelController panel(*model, clock, options());
  ASSERT_TRUE(waitUntil([&] { return panel.viewPrepared(); }, 10000));
  EXPECT_FALSE(panel.window());
  for (QWindow* window : QGuiApplication::allWindows())
    EXPECT_FALSE(qobject_cast<QQuickWindow*>(window)) << window->objectName().toStdString();

  panel.show();
  ASSERT_TRUE(panel.window());
  ASSERT_TRUE(panel.view());
  EXPECT_EQ(panel.view()->parentItem(), panel.window()->contentItem());
  EXPECT_TRUE(panel.view()->isVisible());
  EXPECT_EQ(panel.view()->width(), AskPanelController::width);
  auto* field = panel.view()->findChild<QQuickItem*>(QStringLiteral("askField"));
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->hasActiveFocus());

  // Hidden, the next view goes straight into the window that now exists.
  panel.close();
  ASSERT_TRUE(waitUntil([&] { return panel.viewPrepared(); }, 10000));
  QQuickItem* shown = panel.view();
  panel.show();
  EXPECT_NE(panel.view(), shown);
  EXPECT_EQ(panel.view()->parentItem(), panel.window()->contentItem());
}

// Views made ahead on an engine whose incubation moves only when the test
// says: a show, a hide and the panel's end all meet one still being made.
TEST_F(AskPanelControllerTest, AViewStillBeingMadeIsFinishedByAShowOrDroppedWithThePanel) {
  QQmlEngine engine;
  QQmlIncubationController manual;
  engine.setIncubationController(&manual);
  AskPanelController::Options o = options();
  o.engine = &engine;
  auto panel = std::make_unique<AskPanelController>(*model, clock, std::move(o));
  QCoreApplication::processEvents();
  ASSERT_GT(manual.incubatingObjectCount(), 0) << "the first view is being made";
  EXPECT_FALSE(panel->viewPrepared());

  for (const char* left : {"first thought", "second thought"}) {
    panel->show();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // the view before
    ASSERT_TRUE(panel->view()) << "finished on the spot";
    EXPECT_EQ(manual.incubatingObjectCount(), 0);
    EXPECT_TRUE(panel->view()->isVisible());
    EXPECT_EQ(panel->controller()->text(), "");
    EXPECT_TRUE(panel->controller()->attachments().empty());
    panel->controller()->setText(left);
    panel->controller()->drop({QUrl::fromLocalFile("/tmp/a.txt")});
    panel->close();
    QCoreApplication::processEvents();
    ASSERT_GT(manual.incubatingObjectCount(), 0) << "the next view is being made";
    manual.incubateFor(1);  // part of the way
  }
  panel.reset();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(manual.incubatingObjectCount(), 0) << "the unfinished view went with the panel";
}

TEST_F(AskPanelControllerTest, AScreenshotStepsThePanelAsideAndBringsItBack) {
  const auto script = dir.write("bin/shot", "#!/bin/sh\nprintf png > \"$1\"\n");
  fs::permissions(script, fs::perms::owner_all);
  AskPanelController panel(*model, clock, options({{QString::fromStdString(script.string()),
                                          [](const QString& f) { return QStringList{f}; }, false}}));
  QSignalSpy closed(&panel, &AskPanelController::closed);
  panel.show();
  QSignalSpy visibility(&panel, &AskPanelController::visibleChanged);
  panel.controller()->pointAtIt();
  EXPECT_FALSE(panel.isVisible()) << "out of the picture while the tool runs";
  ASSERT_TRUE(waitUntil([&] { return panel.controller()->attachments().size() == 1; }, 10000));
  EXPECT_TRUE(panel.isVisible());
  EXPECT_EQ(visibility.count(), 2);
  EXPECT_EQ(closed.count(), 0);
  EXPECT_EQ(panel.controller()->attachmentLabel().left(11), "With point-");

  // A session that cannot be captured: the panel stays, the sentence shows.
  display = false;
  AskPanelController refused(*model, clock, options({{QString::fromStdString(script.string()),
                                            [](const QString& f) { return QStringList{f}; }, false}}));
  refused.show();
  QSignalSpy stays(&refused, &AskPanelController::visibleChanged);
  refused.controller()->pointAtIt();
  EXPECT_TRUE(refused.isVisible());
  EXPECT_EQ(stays.count(), 0);
  EXPECT_EQ(refused.controller()->information(), "Point at it needs Screen Recording in System Settings \u203A Privacy.");
}

}  // namespace
}  // namespace orvane
