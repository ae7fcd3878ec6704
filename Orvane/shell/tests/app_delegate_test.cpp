// The shell on the offscreen platform with the real window files: the
// start-up step, the registry's windows, the window commands, the policy
// kept as state, opened URLs and the updater's hooks.
#include "Orvane/shell/app_delegate.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "KelvoCore/brand.h"
#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/settings/about_controller.h"
#include "Orvane/settings/settings_controller.h"
#include "Orvane/tests/support/model_services.h"
#include "Orvane/theme/theme.h"
#include "Orvane/welcome/still.h"
#include "Orvane/welcome/welcome_controller.h"

namespace orvane::shell {
namespace {

// An updater that reports itself available and keeps what it is told: the automatic-check switch
// in the order of the calls, and the number of checks asked for by hand.
class RecordingUpdater final : public Updater {
 public:
  std::vector<bool> automatic;
  int checks = 0;
  bool available() const override { return true; }
  void checkNow() override { ++checks; }
  void setAutomaticChecks(bool on) override { automatic.push_back(on); }
  std::string note() const override { return {}; }
};

// Builds the model, the controllers and a delegate over the real QML files, afresh for every test.
// Nothing is launched here, so a test can set defaults first and then call launch() or a single
// command.
class AppDelegateTest : public ::testing::Test, public testing::ModelServices<> {
 protected:
  AppDelegateTest() {
    AppModel::Services services = modelServices(kelvo::Paths{dir / "data", dir / "home"});
    // The model asks this factory for its supervision when it starts, so the counter shows
    // whether, and how often, that happened.
    services.makeSupervision = [this] {
      ++modelStarts;
      return std::make_unique<testing::NoSupervision>();
    };
    model = std::make_unique<AppModel>(std::move(services));
    welcome = std::make_unique<WelcomeController>(*model, clock, defaults);
    inbox = std::make_unique<InboxController>(*model, clock);
    settings = makeSettings();
    makeDelegate();
  }

  // The lambda reads the delegate member when it is called, not when it is made. The settings can
  // therefore be built before the first delegate, and keep working after makeDelegate() has
  // replaced it.
  std::unique_ptr<SettingsController> makeSettings() {
    return std::make_unique<SettingsController>(SettingsController::Services{
        .model = model.get(),
        .defaults = &defaults,
        .checkForUpdates = {},
        .showAbout = [this] { delegate->showAbout(); }});
  }

  // Also called from within tests, to imitate a new run of the app on the same model, defaults and
  // QML engine, or to bring in another updater. Pointers to windows of the previous delegate must
  // not be used afterwards.
  void makeDelegate(std::unique_ptr<Updater> updater = std::make_unique<NullUpdater>()) {
    // The old delegate goes first, so two never share the model and the engine.
    delegate.reset();
    delegate = std::make_unique<AppDelegate>(*model, defaults, qml, QUrl(QStringLiteral(ORVANE_QML_ROOT "/")),
                                             std::move(updater));
    for (const WindowInfo& info : windowTable())
      delegate->windows().setWindowProperty(QString::fromLatin1(info.key), "theme",
                                            QVariant::fromValue<QObject*>(&theme));
    // Each window's own controller, as the app hands them over.
    delegate->windows().setController("welcome", welcome.get());
    delegate->windows().setController("inbox", inbox.get());
    delegate->windows().setController("settings", settings.get());
    delegate->windows().setController("about", &about);
  }

  // Null until the window has been made, which lets a test tell a window never created from one
  // that is hidden.
  QQuickWindow* window(const char* key) { return delegate->windows().window(QString::fromLatin1(key)); }
  // False both for a hidden window and for one never made; where the difference matters, tests
  // compare window() with nullptr.
  bool visible(const char* key) {
    QQuickWindow* w = window(key);
    return w && w->isVisible();
  }

