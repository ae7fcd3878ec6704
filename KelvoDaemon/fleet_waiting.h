#pragma once
// What the fleet's waiting parts share.
//  - Delayed work (answers inside their undo window, delayed turn starts) is
//    a task kept in a table and cancelled from the strand. Cancelling only
//    marks a task that may already have woken, so the task checks the mark
//    before it acts. A task always begins after the step that made it, also
//    with no delay, so the caller's reply goes out first.
//  - A suspended permission request is resumed through `resumeWaiter`, which
//    takes it out of `waiters` first, so it is resumed at most once.
#include <algorithm>
#include <functional>

#include <asio/cancellation_state.hpp>

#include "KelvoCore/async.h"
#include "KelvoDaemon/fleet.h"

namespace kelvo::fleet_waiting {

// About 31 years: keeps a far-off reset time within the clock's range.
inline constexpr double kLongestSleep = 1e9;

// True when `seconds` passed and the task was not cancelled meanwhile.
inline async::awaitable<bool> sleptUncancelled(async::Clock& clock, double seconds) {
  co_await asio::post(co_await asio::this_coro::executor, async::use_awaitable);
  const bool slept = co_await clock.sleep(async::seconds(std::clamp(seconds, 0.0, kLongestSleep)));
  if (!slept) co_return false;
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  co_return cancellation.cancelled() == asio::cancellation_type::none;
}

// Runs `then` once `seconds` passed, unless the task was cancelled first. A
// coroutine of its own, so the caller's state reaches it as parameters.
inline async::awaitable<void> afterSleep(async::Clock& clock, double seconds, std::function<void()> then) {
  const bool slept = co_await sleptUncancelled(clock, seconds);
  if (slept) then();
}

// Removes the question's waiter and resumes it; false when none waits.
bool resumeWaiter(Fleet& fleet, const QuestionID& question, PermissionVerdict verdict);

}  // namespace kelvo::fleet_waiting
