#pragma once
// Helpers for tests of asking and starting turns: agents and queued turns
// put straight into the fleet through its events, a backend that records
// the requests it is handed, a fake `claude` tool, and a pump that runs the
// fleet's io_context until a condition holds (bounded, so a fault shows as a
// failure rather than a hung test).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "agents/adapters.h"
#include "KelvoDaemon/fleet.h"
#include "testing/records.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

inline bool pumpUntil(asio::io_context& ctx, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    ctx.restart();
    if (ctx.run_for(std::chrono::milliseconds(5)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Runs every handler that is ready, without waiting for more.
inline void drain(asio::io_context& ctx) {
  ctx.restart();
  while (ctx.poll() > 0) {
  }
}

inline Candidate candidateOf(Harness harness, Billing billing = BillingPlan{PlanID::claude()}) {
  const char* model = harness == Harness::codex ? "gpt-5.5-codex" : "claude-sonnet-5-5";
  return Candidate{harness, ModelID(model), Effort::high, std::move(billing)};
}

// A new agent with no turns, journalled.
inline AgentID addAgent(Fleet& fleet, const Candidate& candidate, Origin origin = OriginKelvo{},
                        std::string workspace = "/tmp") {
  const AgentID id = AgentID::make();
  fleet.emit(EventAgentCreated{Agent(id, "task", candidate, std::move(workspace), std::move(origin), fleet.now())});
  return id;
}

// A queued turn for the agent's current candidate, journalled.
inline TurnID queueTurn(Fleet& fleet, const AgentID& agent, std::string ask = "fix the crash") {
  const TurnID id = TurnID::make();
  RouteDecision decision = sampleDecision();
  decision.candidate = fleet.state.agents.at(agent).candidate;
  fleet.emit(EventTurnRouted{agent, id, std::move(ask), std::move(decision)});
  return id;
}

inline const TurnRecord& turnOf(const Fleet& fleet, const AgentID& agent, const TurnID& turn) {
  for (const auto& t : fleet.state.agents.at(agent).turns)
    if (t.id == turn) return t;
  throw std::out_of_range("no such turn");
}

// The kinds of the journalled events, in order.
inline std::vector<std::string> journalKinds(const Paths& paths) {
  std::vector<std::string> kinds;
  std::ifstream in(paths.journal());
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const auto envelope = json::decode<Envelope>(line);
    kinds.emplace_back(caseNames(Tag<Event>{})[envelope.event.index()]);
  }
  return kinds;
}

// Accepts every agent. Records each request and calls `onStart`; then
// either refuses with `refusal` or runs `script` with sh under the Claude
// parser, with the stop ladder on `clock`.
class RecordingBackend final : public AgentFleetBackend {
 public:
  std::vector<TurnRequest> requests;
  std::string refusal = "Not started in this test.";
  std::string script;
  async::Clock* clock = nullptr;
  std::function<void()> onStart;

  std::string_view name() const override { return "Recording"; }
  bool handles(const Agent&) const override { return true; }
  std::shared_ptr<RunningTurn> start(const async::Executor& ex, const TurnRequest& request,
                                     const LaunchEnvironment& env) override {
    requests.push_back(request);
    if (onStart) onStart();
    if (script.empty()) throw UserError(refusal);
    LaunchSpec spec;
    spec.executable = "/bin/sh";
    spec.arguments = {"-c", script};
    spec.environment = env.base;
    spec.directory = "/";
    TurnTimings timings;
    if (clock) timings.clock = clock;
    return TurnRunner::start(ex, spec, Adapters::adapter(Harness::claudeCode).parser(request), timings);
  }
};

// A `claude` that keeps its standard input and arguments in `records`, then
// prints `lines`, one per output line.
inline std::filesystem::path fakeClaude(const TempDir& dir, const std::vector<std::string>& lines) {
  const auto records = dir / "records";
  std::filesystem::create_directories(records);
  std::string script = "#!/bin/sh\ncat > '" + (records / "stdin").string() + "'\n";
  script += "printf '%s\\n' \"$@\" > '" + (records / "argv").string() + "'\n";
  for (const auto& line : lines) {
    std::string quoted;
    for (char c : line) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    script += "printf '%s\\n' '" + quoted + "'\n";
  }
  const auto file = dir.write("bin/claude", script);
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  return file;
}

}  // namespace kelvo::testing
