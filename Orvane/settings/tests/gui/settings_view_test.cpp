// The settings window's views on a real X server: each tab shown in a
// 600 × 580 window over a model connected to a played daemon, with no QML
// warning, a screenshot of each kept under the build's artifacts folder,
// and the controls that must not move before the daemon's event.
#include <QAccessible>
#include <QDir>
#include <QQuickItem>
#include <QQuickView>
#include <QSet>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

#include "Orvane/settings/general_tab.h"
#include "Orvane/settings/privacy_tab.h"
#include "Orvane/settings/tests/settings_fixture.h"
#include "Orvane/tests/support/contrast.h"
#include "Orvane/tests/support/folder_chooser.h"
#include "Orvane/tests/support/unread_texts.h"
#include "Orvane/theme/theme.h"
#include "router/rule_compiler.h"
#include "testing/component.h"

namespace orvane::settings {
namespace {

using namespace kelvo;

QStringList warnings;

void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type != QtDebugMsg && type != QtInfoMsg) warnings << text;
}

HarnessStatus tool(Harness h, bool installed, HarnessStatus::SignIn signIn, std::optional<std::string> version) {
  HarnessStatus s;
  s.harness = h;
  if (installed) s.path = "/usr/bin/tool";
  s.signIn = signIn;
  s.version = std::move(version);
  return s;
}

