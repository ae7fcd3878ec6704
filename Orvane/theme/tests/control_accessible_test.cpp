// What assistive technology reads of the app's controls through their
// accessible interfaces, where Qt Quick 6.4's own says too little: a
// disabled button is disabled, each action is listed once, a segment is a
// radio button with its checked state, a spin box says its value as text, a
// link offers its named action, a masked field has its name.
#include <QAccessible>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "KelvoCore/log_file.h"
#include "Orvane/theme/control_accessible.h"
#include "Orvane/theme/theme.h"

namespace orvane {
namespace {

const char* const kControls = R"(
import QtQuick
import QtQuick.Controls
import Orvane.Theme
Item {
    id: root
    required property Theme theme
    property string acted
    width: 300; height: 300
    Column {
        PillStyle { objectName: "disabled"; theme: root.theme; text: "Save"; enabled: false }
        PillStyle { objectName: "enabled"; theme: root.theme; text: "Remove" }
        PillStyle {
            objectName: "segment"; theme: root.theme; text: "Thrifty"
            readonly property int accessibleRole: Accessible.RadioButton
            property bool accessibleChecked: true
        }
        Item {
            objectName: "spin"; width: 40; height: 20; activeFocusOnTab: true
            property int value: 2
            readonly property string accessibleValue: value === 1 ? "1 second" : value + " seconds"
            Accessible.role: Accessible.SpinBox
            Accessible.name: "Undo window"
        }
        Text {
            objectName: "link"; text: "~/src"; textFormat: Text.PlainText; activeFocusOnTab: true
            readonly property var accessibleActions: ["Choose folder"]
            signal accessibleAction(string name)
            onAccessibleAction: (name) => { root.acted = name }
            Accessible.role: Accessible.Link
            Accessible.name: text
            Accessible.onPressAction: root.acted = "press"
        }
        TextField {
            objectName: "key"; echoMode: TextInput.Password
            Accessible.name: accessibleLabel
            // As the field marks itself once a screen reader runs.
            Accessible.passwordEdit: true
            readonly property string accessibleLabel: "Anthropic API key"
        }
    }
}
)";

// The controls above in a shown window, with a screen reader running as
// far as Qt knows: the controls take their roles.
struct ShownControls {
  ShownControls() {
    QAccessible::setActive(true);
    QQmlComponent component(&engine);
    component.setData(kControls, QUrl("qrc:/controls_test.qml"));
    if (!component.isReady()) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    root.reset(qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"theme", QVariant::fromValue<QObject*>(&theme)}})));
    if (!root) {
      ADD_FAILURE() << component.errorString().toStdString();
      return;
    }
    window.resize(300, 300);
    root->setParentItem(window.contentItem());
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  ~ShownControls() { QAccessible::setActive(false); }

  QAccessibleInterface* of(const char* name) {
    auto* item = root ? root->findChild<QQuickItem*>(name) : nullptr;
    EXPECT_TRUE(item) << name;
    return item ? QAccessible::queryAccessibleInterface(item) : nullptr;
  }

  QQmlEngine engine;
  Theme theme;
  QQuickWindow window;
  std::unique_ptr<QQuickItem> root;
};

class ControlAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    controls_ = std::make_unique<ShownControls>();
    ASSERT_FALSE(HasFailure());
    root_ = controls_->root.get();
  }

  QAccessibleInterface* of(const char* name) { return controls_->of(name); }

  std::unique_ptr<ShownControls> controls_;
  QQuickItem* root_ = nullptr;
};

TEST_F(ControlAccessibility, ADisabledButtonIsDisabledAndEachActionIsListedOnce) {
  QAccessibleInterface* disabled = of("disabled");
  QAccessibleInterface* enabled = of("enabled");
  ASSERT_TRUE(disabled && enabled);
  EXPECT_TRUE(disabled->state().disabled);
  EXPECT_FALSE(enabled->state().disabled);
  EXPECT_EQ(enabled->actionInterface()->actionNames(),
            QStringList({QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::setFocusAction()}));

  // Enabled again, it reads as usable again.
  root_->findChild<QQuickItem*>("disabled")->setEnabled(true);
  EXPECT_FALSE(disabled->state().disabled);
}

