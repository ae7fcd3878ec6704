#include "Orvane/ask/front_probe.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "KelvoCore/environment.h"
#include "KelvoCore/process_tree.h"
#include "KelvoCore/reports.h"
#include "Orvane/shell/platform_choice.h"
#include "Orvane/shell/x11_active_window.h"
#include "agents/cursor_windows.h"
#include "agents/discovery.h"

namespace orvane::FrontProbe {

namespace fs = std::filesystem;
using kelvo::FrontContext;
using kelvo::FrontLive;
using kelvo::FrontProcess;
using kelvo::Paths;

namespace {

// Small files only: the live-session list, the editor's storage and a
// workspace file. A larger one is not what we look for.
constexpr std::uintmax_t kMaxFileBytes = 4 << 20;

std::optional<std::string> readSmallFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  const auto size = fs::file_size(path, error);
  if (error || size > kMaxFileBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) return std::nullopt;
  return std::move(bytes).str();
}

bool isDirectory(const std::string& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

template <class T>
using Owned = std::unique_ptr<T, decltype(&std::free)>;

xcb_atom_t atom(xcb_connection_t* c, std::string_view name) {
  Owned<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<uint16_t>(name.size()), name.data()), nullptr),
      &std::free);
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The command the process was started as. Only for a process whose
// executable we may read, as for our own: of another user's, /proc shows the
// name and arguments to anyone, and they are its to choose.
std::optional<std::string> startedAs(int32_t pid) {
  const auto executable = kelvo::ProcessTree::executable(pid);
  if (!executable) return std::nullopt;
  return kelvo::Front::command(kelvo::ProcessTree::name(pid).value_or(""), kelvo::ProcessTree::arguments(pid),
                               *executable);
}

}  // namespace

ProcessTable ProcessTable::system() {
  return {kelvo::ProcessTree::children, startedAs, kelvo::ProcessTree::workingDirectory};
}

Sources Sources::system() { return {askActiveX11Window(), ProcessTable::system()}; }

std::optional<std::string> windowClass(const std::string& wmClass) {
  // Two NUL-terminated strings: the instance, then the class.
  const size_t end = wmClass.find('\0');
  std::string instance = wmClass.substr(0, end);
  std::string klass;
  if (end != std::string::npos) {
    const size_t second = wmClass.find('\0', end + 1);
    klass = wmClass.substr(end + 1, second == std::string::npos ? std::string::npos : second - end - 1);
  }
  const auto known = [](const std::string& name) {
    return !name.empty() && !std::holds_alternative<kelvo::Front::Other>(kelvo::Front::kind(name));
  };
  if (known(klass)) return klass;
  if (known(instance)) return instance;
  if (!klass.empty()) return klass;
  if (!instance.empty()) return instance;
  return std::nullopt;
}

namespace {

// The window itself, one of its children, or its frame (an ancestor) has
// the X input focus.
bool focusWithin(xcb_connection_t* c, xcb_window_t window) {
  Owned<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr), &std::free);
  if (!focus || focus->focus == XCB_NONE || focus->focus == XCB_INPUT_FOCUS_POINTER_ROOT) return false;
  const auto ancestors = [c](xcb_window_t from) {
    std::vector<xcb_window_t> chain{from};
    for (int depth = 0; depth < 32; ++depth) {
      Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, chain.back()), nullptr),
                                         &std::free);
      if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root) break;
      chain.push_back(tree->parent);
    }
    return chain;
  };
  const auto contains = [](const std::vector<xcb_window_t>& chain, xcb_window_t w) {
    return std::find(chain.begin(), chain.end(), w) != chain.end();
  };
  return contains(ancestors(focus->focus), window) || contains(ancestors(window), focus->focus);
}

// This X server is Xwayland, which knows only X clients.
bool waylandSession() { return shell::currentDesktopSession() != shell::DesktopSession::x11; }

}  // namespace