  int modelStarts = 0;
  // Members are destroyed in reverse order: the delegate, declared last, goes before the engine,
  // the theme, the controllers and the model it was given. Keep new members it refers to above it.
  std::unique_ptr<AppModel> model;
  std::unique_ptr<WelcomeController> welcome;
  std::unique_ptr<InboxController> inbox;
  std::unique_ptr<SettingsController> settings;
  AboutController about{StillLibrary()};
  Theme theme;
  QQmlEngine qml;
  std::unique_ptr<AppDelegate> delegate;
};

TEST_F(AppDelegateTest, AFirstLaunchShowsTheWelcomeWindowAndLeavesTheModelAlone) {
  delegate->launch();
  QCoreApplication::processEvents();
  // Showing the welcome window must not start the model; that waits for completeFirstRun().
  EXPECT_EQ(modelStarts, 0);
  ASSERT_TRUE(visible("welcome"));
  QQuickWindow* welcome = window("welcome");
  EXPECT_EQ(welcome->title(), "Welcome");
  EXPECT_EQ(welcome->size(), QSize(640, 620));
  EXPECT_EQ(welcome->minimumSize(), welcome->maximumSize()) << "the welcome window is not resizable";
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::regular);
  // Null rather than hidden: the inbox was not even created.
  EXPECT_EQ(window("inbox"), nullptr);
}

TEST_F(AppDelegateTest, ALaunchAfterTheFirstRunStartsTheModelAndShowsNothing) {
  // This flag is what separates a first launch from a later one, so it has to be set before
  // launch().
  defaults.setFlag(kOnboardedKey, true);
  delegate->launch();
  EXPECT_EQ(modelStarts, 1);
  EXPECT_EQ(window("welcome"), nullptr);
  // With no window on screen the app stays an accessory; compare the regular policy while the
  // welcome window shows.
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::accessory);
}

TEST_F(AppDelegateTest, EachWindowIsMadeOnceWithItsSizeAndKeptAfterClosing) {
  // The expected title, size and resizability per key. A window of fixed size is recognised by its
  // equal minimum and maximum sizes, so for the inbox the two must differ.
  const struct {
    const char* key;
    const char* title;
    QSize size;
    bool resizable;
  } windows[] = {{"inbox", "Inbox", {620, 680}, true},
                 {"settings", "Settings", {600, 580}, false},
                 {"welcome", "Welcome", {640, 620}, false},
                 {"about", "About Orvane", {460, 320}, false}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.key);
    QQuickWindow* first = delegate->windows().present(QString::fromLatin1(w.key));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->title(), w.title);
    EXPECT_EQ(first->size(), w.size);
    EXPECT_EQ(first->minimumSize() != first->maximumSize(), w.resizable);
    // Presenting an open window returns the same object, and so does presenting it after a close
    // below: closing hides the window without destroying it.
    EXPECT_EQ(delegate->windows().present(QString::fromLatin1(w.key)), first);
    first->close();
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(delegate->windows().present(QString::fromLatin1(w.key)), first);
    EXPECT_TRUE(first->isVisible());
  }
  // An unknown key gives null, not a new window.
  EXPECT_EQ(delegate->windows().present("elsewhere"), nullptr);
}

TEST_F(AppDelegateTest, AWindowIsCentredFirstAndShowsAgainWhereItWasLeft) {
  delegate->showInbox();
  QQuickWindow* inbox = window("inbox");
  ASSERT_NE(inbox, nullptr);
  const QRect screen = inbox->screen()->availableGeometry();
  EXPECT_EQ(inbox->geometry().center(), QRect(screen.topLeft(), screen.size()).center());

  // The size differs from the inbox's initial 620 by 680, so a new delegate that ignored the saved
  // frame would fail the comparison.
  const QRect moved(40, 30, 700, 600);
  inbox->setGeometry(moved);
  inbox->close();
  // A new run reads the frame back.
  makeDelegate();
  delegate->showInbox();
  EXPECT_EQ(window("inbox")->geometry(), moved);
}

TEST_F(AppDelegateTest, ThePolicyIsRegularWhileAnythingOfTheAppIsOnScreen) {
  bool panel = false;
  // The ask panel is not one of the registry's windows; the delegate learns whether it is open by
  // calling this function.
  delegate->askPanelVisible = [&] { return panel; };
  delegate->showInbox();
  delegate->showSettings();
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::regular);
  window("inbox")->close();
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::regular) << "the settings window is still open";
  panel = true;
  window("settings")->close();
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::regular) << "the ask panel is still open";
  // The flag falls before askPanelClosed(), because the delegate asks the callback again when it
  // works out the policy.
  panel = false;
  delegate->askPanelClosed();
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::accessory);
}

