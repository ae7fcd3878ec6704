#include "router/agent_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "router/router.h"
#include "testing/routing.h"

namespace kelvo {
namespace {

constexpr double kNow = 1'800'000'000;
const std::vector<std::string> kFolders = {"/w/app", "/w/site", "/w/empty"};

// Times around the windows' edges, with many ties: the order of equals is
// where an index and a walk of the map would part first.
const std::vector<double> kAgo = {0, 60, 600, 1199, 1200, 1201, 3600, 7199, 7200, 86400, 1'209'599, 1'209'600, 2e6};

// Last components that fold alike, differ only in case or folder, lie
// outside ASCII, or are empty.
const std::vector<std::string> kFiles = {
    "src/app.py", "SRC/App.py", "lib/app.py",  "src\\app.py",     " src/app.py/ ",    "docs/Stra\u00DFe.md",
    "docs/STRASSE.md", "\u212Aelvin.md", "kelvin.md", "README.md", "readme.MD", "/", "", "src/util.py"};

const std::vector<std::string> kAsks = {
    "keep going",        "still broken, look again",   "fix src/app.py",       "update README.md and src/app.py",
    "look at docs/STRASSE.md", "kelvin.md needs a line", "fix the header",   "then fix lib/app.py",
    "start over on src/app.py", "Stra\u00DFe.md is out of date", "fix `src/util.py` and `readme.md`",
    "the file / is odd"};

class Generated {
 public:
  explicit Generated(unsigned seed) : rng_(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(rng_)];
  }
  bool chance(int inN) { return std::uniform_int_distribution<int>(0, inN - 1)(rng_) == 0; }
  int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }

  TurnRecord turn(int n) {
    TurnRecord t;
    t.id = TurnID("t" + std::to_string(n));
    t.ask = "work";
    t.startedAt = kNow - 3e6;
    if (chance(6)) return t;  // still running or never ended
    t.endedAt = kNow - pick(kAgo);
    if (chance(8)) return t;  // ended without an outcome
    t.outcome = TurnOutcome{};
    t.outcome->status = chance(3) ? TurnStatus(TurnStatusFailed{"tests fail"}) : TurnStatus(TurnStatusSucceeded{});
    for (int f = upTo(3); f > 0; --f) t.outcome->filesChanged.push_back(pick(kFiles));
    return t;
  }

  Agent agent(int n) {
    const Candidate candidate = chance(2) ? Candidate{Harness::claudeCode, ModelID("claude-sonnet-5-5"), Effort::medium,
                                                      BillingPlan{PlanID::claude()}}
                                          : Candidate{Harness::codex, ModelID("gpt-6-sol"), Effort::medium,
                                                      BillingPlan{PlanID::chatgpt()}};
    Agent a(AgentID("a" + std::to_string(100 + n)), "task " + std::to_string(n), candidate, pick(kFolders),
            OriginKelvo{}, kNow - 3e6);
    if (chance(6)) a.origin = OriginDiscovered{"/home/me/s.jsonl"};
    if (chance(8)) a.origin = OriginRemote{"box.example.org"};
    if (!chance(4)) a.sessionRef = "s" + std::to_string(n);
    for (int t = upTo(4); t > 0; --t) a.turns.push_back(turn(t));
    if (chance(6)) a.running = TurnID("t1");
    a.updatedAt = kNow - pick(kAgo);
    return a;
  }

  RouterContext::Agents fleet() {
    RouterContext::Agents agents;
    for (int n = upTo(40); n > 0; --n) {
      Agent a = agent(n);
      agents[a.id] = std::move(a);
    }
    return agents;
  }

  // One change an event could make to an agent, or its removal.
  void change(RouterContext::Agents& agents, const AgentID& id) {
    Agent& a = agents.at(id);
    switch (upTo(7)) {
      case 0: a.updatedAt = kNow - pick(kAgo); break;
      case 1: a.turns.push_back(turn(static_cast<int>(a.turns.size()) + 1)); break;
      case 2:
        if (!a.turns.empty()) a.turns.back() = turn(1);
        break;
      case 3: a.workspace = pick(kFolders); break;
      case 4: a.running = chance(2) ? std::optional(TurnID("t1")) : std::nullopt; break;
      case 5: a.origin = chance(2) ? Origin(OriginKelvo{}) : Origin(OriginDiscovered{"/x.jsonl"}); break;
      case 6:
        if (!a.turns.empty() && a.turns.front().endedAt) a.turns.front().endedAt = kNow - pick(kAgo);
        break;
      default: agents.erase(id); break;
    }
  }

 private:
  std::mt19937 rng_;
};

