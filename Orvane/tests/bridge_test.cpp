// The main thread's tasks, the manual clock and the engine bridge.
#include <QCoreApplication>
#include <QThread>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "KelvoCore/async.h"
#include "Orvane/engine.h"
#include "Orvane/engine_call.h"
#include "Orvane/task.h"
#include "Orvane/tests/wait.h"

namespace orvane {
namespace {

Task<int> sleepThen(Clock& clock, double s, int value, std::vector<int>& woke) {
  co_await sleep(clock, seconds(s));
  woke.push_back(value);
  co_return value;
}

// The second sleep starts only when the first has ended, so this task has one timer at a time: due
// at 0.3, then at 0.5.
Task<void> sumOf(Clock& clock, std::vector<int>& woke, int& sum) {
  const int a = co_await sleepThen(clock, 0.3, 1, woke);
  const int b = co_await sleepThen(clock, 0.2, 2, woke);
  sum = a + b;
}

TEST(MainTasks, SleepsWakeInDueOrderOnlyWhenTheClockMoves) {
  ManualClock clock;
  TaskScope scope;
  std::vector<int> woke;
  int sum = 0;
  scope.spawn(sumOf(clock, woke, sum));
  scope.spawn(sleepThen(clock, 0.4, 9, woke));
  EXPECT_EQ(clock.pending(), 2u);

  clock.advance(seconds(0.29));
  EXPECT_TRUE(woke.empty());
  // 0.3: the first sleep; 0.4: the other task; 0.5: the second sleep, started at 0.3.
  clock.advance(seconds(0.21));
  // One advance covers all three wake-ups: the second sleep starts during it, at 0.3, and counts
  // from there and not from where the advance ends.
  EXPECT_EQ(woke, (std::vector<int>{1, 9, 2}));
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(scope.live(), 0u);
  EXPECT_EQ(clock.pending(), 0u);
}

Task<int> fails() {
  throw std::runtime_error("no");
  // Never reached, yet it makes this a coroutine: the exception is then kept in the task and
  // thrown at the co_await, not at the call.
  co_return 0;
}

Task<void> catches(std::string& caught) {
  try {
    co_await fails();
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
}

TEST(MainTasks, AnExceptionReachesTheAwaiter) {
  TaskScope scope;
  std::string caught;
  scope.spawn(catches(caught));
  EXPECT_EQ(caught, "no");
}

// A task dropped while it sleeps cancels its timer and never runs on.
TEST(MainTasks, DestroyingTheScopeDropsSuspendedTasksAndTheirTimers) {
  ManualClock clock;
  std::vector<int> woke;
  int sum = 0;
  {
    TaskScope scope;
    scope.spawn(sumOf(clock, woke, sum));
    EXPECT_EQ(clock.pending(), 1u);
  }
  EXPECT_EQ(clock.pending(), 0u);
  // Goes far past both due times, so a timer that outlived the scope would wake its sleeper here.
  clock.advance(seconds(10));
  EXPECT_TRUE(woke.empty());
}

kelvo::async::awaitable<int> onTheEngine(int value) {
  if (value < 0) throw std::invalid_argument("negative");
  co_return value * 2;
}

struct Seen {
  std::optional<int> value;
  std::string error;
  // Stays null if callEngine() never ran past its co_await, whichever way the call ended.
  QThread* thread = nullptr;
};

Task<void> callEngine(Engine& engine, int value, Seen& seen) {
  // The lambda takes value by copy, so what the engine runs does not refer back into this task's
  // frame.
  auto call = onEngine<int>(engine, [value] { return onTheEngine(value); });
  try {
    seen.value = co_await call;
  } catch (const std::invalid_argument& e) {
    seen.error = e.what();
  }
  // Reached after a result and after a caught error alike, so it shows for both where the task
  // resumed.
  seen.thread = QThread::currentThread();
}

TEST(EngineBridge, ResultsAndErrorsResumeOnTheMainThread) {
  Engine engine;
  TaskScope scope;
  Seen ok, failed;
  scope.spawn(callEngine(engine, 21, ok));
  scope.spawn(callEngine(engine, -1, failed));
  ASSERT_TRUE(waitUntil([&] { return scope.live() == 0; }));
  EXPECT_EQ(ok.value, 42);
  EXPECT_EQ(failed.error, "negative");
  EXPECT_EQ(ok.thread, QCoreApplication::instance()->thread());
  EXPECT_EQ(failed.thread, QCoreApplication::instance()->thread());
}

TEST(EngineBridge, AResultForADroppedTaskIsDropped) {
  Engine engine;
  // Declared outside the inner scope, because it must still be there to be checked after the task
  // has been dropped.
  Seen seen;
  {
    TaskScope scope;
    scope.spawn(callEngine(engine, 1, seen));
  }
  // The engine posts completions in order: once a later call is back, the
  // dropped one's completion has been processed, and it resumed nothing.
  TaskScope scope;
  Seen later;
  scope.spawn(callEngine(engine, 2, later));
  ASSERT_TRUE(waitUntil([&] { return scope.live() == 0; }));
  EXPECT_EQ(seen.thread, nullptr);
}

}  // namespace
}  // namespace orvane
