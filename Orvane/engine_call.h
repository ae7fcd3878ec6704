#pragma once
// The one bridge from the main thread's tasks to the engine: `co_await
// onEngine<T>(engine, make)` runs the Asio coroutine `make()` on the engine's
// thread and resumes the task on the main thread with its result or its
// exception. Dropping the suspended task drops the result when it arrives.
// Include from .cpp files only: this is where Asio enters the app.
#include <QCoreApplication>
#include <QMetaObject>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "KelvoCore/async.h"
#include "Orvane/engine.h"

namespace orvane {

struct Engine::Impl {
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;

  kelvo::async::Executor executor() { return context.get_executor(); }
};

namespace detail {

template <class T>
struct EngineResult {
  std::coroutine_handle<> waiter;
  bool dropped = false;  // main thread only
  std::optional<T> value;
  std::exception_ptr error;
};

// Posts `f` to the main thread's event loop.
template <class F>
void toMainThread(F f) {
  QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
}

// Runs `work()` as a coroutine of its own: a coroutine lambda would reach
// `work` through its closure.
template <class T, class F>
kelvo::async::awaitable<T> runPlain(F work) {
  co_return work();
}

}  // namespace detail

template <class T>
class EngineCall {
 public:
  using Make = std::function<kelvo::async::awaitable<T>()>;
  EngineCall(Engine& engine, Make make) : engine_(&engine), make_(std::move(make)) {}
  EngineCall(EngineCall&&) = default;
  ~EngineCall() {
    if (result_) result_->dropped = true;
  }

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    result_ = std::make_shared<detail::EngineResult<T>>();
    result_->waiter = h;
    auto result = result_;
    asio::co_spawn(engine_->impl().executor(), run(std::move(make_)),
                   [result](std::exception_ptr error, std::optional<T> value) {
                     detail::toMainThread([result, error, value = std::move(value)]() mutable {
                       if (result->dropped) return;
                       result->error = error;
                       result->value = std::move(value);
                       result->waiter.resume();
                     });
                   });
  }
  T await_resume() {
    if (result_->error) std::rethrow_exception(result_->error);
    return std::move(*result_->value);
  }

 private:
  // Runs on the engine; optional so the completion has a value to carry on failure.
  static kelvo::async::awaitable<std::optional<T>> run(Make make) {
    T value = co_await make();
    co_return value;
  }

  Engine* engine_;
  Make make_;
  std::shared_ptr<detail::EngineResult<T>> result_;
};

template <class T>
EngineCall<T> onEngine(Engine& engine, typename EngineCall<T>::Make make) {
  return EngineCall<T>(engine, std::move(make));
}

// Runs `work()` (plain, not a coroutine) on the engine thread.
template <class T, class F>
EngineCall<T> onEngineThread(Engine& engine, F work) {
  return EngineCall<T>(engine, [work = std::move(work)] { return detail::runPlain<T>(work); });
}

}  // namespace orvane
