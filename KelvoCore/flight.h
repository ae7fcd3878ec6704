#pragma once
// One run of a slow check shared by everyone who asks for it while it runs.
// Before the first detection every preview and ask wants the agent tools
// detected (about 14 probes), and every preview naming an unchecked server
// wants it checked over ssh; one run each, with every caller waiting for
// it, keeps a burst of requests from starting a burst of probes.
//  - A flight belongs to one strand: start it, wait for it and test
//    `landed` there only.
//  - It runs to its end whatever its waiters do: a waiter that is cancelled
//    leaves, the others still get the result.
//  - Every waiter gets a copy of the one result, or the one exception.
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "KelvoCore/async.h"

namespace kelvo::async {

template <class T>
class Flight : public std::enable_shared_from_this<Flight<T>> {
  struct Private {};
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  Flight(Private, const Serial& owner) : done_(owner.strand(), asio::steady_timer::time_point::max()) {}

  // Starts `run()` (it returns awaitable<T>) on `owner`'s strand.
  template <class F>
  static std::shared_ptr<Flight> start(const Serial& owner, F run) {
    auto flight = std::make_shared<Flight>(Private{}, owner);
    owner.spawn([flight, run = std::move(run)]() mutable { return land(flight, run()); });
    return flight;
  }

  // The run's result or its exception, once it has landed. Cancellable.
  awaitable<T> result() { return wait(this->shared_from_this()); }
  bool landed() const { return landed_; }

 private:
  // By-value parameters, so the coroutine frame owns them.
  static awaitable<void> land(std::shared_ptr<Flight> self, awaitable<T> running) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(running);
        self->value_.emplace();
      } else {
        self->value_.emplace(co_await std::move(running));
      }
    } catch (...) {
      self->error_ = std::current_exception();
    }
    self->landed_ = true;
    self->done_.cancel();
  }

  static awaitable<T> wait(std::shared_ptr<Flight> self) {
    while (!self->landed_) {
      co_await self->done_.async_wait(as_tuple(use_awaitable));
      // Woken before the landing: this waiter itself was cancelled.
      if (!self->landed_) throw std::system_error(asio::error::operation_aborted);
    }
    if (self->error_) std::rethrow_exception(self->error_);
    if constexpr (std::is_void_v<T>)
      co_return;
    else
      co_return *self->value_;
  }

  asio::steady_timer done_;  // cancelled at the landing, which wakes every waiter
  bool landed_ = false;
  std::optional<Value> value_;
  std::exception_ptr error_;
};

// The flight in `slot` when one is still under way, else a new one of `run`
// put there.
template <class T, class F>
std::shared_ptr<Flight<T>> joinOrStart(std::shared_ptr<Flight<T>>& slot, const Serial& owner, F run) {
  if (!slot || slot->landed()) slot = Flight<T>::start(owner, std::move(run));
  return slot;
}

}  // namespace kelvo::async
