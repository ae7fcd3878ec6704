// `Router::route`: one decision in twelve steps, each layer appending its
// trace lines in step order. The working values of one call live in a
// `Routing`; each step is one member function, and a step that can end the
// call answers the plan.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <tuple>

#include "KelvoCore/model_catalog.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "router/router.h"

namespace kelvo {
namespace {

constexpr std::string_view kArrow = " \u2192 ";

// A task that hands the scope to the agent needs a strong model.
constexpr std::string_view kOpenScopePattern =
    R"(\b((do|set up|fix|handle|update|finish|add|optimi[sz]e|implement|improve|automate|make sure|check)( and \w+)? )"
    R"((anything|everything|whatever)|anything you can|whatever you can|do it for me|take care of (it|everything))\b)";

const text::Regex& openScope() {
  static const text::Regex pattern(kOpenScopePattern);
  return pattern;
}

Provider providerOf(const Billing& billing) {
  if (const auto* plan = std::get_if<BillingPlan>(&billing)) return plan->_0.provider;
  if (const auto* key = std::get_if<BillingAPIKey>(&billing)) return key->_0;
  return Provider::ollama;
}

std::string rawKey(Provider p) { return std::string(rowOf(p).name); }

std::string str(std::string_view s) { return std::string(s); }

// The highest usage in whole percent, halves away from zero.
std::string percent(const PlanUsage& usage) { return std::to_string(std::lround(usage.peak() * 100)); }

std::string windowPhrase(const PlanUsage& usage) {
  const std::optional<UsageWindow> binding = usage.binding();
  if (!binding) return {};
  std::string name = binding->name;
  std::ranges::replace(name, '_', '-');
  return " of its " + name + " window";
}

Effort effortFor(int64_t difficulty) {
  if (difficulty <= 2) return Effort::low;
  if (difficulty == 3) return Effort::medium;
  return difficulty == 4 ? Effort::high : Effort::xhigh;
}

std::vector<Candidate> only(const std::vector<Candidate>& pool, auto keep) {
  std::vector<Candidate> out;
  std::ranges::copy_if(pool, std::back_inserter(out), keep);
  return out;
}

bool inPrivacyModeSkipped(Harness h) { return isCloud(h) || h == Harness::cursor || h == Harness::copilot; }

struct CappedPlan {
  PlanID plan;
  PlanUsage usage;
};

}  // namespace

class Router::Routing {
 public:
  Routing(const Ask& ask, const Triage& triage, const RouterContext& ctx)
      : ask_(ask), triage_(triage), ctx_(ctx), settings_(*ctx.settings),
        folder_(ask.workspace ? *ask.workspace : settings_.defaultWorkspace.value_or("")) {}

  RoutePlan run() {
    gatherPool();
    findContinuation();
    if (auto picked = userPick()) return std::move(*picked);
    if (keyGone_) return RouteUnavailable{*keyGone_, offer()};
    if (pool_.empty()) return nothingInPool();
    classify();
    applyRules();
    adjustTier();
    applyBounds();
    return choice();
  }

 private:
  void note(Layer layer, std::string text) { trace_.push_back(LayerNote{layer, std::move(text)}); }

  // Step 2: what may run at all, and how it would be paid.
  void gatherPool() {
    for (const HarnessStatus& s : *ctx_.harnesses) {
      if (!Router::usable(s, settings_) ||
          std::ranges::find(settings_.disabledHarnesses, s.harness) != settings_.disabledHarnesses.end())
        continue;
      if (settings_.privacyMode && inPrivacyModeSkipped(s.harness)) continue;
      const std::optional<Billing> b = Router::billing(s, settings_);
      if (!b) {
        note(Layer::constraints, str(shortName(s.harness)) + " sign-in unread, so it could bill per token; skipped");
      } else if (std::holds_alternative<BillingAPIKey>(*b)) {
        if (addCandidates(s.harness, *b, perToken_))
          note(Layer::constraints, str(shortName(s.harness)) + " bills per token; runs only if you pick it");
        else
          note(Layer::constraints, str(shortName(s.harness)) + " runs no model your API keys pay for; skipped");
      } else if (const auto* plan = std::get_if<BillingPlan>(&*b); plan && capIfAtLimit(plan->_0)) {
        continue;
      } else {
        addCandidates(s.harness, *b, pool_);
      }
    }
    if (settings_.privacyMode) note(Layer::constraints, "privacy mode: provider endpoints only");
    for (const CappedPlan& c : capped_)
      note(Layer::constraints, c.plan.name + " at " + percent(c.usage) + "%" + windowPhrase(c.usage) + "; skipped");
  }