TEST_F(AppDelegateTest, FinishingTheFirstRunOpensTheAskPanelAndClosesTheWelcomeWindow) {
  delegate->launch();
  QSignalSpy ask(delegate.get(), &AppDelegate::askShowRequested);
  bool panel = false;
  delegate->askPanelVisible = [&] { return panel; };
  // Opens the pretend panel while the signal is being delivered. The policy can then stay regular
  // although the welcome window closes in the same step.
  QObject::connect(delegate.get(), &AppDelegate::askShowRequested, [&] { panel = true; });
  delegate->completeFirstRun();
  EXPECT_TRUE(defaults.flag(kOnboardedKey, false));
  EXPECT_EQ(modelStarts, 1);
  ASSERT_EQ(ask.size(), 1);
  // The signal's argument is the folder, and an empty string means none was chosen.
  EXPECT_EQ(ask[0][0].toString(), QString()) << "on no particular folder";
  EXPECT_FALSE(visible("welcome"));
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::regular);
  panel = false;
  delegate->askPanelClosed();
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::accessory);
}

// The first run starts the model from its window alone: every way to the
// inbox or the ask panel, whose first request would start it, brings the
// welcome window forward instead, also after the user closed it; the
// settings window opens and asks nothing. A link's folder is still kept for
// new asks. Once the first run is done they open.
TEST_F(AppDelegateTest, DuringTheFirstRunEveryWayInBringsTheWelcomeWindowAndStartsNothing) {
  // The folder has to exist, or the link would leave the workspace unchanged and the check on it
  // below would fail.
  std::filesystem::create_directories(dir / "project");
  const QString link = QString::fromStdString("orvane://ask?dir=" + (dir / "project").string());
  QSignalSpy shown(delegate.get(), &AppDelegate::askShowRequested);
  QSignalSpy toggled(delegate.get(), &AppDelegate::askToggleRequested);
  // Each entry is run twice, once during the first run and once after it, with the results
  // expected to differ.
  const struct {
    const char* name;
    std::function<void()> act;
  } ways[] = {
      {"a second start (the inbox)", [&] { delegate->showInbox(); }},
      {"a notification's agent", [&] { delegate->showInbox(kelvo::AgentID("a1")); }},
      {"--toggle-ask", [&] { delegate->handle(parseArguments({"--toggle-ask"})); }},
      {"an ask link", [&] { delegate->openUrl(link); }},
      {"the tray's Ask", [&] { delegate->showAsk(); }},
  };
  delegate->launch();
  ASSERT_TRUE(delegate->inFirstRun());
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // Closed before each way in, so finding it visible afterwards proves that this way brought it
    // back.
    window("welcome")->close();
    way.act();
    QCoreApplication::processEvents();
    EXPECT_TRUE(visible("welcome"));
    EXPECT_EQ(window("inbox"), nullptr);
    EXPECT_EQ(shown.size() + toggled.size(), 0);
    EXPECT_EQ(modelStarts, 0);
  }
  // The second way named the agent a1, yet no focus may be left behind for when the inbox does
  // open.
  EXPECT_EQ(model->focus(), std::nullopt);
  EXPECT_EQ(model->workspace(), (dir / "project").string());
  // The settings open, and each tab in turn (the Agents tab's check would
  // ask the helper), without asking anything of it.
  delegate->showSettings();
  ASSERT_TRUE(visible("settings"));
  // Walks the tabs by number from general to privacy, both included, so a tab added between the
  // two is covered as well.
  for (int tab = SettingsController::general; tab <= SettingsController::privacy; ++tab) {
    settings->setTab(tab);
    QCoreApplication::processEvents();
  }
  EXPECT_EQ(modelStarts, 0);
  EXPECT_TRUE(visible("welcome"));

  delegate->completeFirstRun();
  EXPECT_FALSE(delegate->inFirstRun());
  // completeFirstRun() has itself asked for the panel once, and that signal must not be counted
  // with those of the ways. The toggle spy is still at zero.
  shown.clear();
  // Of the five ways, two show the inbox, one toggles the panel, and the link and the tray's Ask
  // each request it: two shown, one toggled.
  for (const auto& way : ways) way.act();
  EXPECT_TRUE(visible("inbox"));
  EXPECT_EQ(shown.size(), 2) << "the link and the tray's Ask";
  EXPECT_EQ(toggled.size(), 1);
}