struct Routes {
  std::vector<HarnessStatus> tools = {testing::signedInTool(Harness::claudeCode, BillingPlan{PlanID::claude()}),
                                      testing::signedInTool(Harness::codex, BillingPlan{PlanID::chatgpt()})};
  Settings settings;
  RouterContext::Plans plans;
  LearnedModel learned;
  RouterContext::Habits habits;

  RouterContext context(const RouterContext::Agents& agents, const AgentIndex* index) const {
    RouterContext ctx{tools, settings, plans, Shared<RouterContext::Agents>::borrowed(agents), learned, habits, kNow};
    ctx.agentIndex = index;
    return ctx;
  }

  // Every ask in every folder routes the same through the index as by a
  // walk of the agents; counts the continued ones.
  int compare(const RouterContext::Agents& agents, const AgentIndex& index, const std::string& what) const {
    const Triage triage(TaskKind::debug, 3, false, false, Triage::Source::heuristic);
    int continued = 0;
    for (const std::string& folder : kFolders)
      for (const std::string& text : kAsks) {
        Ask ask;
        ask.text = text;
        ask.workspace = folder;
        const RoutePlan walked = Router::route(ask, triage, context(agents, nullptr));
        EXPECT_EQ(Router::route(ask, triage, context(agents, &index)), walked) << what << " in " << folder << ": " << text;
        if (const auto* run = std::get_if<RouteRun>(&walked))
          continued += std::holds_alternative<ContinuationResume>(run->_0.continuation);
      }
    return continued;
  }
};

TEST(AgentIndex, RoutesExactlyAsAWalkOfTheAgents) {
  const Routes routes;
  int continued = 0;
  for (unsigned seed = 1; seed <= 150; ++seed) {
    Generated gen(seed);
    const RouterContext::Agents agents = gen.fleet();
    const AgentIndex index(agents);
    continued += routes.compare(agents, index, "fleet " + std::to_string(seed));
  }
  EXPECT_GT(continued, 500) << "too few of the generated asks continue an agent to tell anything";
}

// Kept in step one agent at a time, the index is the one made afresh, and
// still routes as the walk does.
TEST(AgentIndex, UpdatedAgentByAgentEqualsOneMadeAfresh) {
  const Routes routes;
  for (unsigned seed = 1; seed <= 40; ++seed) {
    Generated gen(seed * 7919);
    RouterContext::Agents agents = gen.fleet();
    AgentIndex index(agents);
    for (int step = 0; step < 30; ++step) {
      const std::string what = "fleet " + std::to_string(seed) + " step " + std::to_string(step);
      AgentID id;
      if (agents.empty() || gen.chance(5)) {
        Agent a = gen.agent(step + 50);
        id = a.id;
        agents[id] = std::move(a);
      } else {
        id = std::next(agents.begin(), gen.upTo(static_cast<int>(agents.size()) - 1))->first;
        gen.change(agents, id);
      }
      auto it = agents.find(id);
      index.update(id, it == agents.end() ? nullptr : &it->second);
      ASSERT_TRUE(index == AgentIndex(agents)) << what;
      if (step % 10 == 9) routes.compare(agents, index, what);
    }
  }
}

// A time that is not a number has no place in the order: the index says
// so, the router walks instead, and the mark goes with the time.
TEST(AgentIndex, ATimeThatIsNotANumberMakesItInexactUntilItGoes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    bool updated, ended;
  };
  const Case cases[] = {{"updated", true, false}, {"ended", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    Generated gen(3);
    RouterContext::Agents agents;
    Agent a = gen.agent(1);
    a.origin = OriginKelvo{};
    a.turns = {gen.turn(1)};
    a.turns[0].endedAt = kNow - 60;
    a.turns[0].outcome = TurnOutcome{};
    a.turns[0].outcome->filesChanged = {"src/app.py"};
    agents[a.id] = a;
    AgentIndex index(agents);
    ASSERT_TRUE(index.exact()) << c.what;

    Agent& in = agents.at(a.id);
    if (c.updated) in.updatedAt = nan;
    if (c.ended) in.turns[0].endedAt = nan;
    index.update(a.id, &in);
    EXPECT_FALSE(index.exact()) << c.what;
    EXPECT_TRUE(index == AgentIndex(agents)) << c.what;
    Routes().compare(agents, index, c.what);

    in.updatedAt = kNow;
    in.turns[0].endedAt = kNow - 60;
    index.update(a.id, &in);
    EXPECT_TRUE(index.exact()) << c.what;
    agents.erase(a.id);
    index.update(a.id, nullptr);
    EXPECT_TRUE(index == AgentIndex()) << c.what;
  }
}

}  // namespace
}  // namespace kelvo
