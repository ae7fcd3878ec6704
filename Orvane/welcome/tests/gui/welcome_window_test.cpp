// The first-run window on a real X server and a fresh data root: the view
// from the source folder over a controller on the application's real model,
// which starts the real kelvod beside this binary. Screenshots go to
// build/artifacts/welcome-*.png.
#include <QDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "Orvane/app_context.h"
#include "Orvane/tests/wait.h"
#include "Orvane/theme/theme.h"
#include "Orvane/welcome/welcome_controller.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

void keep(const QImage& shot, const QString& name) {
  QDir().mkpath(ARTIFACT_DIR);
  shot.save(QStringLiteral(ARTIFACT_DIR "/") + name);
}

bool isCanvas(QRgb pixel) { return qRed(pixel) == 0x09 && qGreen(pixel) == 0x08 && qBlue(pixel) == 0x0C; }

TEST(WelcomeWindow, AFirstRunConnectsToTheDaemonAndListsTheAgentTools) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; scripts/test.sh runs the gui label inside testing/gui_session.sh");
  kelvo::testing::TempDir dir;
  qputenv("KELVO_HOME", QByteArray::fromStdString((dir / "data").string()));
  qputenv("SHELL", "/bin/sh");
  // A stand-in Claude Code where detection looks, signed in on a plan.
  const auto bin = dir / "home/.local/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream claude(bin / "claude");
    claude << "#!/bin/sh\n"
              "case \"$1\" in\n"
              "  --version) echo '2.1.0 (Claude Code)' ;;\n"
              "  auth) echo '{\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"subscriptionType\":\"max\"}' ;;\n"
              "esac\n";
  }
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
  qputenv("HOME", QByteArray::fromStdString((dir / "home").string()));
  auto context = std::make_unique<AppContext>();
  WelcomeController welcome(context->model(), context->clock(), context->defaults(), StillLibrary(STILLS_DIR "/.."));
  bool closed = false;
  QObject::connect(&welcome, &WelcomeController::closeRequested, [&] { closed = true; });

  Theme theme;
  QQuickView view;
  view.setTitle("Welcome");
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  view.setInitialProperties({{"controller", QVariant::fromValue<QObject*>(&welcome)},
                            {"theme", QVariant::fromValue<QObject*>(&theme)}});
  view.setSource(QUrl(QStringLiteral(ORVANE_QML_ROOT "/Orvane/Welcome/OnboardingView.qml")));
  ASSERT_EQ(view.status(), QQuickView::Ready) << view.errors().value(0).toString().toStdString();
  view.resize(640, 620);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  EXPECT_EQ(view.property(kAppearanceProperty).toByteArray(), "dark");
  EXPECT_TRUE(theme.dark()) << "the first run draws the dark tokens whatever the desktop";

  // The still arrives off the main thread and fades in.
  ASSERT_TRUE(waitUntil([&] { return welcome.backdrop()->hasImage(); }, 10000));
  QTest::qWait(800);
  const QImage first = view.grabWindow();
  keep(first, "welcome-first-run.png");
  EXPECT_FALSE(isCanvas(first.pixel(first.width() * 3 / 4, first.height() / 3)));

  // Hidden, the window holds no decoded still; shown again, it is back.
  view.hide();
  EXPECT_TRUE(waitUntil([&] { return !welcome.backdrop()->hasImage(); }, 5000));
  view.show();
  ASSERT_TRUE(waitUntil([&] { return welcome.backdrop()->hasImage(); }, 10000));

  auto* button = view.rootObject()->findChild<QQuickItem*>("connectButton");
  ASSERT_NE(button, nullptr);
  const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
  QTest::mouseClick(&view, Qt::LeftButton, {}, centre.toPoint());
  EXPECT_TRUE(welcome.checking());
  ASSERT_TRUE(waitUntil([&] { return welcome.showAgents(); }, 30000)) << welcome.note().toStdString();
  EXPECT_FALSE(welcome.stuck());
  EXPECT_GT(welcome.agents()->rowCount(), 0);
  // The agents page carries no still: the welcome page's goes with it.
  EXPECT_TRUE(waitUntil([&] { return !welcome.backdrop()->hasImage(); }, 5000));
  QTest::qWait(300);
  keep(view.grabWindow(), "welcome-agents.png");

  ASSERT_TRUE(welcome.canStart());
  auto* start = view.rootObject()->findChild<QQuickItem*>("startButton");
  ASSERT_NE(start, nullptr);
  QTest::mouseClick(&view, Qt::LeftButton, {},
                    start->mapToScene(QPointF(start->width() / 2, start->height() / 2)).toPoint());
  EXPECT_TRUE(closed);
  EXPECT_TRUE(context->defaults().flag(kOnboardedKey, false));
  context.reset();
}

}  // namespace
}  // namespace orvane
