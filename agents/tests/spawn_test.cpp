#include "agents/spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "agents/tests/child_support.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using testing::runAwaitable;
using testing::runUntil;
using testing::sh;

Spawn::Captured capture(asio::io_context& ctx, Spawn::Command command) {
  return runAwaitable(ctx, Spawn::capture(std::move(command), 60s));
}

TEST(Spawn, ChildLeadsItsOwnGroupWithDefaultSignalsAndOnlyStandardDescriptors) {
  // What a daemon might carry: an ignored and a blocked signal, a descriptor
  // opened without close-on-exec.
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldInt{};
  sigaction(SIGINT, &ignore, &oldInt);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  int leaked = ::open("/dev/null", O_RDONLY);

  asio::io_context ctx;
  // The last command reads its own status: dash blocks every signal for a
  // moment around each vfork, so its own status is a moving target.
  auto out = capture(ctx, sh("read -r s < /proc/$$/stat; echo \"$s\"; ls /proc/$$/fd; "
                             "exec grep -E '^Sig(Ign|Blk)' /proc/self/status"));
  ::close(leaked);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);

  std::istringstream lines(out.stdout);
  std::string stat;
  std::getline(lines, stat);
  long pid = std::stol(stat);
  char state;
  long ppid, pgrp, session;
  ASSERT_EQ(std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session), 4)
      << stat;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(session, pid) << "a session of its own";
  std::string fds, blocked, ignored;
  for (int i = 0; i < 3; ++i) fds += (std::getline(lines, stat), stat + " ");
  EXPECT_EQ(fds, "0 1 2 ");
  lines >> stat >> blocked >> stat >> ignored;
  EXPECT_EQ(std::stoull(blocked, nullptr, 16), 0u);
  // glibc reserves signals 32 and 33 and leaves them ignored across its own
  // spawn; programs that use them install their own handlers.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & 0x7fffffffULL, 0u) << ignored;
  EXPECT_EQ(out.exitCode, 0);
}

TEST(Spawn, ChildEnvironmentIsExactlyTheGivenOne) {
  asio::io_context ctx;
  auto out = capture(ctx, {"/usr/bin/env", {}, {{"A", "1"}, {"B", "x=y z"}}, std::nullopt, std::nullopt});
  EXPECT_EQ(out.stdout, "A=1\nB=x=y z\n");
}

TEST(Spawn, StandardInputIsFedThenClosed) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    std::string expected;
  };
  const std::string big(1 << 20, 'x');  // far beyond a pipe's buffer
  const Case cases[] = {
      {"no input reads /dev/null", std::nullopt, ""},
      {"empty input ends at once", std::string(), ""},
      {"bytes", std::string("hello\nworld"), "hello\nworld"},
      {"a megabyte", big, big},
  };
  for (const auto& c : cases) {
    asio::io_context ctx;
    auto out = capture(ctx, sh("cat", c.input));
    EXPECT_EQ(out.stdout, c.expected) << c.name;
    EXPECT_EQ(out.exitCode, 0) << c.name;
  }
}

TEST(Spawn, ExitCodes) {
  struct Case {
    const char* script;
    int code;
  };
  const Case cases[] = {{"exit 3", 3}, {"kill -INT $$", 130}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137}};
  for (const auto& c : cases) {
    asio::io_context ctx;
    EXPECT_EQ(capture(ctx, sh(c.script)).exitCode, c.code) << c.script;
  }
}

