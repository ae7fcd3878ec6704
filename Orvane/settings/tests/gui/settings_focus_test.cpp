// The keyboard alone in the settings window, with keys typed through the X
// server (xdotool): every control Tab stops at shows where the focus is, in
// light and dark, and the rules editor lets Tab go.
#include <QAccessible>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "Orvane/settings/rules_tab.h"
#include "Orvane/settings/tests/settings_fixture.h"
#include "Orvane/tests/support/contrast.h"
#include "Orvane/tests/support/folder_chooser.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "router/rule_compiler.h"
#include "testing/component.h"

namespace orvane::settings {
namespace {

using namespace kelvo;
using orvane::testing::contrast;
using orvane::testing::xdotool;

class SettingsFocus : public SettingsFixture {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_X_KEYS();
    Settings s;
    s.rulesText = "Use Codex for tests.\n";
    s.rules = RuleCompiler::compile(s.rulesText).rules;
    s.servers = {Server{"build-01", "me@build-01.lan", "~/src"}};
    connect(s);
    // Two tools, so the Agents tab has a check box for each.
    DoctorReport report;
    for (Harness h : {Harness::claudeCode, Harness::codex}) {
      HarnessStatus tool;
      tool.harness = h;
      tool.path = "/usr/bin/tool";
      report.harnesses.push_back(tool);
    }
    daemon->setAnswer([report](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestDoctor>(r)) return ReplyDoctor{report};
      if (auto* check = std::get_if<RequestCheckServer>(&r))
        return ReplyServer{ServerReport{check->server, {}, "ssh: Could not resolve hostname build-01.lan."}};
      return ReplyOk{};
    });
    // No hot key object: in the X11 session the tab reads, the shortcut works.
    open(SettingsController::general);
    view_.setInitialProperties({{"controller", QVariant::fromValue<QObject*>(controller.get())},
                                {"theme", QVariant::fromValue<QObject*>(&theme_)}});
    view_.setResizeMode(QQuickView::SizeRootObjectToView);
    view_.resize(600, 580);
    view_.setSource(QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Settings/SettingsView.qml")));
    ASSERT_EQ(view_.status(), QQuickView::Ready);
    view_.show();
    view_.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view_));
    // The pointer away from the window, so no control is drawn hovered.
    const QRect screen = view_.screen()->geometry();
    const QPoint away =
        view_.frameGeometry().center().x() < screen.center().x() ? screen.bottomRight() : screen.bottomLeft();
    xdotool({"mousemove", QString::number(away.x()), QString::number(away.y())});
  }

  void showTab(int tab) {
    controller->setTab(tab);
    if (tab == SettingsController::agents) waitUntil([&] { return model->doctor().has_value(); });
    QTest::qWait(250);
    unfocus();
  }

  // No control keeps the focus; the window itself has it.
  void unfocus() {
    for (int i = 0; i < 10 && view_.activeFocusItem() && view_.activeFocusItem() != view_.contentItem(); ++i)
      view_.activeFocusItem()->setFocus(false);
  }

  // Types one key through the X server and waits until the focus moved.
  QQuickItem* press(const QString& key) {
    QQuickItem* before = view_.activeFocusItem();
    xdotool({"key", key});
    waitUntil([&] { return view_.activeFocusItem() != before; }, 2000);
    return view_.activeFocusItem();
  }

  Theme theme_;
  QQuickView view_;
};

QString describe(QQuickItem* item) {
  QString text = item->property("text").toString();
  if (text.isEmpty()) text = item->objectName();
  return QString::fromLatin1(item->metaObject()->className()).section("_QML", 0, 0) + " \"" + text + "\"";
}

class EveryStop : public SettingsFocus, public ::testing::WithParamInterface<int> {};

