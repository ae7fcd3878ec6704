#include "KelvoCore/async.h"

#include <algorithm>

#include "KelvoCore/boot_timer.h"

namespace kelvo::async {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(t).count();
  }
  TimePoint monotonic() const override { return std::chrono::steady_clock::now(); }
  // On the boot clock: a sleep counts the time the machine was suspended.
  awaitable<bool> sleep(Duration d) override {
    BootTimer timer(co_await asio::this_coro::executor);
    const Duration now = sinceBoot();
    const Duration deadline = d > Duration::max() - now ? Duration::max() : now + d;
    const bool fired = co_await timer.waitUntil(deadline);
    co_return fired;
  }
};

}  // namespace

Clock& systemClock() {
  // Never destroyed: a thread still sleeping when the process exits keeps it.
  static auto* clock = new SystemClock;
  return *clock;
}

ManualClock::ManualClock(double wallStart) : state_(std::make_shared<State>()) { state_->wallStart = wallStart; }

double ManualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wallStart + std::chrono::duration<double>(state_->elapsed).count();
}

TimePoint ManualClock::monotonic() const {
  std::lock_guard lock(state_->mutex);
  return TimePoint{} + state_->elapsed;
}

awaitable<bool> ManualClock::sleep(Duration d) {
  auto state = state_;  // not `this`: see State
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  auto fired = std::make_shared<bool>(false);
  {
    std::lock_guard lock(state->mutex);
    if (d <= Duration::zero()) co_return true;
    state->sleepers.push_back({TimePoint{} + state->elapsed + d, timer, fired});
  }
  co_await timer->async_wait(as_tuple(use_awaitable));
  std::lock_guard lock(state->mutex);
  std::erase_if(state->sleepers, [&](const Sleeper& s) { return s.timer == timer; });
  co_return *fired;
}

void ManualClock::advance(Duration d) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->elapsed += d;
    auto now = TimePoint{} + state_->elapsed;
    for (auto& s : state_->sleepers)
      if (s.due <= now && !*s.fired) {
        *s.fired = true;
        due.push_back(s);
      }
  }
  // Wake in deadline order; timers are not thread-safe, so each is woken on its executor.
  std::stable_sort(due.begin(), due.end(), [](const Sleeper& a, const Sleeper& b) { return a.due < b.due; });
  for (auto& s : due) asio::post(s.timer->get_executor(), [t = s.timer] { t->cancel(); });
}

size_t ManualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<size_t>(std::count_if(state_->sleepers.begin(), state_->sleepers.end(),
                                           [](const Sleeper& s) { return !*s.fired; }));
}

}  // namespace kelvo::async