  // A provider's key pays only for that provider's models: any other row
  // would fail at its first request. opencode takes the key of whichever
  // provider serves the row, so with several keys saved each row is billed
  // to its own provider's key. Answers whether any row was added.
  bool addCandidates(Harness h, const Billing& b, std::vector<Candidate>& into) const {
    const size_t before = into.size();
    const auto* key = std::get_if<BillingAPIKey>(&b);
    for (const ModelSpec* row : ModelCatalog::models(h)) {
      if (triage_.needsVision && !row->vision) continue;
      if (h == Harness::claudeCode && row->provider != Provider::anthropic) continue;
      Billing paid = b;
      if (key && h == Harness::opencode) {
        if (std::ranges::find(settings_.apiKeyProviders, row->provider) == settings_.apiKeyProviders.end()) continue;
        paid = BillingAPIKey{row->provider};
      } else if (key && row->provider != key->_0) {
        continue;
      }
      into.push_back(Candidate{h, row->id, row->defaultEffort, std::move(paid)});
    }
    return into.size() > before;
  }

  // Capped plans stay ordered by name (then provider): the order of their
  // trace lines, and the order in which "the first capped plan" is meant.
  bool capIfAtLimit(const PlanID& plan) {
    auto usage = ctx_.plans->find(rawKey(plan.provider));
    if (usage == ctx_.plans->end() || !usage->second.atCap(settings_.planCapThreshold, ctx_.now)) return false;
    auto same = std::ranges::find(capped_, plan, &CappedPlan::plan);
    if (same != capped_.end()) {
      same->usage = usage->second;
      return true;
    }
    auto at = std::ranges::find_if(capped_, [&](const CappedPlan& c) {
      return std::tie(plan.name, plan.provider) < std::tie(c.plan.name, c.plan.provider);
    });
    capped_.insert(at, CappedPlan{plan, usage->second});
    return true;
  }

  // Step 3.
  void findContinuation() {
    bool targeted = false;
    if (ask_.target)
      if (auto a = ctx_.agents->find(*ask_.target); a != ctx_.agents->end()) {
        continued_ = Continued{&a->second, Router::titleNote(a->second)};
        targeted = true;
      }
    if (!continued_) continued_ = Router::continueAgent(ask_, folder_, ctx_);
    if (!continued_) return;

    const Agent& a = *continued_->agent;
    continuation_ = ContinuationResume{a.id};
    const TurnOutcome* last = Router::lastOwnOutcome(a);
    failed_ = Router::signalsFailure(ask_.text) || (last && !isSuccess(last->status));
    const auto ofAgent = [&](const Candidate& c) { return c.harness == a.harness; };
    // Naming the agent is picking it: its tool runs on its own per-token
    // billing, in its own session and folder. A follow-up only read from
    // the words is no pick, and per-token tools stay out.
    if (targeted && std::ranges::none_of(pool_, ofAgent)) {
      if (std::vector<Candidate> own = ownBilling(only(perToken_, ofAgent), a); !own.empty()) {
        note(Layer::user, continued_->note + " on the " + label(own.front().billing));
        pool_ = std::move(own);
        return;
      }
      // Another key would pay for it only if the user picks that.
      if (const auto gone = removedKey(a.candidate.billing)) {
        keyGone_ = keyRemoved(*gone, "that paid for this agent");
        return;
      }
    }
    if (std::ranges::none_of(pool_, ofAgent)) {
      // Still a follow-up for the escalation step, only in a new agent.
      note(Layer::constraints, str(shortName(a.harness)) + " unavailable; starting fresh");
      continuation_ = ContinuationNew{};
      return;
    }
    note(Layer::constraints, continued_->note);
    pool_ = only(pool_, ofAgent);
  }