// At each stop of Tab the window with the focused control is compared with
// the same window with the focus taken away: around the control at least
// its perimeter's worth of pixels changes, each at 3:1 or more against what
// was drawn there before (the ring against its ground). Light, then dark.
TEST_P(EveryStop, ShowsTheFocusAt3To1) {
  const int tab = GetParam();
  QDir().mkpath(ORVANE_ARTIFACTS_DIR);
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme_.setForcedDark(dark);
    showTab(tab);
    std::set<QString> shot;
    QQuickItem* first = nullptr;
    int stops = 0;
    for (int i = 0; i < 40; ++i) {
      QQuickItem* item = press("Tab");
      ASSERT_TRUE(item) << "Tab left the window without focus";
      if (item == first) break;
      if (!first) first = item;
      // The section picker is the same on every tab: it is looked at on General.
      if (tab != SettingsController::general && item->parentItem() && item->parentItem()->objectName() == "sectionPicker") continue;
      ++stops;
      SCOPED_TRACE(describe(item).toStdString());
      const QImage focused = view_.grabWindow();
      const QRect bounds = item->mapRectToScene(QRectF(0, 0, item->width(), item->height())).toAlignedRect();
      unfocus();
      const QImage plain = view_.grabWindow();
      item->forceActiveFocus(Qt::TabFocusReason);

      const QRect area = bounds.adjusted(-12, -12, 12, 12).intersected(focused.rect());
      int strong = 0;
      for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
          if (contrast(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) ++strong;
      EXPECT_GE(strong, 2 * (bounds.width() + bounds.height())) << "at " << bounds.x() << "," << bounds.y();

      const QString kind = QString::fromLatin1(item->metaObject()->className()).section("_QML", 0, 0);
      if (shot.insert(kind).second)
        focused.save(QString(ORVANE_ARTIFACTS_DIR) + QString("/settings-focus-%1-%2-%3.png")
                                                         .arg(dark ? "dark" : "light")
                                                         .arg(SettingsController::titles()[tab].toLower(), kind));
    }
    EXPECT_EQ(view_.activeFocusItem(), first) << "Tab came back round to the first stop";
    EXPECT_GE(stops, 3);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, EveryStop, ::testing::Range(0, 5), [](const ::testing::TestParamInfo<int>& info) {
  return SettingsController::titles()[info.param].toStdString();
});

// General's folder: Tab stops on the folder's own text, which is the link;
// the ring goes around the text and nothing is drawn over it. Return opens
// the chooser, and once it closes the focus is back on the text, ring and
// all.
TEST_F(SettingsFocus, TheFolderTextIsTheLinkAndHasTheFocusBackAfterTheChooser) {
  showTab(SettingsController::general);
  QQuickItem* link = nullptr;
  for (int i = 0; i < 20 && !link; ++i) {
    QQuickItem* item = press("Tab");
    ASSERT_TRUE(item);
    if (item->objectName() == "folderLink") link = item;
  }
  ASSERT_TRUE(link) << "Tab never stops on the folder's text";
  const QRect text = link->mapRectToScene(QRectF(0, 0, link->width(), link->height())).toAlignedRect();
  const QImage focused = view_.grabWindow();
  unfocus();
  const QImage plain = view_.grabWindow();
  link->forceActiveFocus(Qt::TabFocusReason);
  int covered = 0;
  for (int y = text.top(); y <= text.bottom(); ++y)
    for (int x = text.left(); x <= text.right(); ++x)
      if (focused.pixel(x, y) != plain.pixel(x, y)) ++covered;
  EXPECT_EQ(covered, 0) << "pixels of the folder's text change with the focus";
  int ring = 0;
  const QRect around = text.adjusted(-6, -6, 6, 6);
  for (int y = around.top(); y <= around.bottom(); ++y)
    for (int x = around.left(); x <= around.right(); ++x)
      if (!text.contains(x, y) && contrast(focused.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) ++ring;
  EXPECT_GE(ring, 2 * (text.width() + text.height())) << "no ring around the folder's text";

  xdotool({"key", "Return"});
  ASSERT_TRUE(orvane::testing::shownFolderChooser()) << "Return on the link opens no chooser";
  orvane::testing::closeFolderChooser();
  view_.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view_));
  EXPECT_TRUE(waitUntil([&] { return view_.activeFocusItem() == link; }, 3000))
      << "the focus is on " << (view_.activeFocusItem() ? describe(view_.activeFocusItem()).toStdString() : "nothing");
  QTest::qWait(100);
  const QImage after = view_.grabWindow();
  int back = 0;
  for (int y = around.top(); y <= around.bottom(); ++y)
    for (int x = around.left(); x <= around.right(); ++x)
      if (!text.contains(x, y) && contrast(after.pixelColor(x, y), plain.pixelColor(x, y)) >= 3.0) ++back;
  EXPECT_GE(back, 2 * (text.width() + text.height())) << "no ring after the chooser closed";
}

