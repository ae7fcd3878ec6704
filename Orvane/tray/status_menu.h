#pragma once
// What the status item shows, as data: the menu's items, the tool tip and
// the count, built from the mirrored fleet state. The tray glue only turns
// these into a QMenu and an icon, so every rule here is tested without a
// tray host.
//  - Titles are display-ready for a Qt menu: "&" is doubled (a single one
//    would mark a mnemonic and vanish). Menus show plain text, never markup.
//  - Agent titles longer than 48 user-perceived characters (grapheme
//    clusters) are cut to 47 and "…".
//  - A plan line reads "<name>: <L>% left[, resets <relative date>]" with L
//    = (1 − peak) × 100 rounded half away from zero, not clamped.
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "Orvane/fleet_order.h"

namespace orvane {

enum class MenuCommand { none, ask, inbox, stop, settings, checkForUpdates, about, quit };

struct MenuItem {
  enum class Kind { action, separator };
  Kind kind = Kind::action;
  QString title;
  bool enabled = true;
  MenuCommand command = MenuCommand::none;
  QString shortcut;  // shown beside the title ("Ctrl+Q"); empty for none
  QString agent;     // the agent a Stop item stops
  std::vector<MenuItem> submenu;

  static MenuItem separator() { return MenuItem{Kind::separator, {}, false, MenuCommand::none, {}, {}, {}}; }
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct StatusMenuContext {
  bool connected = false;
  bool updater = false;   // an updater exists: "Check for Updates…" is enabled
  QString askShortcut;    // the hot key in this desktop's names
  double now = 0;         // seconds since 1970, for the reset dates
  bool started = true;    // false in the first run until its Connect: the helper waits
};

inline constexpr size_t kMenuTitleLength = 48;

std::vector<MenuItem> statusMenu(const kelvo::FleetState& state, const StatusMenuContext& context);

// Items [at, at + removed) give way to `inserted`.
struct MenuEdit {
  size_t at = 0;
  size_t removed = 0;
  std::vector<MenuItem> inserted;
  friend bool operator==(const MenuEdit&, const MenuEdit&) = default;
};

// The items of `statusMenu`, kept current event by event: a change redoes
// only the working agents it names and the few lines that are not agents
// (the counts, the plans), and returns the edits, in order, that turned the
// items before into the items after; a menu that applies them shows what
// `statusMenu` makes of the same state, without being rebuilt.
class StatusMenu {
 public:
  // Every item afresh: one edit that replaces them all.
  std::vector<MenuEdit> reset(const kelvo::FleetState& state, const StatusMenuContext& context);
  std::vector<MenuEdit> follow(const kelvo::FleetState& state, const kelvo::FleetChange& change,
                               const StatusMenuContext& context);
  // The lines a changed context redoes (the connection, the reset dates).
  std::vector<MenuEdit> refresh(const kelvo::FleetState& state, const StatusMenuContext& context);

  const std::vector<MenuItem>& items() const { return items_; }
  int64_t needsYou() const { return working_.count(kelvo::AgentPhase::needsYou); }

 private:
  void edit(std::vector<MenuEdit>& edits, size_t at, size_t removed, std::vector<MenuItem> inserted);
  void replace(std::vector<MenuEdit>& edits, size_t at, size_t count, std::vector<MenuItem> items);

  FleetOrder working_{kelvo::AgentPhase::working};
  std::vector<MenuItem> items_;
  size_t plans_ = 0;  // plan lines after the working agents
};

// The agents that need the user: the count drawn into the icon.
int64_t needsYouCount(const kelvo::FleetState& state);
// "Nothing needs you", or N and " need you": the tool tip, which hosts give
// to assistive technology as the item's value.
QString accessibilityValue(int64_t needsYou);

// The first `limit` − 1 characters and "…" when the text has more than
// `limit` user-perceived characters; the text itself otherwise.
QString cutTitle(std::string_view title, size_t limit);
// A text as a menu shows it literally: "&" doubled.
QString menuText(const QString& text);

int percentLeft(double peak);
// None for a plan without usage windows.
std::optional<QString> planLine(const kelvo::PlanUsage& usage, double now);

}  // namespace orvane