TEST(Spawn, StartFailuresNameTheCallAndCloseEverything) {
  testing::TempDir tmp;
  auto plain = tmp.write("plain", "#!/bin/sh\n");
  struct Case {
    Spawn::Command command;
    std::string sentence;
  };
  const Case cases[] = {
      {{"/nonexistent/claude", {}, {}, std::nullopt, std::nullopt}, "posix_spawn claude: No such file or directory"},
      {{plain.string(), {}, {}, std::nullopt, std::nullopt}, "posix_spawn plain: Permission denied"},
      {{"/bin/sh", {"-c", "true"}, {}, (tmp / "missing").string(), std::nullopt},
       "posix_spawn sh: No such file or directory"},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    int probe = ::dup(0);
    ::close(probe);
    try {
      Spawn::start(ctx.get_executor(), c.command);
      ADD_FAILURE() << "started " << c.command.executable;
    } catch (const SpawnError& e) {
      EXPECT_EQ(e.sentence(), c.sentence);
    }
    int next = ::dup(0);  // the lowest free descriptor is the same: nothing leaked
    EXPECT_EQ(next, probe);
    ::close(next);
    EXPECT_TRUE(Spawn::live().empty());
  }
}

TEST(Spawn, CaptureReadsBothStreamsConcurrently) {
  asio::io_context ctx;
  auto out = capture(ctx, sh("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2"));
  EXPECT_EQ(out.stdout.size(), 300000u);
  EXPECT_EQ(out.stderr.size(), 300005u);
  EXPECT_TRUE(Spawn::live().empty());
}

TEST(Spawn, CaptureTimeoutKillsTheWholeGroupAndKeepsWhatWasPrinted) {
  testing::TempDir tmp;
  asio::io_context ctx;
  async::ManualClock clock;
  auto future = asio::co_spawn(
      ctx, Spawn::capture(sh("sleep 1000 & gp=$!; echo partial; echo $gp > " + (tmp / "gp").string() + "; exec sleep 1000"), 6s,
                          {&clock, 2s}),
      asio::use_future);
  // The pid file comes after the output, so the kill cannot precede it.
  pid_t grandchild = testing::pidFromFile(ctx, tmp / "gp");
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(runUntil(ctx, [&] { return clock.sleepers() == 1; }));
  clock.advance(6s);
  ASSERT_TRUE(runUntil(ctx, [&] { return future.wait_for(0s) == std::future_status::ready; }));
  auto out = future.get();
  EXPECT_EQ(out.exitCode, 137);
  EXPECT_EQ(out.stdout, "partial\n");
  EXPECT_TRUE(runUntil(ctx, [&] { return testing::processGone(grandchild); }));
}

// A grandchild that keeps the output pipe open must not hold the capture
// open once the child itself has exited; one that let go of it is left alone.
TEST(Spawn, CaptureDrainsBrieflyAfterTheChildExits) {
  struct Case {
    const char* redirect;
    bool drained;
  };
  for (const Case& c : {Case{"", true}, Case{">/dev/null 2>&1", false}}) {
    testing::TempDir tmp;
    asio::io_context ctx;
    async::ManualClock clock;
    auto script = std::string("sleep 1000 ") + c.redirect + " & echo $! > " + (tmp / "gp").string() + "; echo done";
    auto future = asio::co_spawn(ctx, Spawn::capture(sh(script), 60s, {&clock, 2s}), asio::use_future);
    auto ready = [&] { return future.wait_for(0s) == std::future_status::ready; };
    if (c.drained) {
      ASSERT_TRUE(runUntil(ctx, [&] { return clock.sleepers() == 2; }));  // the time-out and the drain
      EXPECT_FALSE(ready());
      clock.advance(2s);
    }
    ASSERT_TRUE(runUntil(ctx, ready));
    auto out = future.get();
    EXPECT_EQ(out.exitCode, 0);
    EXPECT_EQ(out.stdout, "done\n");
    pid_t grandchild = testing::pidFromFile(ctx, tmp / "gp");
    if (c.drained)
      EXPECT_TRUE(runUntil(ctx, [&] { return testing::processGone(grandchild); }));
    else
      EXPECT_FALSE(testing::processGone(grandchild));
    ::kill(grandchild, SIGKILL);
  }
}

async::awaitable<std::string> readLine(Spawn::Pipe& pipe) {
  std::string line;
  char ch;
  while (true) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(&ch, 1), async::as_tuple(async::use_awaitable));
    if (ec || n == 0 || ch == '\n') co_return line;
    line += ch;
  }
}