TEST_F(AppDelegateTest, TheWindowCommandsActOnTheWindowInFront) {
  delegate->showInbox();
  QQuickWindow* inbox = window("inbox");
  // The chord goes to the inbox, but opens another window: the commands work from whichever window
  // has the key.
  QTest::keyClick(inbox, Qt::Key_Comma, Qt::ControlModifier);
  EXPECT_TRUE(visible("settings"));
  QTest::keyClick(window("settings"), Qt::Key_W, Qt::ControlModifier);
  EXPECT_FALSE(visible("settings"));
  EXPECT_TRUE(visible("inbox"));
  delegate->showSettings();
  // Ctrl+H hides the settings along with the inbox, unlike Ctrl+W, which closed one window and
  // left the other.
  QTest::keyClick(inbox, Qt::Key_H, Qt::ControlModifier);
  EXPECT_FALSE(visible("inbox"));
  EXPECT_FALSE(visible("settings"));
  EXPECT_EQ(delegate->policy(), AppDelegate::Policy::accessory);
  // The inbox pointer is still good here, since hiding keeps the window object.
  delegate->showInbox();
  QTest::keyClick(inbox, Qt::Key_M, Qt::ControlModifier);
  EXPECT_TRUE(inbox->windowStates() & Qt::WindowMinimized);
  // Plain keys and other chords reach the window's content.
  QTest::keyClick(inbox, Qt::Key_W);
  // The extra Shift makes this a different chord, so it must not close the window. A minimised
  // window still counts as visible in Qt, which is why the next check holds.
  QTest::keyClick(inbox, Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(visible("inbox"));
}

TEST_F(AppDelegateTest, TheContentGetsItsWindowsControllerAndTheme) {
  InboxController first(*model, clock), second(*model, clock);
  // Replaces the fixture's controller before the window exists; the second replacement happens
  // while it is open, and its content must follow at once.
  delegate->windows().setController("inbox", &first);
  delegate->showInbox();
  auto* content = window("inbox")->findChild<QQuickItem*>("content");
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->property("controller").value<QObject*>(), &first);
  delegate->windows().setController("inbox", &second);
  EXPECT_EQ(content->property("controller").value<QObject*>(), &second);
  // The window's further properties reach the content the same way.
  EXPECT_EQ(content->property("theme").value<QObject*>(), &theme);
  Theme other;
  delegate->windows().setWindowProperty("inbox", "theme", QVariant::fromValue<QObject*>(&other));
  EXPECT_EQ(content->property("theme").value<QObject*>(), &other);
  // The local theme and controllers die at the end of this test, before the fixture's delegate
  // does, so the content is pointed back at the fixture's own objects.
  delegate->windows().setWindowProperty("inbox", "theme", QVariant::fromValue<QObject*>(&theme));
  delegate->windows().setController("inbox", inbox.get());
}

// The settings window's About Orvane opens the About window, whose texts
// are the version and the stills' credits.
TEST_F(AppDelegateTest, AboutFromTheSettingsShowsTheVersionAndTheCredits) {
  delegate->showSettings();
  // Runs through the callback given in makeSettings(), so this covers the way from the controller
  // to the delegate too.
  settings->showAbout();
  ASSERT_TRUE(visible("about"));
  QStringList texts;
  // Gathers the text property of every item below the window; items without one give an invalid
  // variant and are skipped. The checks look for whole strings, wherever they stand in the layout.
  for (const QQuickItem* item : window("about")->findChildren<QQuickItem*>())
    if (const QVariant text = item->property("text"); text.isValid()) texts << text.toString();
  EXPECT_TRUE(texts.contains("Orvane")) << texts.join(" | ").toStdString();
  EXPECT_TRUE(texts.contains("Version " + QString::fromUtf8(kelvo::Brand::version.data())));
  EXPECT_TRUE(texts.contains(about.credits()));
  EXPECT_TRUE(about.credits().startsWith("Night stills, graded for Orvane."));
}

