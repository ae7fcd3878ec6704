#pragma once
// One agent turn as the daemon runs it, for the realtool tests: the adapter's
// `LaunchSpec` started as it is in a loopback-only namespace beside
// the fake model API, and the tool's output fed through the turn's parser
// the way the turn runner does (non-empty lines, then the exit and the
// standard error).
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/launch_environment.h"
#include "agents/turn_contract.h"
#include "testing/real_tool.h"

namespace kelvo::testing {

struct AgentTurn {
  LaunchSpec spec;
  ToolResult result;
  std::vector<AgentSignal> signals;

  // The case names of the signals, in order.
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& s : signals) out.emplace_back(caseNames(Tag<AgentSignal>{})[s.index()]);
    return out;
  }
  template <class Case>
  std::vector<std::string> all() const {
    std::vector<std::string> out;
    for (const auto& s : signals)
      if (const auto* c = std::get_if<Case>(&s)) out.push_back(c->_0);
    return out;
  }
  Finish finish() const {
    for (const auto& s : signals)
      if (const auto* f = std::get_if<agent_signal::Finished>(&s)) return f->_0;
    ADD_FAILURE() << "no finish";
    return {};
  }
};

// Claude Code's launch environment in the sandbox: the tool's own quiet
// variables, and the data root beside the sandbox's home.
inline LaunchEnvironment claudeEnvironment(const ToolSandbox& sandbox) {
  LaunchEnvironment env;
  env.base = sandbox.baseEnv();
  env.base["DISABLE_TELEMETRY"] = "1";
  env.base["DISABLE_ERROR_REPORTING"] = "1";
  env.executables = {{Harness::claudeCode, sandbox.tool("claude").string()}};
  env.paths = Paths{sandbox.home().parent_path() / "data", sandbox.home()};
  return env;
}

inline ToolResult start(const ToolSandbox& sandbox, const LaunchSpec& spec, nlohmann::json script) {
  ToolRun run;
  run.argv = {spec.executable};
  run.argv.insert(run.argv.end(), spec.arguments.begin(), spec.arguments.end());
  run.env = spec.environment;
  run.cwd = spec.directory;
  run.input = spec.input;
  run.script = std::move(script);
  return sandbox.run(run);
}

// Feeds what the tool printed through `parser` as the turn runner does.
inline void parse(AgentTurn& turn, StreamParser& parser) {
  std::istringstream lines(turn.result.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty())
      for (auto& s : parser.consume(line)) turn.signals.push_back(std::move(s));
  for (auto& s : parser.end(turn.result.exitCode, turn.result.err)) turn.signals.push_back(std::move(s));
}

// Starts the adapter's launch of `request` and parses what the tool printed.
inline AgentTurn runTurn(const ToolSandbox& sandbox, const HarnessAdapter& adapter, const TurnRequest& request,
                         const LaunchEnvironment& env, nlohmann::json script) {
  AgentTurn turn;
  turn.spec = adapter.launch(request, env);
  turn.result = start(sandbox, turn.spec, std::move(script));
  parse(turn, *adapter.parser(request));
  return turn;
}

}  // namespace kelvo::testing
