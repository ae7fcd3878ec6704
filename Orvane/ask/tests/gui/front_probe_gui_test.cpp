// The front window as the probe reads it from a real X server. In a Wayland
// session that server is XWayland, whose active window may be a stale X
// window behind a Wayland one; there the X input focus decides.
#include "Orvane/ask/front_probe.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <QProcess>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/component.h"
#include "testing/scoped_env.h"

namespace orvane {
namespace {

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.c_str()), nullptr), &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// A terminal-like window of this process, and an unmanaged one that can
// take the focus the way a compositor's own window does.
class Windows {
 public:
  Windows() : c_(xcb_connect(nullptr, nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    terminal = make(false);
    const uint32_t pid = uint32_t(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, terminal, atom(c_, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                        &pid);
    const char wmClass[] = "xterm\0XTerm";
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, terminal, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        sizeof(wmClass), wmClass);
    elsewhere = make(true);
    xcb_map_window(c_, terminal);
    xcb_map_window(c_, elsewhere);
    xcb_flush(c_);
  }
  ~Windows() { xcb_disconnect(c_); }

  void focus(xcb_window_t window) {
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_PARENT, window, XCB_CURRENT_TIME);
    xcb_flush(c_);
  }
  // What a window manager that did not notice the focus leave would show.
  void claimActive(xcb_window_t window) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, screen_->root, atom(c_, "_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW,
                        32, 1, &window);
    xcb_flush(c_);
  }

  xcb_window_t terminal = 0, elsewhere = 0;

 private:
  xcb_window_t make(bool unmanaged) {
    const xcb_window_t id = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->white_pixel, unmanaged ? 1u : 0u};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, unmanaged ? 600 : 40, 40, 200, 120, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    return id;
  }

  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

TEST(FrontProbeOnX, InAWaylandSessionTheActiveWindowCountsOnlyWhileItHasTheFocus) {
  KELVO_REQUIRE_COMPONENT("X display", qEnvironmentVariableIsSet("DISPLAY"),
                          "DISPLAY is not set; the gui label runs inside testing/gui_session.sh");
  Windows windows;
  QTest::qWait(300);  // mapped and managed first
  ASSERT_EQ(QProcess::execute("xdotool", {"windowactivate", "--sync", QString::number(windows.terminal)}), 0);
  QTest::qWait(200);

  struct Case {
    const char* session;
    bool focusElsewhere;
    bool found;
  };
  const Case cases[] = {
      {"x11", false, true},
      {"wayland", false, true},
      // A Wayland window in front: X's focus went to the compositor.
      {"wayland", true, false},
      // An X11 session trusts the window manager's answer as before.
      {"x11", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + (c.focusElsewhere ? ", focus elsewhere" : ""));
    kelvo::testing::ScopedEnv session("XDG_SESSION_TYPE", c.session);
    windows.focus(c.focusElsewhere ? windows.elsewhere : windows.terminal);
    QTest::qWait(200);  // the window manager sees the focus move first
    windows.claimActive(windows.terminal);
    const auto active = FrontProbe::activeX11Window();
    ASSERT_EQ(active.has_value(), c.found);
    if (!active) continue;
    EXPECT_EQ(active->pid, ::getpid());
    EXPECT_EQ(active->windowClass, "XTerm");
  }
}

}  // namespace
}  // namespace orvane