class SettingsViewTest : public SettingsFixture {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                            "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
    Settings s;
    s.rulesText = "Use Codex for tests.\nmake it nice\n";
    s.rules = RuleCompiler::compile(s.rulesText).rules;
    s.servers = {Server{"build-01", "me@build-01.lan", "~/src"}, Server{"gpu", "gpu.example", "~"}};
    s.apiKeyProviders = {Provider::openai};
    s.disabledHarnesses = {Harness::cursor};
    connect(s);
    DoctorReport report;
    report.harnesses = {tool(Harness::claudeCode, true, HarnessStatus::SignIn::signedIn, "2.1.0"),
                        tool(Harness::codex, true, HarnessStatus::SignIn::signedOut, "0.98.0"),
                        tool(Harness::cursor, true, HarnessStatus::SignIn::unknown, std::nullopt),
                        tool(Harness::grok, false, HarnessStatus::SignIn::unknown, std::nullopt)};
    report.routedAround = {"Your Claude Code hooks are skipped for tasks started here."};
    ServerReport build{s.servers[0], {tool(Harness::claudeCode, true, HarnessStatus::SignIn::signedIn, "2.1.0")},
                       std::nullopt};
    build.harnesses[0].billing = BillingPlan{PlanID{Provider::anthropic, "Claude Max"}};
    daemon->setAnswer([report, build](const Request& r) -> std::optional<Reply> {
      if (std::holds_alternative<RequestDoctor>(r)) return ReplyDoctor{report};
      if (auto* check = std::get_if<RequestCheckServer>(&r)) {
        if (check->server.name == "build-01") return ReplyServer{build};
        return ReplyServer{ServerReport{check->server, {}, "ssh: Could not resolve hostname gpu.example."}};
      }
      return ReplyOk{};
    });
    // No hot key object: in the X11 session the tab reads, the shortcut works.
    open(SettingsController::general);
    // As with a screen reader running: the controls then take their roles.
    QAccessible::setActive(true);
    previous_ = qInstallMessageHandler(collect);
    warnings.clear();
    view_.setInitialProperties({{"controller", QVariant::fromValue<QObject*>(controller.get())},
                                {"theme", QVariant::fromValue<QObject*>(&theme_)}});
    view_.setResizeMode(QQuickView::SizeRootObjectToView);
    view_.resize(600, 580);
    view_.setSource(QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Settings/SettingsView.qml")));
    ASSERT_EQ(view_.status(), QQuickView::Ready) << warnings.join('\n').toStdString();
    view_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view_));
  }
  void TearDown() override {
    // A press of Choose folder leaves the app's chooser open and modal.
    orvane::testing::closeFolderChooser();
    if (previous_) qInstallMessageHandler(previous_);
  }

  // Settles the view and keeps a screenshot of it.
  void shoot(const QString& name) {
    QTest::qWait(300);
    QDir().mkpath(ORVANE_ARTIFACTS_DIR);
    const QImage image = view_.grabWindow();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(600, 580) * view_.devicePixelRatio());
    ASSERT_TRUE(image.save(QString(ORVANE_ARTIFACTS_DIR) + "/settings-" + name + ".png"));
  }

  Theme theme_;
  QQuickView view_;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(SettingsViewTest, EachTabShowsWithoutWarnings) {
  for (int tab = 0; tab < 5; ++tab) {
    controller->setTab(tab);
    if (tab == SettingsController::agents) {
      ASSERT_TRUE(waitUntil([&] { return model->doctor().has_value(); }));
    }
    shoot(SettingsController::titles()[tab].toLower());
  }
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// A screen reader reads every tab's texts: its labels, notes and lines.
TEST_F(SettingsViewTest, EveryShownTextIsReadByAScreenReader) {
  for (int tab = 0; tab < 5; ++tab) {
    SCOPED_TRACE(SettingsController::titles()[tab].toStdString());
    controller->setTab(tab);
    if (tab == SettingsController::agents) {
      ASSERT_TRUE(waitUntil([&] { return model->doctor().has_value(); }));
    }
    QTest::qWait(200);
    EXPECT_EQ(orvane::testing::unreadTexts(view_).join('\n').toStdString(), "");
  }
}

TEST_F(SettingsViewTest, AClickedSegmentWaitsForTheDaemonAndTheNoticeShowsAtTheBottom) {
  auto* picker = view_.rootObject()->findChild<QQuickItem*>("shortcutPicker");
  ASSERT_TRUE(picker);
  ASSERT_TRUE(waitUntil([&] { return picker->childItems().size() >= 4; }));
  // The children of the Row are its four segments (the Repeater is no item).
  QQuickItem* doubleTap = nullptr;
  for (QQuickItem* child : picker->childItems())
    if (child->property("text").toString() == "Alt Alt") doubleTap = child;
  ASSERT_TRUE(doubleTap);
  const QPointF centre = doubleTap->mapToScene(QPointF(doubleTap->width() / 2, doubleTap->height() / 2));
  QTest::mouseClick(&view_, Qt::LeftButton, {}, centre.toPoint());
  const auto sent = seen<RequestSettings>(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(doubleTap->property("chosen").toBool());
  confirm(sent[0]._0);
  ASSERT_TRUE(waitUntil([&] { return doubleTap->property("chosen").toBool(); }));

  model->setNotice("Orvane's helper stopped. It restarts on its own.");
  shoot("notice");
  auto* notice = view_.rootObject()->findChild<QQuickItem*>("notice");
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// A refused key stays in the field for another try; a saved one leaves it,
// and undo brings nothing back.
TEST_F(SettingsViewTest, TheKeyFieldIsMaskedKeptWhenRefusedAndEmptiedWithItsUndoOnceSaved) {
  daemon->setAnswer([](const Request& r) -> std::optional<Reply> {
    if (std::holds_alternative<RequestSetAPIKey>(r)) return ReplyError{"The keyring did not save the key."};
    return ReplyOk{};
  });
  controller->setTab(SettingsController::privacy);
  QTest::qWait(100);
  auto* field = view_.rootObject()->findChild<QQuickItem*>("keyField");
  ASSERT_TRUE(field);
  field->forceActiveFocus();
  for (char c : std::string("sk-gui-1")) QTest::keyClick(&view_, c);
  auto& privacy = page<PrivacyTab>();
  EXPECT_EQ(privacy.key(), "sk-gui-1");
  EXPECT_NE(field->property("displayText").toString(), "sk-gui-1");
  shoot("privacy-typed");
  EXPECT_TRUE(field->property("canUndo").toBool());

  privacy.saveKey();
  ASSERT_TRUE(waitUntil([&] { return privacy.result() == "The keyring did not save the key."; }));
  EXPECT_EQ(field->property("text").toString(), "sk-gui-1");
  EXPECT_TRUE(privacy.canSave());

  daemon->setAnswer([](const Request&) -> std::optional<Reply> { return ReplyOk{}; });
  privacy.saveKey();
  ASSERT_TRUE(waitUntil([&] { return privacy.result() == "Saved to the keyring."; }));
  EXPECT_TRUE(field->property("text").toString().isEmpty());
  EXPECT_FALSE(field->property("canUndo").toBool());
  QMetaObject::invokeMethod(field, "undo");
  EXPECT_TRUE(field->property("text").toString().isEmpty());
}

// Every item under `item` that is shown, in the order of the tree.
std::vector<QQuickItem*> shownItems(QQuickItem* item) {
  std::vector<QQuickItem*> out;
  if (!item->isVisible()) return out;
  out.push_back(item);
  for (QQuickItem* child : item->childItems()) {
    auto more = shownItems(child);
    out.insert(out.end(), more.begin(), more.end());
  }
  return out;
}

using orvane::testing::contrast;

// Every item under `root` whose QML type is `type` (its class name begins so).
std::vector<QQuickItem*> itemsOfType(QQuickItem* root, const char* type) {
  std::vector<QQuickItem*> out;
  for (QQuickItem* child : root->childItems()) {
    if (QString::fromLatin1(child->metaObject()->className()).startsWith(QLatin1String(type)) && child->isVisible())
      out.push_back(child);
    for (QQuickItem* inner : itemsOfType(child, type)) out.push_back(inner);
  }
  return out;
}

QString spokenName(QQuickItem* item) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  return iface ? iface->text(QAccessible::Name) : QString();
}

bool accessiblePress(QQuickItem* item) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
  if (!iface || !iface->actionInterface()) return false;
  iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  return true;
}

// A screen-reader user works every control of every tab through its press:
// each does once what its click does, nothing while disabled, and each
// control and heading says its name.
TEST_F(SettingsViewTest, EveryControlIsNamedAndItsAccessiblePressClicksIt) {
  for (int tab = 0; tab < 5; ++tab) {
    SCOPED_TRACE(SettingsController::titles()[tab].toStdString());
    controller->setTab(tab);
    QTest::qWait(200);
    for (QQuickItem* item : shownItems(view_.contentItem())) {
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
      const bool heading = iface && iface->role() == QAccessible::Heading;
      const bool control = item->inherits("QQuickAbstractButton") || item->inherits("QQuickTextInput") ||
                           item->inherits("QQuickTextEdit");
      if (control || heading) {
        EXPECT_FALSE(spokenName(item).isEmpty()) << item->metaObject()->className() << " "
                                                  << item->property("text").toString().toStdString();
      }
    }
    // A press may remake the rows (a server checked again): the buttons are
    // found afresh before each press.
    auto buttons = [&] {
      std::vector<QQuickItem*> out;
      for (QQuickItem* item : shownItems(view_.contentItem()))
        // The section picker's press switches the tab itself; it is pressed below.
        if (item->inherits("QQuickAbstractButton") && item->parentItem()->objectName() != "sectionPicker")
          out.push_back(item);
      return out;
    };
    const size_t count = buttons().size();
    EXPECT_GT(count, 0u);
    for (size_t i = 0; i < count; ++i) {
      const auto now = buttons();
      ASSERT_LT(i, now.size());
      QQuickItem* item = now[i];
      const std::string name = spokenName(item).toStdString();
      const bool enabled = item->isEnabled();
      const bool box = item->inherits("QQuickCheckBox");
      QSignalSpy clicks(item, box ? SIGNAL(wanted(bool)) : SIGNAL(clicked()));
      ASSERT_TRUE(accessiblePress(item)) << name;
      EXPECT_EQ(clicks.count(), enabled ? 1 : 0) << name;
      QTest::qWait(50);
    }
  }
  controller->setTab(SettingsController::general);
  QTest::qWait(200);
  auto* picker = view_.rootObject()->findChild<QQuickItem*>("sectionPicker");
  ASSERT_TRUE(picker);
  for (QQuickItem* segment : picker->childItems()) {
    if (segment->property("text").toString() != "Rules") continue;
    ASSERT_TRUE(accessiblePress(segment));
  }
  EXPECT_EQ(controller->tab(), SettingsController::rules);
}

// What a screen reader hears of the settings beyond the names: each picker
// is a group of radio buttons, named after it, with the stored choice
// checked; the undo window is one spin box that says its value and steps
// through its actions; each button lists each action once and one that
// cannot be used says so; the key field is named after its provider.
TEST_F(SettingsViewTest, PickersAreRadioGroupsAndUnusableButtonsSaySo) {
  struct Picker {
    int tab;
    const char* group;
    const char* chosen;
  };
  for (const Picker& p : {Picker{SettingsController::general, "Section", "General"},
                          Picker{SettingsController::general, "Ask shortcut", "Alt+Space"},
                          Picker{SettingsController::rules, "Strategy", "Balanced"},
                          Picker{SettingsController::privacy, "Ask before a plan limit", "95%"},
                          Picker{SettingsController::privacy, "Provider", "Anthropic"}}) {
    SCOPED_TRACE(p.group);
    controller->setTab(p.tab);
    QTest::qWait(200);
    int segments = 0;
    QStringList checked;
    for (QQuickItem* item : shownItems(view_.contentItem())) {
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
      if (!iface || iface->role() != QAccessible::RadioButton) continue;
      QAccessibleInterface* group = iface->parent();
      ASSERT_TRUE(group);
      if (group->text(QAccessible::Name) != p.group) continue;
      EXPECT_EQ(group->role(), QAccessible::Grouping);
      EXPECT_TRUE(iface->state().checkable);
      ++segments;
      if (iface->state().checked) checked << iface->text(QAccessible::Name);
    }
    EXPECT_GE(segments, 3);
    EXPECT_EQ(checked, QStringList{p.chosen});
  }

  controller->setTab(SettingsController::general);
  QTest::qWait(200);
  auto* stepper = view_.rootObject()->findChild<QQuickItem*>("undoStepper");
  ASSERT_TRUE(stepper);
  QAccessibleInterface* spin = QAccessible::queryAccessibleInterface(stepper);
  ASSERT_TRUE(spin && spin->textInterface() && spin->valueInterface() && spin->actionInterface());
  EXPECT_EQ(spin->role(), QAccessible::SpinBox);
  EXPECT_EQ(spin->text(QAccessible::Name), "Undo window");
  EXPECT_EQ(spin->textInterface()->text(0, spin->textInterface()->characterCount()), "2 seconds");
  spin->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  const auto sent = seen<RequestSettings>(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]._0.undoSeconds, 3);
  confirm(sent[0]._0);
  EXPECT_TRUE(waitUntil([&] { return spin->textInterface()->text(0, 9) == "3 seconds"; }));
  EXPECT_EQ(spin->valueInterface()->currentValue().toInt(), 3);

  // Unusable here: Check for Updates (no updater), Add Server (no host),
  // Save Rules (nothing changed), the key's Save (no key typed) and Remove
  // (none stored).
  QStringList disabled;
  for (int tab = 0; tab < 5; ++tab) {
    controller->setTab(tab);
    QTest::qWait(200);
    for (QQuickItem* item : shownItems(view_.contentItem())) {
      if (!item->inherits("QQuickAbstractButton")) continue;
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
      ASSERT_TRUE(iface && iface->actionInterface());
      const QStringList actions = iface->actionInterface()->actionNames();
      EXPECT_EQ(QSet<QString>(actions.begin(), actions.end()).size(), actions.size())
          << iface->text(QAccessible::Name).toStdString() << ": " << actions.join(", ").toStdString();
      EXPECT_EQ(iface->state().disabled, !item->isEnabled()) << iface->text(QAccessible::Name).toStdString();
      if (iface->state().disabled) disabled << iface->text(QAccessible::Name);
    }
    if (tab != SettingsController::privacy) continue;
    auto* field = view_.rootObject()->findChild<QQuickItem*>("keyField");
    ASSERT_TRUE(field);
    QAccessibleInterface* key = QAccessible::queryAccessibleInterface(field);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->state().passwordEdit);
    EXPECT_EQ(key->text(QAccessible::Name), "Anthropic API key");
  }
  for (const char* name : {"Check for Updates", "Add Server", "Save Rules", "Save", "Remove"})
    EXPECT_TRUE(disabled.contains(name)) << name << " reads as usable; disabled: " << disabled.join(", ").toStdString();
}

