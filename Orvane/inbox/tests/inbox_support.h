#pragma once
// What the inbox's tests share: a small fleet (questions, unread results,
// working agents and terminal sessions, with the dates that fix their inbox
// order), and the model's services that a test replaces.
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/reports.h"
#include "Orvane/announcer.h"
#include "Orvane/supervision.h"
#include "testing/records.h"

namespace orvane::inbox_testing {

using namespace kelvo;

// The daemon is already there (a fake one), or never needed.
class NoSupervision final : public Supervision {
 public:
  Task<HelperOutcome> ensure() override { co_return HelperOutcome::WhileOpen{}; }
  void openLoginItems() override {}
};

class SilentAnnouncer final : public Announcer {
 public:
  void announce(const QString&) override {}
};

// Sets an environment variable for the test's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline constexpr double kNow = 1'700'000'000;

inline Agent agent(const std::string& id, const std::string& title, const std::string& workspace = "/tmp",
                   Origin origin = OriginKelvo{}) {
  return Agent(AgentID(id), title, kelvo::testing::sonnet(), workspace, std::move(origin), kNow - 3600);
}

class Fleet {
 public:
  // An open question of a new agent, asked `ago` seconds before kNow.
  Fleet& question(const std::string& id, std::vector<Choice> choices, double ago, bool allowsText = false,
                  QuestionKind kind = QuestionKindAgentAsked{}, const std::string& detail = "Which database?") {
    Agent a = agent("qa-" + id, "Asker " + id);
    a.openQuestion = QuestionID(id);
    a.running = TurnID("t-" + id);
    a.turns = {kelvo::testing::sampleTurn(("t-" + id).c_str(), std::nullopt)};
    const Question q(QuestionID(id), a.id, a.running, std::move(kind), UntrustedText(detail), choices, allowsText,
                     kNow - ago);
    state.agents[a.id] = a;
    state.questions[q.id] = q;
    return *this;
  }
  // An unread finished turn of a new agent, ended `ago` seconds before kNow.
  Fleet& result(const std::string& id, double ago, const std::string& summary = "Fixed it.",
                TurnStatus status = TurnStatusSucceeded{}, Origin origin = OriginKelvo{},
                const std::string& workspace = "/tmp") {
    Agent a = agent(id, "Result " + id, workspace, std::move(origin));
    TurnOutcome outcome = kelvo::testing::sampleOutcome(std::move(status));
    outcome.summary = UntrustedText(summary);
    TurnRecord turn = kelvo::testing::sampleTurn("t1", outcome);
    turn.endedAt = kNow - ago;
    a.turns = {turn};
    a.unread = true;
    a.updatedAt = kNow - ago;
    state.agents[a.id] = a;
    return *this;
  }
  Fleet& working(const std::string& id, double updatedAgo) {
    Agent a = agent(id, "Worker " + id);
    a.running = TurnID("t1");
    a.turns = {kelvo::testing::sampleTurn("t1", std::nullopt)};
    a.updatedAt = kNow - updatedAgo;
    state.agents[a.id] = a;
    return *this;
  }
  FleetState state;
};

inline DiscoveredSession session(const std::string& ref, const std::string& workspace = "/tmp",
                                 const std::string& title = "A terminal session") {
  DiscoveredSession s;
  s.harness = Harness::claudeCode;
  s.ref = ref;
  s.workspace = workspace;
  s.title = UntrustedText(title);
  s.lastActive = kNow - 600;
  s.file = "/tmp/" + ref + ".jsonl";
  return s;
}

inline std::vector<DiscoveredSession> sessions(int n) {
  std::vector<DiscoveredSession> out;
  for (int i = 1; i <= n; ++i) out.push_back(session("s" + std::to_string(i)));
  return out;
}

}  // namespace orvane::inbox_testing
