// The ask panel and the probe on a real X server with a window manager
// (testing/gui_session.sh): a stand-in terminal window whose shell runs an
// agent-named process, the panel taking the keyboard from it, typing and
// Escape through xdotool, and a screenshot of the panel for the eye.
#include "Orvane/ask/ask_panel_controller.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>

#include "Orvane/ask/front_probe.h"
#include "Orvane/ask/tests/ask_fixture.h"
#include "Orvane/dictation/dictation.h"
#include "Orvane/dictation/tests/speech_fixture.h"
#include "Orvane/tests/support/folder_chooser.h"
#include "Orvane/tests/support/xdotool.h"
#include "Orvane/theme/theme.h"
#include "testing/component.h"
#include "testing/records.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using orvane::testing::waitUntil;
using orvane::testing::xdotool;

// A top-level X window that claims to be a terminal run by `pid`.
class StandInTerminal {
 public:
  explicit StandInTerminal(pid_t pid) : c_(xcb_connect(nullptr, nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 40, 40, 300, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const char wmClass[] = "xterm\0XTerm";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof wmClass,
                        wmClass);
    const char title[] = "terminal";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                        title);
    const auto value = static_cast<uint32_t>(pid);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_map_window(c_, window_);
    xcb_flush(c_);
  }
  ~StandInTerminal() { xcb_disconnect(c_); }

  uint32_t id() const { return window_; }
  uint32_t active() {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    uint32_t out = 0;
    if (reply && xcb_get_property_value_length(reply) >= 4) std::memcpy(&out, xcb_get_property_value(reply), 4);
    std::free(reply);
    return out;
  }
  void focus() { xdotool({"windowactivate", "--sync", QString::number(window_)}); }
  // Gives it the keyboard directly, as a window manager does on a click
  // (the test session's openbox has no mouse bindings).
  void takeFocus() { xdotool({"windowfocus", "--sync", QString::number(window_)}); }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t out = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return out;
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

class AskPanelOnX : public orvane::testing::ConnectedModel {
 protected:
  void SetUp() override { ORVANE_REQUIRE_X_KEYS(); }
  void TearDown() override {
    if (terminal_ > 0) {
      kill(-terminal_, SIGKILL);
      waitpid(terminal_, nullptr, 0);
    }
  }

  // A "terminal" process whose shell sits in `folder` running an agent.
  pid_t startTerminal(const fs::path& folder) {
    const fs::path agent = dir / "bin/claude";
    fs::create_directories(agent.parent_path());
    fs::copy_file("/bin/sleep", agent, fs::copy_options::overwrite_existing);
    const std::string script = "cd '" + folder.string() + "' && '" + agent.string() + "' 60; true";
    terminal_ = fork();
    if (terminal_ == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", ("bash -c \"" + script + "\"; true").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return terminal_;
  }

  AskPanelController::Options options() {
    AskPanelController::Options o;
    o.theme = &theme;
    return o;
  }

  Theme theme;

  pid_t terminal_ = 0;
};