  // The agent's own key goes on paying for it, and only that key: a tool
  // billed by several keys would otherwise move the session to another
  // provider's model, paid by a key the user did not choose for it. An
  // agent that ran on a plan goes on per token on any key of its tool.
  static std::vector<Candidate> ownBilling(std::vector<Candidate> own, const Agent& a) {
    std::vector<Candidate> same = only(own, [&](const Candidate& c) { return c.billing == a.candidate.billing; });
    return same.empty() && !std::holds_alternative<BillingAPIKey>(a.candidate.billing) ? own : same;
  }

  // The provider of a per-token billing whose key is no longer saved.
  std::optional<Provider> removedKey(const Billing& billing) const {
    const auto* key = std::get_if<BillingAPIKey>(&billing);
    if (!key || std::ranges::find(settings_.apiKeyProviders, key->_0) != settings_.apiKeyProviders.end())
      return std::nullopt;
    return key->_0;
  }

  static std::string keyRemoved(Provider provider, std::string_view paidFor) {
    return "The " + str(displayName(provider)) + " API key " + str(paidFor) +
           " was removed: save it again in Settings, Privacy, or pick another model.";
  }

  // Step 4.
  std::optional<RoutePlan> userPick() {
    if (!ask_.pinned) return std::nullopt;
    const Candidate& p = *ask_.pinned;
    const Candidate* match = findTool(pool_, p);
    if (!match) match = findTool(perToken_, p);
    if (match) {
      Candidate c = p;
      c.billing = match->billing;
      note(Layer::user, "you picked " + c.description());
      RouteDecision d{c, continuation_, "You picked " + c.description() + ".", trace_, triage_, c.tier(),
                      Router::alternatives(pool_, c)};
      return RouteRun{std::move(d)};
    }
    if (const auto gone = removedKey(p.billing)) {
      const bool agentsOwn = continued_ && continued_->agent->candidate.billing == p.billing;
      return RouteUnavailable{keyRemoved(*gone, agentsOwn ? "that paid for this agent" : "for this model"), offer()};
    }
    const Provider paidBy = providerOf(p.billing);
    for (const CappedPlan& c : capped_)
      if (c.plan.provider == paidBy)
        return Router::capQuestion(p, c.plan, c.usage, pool_, continuation_, triage_, trace_, settings_);
    note(Layer::user, p.description() + " is not available");
    return std::nullopt;
  }

  static const Candidate* findTool(const std::vector<Candidate>& list, const Candidate& p) {
    auto it = std::ranges::find_if(list, [&](const Candidate& c) { return c.harness == p.harness && c.model == p.model; });
    return it == list.end() ? nullptr : &*it;
  }

  // Step 5.
  RoutePlan nothingInPool() const {
    if (!capped_.empty()) {
      const CappedPlan& c = capped_.front();
      return Router::capQuestion(cappedCandidate(c.plan), c.plan, c.usage, {}, continuation_, triage_, trace_,
                                 settings_);
    }
    if (!perToken_.empty())
      return RouteUnavailable{"Every agent here bills per token. Pick one before you send to pay for it.", offer()};
    if (settings_.privacyMode)
      return RouteUnavailable{"No agent can run in privacy mode. Claude Code or Codex must be installed and signed in."};
    return RouteUnavailable{"No signed-in agents. Install Claude Code or Codex and sign in, then try again."};
  }

