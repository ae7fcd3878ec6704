#pragma once
// Stand-ins for agent tools that are not on the npm registry (Grok, Cursor,
// Ombrel): a shell script named like the tool in a private bin folder. It
// records its arguments, working folder and environment, a copy of the file
// named after "--prompt-file" with its mode, then prints a fixture to
// standard output and a text to standard error and exits with a code. The
// test finds it the way the daemon finds a tool (LaunchEnvironment::which)
// and runs the adapter's LaunchSpec through the real TurnRunner.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "agents/adapters.h"
#include "agents/launch_environment.h"
#include "agents/tests/child_support.h"
#include "agents/tests/signal_feed.h"
#include "agents/turn_runner.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

struct FakeOutput {
  std::string fixture;  // under the repository; empty prints nothing
  std::string stderrText;
  int exitCode = 0;
};

inline std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class FakeTool {
 public:
  FakeTool(const TempDir& tmp, Harness harness, const FakeOutput& output) : records_(tmp / "records") {
    std::filesystem::create_directories(tmp / "bin");
    std::filesystem::create_directories(records_);
    const std::string r = records_.string();
    std::string script = "#!/bin/sh\n";
    script += "printf '%s\\0' \"$@\" > " + shellQuoted(r + "/argv") + "\n";
    script += "pwd > " + shellQuoted(r + "/cwd") + "\n";
    script += "env > " + shellQuoted(r + "/env") + "\n";
    script += "prev=\nfor a in \"$@\"; do\n  if [ \"$prev\" = --prompt-file ]; then\n";
    script += "    cat \"$a\" > " + shellQuoted(r + "/prompt") + "\n";
    script += "    stat -c %a \"$a\" > " + shellQuoted(r + "/prompt-mode") + "\n  fi\n  prev=$a\ndone\n";
    if (!output.fixture.empty()) script += "cat " + shellQuoted(sourcePath(output.fixture)) + "\n";
    if (!output.stderrText.empty()) script += "printf '%s' " + shellQuoted(output.stderrText) + " >&2\n";
    script += "exit " + std::to_string(output.exitCode) + "\n";
    const auto file = tmp.write("bin/" + std::string(executableName(harness)), script);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
    bin_ = (tmp / "bin").string();
  }

  // Where the tool lookup finds the script.
  const std::string& bin() const { return bin_; }

  std::vector<std::string> arguments() const {
    const std::string raw = readFile(records_ / "argv");
    std::vector<std::string> out;
    for (size_t start = 0; start < raw.size();) {
      const size_t nul = raw.find('\0', start);
      out.push_back(raw.substr(start, nul - start));
      start = nul + 1;
    }
    return out;
  }
  std::string record(const std::string& name) const { return readFile(records_ / name); }
  bool environmentHas(const std::string& line) const {
    std::istringstream in(record("env"));
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    return false;
  }

 private:
  std::filesystem::path records_;
  std::string bin_;
};

inline async::awaitable<void> collect(std::shared_ptr<RunningTurn> turn, std::vector<AgentSignal>* signals,
                                      bool* ended) {
  for (;;) {
    auto s = co_await turn->next();
    if (!s) break;
    signals->push_back(*s);
  }
  *ended = true;
}

// Runs the launch's tool to its end with `parser`; every signal, in order.
inline std::vector<AgentSignal> runTurn(const LaunchSpec& spec, std::unique_ptr<StreamParser> parser) {
  asio::io_context ctx;
  async::ManualClock clock;
  std::vector<AgentSignal> signals;
  bool ended = false;
  auto turn = TurnRunner::start(ctx.get_executor(), spec, std::move(parser), TurnTimings{&clock});
  asio::co_spawn(ctx, collect(turn, &signals, &ended), asio::detached);
  EXPECT_TRUE(runUntil(ctx, [&] { return ended; }));
  return signals;
}

// A task folder, a data root, a home and a turn request for `harness`; the
// tool is missing until install() puts a fake one where the lookup finds it.
struct ToolWorld {
  TempDir tmp;
  Harness harness;
  LaunchEnvironment env;
  TurnRequest request;
  std::unique_ptr<FakeTool> tool;

  ToolWorld(Harness h, const std::string& model) : harness(h) {
    std::filesystem::create_directories(tmp / "home");
    std::filesystem::create_directories(tmp / "work");
    env.base = {{"PATH", (tmp / "bin").string() + ":/usr/bin:/bin"}, {"HOME", (tmp / "home").string()}};
    env.paths = Paths{tmp / "data", tmp / "home"};
    request = TurnRequest{AgentID("agent-1"),
                          TurnID("turn-1"),
                          "Fix the failing test.",
                          Candidate{h, ModelID(model), Effort::high, BillingPlan{PlanID::grok()}},
                          (tmp / "work").string(),
                          std::nullopt,
                          false,
                          std::nullopt,
                          std::nullopt};
  }

  void install(const FakeOutput& output) {
    tool = std::make_unique<FakeTool>(tmp, harness, output);
    auto found = LaunchEnvironment::which(executableName(harness), env.base.at("PATH"));
    ASSERT_TRUE(found.has_value());
    env.executables[harness] = *found;
  }

  // The sentence of the adapter's refusal; empty when it launched.
  std::string refusal(const HarnessAdapter& adapter) const {
    try {
      adapter.launch(request, env);
    } catch (const AdapterError& e) {
      return e.sentence();
    }
    return {};
  }

  // The adapter's launch and parser, run through the turn runner.
  std::vector<AgentSignal> run(const HarnessAdapter& adapter) const {
    return runTurn(adapter.launch(request, env), adapter.parser(request));
  }
};

// The registry hands out `Adapter` for the world's harness, and a `Parser`
// that reports the requested model.
template <class Adapter, class Parser>
void expectRegistered(const ToolWorld& w) {
  EXPECT_NE(dynamic_cast<const Adapter*>(&Adapters::adapter(w.harness)), nullptr);
  auto parser = Adapters::parser(w.request, w.env.paths);
  ASSERT_NE(dynamic_cast<Parser*>(parser.get()), nullptr);
  const auto finished = finishOf(parser->end(0, ""));
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->model, w.request.candidate.model);
}

}  // namespace kelvo::testing