// The panel asks which window is in front before it maps its own, and reads
// the answer once that window may have taken the front: the answer is the
// window that was in front when it asked.
TEST_F(AskPanelOnX, TheProbeFindsTheFolderOfTheAgentInTheTerminalInFrontWhenItAsked) {
  fs::create_directories(dir / "project");
  const pid_t pid = startTerminal(dir / "project");
  StandInTerminal window(pid);
  window.focus();
  ASSERT_TRUE(waitUntil([&] { return window.active() == window.id(); }, 5000));
  const kelvo::Paths paths{dir / "root", dir / "home"};
  const auto found = [&] { return FrontProbe::current(paths, 1'800'000'000).workspace; };
  // The shell reaches the folder a moment after it starts.
  ASSERT_TRUE(waitUntil([&] { return found() == (dir / "project").string(); }, 5000)) << found().value_or("nothing");

  auto answer = FrontProbe::begin(paths, 1'800'000'000);
  StandInTerminal other(std::numeric_limits<int32_t>::max());  // a process that does not exist
  other.focus();
  ASSERT_TRUE(waitUntil([&] { return other.active() == other.id(); }, 5000));
  EXPECT_EQ(answer().workspace, (dir / "project").string());
  EXPECT_EQ(found(), std::nullopt) << "asked now: the other window";
}

TEST_F(AskPanelOnX, TheToggledPanelTakesTheKeyboardTakesTypingAndHidesOnEscape) {
  StandInTerminal other(1);
  other.focus();
  ASSERT_TRUE(waitUntil([&] { return other.active() == other.id(); }, 5000));

  AskPanelController panel(*model, clock, options());
  QSignalSpy closed(&panel, &AskPanelController::closed);
  panel.toggle();
  ASSERT_TRUE(waitUntil([&] { return panel.isVisible() && panel.window()->isExposed(); }, 5000));
  ASSERT_TRUE(panel.view()) << "the view did not load";
  ASSERT_TRUE(testing::keyboardOn("Ask")) << "focused: " << xdotool({"getwindowfocus", "getwindowname"}).toStdString();
  EXPECT_EQ(panel.window()->width(), 660);
  // Opaque in the ground's colour: no alpha channel to map, nothing black
  // without a compositor.
  EXPECT_EQ(panel.window()->color(), theme.inkPaper());
  EXPECT_EQ(panel.window()->color().alpha(), 255);
  EXPECT_GE(panel.window()->height(), 176);
  EXPECT_LE(panel.window()->height(), 440);

  xdotool({"type", "--delay", "20", "fix the crash"});
  ASSERT_TRUE(waitUntil([&] { return panel.controller()->text() == "fix the crash"; }, 5000))
      << panel.controller()->text().toStdString();

  // Let it draw, then keep a picture of it.
  QTest::qWait(300);
  const QImage shot = panel.window()->grabWindow();
  const fs::path artifacts = fs::path(ORVANE_ARTIFACT_DIR);
  fs::create_directories(artifacts);
  EXPECT_TRUE(shot.save(QString::fromStdString((artifacts / "ask-panel.png").string())));

  xdotool({"key", "Escape"});
  ASSERT_TRUE(waitUntil([&] { return !panel.isVisible(); }, 5000));
  EXPECT_EQ(closed.count(), 1);

  // Shown again: a fresh, empty view, and the keyboard again.
  panel.toggle();
  ASSERT_TRUE(waitUntil([&] { return panel.isVisible(); }, 5000));
  EXPECT_EQ(panel.controller()->text(), "");
  ASSERT_TRUE(testing::keyboardOn("Ask"));

  // Another application taking the focus hides it, without a close.
  // Another application's window takes the keyboard.
  QProcess message;
  message.start("xmessage", {"-name", "another", "-geometry", "+20+20", "another application"});
  ASSERT_TRUE(message.waitForStarted());
  QString id;
  ASSERT_TRUE(waitUntil([&] { return !(id = xdotool({"search", "--name", "^another$"})).isEmpty(); }, 5000));
  xdotool({"windowactivate", id.section('\n', 0, 0)});
  ASSERT_TRUE(waitUntil([&] { return !panel.isVisible(); }, 5000))
      << "focused: " << xdotool({"getwindowfocus", "getwindowname"}).toStdString() << ", application state "
      << QGuiApplication::applicationState();
  EXPECT_EQ(closed.count(), 1);
  message.kill();
  message.waitForFinished();
}

TEST_F(AskPanelOnX, TheTallerViewGrowsThePanelDownwards) {
  AskPanelController panel(*model, clock, options());
  panel.show();
  ASSERT_TRUE(waitUntil([&] { return panel.isVisible() && panel.window()->isExposed(); }, 5000));
  const QRect before = panel.window()->geometry();
  panel.controller()->setText("line\nline\nline\nline\nline\nline");
  ASSERT_TRUE(waitUntil([&] { return panel.window()->height() > before.height(); }, 5000));
  EXPECT_EQ(panel.window()->y(), before.y());
  EXPECT_EQ(panel.window()->x(), before.x());
  EXPECT_LE(panel.window()->height(), 440);
}

// The panel's Choose folder (Ctrl+O, a click or a screen reader's press)
// returns before the chooser opens, so nothing waits on the chooser; the
// chooser shows over the panel, which stays, and the folder picked there is
// the one the panel shows.
TEST_F(AskPanelOnX, ChooseFolderReturnsAtOnceAndThePickedFolderShows) {
  fs::create_directories(dir / "picked");
  AskPanelController panel(*model, clock, options());
  panel.show();
  ASSERT_TRUE(testing::keyboardOn("Ask"));
  const QString before = panel.controller()->folderLabel();
  panel.controller()->chooseFolder();
  EXPECT_EQ(openFolderChooser(), nullptr) << "opened inside the press";
  ASSERT_TRUE(testing::shownFolderChooser());
  testing::closeFolderChooser();
  EXPECT_EQ(panel.controller()->folderLabel(), before) << "cancelled: nothing chosen";

  ASSERT_TRUE(waitUntil(
      [&] {
        return xdotool({"getwindowfocus", "getwindowname"}) == "Ask";
      },
      5000))
      << "focused: " << xdotool({"getwindowfocus", "getwindowname"}).toStdString();
  xdotool({"key", "ctrl+o"});
  ASSERT_TRUE(testing::pickInFolderChooser(QString::fromStdString((dir / "picked").string())));
  EXPECT_TRUE(waitUntil([&] { return panel.controller()->folderLabel() == "In picked"; }, 5000))
      << panel.controller()->folderLabel().toStdString();
  EXPECT_EQ(model->workspace(), (dir / "picked").string());
  QTest::qWait(300);
  EXPECT_TRUE(panel.isVisible()) << "the app's own chooser does not send the panel away";
}

// What xprop says of one of the window's properties.
QString propertyOf(QWindow& window, const char* name) {
  QProcess xprop;
  xprop.start("xprop", {"-id", QString::number(window.winId()), name});
  xprop.waitForFinished(10000);
  return QString::fromUtf8(xprop.readAllStandardOutput()).trimmed();
}

// Shown twice, as the window manager forgets a window's state when it is
// hidden: each time out of the task bar and the pager, on every desktop, a
// utility window; then dragged by its ground.
TEST_F(AskPanelOnX, ThePanelSkipsTheTaskBarShowsOnEveryDesktopAndMovesWithItsGround) {
  KELVO_REQUIRE_COMPONENT("xprop", QProcess::execute("xprop", {"-version"}) == 0, "scripts/setup.sh installs x11-utils");
  AskPanelController panel(*model, clock, options());
  for (int showing = 0; showing < 2; ++showing) {
    panel.show();
    ASSERT_TRUE(waitUntil([&] { return panel.isVisible() && panel.window()->isExposed(); }, 5000));
    QTest::qWait(200);
    const QString state = propertyOf(*panel.window(), "_NET_WM_STATE");
    EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_TASKBAR")) << state.toStdString();
    EXPECT_TRUE(state.contains("_NET_WM_STATE_SKIP_PAGER")) << state.toStdString();
    EXPECT_TRUE(state.contains("_NET_WM_STATE_ABOVE")) << state.toStdString();
    EXPECT_TRUE(propertyOf(*panel.window(), "_NET_WM_DESKTOP").endsWith("= 4294967295"))
        << propertyOf(*panel.window(), "_NET_WM_DESKTOP").toStdString();
    EXPECT_TRUE(propertyOf(*panel.window(), "_NET_WM_WINDOW_TYPE").contains("_NET_WM_WINDOW_TYPE_UTILITY"))
        << propertyOf(*panel.window(), "_NET_WM_WINDOW_TYPE").toStdString();
    if (showing == 0) panel.close();
    ASSERT_TRUE(waitUntil([&] { return panel.isVisible() == (showing == 1); }, 5000));
  }

  // The ground left of the task field, then 120 right and 60 down in steps.
  const QPoint start = panel.window()->position();
  const QPoint grip = start + QPoint(8, 8);
  xdotool({"mousemove", "--sync", QString::number(grip.x()), QString::number(grip.y())});
  xdotool({"mousedown", "1"});
  for (int step = 1; step <= 6; ++step) {
    xdotool({"mousemove", "--sync", QString::number(grip.x() + 20 * step), QString::number(grip.y() + 10 * step)});
    QTest::qWait(30);
  }
  xdotool({"mouseup", "1"});
  // The window manager takes over after the first step or two.
  const auto moved = [&] { return panel.window()->position() - start; };
  EXPECT_TRUE(waitUntil([&] { return moved().x() >= 80 && moved().y() >= 40; }, 5000))
      << "from " << start.x() << "," << start.y() << " to " << panel.window()->x() << "," << panel.window()->y();
  EXPECT_LE(moved().x(), 120);
  EXPECT_LE(moved().y(), 60);
  EXPECT_TRUE(panel.isVisible());
}

// A microphone that records silence for as long as it is left on.
class EndlessInput final : public AudioInput {
 public:
  bool start(Chunk, std::function<void()>) override { return true; }
};

TEST_F(AskPanelOnX, HidingThePanelInAnyWayStopsTheMicrophone) {
  DictationSeams seams;
  seams.model = orvane::testing::commandGrammar();
  seams.input = [] { return std::make_unique<EndlessInput>(); };
  Dictation dictation(seams);
  AskPanelController::Options o = options();
  o.dictation = &dictation;
  AskPanelController panel(*model, clock, std::move(o));

  const std::function<void()> hides[] = {[&] { panel.toggle(); }, [&] { panel.close(); },
                                         [&] { xdotool({"key", "Escape"}); }};
  for (const auto& hide : hides) {
    panel.show();
    ASSERT_TRUE(testing::keyboardOn("Ask"));
    panel.controller()->toggleDictation();
    ASSERT_TRUE(waitUntil([&] { return dictation.listening(); }, 20000)) << dictation.problem().toStdString();
    EXPECT_EQ(panel.controller()->dictateTitle(), "Stop");
    hide();
    ASSERT_TRUE(waitUntil([&] { return !panel.isVisible(); }, 5000));
    EXPECT_FALSE(dictation.listening());
  }
}

}  // namespace
}  // namespace orvane
