#pragma once
// Time on the Qt main thread. Every wait of the app (the connection retry,
// the request's polls, the notice and the undo toast) is a timer of an
// injected Clock, so tests move time by hand and never sleep.
//  - A timer's callback runs on the main thread, at most once; dropping its
//    handle first cancels it.
//  - QtClock uses Qt's precise timers (the monotonic clock: it stops while
//    the machine sleeps, which only delays these short waits).
//  - ManualClock fires due timers, earliest first, inside `advance`; a timer
//    started by a callback fires in the same call when it is due by then.
//  - `now` is the wall clock, which the user or NTP may step; rules about
//    how long ago something happened read `elapsed`, which only goes on.
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>

namespace orvane {

using Duration = std::chrono::nanoseconds;

inline Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

// Owns one pending timer; destroying or resetting it cancels the timer.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  TimerHandle(TimerHandle&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  TimerHandle& operator=(TimerHandle&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }

 private:
  std::function<void()> cancel_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time, seconds since 1970 (the records' time).
  virtual double now() const = 0;
  // Seconds on a clock that never steps back, from an arbitrary start.
  virtual double elapsed() const = 0;
  virtual TimerHandle after(Duration delay, std::function<void()> fire) = 0;
};

class QtClock final : public Clock {
 public:
  double now() const override;
  double elapsed() const override;
  TimerHandle after(Duration delay, std::function<void()> fire) override;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wallStart = 1'700'000'000.0);
  double now() const override;
  double elapsed() const override;
  TimerHandle after(Duration delay, std::function<void()> fire) override;

  // Moves time forward and fires every timer that is due by then.
  void advance(Duration by);
  // Steps the wall clock alone, as a user or NTP setting it would.
  void stepWall(Duration by);
  // Timers not yet fired or cancelled.
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace orvane
