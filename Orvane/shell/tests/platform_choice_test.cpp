// The window system a start picks from its session and the plugins Qt has:
// natively on Wayland, X11 on request or as what is left, and a sentence
// instead of Qt's abort where neither can work.
#include "Orvane/shell/platform_choice.h"

#include <gtest/gtest.h>

namespace orvane::shell {
namespace {

TEST(PlatformChoice, FollowsTheSessionThePluginsAndTheUsersRequest) {
  struct Case {
    const char* what;
    PlatformFacts facts;
    std::string platform;
    bool starts;
  };
  const PlatformFacts gnomeWayland{"", "wayland-0", "wayland", ":0", true, true};
  const Case cases[] = {
      {"a Wayland session with Xwayland runs natively, X11 kept as the fallback", gnomeWayland, "wayland;xcb", true},
      {"Wayland without Xwayland", {"", "wayland-0", "wayland", "", true, true}, "wayland", true},
      {"only WAYLAND_DISPLAY says Wayland", {"", "wayland-1", "", "", true, false}, "wayland", true},
      {"only XDG_SESSION_TYPE says Wayland", {"", "", "wayland", "", true, false}, "wayland", true},
      {"the user asks for X11", {"xcb", "wayland-0", "wayland", ":0", true, true}, "", true},
      {"the user asks for the offscreen platform", {"offscreen", "", "", "", false, false}, "", true},
      {"no Wayland plugin, Xwayland there: X11", {"", "wayland-0", "wayland", ":0", false, true}, "xcb", true},
      {"no Wayland plugin, no Xwayland", {"", "wayland-0", "wayland", "", false, true}, "", false},
      {"Wayland asked for without its plugin", {"wayland", "wayland-0", "wayland", ":0", false, true}, "", false},
      {"X11 asked for without an X server", {"xcb", "wayland-0", "wayland", "", true, true}, "", false},
      {"no compositor at the socket, Xwayland there", {"", "gone-0", "wayland", ":0", true, true, false}, "xcb", true},
      {"no compositor at the socket, nothing else", {"", "gone-0", "wayland", "", true, true, false}, "", false},
      {"plain X11", {"", "", "x11", ":0", true, true}, "xcb", true},
      {"X11 without Qt's X11 plugin", {"", "", "x11", ":0", true, false}, "", false},
      {"no desktop at all", {"", "", "", "", true, true}, "", false},
  };
  for (const Case& c : cases) {
    const PlatformChoice choice = choosePlatform(c.facts);
    EXPECT_EQ(choice.platform, c.platform) << c.what;
    EXPECT_EQ(choice.error.empty(), c.starts) << c.what << ": " << choice.error;
    if (!c.starts) {
      // One sentence, said on standard error as it is.
      EXPECT_TRUE(choice.error.ends_with(".")) << choice.error;
      EXPECT_EQ(choice.error.find('\n'), std::string::npos) << choice.error;
    }
  }
  EXPECT_NE(choosePlatform({"", "wayland-0", "wayland", "", false, true}).error.find("qt6-wayland"), std::string::npos);
  EXPECT_NE(choosePlatform({"", "wayland-0", "wayland", ":0", false, true}).note.find("qt6-wayland"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane::shell
