#pragma once
// Helpers for tests that run real child processes: a shell command, a loop
// that runs the io_context until a condition holds (children run in real
// time; nothing here asserts how long they take), and process checks.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>

#include "agents/spawn.h"
#include "agents/turn_runner.h"

namespace kelvo::testing {

inline Spawn::Command sh(const std::string& script, std::optional<std::string> input = std::nullopt) {
  return Spawn::Command{"/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::move(input)};
}

// Runs `ctx` until `done()` holds; false after a generous deadline.
inline bool runUntil(asio::io_context& ctx, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Drains a running turn's stream to its end.
inline bool runTurnToEnd(asio::io_context& ctx, const std::shared_ptr<RunningTurn>& turn) {
  bool ended = false;
  asio::co_spawn(
      ctx,
      [turn, &ended]() -> async::awaitable<void> {
        for (;;) {
          const auto next = co_await turn->next();
          if (!next) break;
        }
        ended = true;
      },
      asio::detached);
  return runUntil(ctx, [&] { return ended; });
}

// Starts `body` on `ctx` and runs until it is done, returning its result.
template <class T>
T runAwaitable(asio::io_context& ctx, async::awaitable<T> body) {
  auto future = asio::co_spawn(ctx, std::move(body), asio::use_future);
  EXPECT_TRUE(runUntil(ctx, [&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  return future.get();
}

// No such process, or only its zombie.
inline bool processGone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  return close == std::string::npos || stat[close + 2] == 'Z' || stat[close + 2] == 'X';
}

// A killed process is gone only once the kernel has run its exit, which on a
// busy machine can lag behind the kill: poll for a generous while.
inline bool processGoneSoon(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!processGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The pid a script wrote into `file`, once it is there.
inline pid_t pidFromFile(asio::io_context& ctx, const std::filesystem::path& file) {
  pid_t pid = 0;
  runUntil(ctx, [&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

}  // namespace kelvo::testing
