#pragma once
// Shared by the remote-turn tests: a turn request for a server, a parser that
// keeps what it is given, executable scripts and a shell round trip that
// shows what a command line means to a real shell.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "agents/tests/child_support.h"
#include "agents/turn_contract.h"
#include "agents/turn_runner.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {

inline TurnRequest serverRequest(Harness harness, std::string workspace, std::string prompt = "fix it") {
  return TurnRequest{
      .agent = AgentID("a1"),
      .turn = TurnID("t1"),
      .prompt = std::move(prompt),
      .candidate = Candidate{harness, ModelID("claude-fable-5-1"), Effort::high, BillingPlan{PlanID::claude()}},
      .workspace = std::move(workspace),
  };
}

// Keeps every line and the end call; answers the end with a finish.
struct ParserRecord {
  std::vector<std::string> lines;
  std::optional<int> exitCode;
  std::string tail;
};

class RecordingParser final : public StreamParser {
 public:
  explicit RecordingParser(std::shared_ptr<ParserRecord> record) : record_(std::move(record)) {}
  std::vector<AgentSignal> consume(std::string_view line) override {
    record_->lines.emplace_back(line);
    return {};
  }
  std::vector<AgentSignal> end(int32_t exitCode, const std::string& stderrTail) override {
    record_->exitCode = exitCode;
    record_->tail = stderrTail;
    return {};
  }

 private:
  std::shared_ptr<ParserRecord> record_;
};

// Runs `turn` to its end: its finish, none when it gave none.
inline std::optional<Finish> turnFinish(asio::io_context& ctx, const std::shared_ptr<RunningTurn>& turn) {
  std::optional<Finish> finish;
  bool ended = false;
  asio::co_spawn(
      ctx,
      [turn, &finish, &ended]() -> async::awaitable<void> {
        for (;;) {
          auto next = co_await turn->next();
          if (!next) break;
          if (auto* finished = std::get_if<agent_signal::Finished>(&*next)) finish = finished->_0;
        }
        ended = true;
      },
      asio::detached);
  EXPECT_TRUE(runUntil(ctx, [&] { return ended; }));
  return finish;
}

inline std::filesystem::path writeExecutable(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary) << text; }
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path;
}

// The words a real shell makes of `line`, after `set --`.
inline std::vector<std::string> shellWords(asio::io_context& ctx, const std::string& shell, const std::string& line) {
  auto captured =
      runAwaitable(ctx, Spawn::capture({shell,
                                        {"-c", "set -- " + line + "; for a; do printf '%s\\0' \"$a\"; done"},
                                        {{"PATH", "/usr/bin:/bin"}},
                                        std::nullopt,
                                        std::nullopt},
                                       std::chrono::seconds(30)));
  std::vector<std::string> words;
  for (size_t start = 0, end; (end = captured.stdout.find('\0', start)) != std::string::npos; start = end + 1)
    words.push_back(captured.stdout.substr(start, end - start));
  return words;
}

}  // namespace kelvo::testing