// The strongest contrast with the paper along an item's left edge and one
// pixel inside it, where its outline is drawn.
double outlineContrast(const QImage& image, QQuickItem* item, const QColor& paper) {
  double best = 1;
  const QPointF origin = item->mapToScene(QPointF(0, 0));
  for (int dx = 0; dx < 2; ++dx)
    for (int y = 2; y < item->height() - 2; ++y) {
      const QPoint at = (origin + QPointF(dx, y)).toPoint();
      if (image.rect().contains(at)) best = std::max(best, contrast(image.pixelColor(at), paper));
    }
  return best;
}

// In both themes the empty check boxes, the text fields and the scroll bar of
// the General tab, which is taller than the window, show their edges at 3:1
// or more against the paper.
TEST_F(SettingsViewTest, EveryControlShowsItsEdgeInBothThemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme_.setForcedDark(dark);
    for (int tab : {SettingsController::general, SettingsController::servers, SettingsController::privacy}) {
      controller->setTab(tab);
      QTest::qWait(300);
      const QImage image = view_.grabWindow();
      const QColor paper = theme_.inkPaper();
      int checked = 0;
      for (const char* type : {"SettingsCheck", "FieldStyle"})
        for (QQuickItem* item : itemsOfType(view_.contentItem(), type)) {
          QQuickItem* edge = qvariant_cast<QQuickItem*>(item->property("indicator"));
          if (!edge) edge = qvariant_cast<QQuickItem*>(item->property("background"));
          ASSERT_TRUE(edge) << type;
          EXPECT_GE(outlineContrast(image, edge, paper), 3.0) << type << " on tab " << tab;
          ++checked;
        }
      EXPECT_GT(checked, 0) << "tab " << tab;
      if (tab != SettingsController::general) continue;
      const auto bars = itemsOfType(view_.contentItem(), "ScrollBarStyle");
      ASSERT_EQ(bars.size(), 1u) << "the General tab scrolls and shows it";
      QQuickItem* thumb = qvariant_cast<QQuickItem*>(bars[0]->property("contentItem"));
      ASSERT_TRUE(thumb);
      const QPoint middle = thumb->mapToScene(QPointF(thumb->width() / 2, thumb->height() / 2)).toPoint();
      EXPECT_GE(contrast(image.pixelColor(middle), paper), 3.0) << image.pixelColor(middle).name().toStdString();
      QDir().mkpath(ORVANE_ARTIFACTS_DIR);
      image.save(QString(ORVANE_ARTIFACTS_DIR) + (dark ? "/settings-general-dark.png" : "/settings-general-light.png"));
    }
  }
  theme_.setForcedDark(false);
  EXPECT_TRUE(warnings.isEmpty()) << warnings.join('\n').toStdString();
}

// General's folder link, clicked: the app's folder chooser opens after the
// click, and the folder picked there shows on the tab.
TEST_F(SettingsViewTest, ChooseFolderOpensTheChooserAndThePickedFolderShows) {
  const QString folder = QString::fromStdString((dir / "picked").string());
  ASSERT_TRUE(QDir().mkpath(folder));
  auto* choose = view_.rootObject()->findChild<QQuickItem*>("folderLink");
  ASSERT_TRUE(choose);
  const QPointF centre = choose->mapToScene(QPointF(choose->width() / 2, choose->height() / 2));
  ASSERT_TRUE(QRectF(0, 0, view_.width(), view_.height()).contains(centre));
  QTest::mouseClick(&view_, Qt::LeftButton, {}, centre.toPoint());
  ASSERT_TRUE(orvane::testing::pickInFolderChooser(folder));
  const auto shows = [&] {
    for (QQuickItem* text : itemsOfType(view_.contentItem(), "QQuickText"))
      if (text->property("text").toString() == tildePath(folder, QDir::homePath())) return true;
    return false;
  };
  EXPECT_TRUE(waitUntil(shows, 5000));
}

}  // namespace
}  // namespace orvane::settings