// Tab and Ctrl+Tab leave the rules editor for the next control and Shift+Tab
// for the one before, typing nothing: the rules stay as they were and Save
// Rules stays off.
TEST_F(SettingsFocus, TheRulesEditorLetsTabGo) {
  showTab(SettingsController::rules);
  auto* editor = view_.rootObject()->findChild<QQuickItem*>("rulesEditor");
  ASSERT_TRUE(editor);
  auto& rules = page<RulesTab>();
  const QString text = rules.text();
  ASSERT_FALSE(rules.canSave());
  struct Row {
    const char* key;
    bool forward;
  };
  for (const Row& row : {Row{"Tab", true}, Row{"ctrl+Tab", true}, Row{"shift+Tab", false}}) {
    SCOPED_TRACE(row.key);
    editor->forceActiveFocus(Qt::TabFocusReason);
    QQuickItem* next = editor->nextItemInFocusChain(row.forward);
    ASSERT_NE(next, editor);
    EXPECT_EQ(press(row.key), next);
    EXPECT_EQ(editor->property("text").toString(), text);
    EXPECT_EQ(rules.text(), text);
    EXPECT_FALSE(rules.canSave());
  }
}

// A line typed into the rules that the compiler cannot read: once typing
// pauses it is said, once, and Tab from the editor reaches its reading,
// named with the line and "Not understood.".
TEST_F(SettingsFocus, AnUnreadLineIsSaidOnceTypingPausesAndTabReachesIt) {
  showTab(SettingsController::rules);
  auto* editor = view_.rootObject()->findChild<QQuickItem*>("rulesEditor");
  ASSERT_TRUE(editor);
  editor->forceActiveFocus(Qt::TabFocusReason);
  QMetaObject::invokeMethod(editor, "selectAll");
  announcer.said.clear();
  xdotool({"type", "--delay", "20", "make it nice"});
  ASSERT_TRUE(waitUntil([&] { return page<RulesTab>().text() == "make it nice"; }, 5000));
  EXPECT_TRUE(announcer.said.empty()) << "said while typing";
  clock.advance(seconds(RulesTab::readingPauseSeconds));
  EXPECT_EQ(announcer.said,
            (std::vector<QString>{QString::fromUtf8(
                "Not understood: \u201Cmake it nice\u201D. Name an agent, a model, or cheap or strong.")}));

  QQuickItem* reading = press("Tab");
  ASSERT_TRUE(reading);
  QAccessible::setActive(true);
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(reading);
  ASSERT_TRUE(iface);
  EXPECT_EQ(iface->text(QAccessible::Name).toStdString(),
            "make it nice. Not understood. Name an agent, a model, or cheap or strong.");
}

QString accessibleName(QObject* item) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  return iface ? iface->text(QAccessible::Name) : QString();
}

