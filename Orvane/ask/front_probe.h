#pragma once
// What the user is working on when the ask panel opens, guessed from the
// window that has the focus: a terminal running a shell or an agent tool,
// Cursor with open folders, or an agent tool's desktop app. The probe only
// gathers facts (the X11 active window's class and process, the processes
// below it with their folders, Cursor's window folders, Grok's live sessions,
// the sessions recently active on disk); `Front::resolve` weighs them.
//  - Synchronous, on the main thread, nothing cached; never fails: whatever
//    cannot be read counts as absent. Without an X11 answer (no display, no
//    active window, or in a Wayland session a Wayland window in front) the
//    kind is "other" and no process is read.
//  - `begin` sends the X question at once and leaves the rest for later, so
//    a panel asks before it maps its own window (which then takes the
//    active window's place) and reads the answer while the window manager
//    maps it.
//  - The walk below the window's process is breadth-first, 6 generations
//    deep and at most 80 processes, so a busy terminal costs a bounded
//    number of /proc reads.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "KelvoCore/front.h"
#include "KelvoCore/paths.h"
#include "KelvoCore/reports.h"

namespace orvane::FrontProbe {

inline constexpr int maxDepth = 6;
inline constexpr size_t maxProcesses = 80;
inline constexpr size_t recentLimit = 40;
inline constexpr double recentWithin = 1'209'600;  // 14 days

struct ActiveWindow {
  int32_t pid = 0;                         // 0 when the window names none
  std::optional<std::string> windowClass;  // WM_CLASS, as Front's table knows it
};

// The questions the probe asks about processes; /proc by default, a table
// in tests. A process's command is the one it was started as (Front::command).
struct ProcessTable {
  std::function<std::vector<int32_t>(int32_t)> children;
  std::function<std::optional<std::string>(int32_t)> command;
  std::function<std::optional<std::string>(int32_t)> workingDirectory;

  static ProcessTable system();
};

struct Sources {
  std::function<std::optional<ActiveWindow>()> activeWindow;
  ProcessTable processes;

  // The X11 active window (asked for as the sources are made) and /proc.
  static Sources system();
};

kelvo::FrontContext current(const kelvo::Paths& paths, double now);
// The probe as of now; the function returned reads the answer.
std::function<kelvo::FrontContext()> begin(const kelvo::Paths& paths, double now);
kelvo::FrontContext current(const kelvo::Paths& paths, double now, const Sources& sources);

// The process's descendants, nearest generations first, itself excluded.
std::vector<int32_t> descendants(int32_t pid, const ProcessTable& processes);
// An editor window's path as an existing folder: a folder itself, or the
// one folder of a ".code-workspace" file.
std::optional<std::string> existingFolder(const std::string& path);
// Grok's live sessions run by one of `under`, in file order.
std::vector<kelvo::FrontLive> liveSessions(const kelvo::Paths& paths, const std::set<int32_t>& under);

// The X11 active window (_NET_ACTIVE_WINDOW) with its _NET_WM_PID and
// WM_CLASS; none without an X display or an active window. In a Wayland
// session (XWayland) only while the X input focus is in that window.
std::optional<ActiveWindow> activeX11Window();
// The same asked now and read by the function returned (once; a second call
// reads none).
std::function<std::optional<ActiveWindow>()> askActiveX11Window();
// WM_CLASS holds the instance and the class name; the class is the one
// Front's table lists, the instance where only it is known there.
std::optional<std::string> windowClass(const std::string& wmClass);

}  // namespace orvane::FrontProbe
