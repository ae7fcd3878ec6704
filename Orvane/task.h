#pragma once
// Coroutines on the Qt main thread, so the model's waits read step by step.
//  - `Task<T>` is lazy: it starts when awaited (its result or exception goes
//    to the awaiter) or when a `TaskScope` spawns it (detached).
//  - A TaskScope owns its detached tasks: destroying it destroys every task
//    still suspended, and with it the awaiters inside, which cancel their
//    timers and drop their engine results. An owner (the model) declares its
//    scope last, so its tasks die before the members they touch.
//  - A detached task that throws is a bug: the program stops with its text.
//  - Awaitables: `sleep(clock, d)` here; the engine's replies in engine_call.h.
// Only the main thread runs these; nothing here locks.
#include <coroutine>
#include <exception>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <variant>

#include "Orvane/clock.h"

namespace orvane {

class TaskScope;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  TaskScope* scope = nullptr;  // set when detached
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

// Frees a detached frame or resumes the awaiter.
void finishDetached(std::coroutine_handle<> self, TaskScope* scope, std::exception_ptr error) noexcept;

template <class Promise>
struct FinalAwaiter {
  bool await_ready() noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
    auto& p = self.promise();
    if (p.scope) {
      finishDetached(self, p.scope, p.error);
      return std::noop_coroutine();
    }
    return p.continuation ? p.continuation : std::noop_coroutine();
  }
  void await_resume() noexcept {}
};

}  // namespace detail

template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : detail::PromiseBase {
    std::optional<T> value;
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    detail::FinalAwaiter<promise_type> final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() {
    auto& p = handle_.promise();
    if (p.error) std::rethrow_exception(p.error);
    return std::move(*p.value);
  }

 private:
  friend class TaskScope;
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

template <>
class [[nodiscard]] Task<void> {
 public:
  struct promise_type : detail::PromiseBase {
    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    detail::FinalAwaiter<promise_type> final_suspend() noexcept { return {}; }
    void return_void() {}
  };

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  void await_resume() {
    if (auto e = handle_.promise().error) std::rethrow_exception(e);
  }

 private:
  friend class TaskScope;
  explicit Task(std::coroutine_handle<promise_type> h) : handle_(h) {}
  std::coroutine_handle<promise_type> handle_;
};

class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope();

  // Runs the task now, up to its first suspension; the scope owns it until it ends.
  template <class T>
  void spawn(Task<T> task) {
    auto handle = std::exchange(task.handle_, nullptr);
    handle.promise().scope = this;
    live_.insert(handle.address());
    handle.resume();
  }

  size_t live() const { return live_.size(); }

 private:
  friend void detail::finishDetached(std::coroutine_handle<>, TaskScope*, std::exception_ptr) noexcept;
  std::set<void*> live_;
};

// Suspends the calling task for `delay` on `clock`.
class Sleep {
 public:
  Sleep(Clock& clock, Duration delay) : clock_(&clock), delay_(delay) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    timer_ = clock_->after(delay_, [h] { h.resume(); });
  }
  void await_resume() noexcept {}

 private:
  Clock* clock_;
  Duration delay_;
  TimerHandle timer_;  // cancelled when the suspended task is destroyed
};

inline Sleep sleep(Clock& clock, Duration delay) { return Sleep(clock, delay); }

}  // namespace orvane
