/*
 * Turns the records of agents, turns, questions and terminal sessions into the English text shown
 * or read aloud for them. The functions share no state; the one thing kept between calls is
 * relativeDate's formatter, so a result follows from the arguments and, for dates, the default
 * locale. Small pieces feed larger sentences: status goes into cardDescription along with
 * answerKeys, and a path goes through abbreviated and then plainTitle on its way into a session's
 * text. Length limits are applied to a piece before it is joined, so the fixed words around it are
 * not cut.
 */
#include "Orvane/inbox/inbox_format.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>

#include "KelvoCore/brand.h"
#include "KelvoCore/model_catalog.h"
#include "KelvoCore/next_steps.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"

namespace orvane::inbox {

using namespace kelvo;

namespace {

// The separator goes in only once some text is there, so an empty first part leaves no leading
// dot: "", "Claude" and "Sonnet 5.5" give "Claude · Sonnet 5.5".
std::string joined(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += kSeparator;
    out += part;
  }
  return out;
}

// Stop notes and failure reasons are free text, so each is cut to 300 to keep status() a one-line
// text.
std::string statusWord(const TurnStatus& status) {
  if (std::holds_alternative<TurnStatusSucceeded>(status)) return "Done";
  if (const auto* stopped = std::get_if<TurnStatusStopped>(&status))
    return stopped->note ? "Stopped: " + UntrustedText(*stopped->note).shortened(300) : "Stopped";
  if (const auto* failed = std::get_if<TurnStatusFailed>(&status))
    return "Failed: " + UntrustedText(failed->reason).shortened(300);
  // std::get throws for any other alternative, so a new kind of status needs its own test above
  // this line.
  return std::get<TurnStatusCapped>(status).plan.name + " limit reached";
}

// Only exactly 1 takes the singular, so 0 would read "0 files".
std::string plural(int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

std::string duration(int64_t ms) {
  // Anything under 2000 ms, zero and negative values included, reads "1 s". Above that the
  // division drops the rest: 59,999 ms is "59 s".
  if (ms < 60'000) return std::to_string(ms < 2000 ? 1 : ms / 1000) + " s";
  // Minutes are cut, not rounded: 119,999 ms is still "1 min".
  return std::to_string(ms / 60'000) + " min";
}

std::string status(const TurnOutcome& outcome) {
  std::string out = joined({statusWord(outcome.status), ModelCatalog::displayName(outcome.model), duration(outcome.durationMs)});
  if (!outcome.filesChanged.empty())
    out += std::string(kSeparator) + plural(static_cast<int64_t>(outcome.filesChanged.size()), "file", "files") + " changed";
  // With no witness, or with a verdict other than these two, the line says nothing about the files
  // named.
  if (outcome.witness) {
    if (outcome.witness->verdict == WitnessVerdict::confirmed) out += std::string(kSeparator) + "files match";
    if (outcome.witness->verdict == WitnessVerdict::missed) out += std::string(kSeparator) + "named files were not edited";
  }
  return out;
}

std::string cardLabel(const InboxItem& item) {
  const std::string title = plainTitle(item.agent().title);
  if (const auto* q = std::get_if<InboxItem::QuestionCase>(&item.item)) return q->question.title() + ", " + title;
  const auto& turn = std::get<InboxItem::ResultCase>(item.item).turn;
  // A turn without an outcome has no status to ask, so it counts as finished; otherwise isSuccess
  // decides.
  const bool finished = !turn.outcome || isSuccess(turn.outcome->status);
  return std::string(finished ? "Finished" : "Failed") + ", " + title;
}

std::string cardDescription(const InboxItem& item) {
  auto spoken = [](std::string text) {
    // kSeparator is 4 bytes in UTF-8 and its replacement 2, so the search resumes 2 bytes on, just
    // past the new ", ". "Done · 4 s" becomes "Done, 4 s".
    for (size_t at = 0; (at = text.find(kSeparator, at)) != std::string::npos; at += 2)
      text.replace(at, kSeparator.size(), ", ");
    return text;
  };
  // Makes one part fit to stand beside the others: runs of spaces shrink to one, and a closing
  // mark is added where there is none.
  auto sentence = [](std::string text) {
    // One space where the agent's paragraphs were.
    for (size_t at; (at = text.find("  ")) != std::string::npos;) text.erase(at, 1);
    // The parts are later joined by a bare space, so without an end mark two of them would be read
    // as one sentence. "…" is several bytes long, hence ends_with and not a look at the last char.
    if (!text.empty() && text.back() != '.' && text.back() != '?' && text.back() != '!' && !text.ends_with("…"))
      text += '.';
    return text;
  };
  const std::string warning = "Warning: the agent's text gives instructions. Orvane does not act on it.";
  std::vector<std::string> parts;
  if (const auto* q = std::get_if<InboxItem::QuestionCase>(&item.item)) {
    const Question& question = q->question;
    parts.push_back(sentence(question.detail.shortened(kSpokenLength)));
    // The warning comes right after the agent's text and before the keys, so it is heard before
    // the user is told how to answer.
    if (question.detail.looksLikeInstructions()) parts.push_back(warning);
    parts.push_back(answerKeys(question));
  } else {
    const TurnRecord& turn = std::get<InboxItem::ResultCase>(item.item).turn;
    // Stays 0 for a turn without an outcome, which then gets only the R and E keys.
    size_t steps = 0;
    if (turn.outcome) {
      parts.push_back(sentence(spoken(status(*turn.outcome))));
      std::string summary = turn.outcome->summary.shortened(kSpokenLength);
      // When the shortened summary is empty, resultQuote fills in, with its own "Finished." or
      // "Ended." if it finds no text either.
      parts.push_back(sentence(summary.empty() ? resultQuote(*turn.outcome) : std::move(summary)));
      if (turn.outcome->summary.looksLikeInstructions()) parts.push_back(warning);
      steps = NextSteps::from(turn.outcome->summary).size();
    }
    std::string keys = "Press R to continue with this agent, E to clear the card";
    if (steps == 1) keys += ", 1 for the next step";
    if (steps > 1) keys += ", 1 or 2 for a next step";
    parts.push_back(keys + ".");
  }
  std::string out;
  // answerKeys is empty for a question with no options and no free text; skipping empty parts
  // avoids a double space there.
  for (const auto& part : parts)
    if (!part.empty()) out += (out.empty() ? "" : " ") + part;
  return out;
}

// The first entry written brings "Press" and later ones a comma, so a question that only takes
// text gives "Press R to reply.". With nothing to press the result is empty, without a lone full
// stop.
std::string answerKeys(const Question& question) {
  std::string keys;
  for (const Option& option : question.options)
    keys += (keys.empty() ? "Press " : ", ") + std::to_string(option.key) + " for " + option.label();
  if (question.allowsText) keys += keys.empty() ? "Press R to reply" : ", R to reply";
  return keys.empty() ? keys : keys + ".";
}

std::string notCleared(const Question& question) {
  return "Not cleared: this question needs an answer. " + answerKeys(question);
}

std::string answered(const Option& option, std::string_view agentTitle) {
  std::string done;
  // The two branches below cut a fixed first word off this label and keep the space after it: "Use
  // Opus" loses 3 characters and becomes "Switched to Opus". They depend on the wording of
  // Option::label(), so a change there must be matched here.
  const std::string label = option.label();
  if (std::holds_alternative<ChoiceSwitchTo>(option.choice))
    done = "Switched to" + label.substr(std::string_view("Use").size());
  else if (std::holds_alternative<ChoicePayPerToken>(option.choice))
    done = "Paying with" + label.substr(std::string_view("Pay with").size());
  else
    done = std::visit(
        [&](const auto& choice) -> std::string {
          using C = std::decay_t<decltype(choice)>;
          // Each instantiation of the lambda keeps the one return that fits its type. A choice
          // type not listed falls through to the plain label, so adding one still compiles.
          if constexpr (std::is_same_v<C, ChoiceAllowOnce>) return "Allowed";
          if constexpr (std::is_same_v<C, ChoiceDeny>) return "Denied";
          if constexpr (std::is_same_v<C, ChoiceReply>) return "Replied";
          if constexpr (std::is_same_v<C, ChoiceSendBack>) return "Sent back";
          if constexpr (std::is_same_v<C, ChoiceWait>) return "Waiting for reset";
          if constexpr (std::is_same_v<C, ChoiceCancel>) return "Cancelled";
          return label;
        },
        option.choice);
  std::string title = UntrustedText(agentTitle).shortened(kAnsweredTitleLength);
  if (title.empty()) return done + ". Ctrl+Z to undo.";
  // A title such as "Fix it?" keeps its own mark; others get a full stop, so the Ctrl+Z hint
  // starts a new sentence.
  if (!title.ends_with('.') && !title.ends_with('?') && !title.ends_with('!') && !title.ends_with("…")) title += '.';
  return done + ": " + title + " Ctrl+Z to undo.";
}

std::string undoWindowTip(double seconds) {
  // Rounding to whole tenths first keeps the number in integers, so no locale can change its
  // decimal point: 2.5 gives 25 and then "2.5", 10 gives 100 and then "10". A negative window
  // counts as 0.
  const long tenths = std::lround(std::max(seconds, 0.0) * 10);
  std::string amount = std::to_string(tenths / 10);
  if (tenths % 10) amount += "." + std::to_string(tenths % 10);
  // 10 tenths is exactly one second, the only amount with a singular; 0.96 rounds to it as well.
  return "An answer waits " + amount + (tenths == 10 ? " second" : " seconds") +
         " for Ctrl+Z. For longer, set the undo window in Settings, General.";
}

std::string sessionDescription(const DiscoveredSession& session, std::string_view home, double now) {
  // The home prefix is replaced before cleaning and cutting, because the comparison needs the path
  // as it was recorded.
  return "In " + plainTitle(abbreviated(session.workspace, home), 300) + ", active " +
         relativeDate(session.lastActive, now) + ". Press R to continue it here, O to open its folder.";
}

std::string dollars(double amount) {
  char buffer[64];
  // to_chars ignores the locale and writes no terminating zero, so the string is built from the
  // range up to end.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, amount, std::chars_format::fixed, 2);
  // Reached when the digits do not fit the 64 characters; a double can need more than 300 in fixed
  // notation.
  if (error != std::errc{}) return "0.00";
  return std::string(buffer, end);
}

std::string counter(int64_t n) {
  std::string digits = std::to_string(n);
  // Negative numbers are left as they are, since a zero put in front would land before the minus
  // sign.
  if (n >= 0 && digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return digits;
}

std::string weekLine(const WeekReport& week) {
  int64_t total = 0;
  for (const auto& row : week.rows) total += row.turns;
  // Rows can be present and still add up to no turns, so the total is tested as well as the list.
  if (week.rows.empty() || total < 1) return std::string(kKeyMap);
  std::string out = "This week: " + plural(total, "turn", "turns");
  // The comparison needs both prices; with only one of them the line ends after the turn count.
  if (week.listPriceUSD && week.strongestListPriceUSD)
    out += " · $" + dollars(*week.listPriceUSD) + " at list price, $" + dollars(*week.strongestListPriceUSD) +
           " if all on Fable 5.1 (list-price comparison, not a bill)";
  return out;
}

std::string summary(const Counts& c) {
  std::string out;
  // The separator depends on what has been written, not on position: need 0, done 1, working 3
  // gives "1 done · 3 working". If no count reaches 1 the result is empty.
  auto part = [&](int64_t n, const std::string& text) {
    if (n < 1) return;
    if (!out.empty()) out += kSeparator;
    out += std::to_string(n) + text;
  };
  part(c.need, c.need == 1 ? " needs you" : " need you");
  part(c.done, " done");
  part(c.working, " working");
  return out;
}

// An unselected card shows 3 lines whatever it asks. A selected permission has no line limit and
// scrolls beyond 300 instead, so the whole request can be reached; other selected questions stop
// at 14 lines.
QuotedLimits detailLimits(const Question& question, bool selected) {
  if (!selected) return {3, std::nullopt};
  if (question.isPermission()) return {std::nullopt, 300.0};
  return {14, std::nullopt};
}

QuotedLimits summaryLimits(bool selected) { return {selected ? 16 : 3, std::nullopt}; }

std::string plainTitle(std::string_view title, size_t limit) { return UntrustedText::clean(title, limit); }

std::string placeLine(const Agent& agent) {
  return joined({plainTitle(agent.placeName(), 120), std::string(shortName(agent.harness)),
                 ModelCatalog::displayName(agent.candidate.model)});
}

// The outcome's status matters only when the cleaned summary is empty, so a failed turn with a
// summary is quoted like any other.
std::string resultQuote(const TurnOutcome& outcome) {
  std::string text = outcome.summary.display();
  if (!text.empty()) return text;
  return isSuccess(outcome.status) ? "Finished." : "Ended.";
}

std::string activityLine(const Agent& agent, const std::optional<std::string>& activity) {
  // Only a missing activity falls back to harness and model; one that is present is used even if
  // it is empty.
  if (activity) return UntrustedText(*activity).shortened(200);
  return joined({std::string(shortName(agent.harness)), ModelCatalog::displayName(agent.candidate.model)});
}

std::string abbreviated(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // With "/" as home every absolute path would match, so such a home, like an empty one, leaves
  // the path alone.
  if (home.empty() || home == "/") return std::string(path);
  if (path == home) return "~";
  // The slash after the prefix keeps a neighbour's folder apart: with home "/home/al",
  // "/home/al/src" becomes "~/src" but "/home/alice/src" stays whole.
  if (path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/')
    return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

std::string sessionPlace(const DiscoveredSession& session, std::string_view home) {
  return std::string(shortName(session.harness)) + std::string(kSeparator) +
         plainTitle(abbreviated(session.workspace, home), 300);
}

std::string relativeDate(double date, double now) {
  UErrorCode error = U_ZERO_ERROR;
  // One formatter per thread and locale: building it loads locale data.
  thread_local std::unique_ptr<icu::RelativeDateTimeFormatter> formatter;
  thread_local std::string locale;
  // A changed default locale rebuilds the formatter, so later dates follow the new language.
  if (!formatter || locale != icu::Locale::getDefault().getName()) {
    locale = icu::Locale::getDefault().getName();
    formatter = std::make_unique<icu::RelativeDateTimeFormatter>(icu::Locale::getDefault(), nullptr, UDAT_STYLE_LONG,
                                                                 UDISPCTX_CAPITALIZATION_NONE, error);
    if (U_FAILURE(error)) {
      // Dropping the failed formatter makes the next call try again instead of using a broken one.
      formatter.reset();
      return {};
    }
  }
  const double delta = date - now;
  const double size = std::fabs(delta);
  struct Step {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  static constexpr Step steps[] = {{31'536'000, UDAT_REL_UNIT_YEAR}, {2'592'000, UDAT_REL_UNIT_MONTH},
                                   {604'800, UDAT_REL_UNIT_WEEK},     {86'400, UDAT_REL_UNIT_DAY},
                                   {3600, UDAT_REL_UNIT_HOUR},        {60, UDAT_REL_UNIT_MINUTE}};
  // The default when no step matches: less than a minute stays in whole seconds.
  double amount = std::trunc(delta);
  URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
  // The steps run from largest to smallest, so the first match is the widest unit that fits. 90
  // seconds ago is -90, reaches the 60 step and gives trunc(-1.5) = -1 minute; 25 hours ago gives
  // -1 day, which reads as "yesterday" in English.
  for (const Step& step : steps)
    if (size >= step.seconds) {
      amount = std::trunc(delta / step.seconds);
      unit = step.unit;
      break;
    }
  icu::UnicodeString out;
  formatter->format(amount, unit, out, error);
  if (U_FAILURE(error)) return {};
  std::string utf8;
  out.toUTF8String(utf8);
  return utf8;
}

std::string emptySentence(bool connected, const std::optional<std::string>& failure) {
  if (connected) return "Nothing needs you.";
  return failure ? "The helper didn't start." : "Starting the helper.";
}

std::string emptyLine(bool connected, std::string_view shortcut, const std::optional<std::string>& failure) {
  if (!connected && failure) {
    // The headline already says it did not start; the line says what to do.
    const std::string said = std::string(kelvo::Brand::name) + "'s helper didn't start. ";
    // With the repeated opening removed, only the advice after it is shown; a failure worded
    // differently is shown whole.
    return failure->starts_with(said) ? failure->substr(said.size()) : *failure;
  }
  // No failure is known at this point, so the helper counts as still starting.
  if (!connected) return "It runs your agents and keeps them going after this window closes. This takes a second.";
  const std::string handOff = shortcut.empty() ? "Run Orvane --toggle-ask" : "Press " + std::string(shortcut);
  return handOff + " to hand something off. Questions and finished work land here.";
}

std::string remoteFolderNotice(const Agent& agent) {
  const std::string place = agent.placeName();
  // The part before the first colon names the server: "box:src/app" gives "box". The place name is
  // held in a local so that it outlives the pieces.
  const auto pieces = kelvo::text::pieces(place, ':');
  const std::string name = pieces.empty() ? "the server" : std::string(pieces.front());
  return "That folder is on " + plainTitle(name, 120) + ".";
}

std::string agentName(const Agent& agent) {
  const std::string tool(shortName(agent.harness));
  const std::string title = plainTitle(agent.title, kAgentNameTitleLength);
  // Without a title the brackets are left out too, so the name is just the tool.
  return title.empty() ? tool : tool + " (" + title + ")";
}

std::string notSentNote(std::string_view what) { return "Not sent: " + std::string(what) + "."; }

std::string replyFieldName(std::string_view who) {
  return who.empty() ? "Reply to the agent" : "Reply to " + std::string(who);
}

std::string continueFieldName(std::string_view who, bool session) {
  // For a session, `who` is set into "the ... session", so it should be a bare tool name and not
  // the longer form agentName gives.
  if (session) return who.empty() ? "Continue this session here" : "Continue the " + std::string(who) + " session here";
  return "Tell " + (who.empty() ? std::string("the agent") : std::string(who)) + " what to do next";
}

std::string keptFieldName(std::string_view who, std::string_view text) {
  const std::string named = who.empty() ? "Your kept text" : "Kept text for " + std::string(who);
  const std::string held = plainTitle(text, kKeptNameTextLength);
  // Tested after cleaning, so text that cleans to nothing is also announced as "nothing typed".
  return held.empty() ? named + ", nothing typed" : named + ": " + held;
}

std::string keptTyping(std::string_view who) {
  return "Your text for " + std::string(who) +
         " is kept below the cards, with what you type now; nothing is sent. Press Escape to go back to the cards.";
}

std::string goneFolderNotice(std::string_view path) { return "Its folder is gone: " + plainTitle(path, 1000); }

}  // namespace orvane::inbox
