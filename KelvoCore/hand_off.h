#pragma once
// Blocking work (a transfer, a tool probe, an ssh run) done on another
// thread, its result awaited on the caller's executor.
//
// The worker holds no executor and no io object: it stores the result and
// writes an eventfd that the caller's coroutine waits on. A worker that
// posted back through a copy of the caller's executor would drop that copy
// after the caller may have resumed, finished and torn its io_context down;
// a strand's last reference then frees itself into a destroyed service.
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "KelvoCore/async.h"

namespace kelvo::async {

// A one-shot flag that any thread raises and coroutines on any executor
// await; it stays raised.
class ThreadSignal {
 public:
  ThreadSignal();  // throws std::system_error when no eventfd can be made
  ~ThreadSignal();
  ThreadSignal(const ThreadSignal&) = delete;
  ThreadSignal& operator=(const ThreadSignal&) = delete;

  void raise();
  awaitable<void> raised();  // cancellable

 private:
  int fd_;
  std::atomic<bool> raised_{false};  // orders the worker's writes before the caller's reads
};

namespace detail {

template <class T>
struct HandOff : ThreadSignal {
  std::optional<T> result;
  std::exception_ptr error;  // set before `raise`
};

template <class T>
awaitable<T> awaitHandOff(std::shared_ptr<HandOff<T>> state) {
  co_await state->raised();
  if (state->error) std::rethrow_exception(state->error);
  T result = std::move(*state->result);
  co_return result;
}

}  // namespace detail

// Starts `work()` at once through `launch` (a callable that runs the job it
// is given on some thread) and returns the awaitable of its result or its
// exception. Not a coroutine itself, so `work` is never a coroutine's
// argument (g++ 12 destroys such captures twice).
template <class T, class F, class Launch>
awaitable<T> handOff(F work, Launch&& launch) {
  auto state = std::make_shared<detail::HandOff<T>>();
  std::forward<Launch>(launch)([state, work = std::move(work)]() mutable {
    try {
      state->result.emplace(work());
    } catch (...) {
      state->error = std::current_exception();
    }
    state->raise();
  });
  return detail::awaitHandOff<T>(std::move(state));
}

// On a thread of its own.
template <class T, class F>
awaitable<T> onNewThread(F work) {
  return handOff<T>(std::move(work), [](auto job) { std::thread(std::move(job)).detach(); });
}

}  // namespace kelvo::async
