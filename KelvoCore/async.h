#pragma once
// The engine's async base, shared by the transport, the process machinery and
// the fleet. One io_context drives everything; coroutines are asio::awaitable.
//  - A serialised owner (an "actor": the fleet, the journal's subscribers, the
//    supervisor) is a `Serial`: its coroutines run on one strand, so its state
//    needs no lock. Callers enter it with `co_await owner.call(...)`.
//  - Delayed work (stall watches, undo windows, retries) is a `Task` sleeping
//    on a `Clock` (counting suspend); cancelling the Task ends it at once.
//  - Tests inject `ManualClock` and move time forward by hand, so a 8 s stop
//    ladder runs in microseconds.
// Asio is compiled once (asio_impl.cpp, ASIO_SEPARATE_COMPILATION); include
// this header only where coroutines are used, never from record headers.
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

namespace kelvo::async {

using asio::awaitable;
using asio::use_awaitable;
// Asio 1.22 keeps as_tuple in experimental; one alias so callers need not care.
using asio::experimental::as_tuple;
using Executor = asio::any_io_executor;
using Duration = std::chrono::steady_clock::duration;
using TimePoint = std::chrono::steady_clock::time_point;

inline Duration seconds(double s) {
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time in seconds since 1970, for records.
  virtual double now() const = 0;
  // Monotonic time, for durations and deadlines.
  virtual TimePoint monotonic() const = 0;
  // Sleeps on the calling coroutine's executor, time spent suspended
  // included. True when the time passed, false when the sleep was cancelled.
  virtual awaitable<bool> sleep(Duration d) = 0;
};

// The real clocks of the machine; sleeps run on a CLOCK_BOOTTIME timerfd.
Clock& systemClock();

// Time that moves only when a test says so.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(double wallStart = 1'700'000'000.0);
  double now() const override;
  TimePoint monotonic() const override;
  awaitable<bool> sleep(Duration d) override;
  // Moves both clocks forward and wakes every sleeper that is now due.
  void advance(Duration d);
  // Sleepers not yet due.
  size_t sleepers() const;

 private:
  struct Sleeper {
    TimePoint due;
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<bool> fired;
  };
  // Shared with every sleep, so a cancelled sleep that resumes after the
  // clock is gone (a test's fixture torn down first) still has it.
  struct State {
    std::mutex mutex;
    Duration elapsed{};
    double wallStart;
    std::vector<Sleeper> sleepers;
  };
  std::shared_ptr<State> state_;
};

// A serialised owner. Every coroutine it runs is on its strand.
class Serial {
 public:
  using Strand = asio::strand<Executor>;
  explicit Serial(Executor ex) : strand_(asio::make_strand(std::move(ex))) {}

  const Strand& strand() const { return strand_; }

  // Runs `body()` (returning an awaitable) on the strand and waits for it;
  // its exception reaches the caller.
  template <class F>
  auto call(F&& body) const {
    return asio::co_spawn(strand_, std::forward<F>(body), use_awaitable);
  }

  // Starts `body()` on the strand without waiting.
  template <class F>
  void spawn(F&& body) const {
    asio::co_spawn(strand_, std::forward<F>(body), asio::detached);
  }

 private:
  Strand strand_;
};

// A cancellable coroutine. Cancel it from the executor it runs on (for a
// Serial's tasks: from the strand). Destroying the handle does not cancel.
class Task {
 public:
  Task() = default;

  template <class F>
  static Task start(const Executor& ex, F&& body) {
    Task t;
    t.signal_ = std::make_shared<asio::cancellation_signal>();
    // The coroutine's frame refers to the signal's slot until it ends, so the
    // completion handler keeps the signal alive even when the handle is gone.
    asio::co_spawn(ex, std::forward<F>(body),
                   asio::bind_cancellation_slot(t.signal_->slot(), [keep = t.signal_](auto&&...) {}));
    return t;
  }
  template <class F>
  static Task start(const Serial& owner, F&& body) {
    return start(Executor(owner.strand()), std::forward<F>(body));
  }

  void cancel() {
    if (signal_) signal_->emit(asio::cancellation_type::terminal);
  }
  bool valid() const { return signal_ != nullptr; }

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
};

// Runs `body()` on `ctx` until it completes and returns its result; for
// programs' main functions and tests. The context must not already be running.
template <class F>
auto runUntilDone(asio::io_context& ctx, F&& body) {
  auto future = asio::co_spawn(ctx, std::forward<F>(body), asio::use_future);
  ctx.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (ctx.run_one() == 0) ctx.restart();
  }
  return future.get();
}

}  // namespace kelvo::async