namespace {

// One connection kept for the app's life, opened at the first probe and
// again after the server dropped it: connecting costs more than all the
// probe's questions (about 0.8 ms a show). Held under the lock while used,
// as a reconnect would otherwise close it under another thread's feet.
struct Display {
  xcb_connection_t* connection = nullptr;
  uint64_t opened = 0;  // which connection this is: an answer is read only from the one asked
  xcb_window_t root = XCB_WINDOW_NONE;
  xcb_atom_t pid = XCB_ATOM_NONE;
};

std::mutex displayLock;
Display shared;  // with displayLock held; never closed, the process ends with it

// The open display, or none; with displayLock held.
Display* display() {
  if (shared.connection && xcb_connection_has_error(shared.connection)) {
    xcb_disconnect(shared.connection);
    shared = {.opened = shared.opened};
  }
  if (!shared.connection) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_screen_t* screen =
        xcb_connection_has_error(c) ? nullptr : xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    if (!screen) {
      xcb_disconnect(c);
      return nullptr;
    }
    shared.connection = c;
    ++shared.opened;
    shared.root = screen->root;
  }
  // Until a window manager has named it, the atom does not exist: asked
  // again until it does.
  if (shared.pid == XCB_ATOM_NONE) shared.pid = atom(shared.connection, "_NET_WM_PID");
  return &shared;
}

// The root window's _NET_ACTIVE_WINDOW, asked for and not yet read. Unread,
// the answer is dropped from the connection with it.
class ActiveAsked {
 public:
  ActiveAsked(uint64_t opened, xcb_get_property_cookie_t cookie) : opened_(opened), cookie_(cookie) {}
  ~ActiveAsked() {
    const std::lock_guard guard(displayLock);
    if (!read_ && shared.connection && shared.opened == opened_) xcb_discard_reply(shared.connection, cookie_.sequence);
  }
  ActiveAsked(const ActiveAsked&) = delete;
  ActiveAsked& operator=(const ActiveAsked&) = delete;

  std::optional<ActiveWindow> answer();

 private:
  const uint64_t opened_;
  const xcb_get_property_cookie_t cookie_;
  bool read_ = false;
};

std::optional<ActiveWindow> ActiveAsked::answer() {
  const std::lock_guard guard(displayLock);
  if (std::exchange(read_, true)) return std::nullopt;
  // Asked on a connection the server has dropped since: no answer.
  if (!shared.connection || shared.opened != opened_ || xcb_connection_has_error(shared.connection))
    return std::nullopt;
  const Display* d = &shared;
  xcb_connection_t* c = d->connection;

  const std::optional<xcb_window_t> active = shell::x11::readActiveWindow(c, cookie_);
  if (!active) return std::nullopt;
  const xcb_window_t window = *active;
  // In a Wayland session this X server (XWayland) knows only X clients: the
  // active window it names may sit behind a Wayland window. The compositor
  // takes X's input focus away then, so the answer counts only while the
  // focus is in that window.
  if (waylandSession() && !focusWithin(c, window)) return std::nullopt;

  ActiveWindow out;
  // Both asked before either answer is read: one round trip, not two.
  const auto pidAsked = xcb_get_property(c, 0, window, d->pid, XCB_ATOM_CARDINAL, 0, 1);
  const auto classAsked = xcb_get_property(c, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
  const Owned<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, pidAsked, nullptr), &std::free);
  const Owned<xcb_get_property_reply_t> wmClass(xcb_get_property_reply(c, classAsked, nullptr), &std::free);
  if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4) {
    const uint32_t value = *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
    if (value <= INT32_MAX) out.pid = static_cast<int32_t>(value);
  }
  if (wmClass && wmClass->format == 8) {
    const auto* bytes = static_cast<const char*>(xcb_get_property_value(wmClass.get()));
    out.windowClass = windowClass(std::string(bytes, static_cast<size_t>(xcb_get_property_value_length(wmClass.get()))));
  }
  return out;
}

}  // namespace

std::function<std::optional<ActiveWindow>()> askActiveX11Window() {
  const auto none = [] { return std::optional<ActiveWindow>(); };
  if (const char* display = std::getenv("DISPLAY"); !display || !*display) return none;

  std::shared_ptr<ActiveAsked> asked;
  {
    const std::lock_guard guard(displayLock);
    const Display* d = display();
    if (!d) return none;
    asked = std::make_shared<ActiveAsked>(d->opened, shell::x11::askActiveWindow(d->connection, d->root));
    // Out now, ahead of anything the caller asks of the server next.
    xcb_flush(d->connection);
  }
  return [asked] { return asked->answer(); };
}

