// Plan caps, network retries and delayed starts. A capped turn leaves a
// continuation turn behind that only an answer starts; a turn that failed on
// the network is retried later by a delayed start; both kinds of delayed
// start live in `waits`, one task per turn, and end in `start`, which checks
// again whether the turn may still run.
#include <algorithm>
#include <array>
#include <string_view>

#include "KelvoCore/text.h"
#include "KelvoCore/json.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/fleet_waiting.h"

namespace kelvo {
namespace {

// Lower-case fragments of the failure texts the tools print when the
// network, not the task, failed.
constexpr std::array<std::string_view, 19> kNetworkMarkers = {
    "econnreset",         "econnrefused",       "enotfound",
    "etimedout",          "enetunreach",        "enetdown",
    "ehostunreach",       "eai_again",          "connection error",
    "connection reset",   "connection refused", "network is unreachable",
    "network error",      "socket hang up",     "getaddrinfo",
    "could not resolve",  "error sending request", "stream disconnected",
    "offline"};

// ssh's words, and the daemon's own, for a link to a server that was lost:
// the network failed under a turn that was running there.
constexpr std::array<std::string_view, 7> kLostLinkMarkers = {"broken pipe",
                                                              "connection closed by",
                                                              "closed by remote host",
                                                              "connection timed out",
                                                              "not responding",
                                                              "stopped answering, so the connection",
                                                              "the connection to the server"};

// How long a capped plan is taken to stay capped when its tool gave no time.
constexpr double kUnknownResetSeconds = 3600;

// The plan as it stands for this routing: at its cap until it resets, so the
// router offers nothing else it pays for.
PlanUsage cappedUsage(const Fleet& fleet, const PlanID& plan, std::optional<double> resetsAt, double now) {
  const auto stored = fleet.state.plans.find(std::string(json::rawName(plan.provider)));
  PlanUsage usage;
  usage.plan = plan;
  usage.windows = {UsageWindow{"limit", 1.0, resetsAt.value_or(now + kUnknownResetSeconds)}};
  usage.overage = stored == fleet.state.plans.end() ? Overage::unknown : stored->second.overage;
  usage.limited = true;
  usage.observedAt = now;
  return usage;
}

// Routing always looks at this computer's tools, also for an agent on a
// server: a switch offered here runs here.
RouterContext capContext(Fleet& fleet, const PlanUsage& usage, double now) {
  RouterContext::Plans plans = fleet.state.plans;
  plans[std::string(json::rawName(usage.plan.provider))] = usage;
  RouterContext ctx;
  ctx.harnesses = Shared<std::vector<HarnessStatus>>::borrowed(fleet.harnesses);
  ctx.settings = Shared<Settings>::borrowed(fleet.state.settings);
  ctx.plans = std::move(plans);
  ctx.agents = Shared<RouterContext::Agents>::borrowed(fleet.state.agents);
  ctx.agentIndex = &fleet.agentIndex();
  if (fleet.state.settings.learnedRouting) ctx.learned = Shared<LearnedModel>::borrowed(fleet.learned);
  ctx.habits = Shared<RouterContext::Habits>::borrowed(fleet.habits);
  ctx.now = now;
  return ctx;
}

std::vector<Choice> capChoices(const RoutePlan& plan, bool resetKnown) {
  std::vector<Choice> choices;
  if (const auto* run = std::get_if<RouteRun>(&plan)) {
    choices = {ChoiceSwitchTo{run->_0.candidate}, ChoiceWait{}, ChoiceCancel{}};
  } else if (const auto* ask = std::get_if<RouteAsk>(&plan)) {
    choices = ask->choices;
  } else {
    choices = {ChoiceWait{}, ChoiceCancel{}};
  }
  // Without a reset time there is nothing to wait for.
  if (!resetKnown) std::erase_if(choices, [](const Choice& c) { return std::holds_alternative<ChoiceWait>(c); });
  return choices;
}

}  // namespace

void Fleet::capped(const AgentID& agent, const TurnRecord& turn, const PlanID& plan, std::optional<double> resetsAt) {
  const auto found = state.agents.find(agent);
  if (found == state.agents.end()) return;
  const double at = now();
  const RouteDecision decision = turn.decision;  // `turn` may point into the state that emit changes
  const PlanUsage usage = cappedUsage(*this, plan, resetsAt, at);
  const Ask ask{turn.ask, found->second.workspace, agent, std::nullopt, AskSource::text, {}};
  const std::vector<Choice> choices =
      capChoices(Router::route(ask, decision.triage, capContext(*this, usage, at)), resetsAt.has_value());

  const TurnID continuation = TurnID::make();
  emit(EventTurnRouted{agent, continuation, std::string(continuePrompt), decision});
  emit(EventQuestionOpened{Question(QuestionID::make(), agent, continuation,
                                    QuestionKindPlanCap{plan, resetsAt, usage.overage},
                                    UntrustedText(plan.name + " reached its limit during this task. Nothing runs until you choose."),
                                    choices, false, at)});
}

bool Fleet::isNetworkFailure(const std::string& reason) {
  const std::string lower = text::lowercased(reason);
  const auto said = [&](std::string_view marker) { return lower.find(marker) != std::string::npos; };
  return std::any_of(kNetworkMarkers.begin(), kNetworkMarkers.end(), said) ||
         std::any_of(kLostLinkMarkers.begin(), kLostLinkMarkers.end(), said);
}

int Fleet::networkFailuresInARow(const AgentID& agent) const {
  const auto found = state.agents.find(agent);
  if (found == state.agents.end()) return 0;
  int count = 0;
  const auto& turns = found->second.turns;
  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (!it->outcome) continue;  // queued or running: not a result yet
    const auto* failed = std::get_if<TurnStatusFailed>(&it->outcome->status);
    if (!failed || !isNetworkFailure(failed->reason)) break;
    ++count;
  }
  return count;
}

void Fleet::scheduleWait(const AgentID& agent, const TurnID& turn, double until, double slack) {
  if (auto earlier = waits.find(turn); earlier != waits.end()) {
    earlier->second.cancel();
    waits.erase(earlier);
  }
  const double delay = std::max(0.0, slack) + std::max(0.0, until - now());
  waits[turn] = async::Task::start(serial(), fleet_waiting::afterSleep(clock(), delay, [this, agent, turn] {
                                     waits.erase(turn);
                                     start(agent, turn);
                                   }));
}

}  // namespace kelvo
