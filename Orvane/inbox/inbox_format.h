#pragma once
// The inbox's sentences and numbers, as plain functions of the records, so
// the controller and its tests share one source for every text shown.
//  - Numbers never go through the C or Qt locale: the app calls setlocale
//    at start, and "%.2f" would print "1,50" for a German user where the
//    week line promises "$1.50".
//  - Every text an agent, a session file or a server produced passes
//    through UntrustedText before it is returned here.
//  - Relative dates use ICU's named style in the default locale ("yesterday",
//    "3 hours ago"); they are computed when asked and never refreshed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/reports.h"

namespace orvane::inbox {

inline constexpr std::string_view kKeyMap = "J K move · 1 2 3 answer · R reply · E clear · O folder · Esc undo";
inline constexpr std::string_view kSeparator = " · ";
inline constexpr double kBarWidth = 80;  // the countdown bar at a full undo window

// The one-line status of a finished turn: "Done · Sonnet 5.5 · 4 s · 1 file changed · files match".
std::string status(const kelvo::TurnOutcome& outcome);
// "12 s", "1 min": whole seconds below a minute (at least 1), else whole minutes.
std::string duration(int64_t ms);
// What assistive technology reads for a card.
std::string cardLabel(const kelvo::InboxItem& item);
// What a screen reader says after the label when the card takes the focus:
// the question (what a permission asks to do) and the keys that answer it,
// or a result's status and summary and the keys that act on it. One line,
// with commas for the middle dots, the agent's text cut at kSpokenLength.
std::string cardDescription(const kelvo::InboxItem& item);
inline constexpr size_t kSpokenLength = 300;
// The keys that answer a question: "Press 1 for Allow, 2 for Deny, R to reply.".
std::string answerKeys(const kelvo::Question& question);
// Why E left a question that offers no Done, and the keys that answer it.
std::string notCleared(const kelvo::Question& question);
// What an answer says as it is taken: what was chosen, the card it went to
// (its agent's title, cut short) and how to take it back:
// "Denied: Create d07.txt. Ctrl+Z to undo.".
std::string answered(const kelvo::Option& option, std::string_view title);
inline constexpr size_t kAnsweredTitleLength = 60;
// Where the undo window is made longer, for a user who hears the hint
// above read out after the window has closed.
std::string undoWindowTip(double seconds);
inline constexpr std::string_view kTooLateToUndo = "Too late to undo: the answer was carried out.";
// What a screen reader says after a terminal session row's label: its
// folder, when it was last active, and the keys that act on it.
std::string sessionDescription(const kelvo::DiscoveredSession& session, std::string_view home, double now);
// "This week: 3 turns · $1.50 at list price, ..." or the key map for an empty week.
std::string weekLine(const kelvo::WeekReport& week);
// Two decimals, a point, no grouping, whatever the locale.
std::string dollars(double amount);
// At least two digits, zero-padded: "01", "120".
std::string counter(int64_t n);

struct Counts {
  int64_t need = 0;
  int64_t working = 0;
  int64_t done = 0;
};
// "2 need you · 1 done · 3 working", each part only when its number is at least 1.
std::string summary(const Counts& counts);

// The line limits of a quoted block of agent text on a card.
struct QuotedLimits {
  std::optional<int> lines;            // none: no limit
  std::optional<double> scrollsAfter;  // none: never scrolls
  friend bool operator==(const QuotedLimits&, const QuotedLimits&) = default;
};
QuotedLimits detailLimits(const kelvo::Question& question, bool selected);
QuotedLimits summaryLimits(bool selected);

// The place line before capitals: "app · Claude · Sonnet 5.5".
std::string placeLine(const kelvo::Agent& agent);
// The quoted text of a result: the cleaned summary, or "Finished." / "Ended.".
std::string resultQuote(const kelvo::TurnOutcome& outcome);
// The agent's live activity line, or its harness and model.
std::string activityLine(const kelvo::Agent& agent, const std::optional<std::string>& activity);
// A title the user sees: agent titles can come from a session file.
std::string plainTitle(std::string_view title, size_t limit = 200);
// "Claude · ~/src/app" for a terminal session row.
std::string sessionPlace(const kelvo::DiscoveredSession& session, std::string_view home);
// The path with the home folder written "~".
std::string abbreviated(std::string_view path, std::string_view home);

// `date` relative to `now`, in the named style with wide units.
std::string relativeDate(double date, double now);

// The empty state's two sentences by connection; `failure`, the helper's
// sentence when it did not start, while not connected; `shortcut`, what
// opens the ask panel ("Alt+Space"), empty when no key does.
std::string emptySentence(bool connected, const std::optional<std::string>& failure = std::nullopt);
std::string emptyLine(bool connected, std::string_view shortcut,
                      const std::optional<std::string>& failure = std::nullopt);

// An agent as the inbox's sentences name it, its tool and its task cut
// short, since one tool may run many agents: "Claude (Fix the parser)".
std::string agentName(const kelvo::Agent& agent);
inline constexpr size_t kAgentNameTitleLength = 40;
// The text typed for `what` ("the card of Claude (Fix the parser) closed")
// was not sent: the line over the kept text.
std::string notSentNote(std::string_view what);
// The first letter typed on after the field's owner went: whose text was
// kept, that what is typed goes on there, and the key back to the cards.
std::string keptTyping(std::string_view who);
// What a screen reader names each field by, so the field says whose it is
// without the card around it: "Reply to Claude (Fix the parser)", "Tell
// Claude (Fix the parser) what to do next" (a session's names its tool),
// and the kept text with what it holds, which Orca 43 does not read of a
// read-only text as it takes the focus: "Kept text for Claude (Fix the
// parser): use port".
std::string replyFieldName(std::string_view who);
std::string continueFieldName(std::string_view who, bool session);
std::string keptFieldName(std::string_view who, std::string_view text);
inline constexpr size_t kKeptNameTextLength = 120;
// The first letter typed into a kept text the user went to.
inline constexpr std::string_view kKeptNotSent =
    "This text is kept, not sent: what you type here reaches no card. Press Escape to go back to the cards.";

// The notice for a folder that is not on this computer: "That folder is on box.".
std::string remoteFolderNotice(const kelvo::Agent& agent);
std::string goneFolderNotice(std::string_view path);

}  // namespace orvane::inbox
