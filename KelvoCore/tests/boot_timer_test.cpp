#include "KelvoCore/boot_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "testing/boot_timers.h"

namespace kelvo::async {
namespace {

using namespace std::chrono_literals;

TEST(BootTimer, FiresAtItsDeadlineNeverBeforeAndAtOnceForOnePassed) {
  const struct {
    const char* what;
    Duration deadline;
  } cases[] = {
      {"zero, which would disarm a timerfd", Duration::zero()},
      {"negative", -1s},
      {"a second ago", sinceBoot() - 1s},
      {"now", sinceBoot()},
      {"20 ms ahead", sinceBoot() + 20ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    const bool fired = runUntilDone(ctx, [&]() -> awaitable<bool> {
      BootTimer timer(co_await asio::this_coro::executor);
      auto awaited = co_await timer.waitUntil(c.deadline);
      co_return awaited;
    });
    EXPECT_TRUE(fired);
    EXPECT_GE(sinceBoot(), c.deadline);
  }
}

TEST(BootTimer, ACancelledWaitEndsAtOnceWithFalse) {
  const struct {
    const char* what;
    bool byTask;  // the caller's cancellation slot, or the timer's own cancel
  } cases[] = {{"task cancelled", true}, {"timer cancelled", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    BootTimer timer(ctx.get_executor());
    std::optional<bool> fired;
    Task task = Task::start(ctx.get_executor(), [&]() -> awaitable<void> {
      fired = co_await timer.waitUntil(sinceBoot() + 1h);
    });
    ctx.poll();
    ASSERT_FALSE(fired);
    if (c.byTask)
      task.cancel();
    else
      timer.cancel();
    ctx.run();
    EXPECT_EQ(fired, false);
  }
}

// The clock every daemon timer sleeps on (undo windows, delayed starts,
// retries, the stall tick): its sleep is a boot-clock timerfd armed with
// an absolute deadline, so suspend counts.
TEST(SystemClock, SleepsOnAnAbsoluteBootClockTimerfd) {
  asio::io_context ctx;
  const auto before = testing::bootTimerfds().size();
  Task task = Task::start(ctx.get_executor(), [&]() -> awaitable<void> { co_await systemClock().sleep(1h); });
  ctx.poll();
  const auto armed = testing::bootTimerfds();
  ASSERT_EQ(armed.size(), before + 1);
  EXPECT_TRUE(std::any_of(armed.begin(), armed.end(), [](const testing::BootTimerfd& t) {
    return t.absolute && t.remaining > 3500 && t.remaining <= 3600;
  }));
  task.cancel();
  ctx.run();
  EXPECT_EQ(testing::bootTimerfds().size(), before);  // a cancelled sleep leaves no descriptor behind
}

}  // namespace
}  // namespace kelvo::async
