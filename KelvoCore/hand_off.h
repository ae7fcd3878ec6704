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
#include <functional>
#include <future>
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

// Runs the job it is given on some thread other than the caller's. Owners of
// blocking work keep one, so tests can hold jobs back and see who waits.
using Launcher = std::function<void(std::function<void()>)>;

// A detached thread of its own for the job.
inline void launchOnNewThread(std::function<void()> job) { std::thread(std::move(job)).detach(); }

// On a thread of its own.
template <class T, class F>
awaitable<T> onNewThread(F work) {
  return handOff<T>(std::move(work), launchOnNewThread);
}

// Hand-offs that never overtake each other: each job starts once the one
// made before it has ended, whatever threads they run on. For a service
// whose calls must land in the order they were made (the keyring: a key
// saved, then deleted, must end deleted). Make the calls from one strand.
class Lane {
 public:
  template <class T, class F>
  awaitable<T> run(F work, const Launcher& launch) {
    std::shared_future<void> previous = std::exchange(last_, {});
    auto ended = std::make_shared<std::promise<void>>();
    last_ = ended->get_future().share();
    return handOff<T>(
        [previous, ended, work = std::move(work)]() mutable {
          // A job dropped unrun breaks its promise, which also ends this wait.
          if (previous.valid()) previous.wait();
          const Ended mark{std::move(ended)};
          return work();
        },
        launch);
  }

 private:
  struct Ended {
    std::shared_ptr<std::promise<void>> promise;
    ~Ended() { promise->set_value(); }
  };
  std::shared_future<void> last_;
};

}  // namespace kelvo::async