  // The per-token candidates to pick from: the one the router would choose
  // for the task's base tier first, then the others in tool and catalog
  // order. None when no key pays for any.
  std::optional<std::vector<Candidate>> offer() const {
    if (perToken_.empty()) return std::nullopt;
    auto habit = ctx_.habits->find(folder_);
    const std::optional<Harness> habitual = habit == ctx_.habits->end() ? std::nullopt : std::optional(habit->second);
    const Candidate first = Router::choose(perToken_, Router::baseTier(triage_), {}, habitual, *ctx_.plans);
    std::vector<Candidate> out{first};
    for (const Candidate& c : perToken_)
      if (c != first) out.push_back(c);
    return out;
  }

  // What the capped plan would have paid for: its tool on a model of the
  // task's base tier.
  Candidate cappedCandidate(const PlanID& plan) const {
    Harness tool = Harness::claudeCode;
    for (const HarnessStatus& s : *ctx_.harnesses) {
      const auto* own = s.billing ? std::get_if<BillingPlan>(&*s.billing) : nullptr;
      if (own && own->_0.provider == plan.provider) {
        tool = s.harness;
        break;
      }
    }
    const std::vector<const ModelSpec*> rows = ModelCatalog::models(tool);
    if (rows.empty()) return Candidate{tool, ModelID("?"), Effort::medium, BillingPlan{plan}};
    const Tier base = Router::baseTier(triage_);
    auto row = std::ranges::find_if(rows, [&](const ModelSpec* r) { return r->tier == base; });
    const ModelSpec* chosen = row == rows.end() ? rows.front() : *row;
    return Candidate{tool, chosen->id, chosen->defaultEffort, BillingPlan{plan}};
  }

  // Step 6.
  void classify() {
    tier_ = Router::baseTier(triage_);
    std::string line = str(rowOf(triage_.kind).name) + ", difficulty " + std::to_string(triage_.difficulty);
    if (triage_.risky) line += ", risky";
    line += str(kArrow) + str(label(tier_));
    if (triage_.source == Triage::Source::heuristic) line += " (keywords)";
    note(Layer::triage, std::move(line));
    if (tier_ < Tier::strong && openScope().search(text::lowercased(ask_.text))) {
      tier_ = Tier::strong;
      note(Layer::triage, "leaves the scope to the agent \u2192 strong");
    }
    wanted_ = effortFor(triage_.difficulty);
  }

  // Step 7.
  void applyRules() {
    const std::optional<std::string> folder = folder_;
    for (const Rule& rule : settings_.rules) {
      if (!rule.when.matches(ask_.text, folder, triage_)) continue;
      bool tookEffect = false;
      for (const RuleAction& action : rule.then)
        tookEffect = std::visit([&](const auto& a) { return apply(a); }, action) || tookEffect;
      if (tookEffect) note(Layer::rules, "\u201C" + UntrustedText(rule.source).shortened(60) + "\u201D");
    }
  }

  bool narrowTo(std::vector<Candidate> narrowed) {
    if (narrowed.empty()) return false;
    pool_ = std::move(narrowed);
    return true;
  }

  // Each answers whether the action took effect: a narrowing that would
  // empty the pool is ignored.
  bool apply(const RulePrefer& a) {
    preferred_.insert(a._0);
    return true;
  }
  bool apply(const RuleAvoid& a) {
    return narrowTo(only(pool_, [&](const Candidate& c) { return c.harness != a._0; }));
  }
  bool apply(const RuleRequire& a) {
    return narrowTo(only(pool_, [&](const Candidate& c) { return c.harness == a._0; }));
  }
  bool apply(const RuleUseModel& a) {
    if (!narrowTo(only(pool_, [&](const Candidate& c) { return c.model == a._0; }))) return false;
    tier_ = pool_.front().tier();
    return true;
  }
  bool apply(const RuleMinTier& a) {
    lowest_ = lowest_ ? std::max(*lowest_, a._0) : a._0;
    return true;
  }
  bool apply(const RuleMaxTier& a) {
    highest_ = highest_ ? std::min(*highest_, a._0) : a._0;
    return true;
  }
  bool apply(const RuleEffort& a) {
    wanted_ = a._0;
    return true;
  }

  // Step 8.
  void adjustTier() {
    if (continued_)
      escalate(*continued_->agent);
    else
      adjustNewAgent();
  }

