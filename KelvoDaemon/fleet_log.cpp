// One log line per journalled event: its kind and identifiers, never task
// text, agent output, failure texts, session references or settings values,
// so the system log can be shared without leaking the user's work.
#include <cmath>
#include <cstdio>

#include "KelvoCore/json.h"
#include "KelvoDaemon/fleet.h"

namespace kelvo {
namespace {

// The agent comes first, then the turn, so each line built with it can be searched by either
// identifier.
std::string pair(const AgentID& agent, const TurnID& turn) {
  return agent.description() + "/" + turn.description();
}

std::string flag(bool value) { return value ? "true" : "false"; }

// The peak in whole percent, cut toward zero. A peak that is not a number
// (a tool reported nonsense) reads "unknown" rather than a made-up figure.
std::string percent(double peak) {
  // The cut applies to the binary product, so a peak of 0.29 gives 28.999999999999996 and reads
  // 28%, and 0.999 reads 99% rather than a full 100%.
  const double scaled = std::trunc(peak * 100);
  // Tested after the scaling, so a huge finite peak that overflows when multiplied by 100 is
  // caught along with NaN and infinity.
  if (!std::isfinite(scaled)) return "unknown";
  // The largest finite double prints as 309 digits; with a sign, the percent sign and the
  // terminator that is 312 bytes, so nothing is cut off.
  char text[400];
  std::snprintf(text, sizeof text, "%.0f%%", scaled + 0.0);  // + 0.0 turns -0 into 0
  return text;
}

std::string status(const TurnStatus& status) {
  // Handled first because its plan name is printed too; a failed status falls through to its bare
  // case name, which keeps its text out of the log.
  if (const auto* capped = std::get_if<TurnStatusCapped>(&status)) return "capped " + capped->plan.name;
  // The variant's index picks the name, so the case names must stay in the order of the variant's
  // alternatives.
  return std::string(caseNames(Tag<TurnStatus>{})[status.index()]);
}

// The result brings its own leading space, so the caller appends it directly and a missing or
// uncheckable verdict leaves no trailing blank.
std::string witness(const std::optional<Witness>& check) {
  if (!check || check->verdict == WitnessVerdict::uncheckable) return "";
  return " " + std::string(json::rawName(check->verdict));
}

// There is no catch-all overload, so a new event type that converts to none of these stops the
// build until its line is written here.
struct LineOf {
  std::string operator()(const EventAgentCreated& e) const {
    return "agent created " + e._0.id.description() + " " + std::string(json::rawName(e._0.harness));
  }
  std::string operator()(const EventTurnRouted& e) const {
    const Candidate& c = e.decision.candidate;
    return "turn routed " + pair(e.agent, e.turn) + " " + std::string(json::rawName(c.harness)) + " " +
           c.model.description();
  }
  std::string operator()(const EventTurnStarted& e) const { return "turn started " + pair(e.agent, e.turn); }
  std::string operator()(const EventSessionBound& e) const { return "session bound " + e.agent.description(); }
  std::string operator()(const EventCandidateChanged& e) const {
    return "candidate changed " + e.agent.description() + " " + e.candidate.model.description() + " by user " +
           flag(e.byUser);
  }
  std::string operator()(const EventPlanUsage& e) const {
    return "plan usage " + e._0.plan.name + " peak " + percent(e._0.peak()) + " limited " + flag(e._0.limited);
  }
  std::string operator()(const EventQuestionOpened& e) const {
    return "question opened " + e._0.agent.description() + " " + e._0.id.description();
  }
  // Only the question's identifier is taken; what was answered stays out.
  std::string operator()(const EventAnswerQueued& e) const {
    return "answer queued " + e._0.answer.question.description();
  }
  std::string operator()(const EventAnswerUndone& e) const { return "answer undone " + e._0.description(); }
  std::string operator()(const EventQuestionClosed& e) const { return "question closed " + e._0.description(); }
  std::string operator()(const EventTurnEnded& e) const {
    return "turn ended " + pair(e.agent, e.turn) + " " + status(e.outcome.status) + witness(e.outcome.witness);
  }
  std::string operator()(const EventAgentSeen& e) const { return "agent seen " + e._0.description(); }
  std::string operator()(const EventAgentRemoved& e) const { return "agent removed " + e._0.description(); }
  // The event is left unnamed because its values must not be printed.
  std::string operator()(const EventSettingsChanged&) const { return "settings changed"; }
  std::string operator()(const EventTurnStoppedOnServer& e) const {
    return "turn stopped on server " + pair(e.agent, e.turn) + " found " + flag(e.found);
  }
  std::string operator()(const EventTurnWaiting& e) const { return "turn waiting " + pair(e.agent, e.turn); }
  // The sentence this event carries for the turn's card is left out, as is the one in the waiting
  // event above.
  std::string operator()(const EventTurnStopGivenUp& e) const { return "turn stop given up " + pair(e.agent, e.turn); }
};

}  // namespace

std::string Fleet::logLine(const Event& event) { return std::visit(LineOf{}, event); }

}  // namespace kelvo
