// What `Router::route` is built from: payment of a tool, tiers and
// the choice among candidates, alternatives, the explanation, the session's
// tier and failure streak, and the plan-cap question.
#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "KelvoCore/model_catalog.h"
#include "KelvoCore/text.h"
#include "router/router.h"

namespace kelvo {
namespace {

// Compared with the start of notes kept in earlier turns' traces, so the wording is part of the
// data. If the notes and this prefix drift apart, movedUpAfterFailures finds nothing and
// sessionTier takes a raised turn for a normal one.
constexpr std::string_view kMovedUpAfterFailures = "failed twice; moving up to ";

// 0 for the exact tier, then one up, one down, two up, two down, ...
int tierDistance(Tier of, Tier wanted) {
  // With d as the steps above the wanted tier, d = 0, 1, -1, 2, -2 gives 0, 2, 3, 4, 5. Different
  // tiers never share a distance, so a tie in choose is always between candidates of the same
  // tier.
  const int d = rawValue(of) - rawValue(wanted);
  return d >= 0 ? 2 * d : 1 - 2 * d;
}

// Ranks candidates only within one tier, since choose compares the tier distance first. The
// weights matter relative to each other: being covered by a plan (20) outweighs preference and
// habit together (13) before the deductions below.
double score(const Candidate& c, const std::set<Harness>& preferred, std::optional<Harness> habit,
             const RouterContext::Plans& plans) {
  const auto* plan = std::get_if<BillingPlan>(&c.billing);
  double s = plan ? 20 : 0;
  if (preferred.contains(c.harness)) s += 10;
  if (habit == c.harness) s += 3;
  if (plan) {
    // The usage map is keyed by provider name, not by plan. A peak of 0.5 adds 2 points and an
    // unused plan adds 4; a plan without a usage entry adds nothing, the same as one whose peak is
    // 1.
    auto usage = plans.find(std::string(rowOf(plan->_0.provider).name));
    if (usage != plans.end()) s += 4 * (1 - usage->second.peak());
  }
  if (fragile(c.harness)) s -= 6;
  if (c.harness == Harness::ombrel) s -= 8;
  if (c.harness == Harness::claudeCode) s += 1;
  // Price is a small correction: an output price of 10 takes off 0.4, and from 50 upwards the
  // deduction stays at 2. A model without a catalog row or a price loses nothing.
  if (const ModelSpec* row = c.spec(); row && row->price) s -= std::min(row->price->output / 25, 2.0);
  return s;
}

// Payment and effort are left out on purpose of the comparison, so the same model paid another way
// does not count as an alternative.
bool sameTool(const Candidate& a, const Candidate& b) { return a.harness == b.harness && a.model == b.model; }

bool movedUpAfterFailures(const TurnRecord& turn) {
  return std::ranges::any_of(turn.decision.trace, [](const LayerNote& n) {
    return n.layer == Layer::escalation && n.note.starts_with(kMovedUpAfterFailures);
  });
}

// Walks backwards so that the latest rule, escalation or learned note wins, as it had the last
// word. Only without one does it fall back to the first constraints note that quotes a percentage.
// The pointer refers into `trace` and lives no longer than it.
const LayerNote* decidingNote(std::span<const LayerNote> trace) {
  for (auto it = trace.rbegin(); it != trace.rend(); ++it)
    if (it->layer == Layer::rules || it->layer == Layer::escalation || it->layer == Layer::learned) return &*it;
  for (const LayerNote& n : trace)
    if (n.layer == Layer::constraints && n.note.find('%') != std::string::npos) return &n;
  return nullptr;
}

// The candidate a capped plan's question offers instead: the first plan-billed
// one at least as strong, else the first plan-billed one.
std::optional<Candidate> switchTarget(std::span<const Candidate> pool, Tier atLeast) {
  // The pool is searched in its own order and not scored. The capped plan is not compared here, so
  // the caller has to pass a pool without its candidates, or the question could offer the same
  // plan again.
  const Candidate* fallback = nullptr;
  for (const Candidate& c : pool) {
    if (!std::holds_alternative<BillingPlan>(c.billing)) continue;
    if (c.tier() >= atLeast) return c;
    if (!fallback) fallback = &c;
  }
  return fallback ? std::optional(*fallback) : std::nullopt;
}

}  // namespace

// The switch names each harness and has no default, so a compiler that warns about unhandled enum
// values points here when one is added. Cases that break out of it use the billing that detection
// reported, which may be none.
std::optional<Billing> Router::billing(const HarnessStatus& status, const Settings& settings) {
  switch (status.harness) {
    case Harness::opencode:
      // opencode runs on the user's API keys whatever it reports.
      if (settings.apiKeyProviders.empty()) return std::nullopt;
      // Only the first saved provider is used, so the order of the settings list decides which key
      // is billed.
      return BillingAPIKey{settings.apiKeyProviders.front()};
    case Harness::cursor:
      return status.billing ? status.billing : Billing(BillingPlan{PlanID::cursor()});
    case Harness::copilot:
      return status.billing ? status.billing : Billing(BillingPlan{PlanID::copilot()});
    case Harness::ombrel:
      return status.billing ? status.billing : Billing(BillingPlan{PlanID::ombrel()});
    case Harness::claudeCode:
      // Without its own sign-in it is started with the saved key.
      if (status.signIn == HarnessStatus::SignIn::signedOut) {
        // Reached only for a definite signed-out state. A sign-in that could not be read goes on
        // to the reported billing instead, so the saved key is not charged on a guess.
        const auto& saved = settings.apiKeyProviders;
        if (std::find(saved.begin(), saved.end(), Provider::anthropic) == saved.end()) return std::nullopt;
        return BillingAPIKey{Provider::anthropic};
      }
      break;
    case Harness::codex:
    case Harness::grok:
      break;
  }
  return status.billing;
}

bool Router::usable(const HarnessStatus& status, const Settings& settings) {
  if (status.usable()) return true;
  // The path is tested because a saved key is no use when the tool is not installed.
  return status.path && status.harness == Harness::claudeCode && billing(status, settings);
}

Tier Router::baseTier(const Triage& triage) {
  // Risk is tested first, so a risky task of difficulty 1 still gets strong. Without risk,
  // difficulty up to 1 is economy, 2 and 3 are standard, and 4 upwards is strong.
  if (triage.risky || triage.difficulty >= 4) return Tier::strong;
  return triage.difficulty <= 1 ? Tier::economy : Tier::standard;
}

Candidate Router::choose(std::span<const Candidate> pool, Tier tier, const std::set<Harness>& preferred,
                         std::optional<Harness> habit, const RouterContext::Plans& plans) {
  if (pool.empty()) throw std::logic_error("Router::choose needs a candidate");
  const Candidate* best = nullptr;
  int bestKey = 0;
  double bestScore = 0;
  for (const Candidate& c : pool) {
    const int key = tierDistance(c.tier(), tier);
    const double s = score(c, preferred, habit, plans);
    // The key is compared before the score, so no score can make up for a tier further away. Both
    // comparisons are strict, which keeps the earlier candidate on a full tie and makes the pool's
    // order matter.
    if (!best || key < bestKey || (key == bestKey && s > bestScore)) {
      best = &c;
      bestKey = key;
      bestScore = s;
    }
  }
  return *best;
}

Effort Router::nearestEffort(Effort wanted, const Candidate& candidate) {
  const ModelSpec* row = candidate.spec();
  if (!row || row->efforts.empty()) return wanted;
  Effort nearest = row->efforts.front();
  for (Effort e : row->efforts) {
    if (e == wanted) return wanted;
    // Closeness is the difference of the enum's numeric values, so reordering Effort changes the
    // result. Strictly less keeps the first of equals: with 2 wanted and a list of 1 then 3, both
    // are one away and 1 stays.
    if (std::abs(static_cast<int>(e) - static_cast<int>(wanted)) <
        std::abs(static_cast<int>(nearest) - static_cast<int>(wanted)))
      nearest = e;
  }
  return nearest;
}

std::vector<Candidate> Router::alternatives(std::span<const Candidate> pool, const Candidate& except) {
  struct Ranked {
    int rank;  // same tier first, then other harnesses first
    Tier tier;
    const Candidate* candidate;
  };
  const Tier tier = except.tier();
  std::vector<Ranked> rest;
  for (const Candidate& c : pool) {
    if (sameTool(c, except)) continue;
    const Tier t = c.tier();
    // Rank 0 is the same tier on another harness, 1 the same tier on the same harness, 2 another
    // tier on another harness, 3 another tier on the same harness. The tier weighs 2 so that it
    // always outranks the harness.
    rest.push_back({(t == tier ? 0 : 2) + (c.harness == except.harness ? 1 : 0), t, &c});
  }
  // The sort must be stable: candidates of equal rank keep the pool's order, and the filter below
  // keeps the first it meets.
  std::ranges::stable_sort(rest, {}, &Ranked::rank);

  std::vector<Ranked> taken;
  for (const Ranked& r : rest) {
    if (taken.size() == 3) break;
    const bool seen = std::ranges::any_of(
        taken, [&](const Ranked& t) { return t.candidate->harness == r.candidate->harness && t.tier == r.tier; });
    if (!seen) taken.push_back(r);
  }
  std::vector<Candidate> out;
  for (const Ranked& r : taken) out.push_back(*r.candidate);
  return out;
}

std::string Router::why(const Triage& triage, const Candidate& candidate, std::span<const LayerNote> trace) {
  std::string out = text::upperFirst(rowOf(triage.kind).name);
  out += ", difficulty " + std::to_string(triage.difficulty);
  if (triage.risky) out += ", risky";
  out += " \u2192 ";
  out += shortName(candidate.harness);
  out += kMiddleDot;
  out += ModelCatalog::displayName(candidate.model);
  out += ", ";
  out += rowOf(candidate.effort).name;
  out += " effort.";
  // The full stop is added here, so trace notes are written without one.
  if (const LayerNote* note = decidingNote(trace)) out += " " + text::upperFirst(note->note) + ".";
  return out;
}

bool Router::signalsFailure(std::string_view text) {
  // Lowers the text itself, so callers may pass any case; "Still failing" matches "still fail".
  const std::string lower = text::lowercased(text);
  return std::ranges::any_of(failurePhrases, [&](std::string_view p) { return lower.find(p) != std::string::npos; });
}

Tier Router::sessionTier(const Agent& agent) {
  // When the agent's candidate is no longer the one its last turn was decided for, the tiers of
  // past turns say nothing about it, so its own tier counts.
  if (agent.turns.empty() || agent.candidate != agent.turns.back().decision.candidate) return agent.candidate.tier();
  // Newest first: after turns at standard, standard and a raised strong, the answer is standard.
  // If each turn was a raised one, the loop ends without a result and the candidate's own tier is
  // used.
  for (auto it = agent.turns.rbegin(); it != agent.turns.rend(); ++it)
    if (!movedUpAfterFailures(*it)) return it->decision.tier;
  return agent.candidate.tier();
}

const TurnOutcome* Router::lastOwnOutcome(const Agent& agent) {
  // The result points into the agent's turns, so it is valid only while the agent is unchanged.
  for (auto it = agent.turns.rbegin(); it != agent.turns.rend(); ++it)
    if (it->outcome && !it->outcome->interrupted()) return &*it->outcome;
  return nullptr;
}

int64_t Router::failureStreak(const Agent& agent) {
  int64_t streak = 0;
  for (auto it = agent.turns.rbegin(); it != agent.turns.rend(); ++it) {
    // A turn without an outcome or one that was interrupted neither counts nor ends the streak:
    // failed, interrupted, failed gives 2.
    if (!it->outcome || it->outcome->interrupted()) continue;
    if (!std::holds_alternative<TurnStatusFailed>(it->outcome->status)) break;
    ++streak;
  }
  return streak;
}

RoutePlan Router::capQuestion(const Candidate& capped, const PlanID& plan, const PlanUsage& usage,
                              std::span<const Candidate> pool, const Continuation& continuation,
                              const Triage& triage, std::vector<LayerNote> trace, const Settings& settings) {
  const std::optional<UsageWindow> binding = usage.binding();
  const std::optional<double> resetsAt = binding ? binding->resetsAt : std::nullopt;

  std::vector<Choice> choices;
  if (auto other = switchTarget(pool, capped.tier())) choices.push_back(ChoiceSwitchTo{std::move(*other)});
  // Waiting is offered only when the reset time is known.
  if (resetsAt) choices.push_back(ChoiceWait{});
  if (std::ranges::find(settings.apiKeyProviders, plan.provider) != settings.apiKeyProviders.end()) {
    // Same harness, model and effort as the capped candidate; only the payment changes, to the key
    // of the plan's own provider.
    Candidate perToken = capped;
    perToken.billing = BillingAPIKey{plan.provider};
    choices.push_back(ChoicePayPerToken{std::move(perToken)});
  }
  // Cancel fills a free place, which keeps the list between one and three choices. When switch,
  // wait and pay per token are all there, it is left out.
  if (choices.size() <= 2) choices.push_back(ChoiceCancel{});

  RouteDecision decision{capped,
                         continuation,
                         plan.name + " is at its limit. Nothing runs until you choose.",
                         std::move(trace),
                         triage,
                         capped.tier(),
                         {}};
  return RouteAsk{std::move(decision), plan, resetsAt, usage.overage, std::move(choices)};
}

}  // namespace kelvo