std::optional<ActiveWindow> activeX11Window() { return askActiveX11Window()(); }

std::vector<int32_t> descendants(int32_t pid, const ProcessTable& processes) {
  struct Entry {
    int32_t pid;
    int depth;
  };
  std::deque<Entry> queue;
  for (int32_t child : processes.children(pid)) queue.push_back({child, 1});
  std::set<int32_t> seen{pid};
  std::vector<int32_t> out;
  while (!queue.empty() && out.size() < maxProcesses) {
    const Entry entry = queue.front();
    queue.pop_front();
    if (!seen.insert(entry.pid).second || entry.depth > maxDepth) continue;
    out.push_back(entry.pid);
    if (entry.depth < maxDepth)
      for (int32_t child : processes.children(entry.pid)) queue.push_back({child, entry.depth + 1});
  }
  return out;
}

std::optional<std::string> existingFolder(const std::string& path) {
  std::string candidate = path;
  constexpr std::string_view workspaceSuffix = ".code-workspace";
  if (path.size() >= workspaceSuffix.size() && path.ends_with(workspaceSuffix)) {
    const auto bytes = readSmallFile(path);
    if (!bytes) return std::nullopt;
    const auto json = nlohmann::json::parse(*bytes, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto folders = json.find("folders");
    if (folders == json.end() || !folders->is_array() || folders->size() != 1) return std::nullopt;
    const auto& only = (*folders)[0];
    if (!only.is_object()) return std::nullopt;
    const auto entry = only.find("path");
    if (entry == only.end() || !entry->is_string()) return std::nullopt;
    const fs::path relative = entry->get<std::string>();
    candidate = (fs::path(path).parent_path() / relative).lexically_normal().string();
  }
  if (!isDirectory(candidate)) return std::nullopt;
  return kelvo::Front::folder(candidate);
}

std::vector<FrontLive> liveSessions(const Paths& paths, const std::set<int32_t>& under) {
  const auto bytes = readSmallFile(paths.grokActive());
  if (!bytes) return {};
  std::vector<FrontLive> out;
  for (auto& [live, pid] : kelvo::Front::grokLive(*bytes))
    if (under.contains(pid)) out.push_back(std::move(live));
  return out;
}

FrontContext current(const Paths& paths, double now) { return begin(paths, now)(); }

std::function<FrontContext()> begin(const Paths& paths, double now) {
  return [paths, now, sources = Sources::system()] { return current(paths, now, sources); };
}

FrontContext current(const Paths& paths, double now, const Sources& sources) {
  std::optional<ActiveWindow> window = sources.activeWindow ? sources.activeWindow() : std::nullopt;
  const std::optional<std::string> windowClass = window ? window->windowClass : std::nullopt;
  const kelvo::Front::Kind kind = kelvo::Front::kind(windowClass);

  std::vector<int32_t> below;
  if (window && window->pid >= 1) below = descendants(window->pid, sources.processes);

  std::vector<FrontProcess> processes;
  for (int32_t pid : below) {
    auto command = sources.processes.command(pid);
    if (!command) continue;
    auto cwd = sources.processes.workingDirectory(pid);
    if (!cwd) continue;
    if (kelvo::Front::harness(*command) || kelvo::Front::isShell(*command))
      processes.push_back({std::move(*command), std::move(*cwd)});
  }

  std::vector<std::string> openFolders;
  if (std::holds_alternative<kelvo::Front::Editor>(kind)) {
    if (const auto storage = readSmallFile(paths.cursorStorage()))
      for (const auto& entry : kelvo::CursorWindows::folders(*storage))
        if (auto folder = existingFolder(entry)) openFolders.push_back(std::move(*folder));
  }

  const std::vector<FrontLive> live = liveSessions(paths, std::set<int32_t>(below.begin(), below.end()));
  const auto recent = kelvo::Discovery::recent(paths, recentLimit, recentWithin, now,
                                               kelvo::Discovery::temporaryRoots(kelvo::processEnvironment()));
  return kelvo::Front::resolve<kelvo::DiscoveredSession>(windowClass, processes, recent, openFolders, live, now);
}

}  // namespace orvane::FrontProbe