TEST(Spawn, StopAllInterruptsThenKillsAndLeavesOthersAlone) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  auto polite = Spawn::start(ex, sh("echo ready; exec sleep 1000"));
  auto stubborn = Spawn::start(ex, sh("trap '' INT; echo ready; exec sleep 1000"));
  auto other = Spawn::start(ex, sh("echo ready; exec sleep 1000"));
  for (auto& child : {polite, stubborn, other})
    ASSERT_EQ(runAwaitable(ctx, readLine(child->stdoutPipe())), "ready");

  Spawn::stopAll(300ms, std::set<pid_t>{polite->pid(), stubborn->pid()});
  EXPECT_EQ(runAwaitable(ctx, polite->wait()), 130);
  EXPECT_EQ(runAwaitable(ctx, stubborn->wait()), 137);
  EXPECT_EQ(Spawn::live(), std::set<pid_t>{other->pid()});

  other->signal(SIGKILL);
  EXPECT_EQ(runAwaitable(ctx, other->wait()), 137);
  other->signal(SIGKILL);  // reaped: never signalled again
  Spawn::stopAll(std::chrono::hours(1));  // nothing live: returns at once
}

TEST(SpawnDeathTest, TerminationStopsEveryGroupThenExits) {
  testing::TempDir tmp;
  auto mark = tmp / "mark";
  EXPECT_EXIT(
      {
        asio::io_context ctx;
        auto child = Spawn::start(ctx.get_executor(), sh("trap 'echo INT > " + mark.string() +
                                                          "; exit 0' INT; echo ready; while :; do sleep 1; done"));
        runAwaitable(ctx, readLine(child->stdoutPipe()));
        Spawn::stopAllOnTermination(ctx.get_executor(), 5s);
        ::raise(SIGTERM);
        ctx.restart();
        ctx.run();
      },
      ::testing::ExitedWithCode(143), "");
  EXPECT_EQ(testing::readFile(mark), "INT\n");
}

// What a stop does between the grace and the kill (the daemon ends every
// process of its turns there) comes after the interrupt, while the groups
// still stand; a command that a tool leaves behind only on its interrupt,
// adopted by us, is ended too.
TEST(SpawnDeathTest, StopAllRunsItsHookBeforeTheKillAndEndsWhatTheInterruptLeft) {
  testing::TempDir tmp;
  const auto left = tmp / "left";
  EXPECT_EXIT(
      {
        asio::io_context ctx;
        Spawn::adoptOrphans(ctx.get_executor());
        auto leaver = Spawn::start(ctx.get_executor(), sh("trap 'setsid sleep 1000 & echo $! > " + left.string() +
                                                          "; exit 0' INT; echo ready; while :; do sleep 0.05; done"));
        auto stubborn = Spawn::start(ctx.get_executor(), sh("trap '' INT; echo ready; exec sleep 1000"));
        for (auto& child : {leaver, stubborn}) runAwaitable(ctx, readLine(child->stdoutPipe()));
        std::string faults;
        pid_t orphan = 0;
        Spawn::stopAll(300ms, std::nullopt, [&] {
          std::ifstream(left) >> orphan;
          if (orphan <= 0) faults += "the hook ran before the interrupt was handled; ";
          if (testing::processGone(stubborn->pid())) faults += "the hook ran after the kill; ";
        });
        if (orphan > 0 && !testing::processGoneSoon(orphan)) faults += "the command left on the interrupt lives on; ";
        if (!testing::processGoneSoon(stubborn->pid())) faults += "the stubborn child lives on; ";
        bool ran = false;
        Spawn::stopAll(std::chrono::hours(1), std::set<pid_t>{}, [&] { ran = true; });
        if (!ran) faults += "no hook with nothing to stop; ";
        std::fputs(faults.c_str(), stderr);
        std::_Exit(faults.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace kelvo
