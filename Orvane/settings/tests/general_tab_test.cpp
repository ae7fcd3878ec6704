// The General tab: what each row shows from the mirror, the model and the
// app's preferences, and which edits reach the daemon.
#include <QDir>

#include <gtest/gtest.h>

#include "KelvoCore/supervision/systemd_helper_registration.h"
#include "Orvane/hotkey/global_hot_key.h"
#include "Orvane/settings/general_tab.h"
#include "Orvane/settings/tests/settings_fixture.h"
#include "testing/portals/shortcut_portal.h"
#include "testing/private_bus.h"
#include "testing/scoped_env.h"

namespace orvane::settings {
namespace {

using kelvo::HelperOutcome;
using kelvo::RequestSettings;
using kelvo::Settings;

class GeneralTabTest : public SettingsFixture {
 protected:
  GeneralTab& general(SettingsController::Services extra = {}) {
    open(SettingsController::general, std::move(extra));
    return page<GeneralTab>();
  }
  // The tab gets a pointer to the caller's hot key, not a copy.
  static SettingsController::Services holding(const GlobalHotKey& hotKey) {
    SettingsController::Services s;
    s.hotKey = &hotKey;
    return s;
  }
  static SettingsController::Services updater(std::function<void()> check) {
    SettingsController::Services s;
    s.checkForUpdates = std::move(check);
    return s;
  }
};

TEST_F(GeneralTabTest, TheShortcutsUseThisDesktopsKeyNamesAndTheFirstIsTheDefault) {
  // Texts, names and keys are parallel lists: the last text, Alt Alt, is the one named Double-tap
  // Alt, and the first key is the default.
  EXPECT_EQ(GeneralTab::shortcutTexts(), (QStringList{"Alt+Space", "Ctrl+Alt+Space", "Shift+Super+Space", "Alt Alt"}));
  EXPECT_EQ(GeneralTab::shortcutNames().last(), "Double-tap Alt");
  EXPECT_EQ(GeneralTab::shortcuts().front(), kelvo::HotKey::defaults());
}

TEST_F(GeneralTabTest, TheShortcutNoteFollowsTheStoredKeyAndAnUnknownKeySelectsNothing) {
  Settings unknown;
  // A key that is none of the offered ones: the picker has no index for it, so shortcut() is -1,
  // while the note still has a sentence to show.
  unknown.hotKey = {0xFFFF, 0x100, "Super Super"};
  connect(unknown);
  // No hot key object, in an X11 session: the shortcut works.
  kelvo::testing::ScopedEnv display("DISPLAY", ":0"), wayland("WAYLAND_DISPLAY", ""),
      session("XDG_SESSION_TYPE", "x11");
  auto& tab = general();
  EXPECT_EQ(tab.shortcut(), -1);
  EXPECT_EQ(tab.shortcutNote(), "Double-tap Alt needs no permission. Alt+Space keeps working with it.");
  // Index 1 is Ctrl+Alt+Space; the choice travels to the daemon as a whole settings record, which
  // confirm plays back below.
  tab.chooseShortcut(1);
  const auto sent = seen<RequestSettings>(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tab.shortcut(), -1) << "only the event moves the picker";
  confirm(sent[0]._0);
  EXPECT_EQ(tab.shortcut(), 1);
  EXPECT_EQ(tab.shortcutNote(), "Works in any app. It needs no permission.");
}

// Without the hot key the tab reads the session itself, never DISPLAY
// alone: Xwayland's DISPLAY in a Wayland session reaches X11 windows only.
TEST_F(GeneralTabTest, TheShortcutRowSaysWhatTheSessionAllows) {
  connect();
  struct Case {
    // `says` need only occur within the note. The second row has neither a Wayland display nor a
    // session type, and DISPLAY alone makes it X11. The fourth has WAYLAND_DISPLAY empty and still
    // counts as Wayland, because the session type says so.
    const char *display, *wayland, *session, *says;
  } cases[] = {
      {":0", "", "x11", "Works in any app. It needs no permission."},
      {":0", "", "", "Works in any app. It needs no permission."},
      {":0", "wayland-0", "wayland", "only while an X11 window is in front"},
      {":0", "", "wayland", "only while an X11 window is in front"},
      {"", "wayland-0", "wayland", "bind \"Orvane --toggle-ask\" in the desktop's keyboard settings"},
  };
  for (const Case& c : cases) {
    // The tab is opened only once all three variables are set, so whatever the tests' own session
    // has does not show through.
    kelvo::testing::ScopedEnv display("DISPLAY", c.display), wayland("WAYLAND_DISPLAY", c.wayland),
        session("XDG_SESSION_TYPE", c.session);
    EXPECT_TRUE(general().shortcutNote().contains(QString::fromUtf8(c.says)))
        << c.display << "|" << c.wayland << "|" << c.session << ": " << general().shortcutNote().toStdString();
  }
}

// The note is the hot key's own sentence, and follows it as it changes: a
// desktop's shortcut portal may answer long after it was asked (KDE first
// asks the user), and meanwhile the note says it is asking, not to bind the
// toggle by hand. Played by the stand-in portal on a private bus, holding its
// answers until the test lets them go.
TEST_F(GeneralTabTest, TheShortcutNoteFollowsTheHotKeyAsThePortalAnswers) {
  connect();
  kelvo::testing::PrivateBus bus;
  ASSERT_TRUE(bus.running());
  kelvo::testing::ShortcutPortalStandIn portal(bus.address(), {"--hold"});
  ASSERT_TRUE(portal.ready());
  // Made for a Wayland session on the private bus, whatever the tests themselves run under, with
  // the default key, Alt+Space.
  GlobalHotKey hotKey(kelvo::HotKey::defaults(), {}, DesktopSession::wayland, bus.connect());
  auto& tab = general(holding(hotKey));
  QSignalSpy changed(&tab, &SettingsTab::changed);
  const QString asking = "Asking the desktop's shortcut portal to hold Alt+Space for Orvane.";
  EXPECT_EQ(tab.shortcutNote(), asking);
  // `held` from the portal shows that the request has arrived and waits there, so the note is
  // checked during the wait and not just before it.
  ASSERT_FALSE(portal.waitFor("held").isEmpty());
  drain();
  EXPECT_EQ(tab.shortcutNote(), asking);

  ASSERT_TRUE(portal.answer());
  const QString held = "The desktop holds ALT+space for Orvane through its shortcut portal, so it works in any app.";
  // Both conditions count: the text must be right and `changed` must have fired, or a view would
  // go on showing the asking sentence.
  ASSERT_TRUE(waitUntil([&] { return !changed.isEmpty() && tab.shortcutNote() == held; }, 10000))
      << tab.shortcutNote().toStdString();

  // Another key: asking again, then held again; never "bind it by hand".
  QStringList notes;
  // Recording starts after the first answer and takes the note at each `changed`, so a passing
  // wrong sentence is caught even if the last one is right.
  QObject::connect(&tab, &SettingsTab::changed, &tab, [&] { notes << tab.shortcutNote(); });
  hotKey.registerKey({49, 0x1800, "Ctrl+Alt+Space"});
  // The first key's request already counted one, so two means that the second key's request has
  // arrived.
  ASSERT_TRUE(waitUntil([&] { return portal.count("held") == 2; }, 10000));
  ASSERT_TRUE(portal.answer());
  const QString again =
      "The desktop holds CTRL+ALT+space for Orvane through its shortcut portal, so it works in any app.";
  ASSERT_TRUE(waitUntil([&] { return tab.shortcutNote() == again; }, 10000)) << tab.shortcutNote().toStdString();
  // Exactly two entries are expected, asking for the new key and then held; an extra notification
  // would fail here as well.
  EXPECT_EQ(notes, (QStringList{"Asking the desktop's shortcut portal to hold Ctrl+Alt+Space for Orvane.", again}));
}

TEST_F(GeneralTabTest, TheUndoWindowReadsWholeSecondsAndTheStepperStopsAtZeroAndTen) {
  struct Case {
    double stored;
    const char* text;
    const char* spoken;
    bool less, more;
  };
  // The rows cover both ends and a fraction: 2.7 is shown as 2, cut and not rounded to 3. `less`
  // and `more` say whether a step down or up is open from the stored value.
  const std::vector<Case> cases{
      {1, "1 s", "1 second", true, true},
      {0, "0 s", "0 seconds", false, true},
      {2.7, "2 s", "2 seconds", true, true},
      {10, "10 s", "10 seconds", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Settings s;
    s.undoSeconds = c.stored;
    connect(s);
    auto& tab = general();
    EXPECT_EQ(tab.undoText(), c.text);
    EXPECT_EQ(tab.undoSpoken(), c.spoken);
    EXPECT_EQ(tab.canUndoLess(), c.less);
    EXPECT_EQ(tab.canUndoMore(), c.more);
    // Past either end nothing is sent.
    tab.stepUndo(c.more ? 0 : 1);
    // At 0 this steps below the range, and in the row for 10 the line before steps above it. The
    // other rows ask for a step of 0, which sends nothing either.
    if (!c.less) tab.stepUndo(-1);
    // Without the drain a request still on its way could be missed, and the empty list would prove
    // nothing.
    drain();
    EXPECT_TRUE(seen<RequestSettings>().empty());
  }
}

TEST_F(GeneralTabTest, FolderAndNotifyAreTheAppsOwnPreferencesAndNeverReachTheDaemon) {
  connect();
  auto& tab = general();
  EXPECT_EQ(tab.folderText(), "A new folder each time");
  tab.useFolder(QDir::homePath() + "/work/app");
  EXPECT_EQ(tab.folderText(), "~/work/app");
  // The preference keeps the full path; the tilde is for display alone.
  EXPECT_EQ(defaults.string("workspace"), (QDir::homePath() + "/work/app").toStdString());
  tab.useFolder("/srv/app");
  EXPECT_EQ(tab.folderText(), "/srv/app");

  EXPECT_TRUE(tab.notify());
  tab.setNotify(false);
  EXPECT_FALSE(tab.notify());
  EXPECT_FALSE(defaults.flag("notify", true));
  drain();
  EXPECT_TRUE(seen<RequestSettings>().empty());
  EXPECT_EQ(tildePath("/home/me", "/home/me"), "~");
  // Sharing the leading characters is not being inside: /home/meadow begins with /home/me but is
  // another folder, so the path stays whole.
  EXPECT_EQ(tildePath("/home/meadow/x", "/home/me"), "/home/meadow/x");
}

TEST_F(GeneralTabTest, WithoutAnUpdaterUpdatesAreOffYetTheFlagStillSaves) {
  connect();
  auto& off = general();
  EXPECT_EQ(off.updatesNote(), "Updates are off in this build.");
  EXPECT_FALSE(off.canCheckForUpdates());
  // No check was passed in, so this call must do nothing; the one request counted below comes from
  // the flag.
  off.checkForUpdatesNow();
  off.setCheckForUpdates(false);
  EXPECT_EQ(seen<RequestSettings>(1).size(), 1u);

  int checks = 0;
  auto& on = general(updater([&] { ++checks; }));
  EXPECT_EQ(on.updatesNote(), "Each update is checked against the developer's signature before it installs.");
  on.checkForUpdatesNow();
  EXPECT_EQ(checks, 1);
}

TEST_F(GeneralTabTest, TheHelperRowFollowsTheOutcomeAndTheConnection) {
  struct Case {
    HelperOutcome outcome;
    bool connected;
    const char* status;
    std::string note;
  };
  const std::string unit = kelvo::helperUnitName();
  // The status takes both values into account: WhileOpen reads Running when connected and Starting
  // when not, whereas Failed without a connection reads Not running. The note keeps to the
  // outcome, so both WhileOpen rows share one sentence.
  const std::vector<Case> cases{
      {HelperOutcome::WhileOpen{}, true, "Running", "Runs while Orvane is open."},
      {HelperOutcome::Background{}, true, "Running", "Runs in the background, so agents keep working after you quit."},
      {HelperOutcome::Failed{"It broke."}, false, "Not running", "It broke."},
      {HelperOutcome::WhileOpen{}, false, "Starting", "Runs while Orvane is open."},
      {HelperOutcome::NeedsApproval{}, true, "Needs approval",
       "Autostart is off for the helper (its systemd user unit " + unit +
           " is masked), so agents stop when you quit. Turn On Autostart unmasks and enables it."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    connect({}, c.outcome);
    ASSERT_TRUE(waitUntil([&] { return model->helper() == c.outcome; }));
    if (!c.connected) {
      daemon->dropConnections();  // the retry waits for the manual clock
      // The drop is noticed asynchronously, so the tab is opened only after the model has seen it.
      ASSERT_TRUE(waitUntil([&] { return !model->connected(); }));
    }
    auto& tab = general();
    EXPECT_EQ(tab.helperStatus(), c.status);
    EXPECT_EQ(tab.helperNote().toStdString(), c.note);
    // Only approval has something the button can do.
    EXPECT_EQ(tab.helperAction().isEmpty(), !c.outcome.is<HelperOutcome::NeedsApproval>());
  }
  // The first run before its Connect: no helper yet, and the row says when it starts.
  controller.reset();
  // The controller is reset first because its page holds a reference to the model replaced here.
  // The new model is not started, which is the state before Connect.
  model = std::make_unique<AppModel>(modelServices());
  auto& waiting = general();
  EXPECT_EQ(waiting.helperStatus(), "Not started");
  EXPECT_EQ(waiting.helperNote().toStdString(), AppModel::waitsForConnectSentence());
  EXPECT_TRUE(waiting.helperAction().isEmpty());
}

TEST_F(GeneralTabTest, TurningOnAutostartAllowsTheHelperThenChecksItAgain) {
  connect({}, HelperOutcome::NeedsApproval{});
  ASSERT_TRUE(waitUntil([&] { return model->helper() == HelperOutcome(HelperOutcome::NeedsApproval{}); }));
  auto& tab = general();
  ASSERT_EQ(tab.helperAction(), "Turn On Autostart");
  // The model hands out the supervision as its general type; the cast reaches the fake's own
  // fields, which script the next outcome and count the calls.
  auto* supervision = dynamic_cast<testing::FakeSupervision*>(model->supervision());
  ASSERT_NE(supervision, nullptr);
  // Once allowed, the fake reports WhileOpen, so a tab that did not check again would keep showing
  // Needs approval.
  supervision->afterAllowing = HelperOutcome::WhileOpen{};

  tab.runHelperAction();
  ASSERT_TRUE(waitUntil([&] { return !tab.helperActionBusy(); }));
  tab.runHelperAction();  // nothing is left to allow
  // Two presses, one allow: with the outcome now WhileOpen, the second press is ignored.
  EXPECT_EQ(supervision->allowed, 1);
  EXPECT_EQ(model->helper(), HelperOutcome(HelperOutcome::WhileOpen{}));
  EXPECT_EQ(tab.helperAction(), "");
  EXPECT_EQ(tab.helperStatus(), "Running");
}

}  // namespace
}  // namespace orvane::settings
