// The ask view's room on a real X server: a task longer than the field's
// five lines keeps the line being typed on screen (pasted, typed, dictated,
// scrolled with the wheel), and a long notice in the bottom bar leaves the
// left side's labels alone. Keys and the wheel come through xdotool;
// pictures in light and dark land in the artifacts for the eye.
#include <QClipboard>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "Orvane/ask/ask_panel_controller.h"
#include "Orvane/ask/tests/ask_fixture.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using orvane::testing::waitUntil;
using orvane::testing::xdotool;

class AskViewOnX : public orvane::testing::ConnectedModel {
 protected:
  void SetUp() override { ORVANE_REQUIRE_X_KEYS(); }

  AskPanelController::Options options() {
    AskPanelController::Options o;
    o.theme = &theme;
    return o;
  }

  // Shown, drawn and holding the keyboard.
  void showFocused(AskPanelController& panel) {
    panel.show();
    ASSERT_TRUE(waitUntil([&] { return panel.isVisible() && panel.window()->isExposed(); }, 5000));
    ASSERT_TRUE(panel.view()) << "the view did not load";
    const auto focused = [] { return xdotool({"getwindowfocus", "getwindowname"}) == "Ask"; };
    ASSERT_TRUE(waitUntil(focused, 5000)) << "focused: " << xdotool({"getwindowfocus", "getwindowname"}).toStdString();
  }

  QImage picture(AskPanelController& panel, const QString& name) {
    QTest::qWait(200);
    const QImage shot = panel.window()->grabWindow();
    fs::create_directories(ORVANE_ARTIFACT_DIR);
    shot.save(QStringLiteral(ORVANE_ARTIFACT_DIR "/%1-%2.png").arg(name, theme.dark() ? "dark" : "light"));
    return shot;
  }

  QQuickItem* part(AskPanelController& panel, const char* name) {
    return panel.view()->findChild<QQuickItem*>(QString::fromLatin1(name));
  }

  Theme theme;
};

// Pixels of `shot` inside `rect` that are not the ground.
int inkIn(const QImage& shot, const QRect& rect, const QColor& ground) {
  int ink = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y)
    for (int x = rect.left(); x <= rect.right(); ++x) {
      if (!shot.rect().contains(x, y)) continue;
      const QColor c = shot.pixelColor(x, y);
      const int d = std::max(
          {std::abs(c.red() - ground.red()), std::abs(c.green() - ground.green()), std::abs(c.blue() - ground.blue())});
      if (d > 80) ++ink;
    }
  return ink;
}

QString lines(const QString& word, int count) {
  QStringList out;
  for (int i = 1; i <= count; ++i) out << QStringLiteral("%1 %2").arg(word).arg(i);
  return out.join(u'\n');
}