  void escalate(const Agent& a) {
    const Tier session = Router::sessionTier(a);
    decided_ = session;
    bool harder = false;
    if (tier_ >= Tier::strong && session < Tier::strong) {
      note(Layer::escalation, "harder follow-up; moving up to strong");
      decided_ = Tier::strong;
      harder = true;
    }
    if (failed_) {
      wanted_ = raised(std::max(a.candidate.effort, wanted_));
      const Tier base = std::max(a.candidate.tier(), decided_);
      if (Router::failureStreak(a) < 2) {
        decided_ = base;
        note(Layer::escalation, "last turn failed; same model, " + str(rowOf(wanted_).name) + " effort");
      } else {
        decided_ = raised(base);
        note(Layer::escalation, "failed twice; moving up to " + str(label(decided_)));
      }
    } else if (!harder && session < a.candidate.tier()) {
      note(Layer::escalation, "back to " + str(label(session)) + " after the retry");
    }
  }

  void adjustNewAgent() {
    if (settings_.learnedRouting) {
      const LearnedBias bias = ctx_.learned->bias(triage_.kind, folder_, tier_);
      if (bias.delta != 0) {
        tier_ = bias.delta < 0 ? lowered(tier_) : raised(tier_);
        note(Layer::learned, bias.note.value_or(""));
      }
    }
    if (settings_.strategy == Strategy::thrifty && !triage_.risky && tier_ > Tier::economy) {
      tier_ = lowered(tier_);
      note(Layer::user, "Thrifty" + str(kArrow) + str(label(tier_)));
    } else if (settings_.strategy == Strategy::best && tier_ < Tier::strong) {
      tier_ = raised(tier_);
      note(Layer::user, "Best" + str(kArrow) + str(label(tier_)));
    }
    decided_ = tier_;
  }

  // Step 9.
  void applyBounds() {
    if (lowest_) decided_ = std::max(decided_, *lowest_);
    if (highest_ && *highest_ < decided_) {
      decided_ = *highest_;
      if (failed_) note(Layer::escalation, "a rule keeps this at " + str(label(*highest_)));
    }
  }

  // Steps 10 to 12.
  RoutePlan choice() {
    auto habit = ctx_.habits->find(folder_);
    const std::optional<Harness> habitual = habit == ctx_.habits->end() ? std::nullopt : std::optional(habit->second);
    Candidate f = Router::choose(pool_, decided_, preferred_, habitual, *ctx_.plans);
    f.effort = Router::nearestEffort(wanted_, f);
    if (!capped_.empty() && capped_.front().plan.provider != providerOf(f.billing))
      note(Layer::constraints, "using " + label(f.billing) + " instead");
    std::string why = Router::why(triage_, f, trace_);
    std::vector<Candidate> alternatives = Router::alternatives(pool_, f);
    return RouteRun{RouteDecision{std::move(f), continuation_, std::move(why), std::move(trace_), triage_, decided_,
                                  std::move(alternatives)}};
  }

  const Ask& ask_;
  const Triage& triage_;
  const RouterContext& ctx_;
  const Settings& settings_;
  const std::string folder_;

  std::vector<Candidate> pool_;
  std::vector<Candidate> perToken_;
  std::vector<CappedPlan> capped_;
  std::vector<LayerNote> trace_;
  std::optional<Continued> continued_;
  std::optional<std::string> keyGone_;  // why the named agent cannot go on unpicked
  Continuation continuation_ = ContinuationNew{};
  bool failed_ = false;
  Tier tier_ = Tier::standard;
  Effort wanted_ = Effort::medium;
  std::set<Harness> preferred_;
  std::optional<Tier> lowest_;
  std::optional<Tier> highest_;
  Tier decided_ = Tier::standard;  // `h`: the decision's tier
};

RoutePlan Router::route(const Ask& ask, const Triage& triage, const RouterContext& ctx) {
  return Routing(ask, triage, ctx).run();
}

}  // namespace kelvo
