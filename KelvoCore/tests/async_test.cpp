#include "KelvoCore/async.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "KelvoCore/hand_off.h"

namespace kelvo::async {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeOnlyWhenTimeIsAdvancedPastThem) {
  asio::io_context ctx;
  ManualClock clock;
  std::vector<int> woke;
  for (int s : {3, 1, 2})
    asio::co_spawn(
        ctx,
        [&, s]() -> awaitable<void> {
          const bool slept = co_await clock.sleep(std::chrono::seconds(s));
          if (slept) woke.push_back(s);
        },
        asio::detached);
  ctx.poll();
  EXPECT_EQ(clock.sleepers(), 3u);
  clock.advance(1500ms);
  ctx.poll();
  EXPECT_EQ(woke, (std::vector<int>{1}));
  clock.advance(2s);
  ctx.poll();
  EXPECT_EQ(woke, (std::vector<int>{1, 2, 3}));
  EXPECT_DOUBLE_EQ(clock.now(), 1'700'000'000.0 + 3.5);
}

TEST(Task, CancelEndsTheSleepEarly) {
  asio::io_context ctx;
  ManualClock clock;
  bool finished = false, elapsed = true;
  auto task = Task::start(ctx.get_executor(), [&]() -> awaitable<void> {
    elapsed = co_await clock.sleep(10s);
    finished = true;
  });
  ctx.poll();
  task.cancel();
  ctx.poll();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(elapsed);
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(Task, HandleMayBeDroppedRightAfterCancel) {
  asio::io_context ctx;
  ManualClock clock;
  bool finished = false;
  {
    auto task = Task::start(ctx.get_executor(), [&]() -> awaitable<void> {
      co_await clock.sleep(10s);
      finished = true;
    });
    ctx.poll();
    task.cancel();
  }
  ctx.poll();
  EXPECT_TRUE(finished);
}

// A fixture that destroys its clock before its io_context leaves the
// cancelled sleep to resume with the clock gone.
TEST(ManualClock, ACancelledSleepMayOutliveTheClock) {
  asio::io_context ctx;
  Task task;
  {
    ManualClock clock;
    task = Task::start(ctx.get_executor(), [&clock]() -> awaitable<void> { co_await clock.sleep(10s); });
    ctx.poll();
    task.cancel();
  }
  EXPECT_GT(ctx.poll(), 0u);
}

TEST(HandOff, BringsTheResultOrTheExceptionBackToTheCallersExecutor) {
  asio::io_context ctx;
  Serial owner(ctx.get_executor());
  auto both = [&]() -> awaitable<std::pair<std::string, std::string>> {
    auto value = onNewThread<std::string>([] { return std::string("done"); });
    std::string first = co_await std::move(value);
    const bool onStrand = owner.strand().running_in_this_thread();
    auto failing = onNewThread<std::string>([]() -> std::string { throw std::runtime_error("no route"); });
    std::string second;
    try {
      second = co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      second = std::string("threw ") + e.what();
    }
    co_return std::pair{first + (onStrand ? " on the strand" : " elsewhere"), second};
  };
  auto [first, second] = runUntilDone(ctx, [&] { return owner.call(both); });
  EXPECT_EQ(first, "done on the strand");
  EXPECT_EQ(second, "threw no route");
}

// The worker lets go of its job only after the caller has resumed, finished
// and destroyed its io_context and strand; nothing it drops may refer to them.
TEST(HandOff, AWorkerThatOutlivesTheCallersContextTouchesNothingOfIt) {
  std::promise<void> released;
  std::thread worker;
  {
    asio::io_context ctx;
    Serial owner(ctx.get_executor());
    auto launch = [&](auto job) {
      worker = std::thread([job = std::move(job), gate = released.get_future()]() mutable {
        job();
        gate.wait();
      });
    };
    auto call = [&]() -> awaitable<int> {
      auto answer = handOff<int>([] { return 7; }, launch);
      int v = co_await std::move(answer);
      co_return v;
    };
    EXPECT_EQ(runUntilDone(ctx, [&] { return owner.call(call); }), 7);
  }
  released.set_value();
  worker.join();
}

// A save and then a delete of one keyring item must end deleted, whichever
// of their threads gets going first.
TEST(Lane, AJobStartsOnlyOnceTheOneMadeBeforeItHasEnded) {
  asio::io_context ctx;
  std::vector<std::function<void()>> held;
  const Launcher hold = [&](std::function<void()> job) { held.push_back(std::move(job)); };
  Lane lane;
  std::mutex mutex;
  std::vector<int> order;
  const auto note = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      order.push_back(n);
      return n;
    };
  };
  auto first = lane.run<int>(note(1), hold);
  auto second = lane.run<int>(note(2), hold);
  auto third = lane.run<int>(note(3), hold);
  ASSERT_EQ(held.size(), 3u);
  std::thread early(held[1]);
  std::this_thread::sleep_for(20ms);  // gives the second job every chance to overtake
  held[0]();
  early.join();
  held[2] = nullptr;  // dropped unrun: a job made after it must not wait forever
  auto fourth = lane.run<int>(note(4), hold);
  held.back()();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 4}));
  EXPECT_EQ(runUntilDone(ctx, [&] { return std::move(second); }), 2);
  EXPECT_EQ(runUntilDone(ctx, [&] { return std::move(fourth); }), 4);
}

TEST(Serial, CallsRunOneAtATimeAndReturnValues) {
  asio::io_context ctx;
  Serial owner(ctx.get_executor());
  int inside = 0, most = 0, total = 0;
  auto work = [&]() -> awaitable<int> {
    ++inside;
    most = std::max(most, inside);
    co_await asio::post(owner.strand(), use_awaitable);
    total += 1;
    --inside;
    co_return total;
  };
  int last = runUntilDone(ctx, [&]() -> awaitable<int> {
    int r = 0;
    for (int i = 0; i < 5; ++i) r = co_await owner.call(work);
    co_return r;
  });
  EXPECT_EQ(last, 5);
  EXPECT_EQ(most, 1);
}

TEST(SystemClock, RealSleepCompletes) {
  asio::io_context ctx;
  bool ok = runUntilDone(ctx, []() -> awaitable<bool> {
    auto awaited = co_await systemClock().sleep(1ms);
    co_return awaited;
  });
  EXPECT_TRUE(ok);
  EXPECT_GT(systemClock().now(), 1.7e9);
}

}  // namespace
}  // namespace kelvo::async