TEST_F(ControlAccessibility, ASegmentIsARadioButtonThatSaysWhetherItIsChosen) {
  QAccessibleInterface* segment = of("segment");
  ASSERT_TRUE(segment);
  EXPECT_EQ(segment->role(), QAccessible::RadioButton);
  EXPECT_TRUE(segment->state().checkable);
  EXPECT_TRUE(segment->state().checked);
  root_->findChild<QQuickItem*>("segment")->setProperty("accessibleChecked", false);
  EXPECT_FALSE(segment->state().checked);
  EXPECT_EQ(segment->childCount(), 0) << "its label is its name, not a child";

  // Its toggle asks as its press does; the checked state waits for the
  // choice to change.
  QSignalSpy clicks(root_->findChild<QQuickItem*>("segment"), SIGNAL(clicked()));
  segment->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  EXPECT_EQ(clicks.count(), 1);
  EXPECT_FALSE(segment->state().checked);
}

TEST_F(ControlAccessibility, ASpinBoxSaysItsValueAsText) {
  QAccessibleInterface* spin = of("spin");
  ASSERT_TRUE(spin);
  EXPECT_EQ(spin->role(), QAccessible::SpinBox);
  EXPECT_EQ(spin->text(QAccessible::Name), "Undo window");
  ASSERT_TRUE(spin->valueInterface());
  EXPECT_EQ(spin->valueInterface()->currentValue().toInt(), 2);
  QAccessibleTextInterface* text = spin->textInterface();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->text(0, text->characterCount()), "2 seconds");
  root_->findChild<QQuickItem*>("spin")->setProperty("value", 1);
  EXPECT_EQ(text->text(0, text->characterCount()), "1 second");
}

TEST_F(ControlAccessibility, ALinkOffersItsNamedActionAndDoesIt) {
  QAccessibleInterface* link = of("link");
  ASSERT_TRUE(link && link->actionInterface());
  const QStringList actions = link->actionInterface()->actionNames();
  EXPECT_EQ(actions.count("Choose folder"), 1) << actions.join(", ").toStdString();
  EXPECT_EQ(actions.count(QAccessibleActionInterface::pressAction()), 1) << actions.join(", ").toStdString();
  link->actionInterface()->doAction("Choose folder");
  EXPECT_EQ(root_->property("acted").toString(), "Choose folder");
  link->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(root_->property("acted").toString(), "press");
}

TEST_F(ControlAccessibility, AMaskedFieldHasItsName) {
  QAccessibleInterface* key = of("key");
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->state().passwordEdit);
  EXPECT_EQ(key->text(QAccessible::Name), "Anthropic API key");
}

// The app's interface reads Qt Quick's private item data as the Qt it was
// built with lays it out. Against any other Qt it is never installed: a
// segment reads as Qt Quick says (a button), later calls change nothing,
// and the log says why. In a process of its own, where nothing installed
// it first (a Theme installs it for the running Qt).
int readsAsQtQuicksOwnUnder(const char* otherQt) {
  const bool installed = installControlAccessibility(otherQt);
  const bool later = installControlAccessibility();
  ShownControls controls;
  const QAccessibleInterface* segment = controls.of("segment");
  const bool own = segment && segment->role() != QAccessible::RadioButton;
  return !installed && !later && own ? 0 : 1;
}

TEST(ControlAccessibilityTie, AnotherQtKeepsQtQuicksOwnInterface) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's log on its standard error, where the death test reads it,
  // even where lines would go to the journal. It ends without the exit
  // handlers: under LeakSanitizer they would fail it on what fontconfig
  // keeps until the process ends.
  EXPECT_EXIT((kelvo::log::toStandardError(), std::_Exit(readsAsQtQuicksOwnUnder("6.4.99"))),
              ::testing::ExitedWithCode(0), "Qt 6\\.4\\.99 is loaded but Orvane was built with Qt " QT_VERSION_STR);
}

}  // namespace
}  // namespace orvane
