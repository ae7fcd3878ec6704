/*
 * Checks that joinOrStart() lets callers share one run while it is in progress. Runs::ask() joins
 * or starts the flight in slot and waits for its result. Work moves only when settle() polls the
 * context, and a run ends only after the manual clock advances a second, so the tests alternate
 * the two.
 */
#include "KelvoCore/flight.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace kelvo::async {
namespace {

using namespace std::chrono_literals;

// A run that takes one second of the manual clock, counting its starts.
class Runs {
 public:
  explicit Runs(asio::io_context& ctx) : owner(ctx.get_executor()) {}

  // Looking at slot and filling it happen on the owner's strand, so asks cannot interleave there.
  // The fail flag matters only to the ask that starts the run; a joiner's is ignored.
  std::future<int> ask(bool fail = false) {
    return asio::co_spawn(
        owner.strand(),
        [this, fail] {
          auto flight = joinOrStart(slot, owner, [this, fail] { return run(fail); });
          return flight->result();
        },
        asio::use_future);
  }

  Serial owner;
  ManualClock clock;
  std::shared_ptr<Flight<int>> slot;
  int started = 0;

 private:
  awaitable<int> run(bool fail) {
    ++started;
    co_await clock.sleep(1s);
    if (fail) throw std::runtime_error("probe failed");
    // The value names the run: 41 from the first, 42 from the second.
    co_return 40 + started;
  }
};

// Polls without blocking.
bool ready(const std::future<int>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Runs what is ready; a context that ran out of work earlier runs again.
void settle(asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

TEST(Flight, EveryoneWhoAsksWhileItRunsGetsTheOneResult) {
  asio::io_context ctx;
  Runs runs(ctx);
  std::vector<std::future<int>> asked;
  for (int i = 0; i < 3; ++i) asked.push_back(runs.ask());
  settle(ctx);
  EXPECT_EQ(runs.started, 1);
  EXPECT_FALSE(ready(asked[0]));
  runs.clock.advance(1s);
  settle(ctx);
  for (auto& f : asked) EXPECT_EQ(f.get(), 41);

  // Once it has landed, the next ask starts a run of its own.
  auto later = runs.ask();
  settle(ctx);
  runs.clock.advance(1s);
  settle(ctx);
  EXPECT_EQ(later.get(), 42);
  EXPECT_EQ(runs.started, 2);
}

TEST(Flight, EveryoneGetsTheRunsException) {
  asio::io_context ctx;
  Runs runs(ctx);
  auto first = runs.ask(true), second = runs.ask();
  settle(ctx);
  runs.clock.advance(1s);
  settle(ctx);
  EXPECT_THROW(first.get(), std::runtime_error);
  EXPECT_THROW(second.get(), std::runtime_error) << "joined the failing run";
  EXPECT_EQ(runs.started, 1);
}

TEST(Flight, AWaiterThatLeavesLeavesTheRunToTheOthers) {
  asio::io_context ctx;
  Runs runs(ctx);
  auto staying = runs.ask();
  // Needed so that slot holds the running flight before the next task dereferences it.
  settle(ctx);
  bool left = false;
  Task leaving = Task::start(runs.owner, [&]() -> awaitable<void> {
    auto waiting = runs.slot->result();
    try {
      co_await std::move(waiting);
    } catch (const std::system_error&) {
      left = true;
    }
  });
  settle(ctx);
  // Cancels from the strand the task runs on.
  asio::post(runs.owner.strand(), [&] { leaving.cancel(); });
  settle(ctx);
  EXPECT_TRUE(left);
  EXPECT_FALSE(runs.slot->landed());
  runs.clock.advance(1s);
  settle(ctx);
  EXPECT_EQ(staying.get(), 41);
  EXPECT_EQ(runs.started, 1);
}

}  // namespace
}  // namespace kelvo::async
