#pragma once
// An io_context running on its own thread for socket tests: the test thread
// starts coroutines on it and waits on their futures, so a test reads like
// straight-line code while the daemon and client sides run concurrently.
// Destroy objects that run on it (servers, connections, clients) first.
#include <future>
#include <thread>
#include <utility>

#include "KelvoCore/async.h"

namespace kelvo::testing {

class IoThread {
 public:
  IoThread() = default;
  ~IoThread() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  async::Executor executor() { return ctx_.get_executor(); }

  template <class T>
  std::future<T> start(async::awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future);
  }
  template <class T>
  T run(async::awaitable<T> a) {
    return start(std::move(a)).get();
  }
  // Runs `f()` on the io thread and waits for it.
  template <class F>
  auto call(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    asio::post(ctx_, [&task] { task(); });
    return done.get();
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::thread thread_{[this] { ctx_.run(); }};
};

}  // namespace kelvo::testing
