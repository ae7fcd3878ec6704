#pragma once
// A timer on the boot clock (CLOCK_BOOTTIME), which keeps counting while the
// machine is suspended. steady_clock (CLOCK_MONOTONIC) stops during suspend:
// a turn waiting for a 14:00 plan reset on a laptop asleep from 13:00 to
// 15:00 would start near 16:00 on it, and an undo window or a stall tick
// would stretch by the whole sleep.
//  - The deadline is absolute on the boot clock (a timerfd armed with
//    TFD_TIMER_ABSTIME), computed once, so a wait resumed by a signal or
//    re-armed never drifts.
//  - The timerfd waits in the reactor like a socket: no thread sleeps.
//  - It never wakes a suspended machine (that would be CLOCK_BOOTTIME_ALARM);
//    a deadline that passed during suspend fires as soon as it resumes.
#include <chrono>

#include <asio/posix/stream_descriptor.hpp>

#include "KelvoCore/async.h"

namespace kelvo::async {

// Time on the boot clock: since boot, suspend included.
Duration sinceBoot();

class BootTimer {
 public:
  // Throws std::system_error when no timerfd can be made.
  explicit BootTimer(const Executor& ex);

  // Waits until the boot clock reaches `deadline`. True when it did; false
  // when the wait was cancelled (`cancel`, or the caller's cancellation
  // slot). A deadline already past, zero or negative included, ends the
  // wait at once with true.
  awaitable<bool> waitUntil(Duration deadline);
  // Ends a wait in progress with false.
  void cancel();

 private:
  asio::posix::stream_descriptor fd_;
};

}  // namespace kelvo::async