// The real window, opened as the shell opens it (show, raise, activate) and
// closed as Escape and Ctrl+W close it (hidden, kept).
class SettingsWindowOpen : public SettingsFixture {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_X_KEYS();
    connect();
    open(SettingsController::general);
    QAccessible::setActive(true);
    QQmlComponent component(&engine_, QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Settings/SettingsWindow.qml")));
    window.reset(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"controller", QVariant::fromValue<QObject*>(controller.get())},
                                               {"theme", QVariant::fromValue<QObject*>(&theme_)}})));
    ASSERT_TRUE(window) << component.errorString().toStdString();
    window->setTitle("Settings");
    window->resize(600, 580);
  }

  bool openWindow() {
    window->show();
    window->raise();
    window->requestActivate();
    return QTest::qWaitForWindowActive(window.get());
  }
  std::string focusedName() const {
    QQuickItem* item = window->activeFocusItem();
    if (!item || item == window->contentItem()) return "nothing";
    return (item->parentItem() && item->parentItem()->objectName() == "sectionPicker" ? "section " : "other ") +
           accessibleName(item).toStdString();
  }
  QQuickItem* named(const QString& objectName) const {
    std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* under) -> QQuickItem* {
      for (QQuickItem* child : under->childItems())
        if (QQuickItem* found = child->objectName() == objectName ? child : find(child)) return found;
      return nullptr;
    };
    return find(window->contentItem());
  }

  Theme theme_;
  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window;
};

// Every open starts on the section picker's chosen section, a named
// control, also after the focus was left on the undo window's stepper,
// where Up would change the setting unheard.
TEST_F(SettingsWindowOpen, EachOpenStartsOnTheChosenSection) {
  ASSERT_TRUE(openWindow());
  EXPECT_EQ(focusedName(), "section General") << "the first open";

  QQuickItem* stepper = named("undoStepper");
  ASSERT_TRUE(stepper);
  stepper->forceActiveFocus(Qt::TabFocusReason);
  window->close();
  ASSERT_TRUE(openWindow());
  EXPECT_EQ(focusedName(), "section General") << "the stepper last had the focus";
  xdotool({"key", "Up"});
  drain();
  EXPECT_TRUE(seen<RequestSettings>().empty()) << "Up changed a setting";

  controller->setTab(SettingsController::privacy);
  window->close();
  ASSERT_TRUE(openWindow());
  EXPECT_EQ(focusedName(), "section Privacy") << "an open on another section";
}

// What a screen reader hears on each open, in the order the desktop's
// accessibility bus carries it: the window's activation (Orca says
// "Settings frame"), then the focus on a named control, never a control's
// focus first (Orca then says the control alone, or drops it for the
// window). Qt passes both on as the events come: a window's activation,
// and an item's focus as the item takes it. A window brought forward from
// behind another keeps its control.
class HeardOrder : public QObject {
 public:
  explicit HeardOrder(QWindow* window) : window_(window) { qApp->installEventFilter(this); }
  ~HeardOrder() override { qApp->removeEventFilter(this); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::WindowActivate) order.push_back("window");
    if (event->type() == QEvent::FocusIn && qobject_cast<QQuickItem*>(watched))
      if (const QString name = accessibleName(watched); !name.isEmpty()) order.push_back("focus " + name.toStdString());
    return false;
  }
  std::vector<std::string> order;

 private:
  QWindow* window_;
};

TEST_F(SettingsWindowOpen, EachOpenSaysTheWindowThenItsFocusedControl) {
  HeardOrder heard(window.get());
  QQuickWindow other;
  other.setTitle("Other");
  other.resize(200, 100);
  const auto openHeard = [&] {
    heard.order.clear();
    const bool active = openWindow();
    drain();
    return active;
  };
  const std::vector<std::string> general = {"window", "focus General"};

  ASSERT_TRUE(openHeard());
  EXPECT_EQ(heard.order, general) << "the first open";
  window->close();
  ASSERT_TRUE(openHeard());
  EXPECT_EQ(heard.order, general) << "a reopen, General still focused from the last one";
  xdotool({"key", "Tab"});
  drain();
  window->close();
  ASSERT_TRUE(openHeard());
  EXPECT_EQ(heard.order, general) << "a reopen after Tab";

  xdotool({"key", "Tab"});
  drain();
  other.show();
  other.requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  ASSERT_TRUE(openHeard());
  EXPECT_EQ(heard.order, (std::vector<std::string>{"window", "focus Agents"})) << "brought forward from behind another";
}

}  // namespace
}  // namespace orvane::settings