// An ask link shows the panel: on its folder when that is an existing
// folder (which becomes the folder for new asks), else on no particular
// folder, so the panel follows the front-most window as from the hot key.
// During the first run the welcome window comes forward instead, and only a
// real folder is kept. Any other URL does nothing.
TEST_F(AppDelegateTest, AnAskLinkShowsThePanelOnItsFolderOrOnNoneAndWaitsDuringTheFirstRun) {
  std::filesystem::create_directories(dir / "project");
  std::ofstream(dir / "file.txt") << "x";
  const std::string root = dir.path().string();
  QSignalSpy ask(delegate.get(), &AppDelegate::askShowRequested);
  // An empty panel string and nullopt mean different things: "/gone" still opens the panel, on no
  // folder, while an empty dir or another host opens none. The first case also expects the
  // trailing slash to be dropped, "/project/" becoming "/project".
  const struct {
    std::string url;
    std::optional<std::string> panel;   // the folder asked for ("" for none); no panel at all: nullopt
    std::optional<std::string> folder;  // the folder for new asks it sets
  } cases[] = {
      {"orvane://ask?dir=" + root + "/project/", root + "/project", root + "/project"},
      {"orvane://ask?dir=" + root + "/gone", "", std::nullopt},
      {"orvane://ask?dir=" + root + "/file.txt", "", std::nullopt},
      {"orvane://ask?dir=" + root + "/project%FF", "", std::nullopt},
      {"orvane://ask?dir=relative", "", std::nullopt},
      {"orvane://ask?dir=", std::nullopt, std::nullopt},
      {"orvane://elsewhere?dir=" + root + "/project", std::nullopt, std::nullopt},
  };
  auto check = [&](bool firstRun) {
    for (const auto& c : cases) {
      SCOPED_TRACE((firstRun ? "first run: " : "") + c.url);
      if (firstRun) window("welcome")->close();
      // Known values are put back before every case, so a folder left by the previous link cannot
      // pass for this one's result.
      model->setWorkspace("/before");
      model->setFront(OpenWork{"/front", std::nullopt});
      ask.clear();
      // Goes through the argument parser, as a link on the command line does.
      delegate->handle(parseArguments({c.url}));
      QCoreApplication::processEvents();
      if (firstRun || !c.panel) {
        EXPECT_EQ(ask.size(), 0);
      } else {
        ASSERT_EQ(ask.size(), 1);
        EXPECT_EQ(ask[0][0].toString().toStdString(), *c.panel);
      }
      // After the first run this is false for every case: the welcome window, closed before the
      // second round, must stay closed.
      EXPECT_EQ(visible("welcome"), firstRun && c.panel.has_value());
      // For "/project/" the workspace becomes the folder; for "/gone" it stays "/before". The
      // stored default must agree with the model in both.
      EXPECT_EQ(model->workspace(), c.folder.value_or("/before"));
      EXPECT_EQ(defaults.string(kWorkspaceKey), c.folder.value_or("/before"));
      // A link's own folder replaces the front-most window's; without one
      // the panel asks the front-most window again when it shows.
      EXPECT_EQ(model->front().has_value(), !c.folder.has_value());
    }
  };
  delegate->launch();
  ASSERT_TRUE(delegate->inFirstRun());
  check(true);
  delegate->completeFirstRun();
  window("welcome")->close();
  check(false);
}

TEST_F(AppDelegateTest, ToggleAskIsASignalForThePanel) {
  QSignalSpy toggle(delegate.get(), &AppDelegate::askToggleRequested);
  delegate->handle(parseArguments({"--toggle-ask"}));
  EXPECT_EQ(toggle.size(), 1);
  // A start without arguments must not toggle the panel, so the count stays at one.
  delegate->handle(parseArguments({}));
  EXPECT_EQ(toggle.size(), 1);
}

TEST_F(AppDelegateTest, WithoutAnUpdaterThereIsNoCheckAndTheNoteSaysSo) {
  EXPECT_FALSE(delegate->updatesAvailable());
  EXPECT_EQ(delegate->updateNote(), "Updates are off in this build.");
  delegate->checkForUpdates();  // nothing to call

  auto updater = std::make_unique<RecordingUpdater>();
  // Taken before the move, as the delegate owns the updater from then on; valid until that
  // delegate is replaced.
  RecordingUpdater* recorded = updater.get();
  makeDelegate(std::move(updater));
  EXPECT_TRUE(delegate->updatesAvailable());
  kelvo::FleetState state;
  state.settings.checkForUpdates = false;
  model->replaceState(state);
  ASSERT_FALSE(recorded->automatic.empty());
  // The last value is the one that counts, since the switch may have been passed on before the
  // state changed.
  EXPECT_FALSE(recorded->automatic.back()) << "the settings' switch reaches the updater on the next render";
  // The switch governs automatic checks alone: with it off, a check by hand still reaches the
  // updater.
  delegate->checkForUpdates();
  EXPECT_EQ(recorded->checks, 1);
}

}  // namespace
}  // namespace orvane::shell