TEST_F(AskViewOnX, ALongTaskKeepsTheCaretsLineInViewAndScrollsWithTheWheel) {
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    theme.setForcedDark(dark);
    AskPanelController panel(*model, clock, options());
    showFocused(panel);
    QQuickItem* field = part(panel, "askField");
    QQuickItem* box = part(panel, "askFieldView");
    ASSERT_TRUE(field && box);
    // The caret's line where the window shows it, and the field's own rectangle there.
    const auto caret = [&] {
      return field->mapRectToScene(field->property("cursorRectangle").toRectF()).toAlignedRect();
    };
    const auto shown = [&] { return box->mapRectToScene(QRectF(0, 0, box->width(), box->height())).toAlignedRect(); };
    const auto inView = [&] { return shown().adjusted(0, -1, 0, 1).contains(caret()); };
    const auto scrolled = [&] { return box->property("scroll").toDouble(); };

    struct Case {
      const char* how;
      std::function<void()> enter;
      QString text;
    };
    const QString pasted = lines("pasted", 8), typed = pasted + " and typed", dictated = lines("dictated", 9);
    const Case cases[] = {
        {"pasted",
         [&] {
           QGuiApplication::clipboard()->setText(pasted);
           xdotool({"key", "ctrl+v"});
         },
         pasted},
        {"typed after it",
         [] {
           xdotool({"type", "--delay", "20", " and typed"});
         },
         typed},
        {"dictated", [&] { panel.controller()->setText(dictated); }, dictated},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.how);
      c.enter();
      ASSERT_TRUE(waitUntil([&] { return panel.controller()->text() == c.text; }, 5000))
          << panel.controller()->text().toStdString();
      QTest::qWait(100);
      EXPECT_EQ(field->property("cursorPosition").toInt(), c.text.size()) << "the caret after the last word";
      const double line = field->height() / field->property("lineCount").toInt();
      EXPECT_NEAR(box->height(), 5 * line, 1) << "five lines tall, the text longer";
      EXPECT_TRUE(inView()) << "caret at y " << caret().y() << ", field shows y " << shown().y() << " to "
                            << shown().bottom();
      // The caret's line is drawn, inside the field.
      const QImage shot = picture(panel, "ask-long-task");
      const QRect drawn = caret().united(QRect(shown().x(), caret().y(), 120, caret().height())) & shown();
      EXPECT_GT(inkIn(shot, drawn, theme.inkPaper()), 30) << "nothing drawn on the caret's line";
    }

    // The wheel over the field scrolls back to the first line and down again.
    const QPoint middle = panel.window()->mapToGlobal(shown().center());
    xdotool({"mousemove", "--sync", QString::number(middle.x()), QString::number(middle.y())});
    xdotool({"click", "--repeat", "6", "--delay", "30", "4"});
    EXPECT_TRUE(waitUntil([&] { return scrolled() == 0; }, 3000)) << scrolled();
    EXPECT_FALSE(inView()) << "the wheel, not the caret, decides while scrolling";
    xdotool({"click", "--repeat", "1", "5"});
    EXPECT_TRUE(waitUntil([&] { return scrolled() > 0; }, 3000));

    // The keys keep their meaning: Up walks the caret up and the field
    // follows; Return sends the whole task.
    xdotool({"key", "--delay", "20", "Up", "Up", "Up", "Up", "Up", "Up", "Up", "Up"});
    EXPECT_TRUE(waitUntil([&] { return field->property("cursorPosition").toInt() < 12; }, 3000));
    EXPECT_TRUE(inView());
    xdotool({"key", "Return"});
    ASSERT_TRUE(waitUntil([&] { return !seen<kelvo::RequestAsk>().empty(); }, 5000));
    EXPECT_EQ(seen<kelvo::RequestAsk>().back()._0.text, dictated.toStdString());
    xdotool({"mousemove", "--sync", "0", "0"});
    panel.close();
    ASSERT_TRUE(waitUntil([&] { return !panel.isVisible(); }, 5000));
  }
}

// A notice on the right and the labels on the left share the bar's width:
// the notice wraps into its two lines or is cut short of the last label,
// and long labels are cut in the middle to leave the notice its first words.
TEST_F(AskViewOnX, ALongNoticeLeavesTheLeftSideOfTheBottomBarAlone) {
  const std::string notice =
      "Every agent here can only bill per token for this folder. Pick one with Tab before you send.";
  daemon->setAnswer([&](const kelvo::Request& r) -> std::optional<kelvo::Reply> {
    if (std::holds_alternative<kelvo::RequestAsk>(r)) return kelvo::ReplyError{notice};
    return kelvo::ReplyOk{};
  });
  std::ofstream(dir / "screenshot of the failing build.png") << "x";
  struct Case {
    const char* name;
    std::optional<std::string> folder;
    bool attached;
  };
  const Case cases[] = {{"a new folder", std::nullopt, false},
                        {"a long folder and an attachment", (dir / "the-orchard-payments-service").string(), true}};
  for (const bool dark : {false, true}) {
    theme.setForcedDark(dark);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dark ? ", dark" : ", light"));
      AskPanelController panel(*model, clock, options());
      showFocused(panel);
      model->setWorkspace(c.folder);
      if (c.attached)
        panel.controller()->drop(
            {QUrl::fromLocalFile(QString::fromStdString((dir / "screenshot of the failing build.png").string()))});
      panel.controller()->setText("fix the build");
      panel.controller()->send();
      ASSERT_TRUE(waitUntil([&] { return panel.controller()->information().toStdString() == notice; }, 5000))
          << panel.controller()->information().toStdString();
      QTest::qWait(100);
      QQuickItem* information = part(panel, "information");
      QQuickItem* left = part(panel, "footerLeft");
      ASSERT_TRUE(information && left);
      const QRectF said = information->mapRectToScene(QRectF(0, 0, information->width(), information->height()));
      const QRectF labels = left->mapRectToScene(QRectF(0, 0, left->width(), left->height()));
      // The labels yield too: a notice is never squeezed out of sight.
      EXPECT_GE(information->width(), std::min(information->implicitWidth(), 160.0));
      EXPECT_GE(said.left(), labels.right())
          << "the notice from x " << said.left() << ", the labels to x " << labels.right();
      EXPECT_LE(information->property("lineCount").toInt(), 2);
      picture(panel, QStringLiteral("ask-long-notice-%1").arg(c.attached ? "attached" : "plain"));
      panel.close();
      ASSERT_TRUE(waitUntil([&] { return !panel.isVisible(); }, 5000));
    }
  }
}

}  // namespace
}  // namespace orvane
