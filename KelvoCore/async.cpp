#include "KelvoCore/async.h"

#include <algorithm>

namespace kelvo::async {
namespace {

class SystemClock final : public Clock {
 public:
  double now() const override {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(t).count();
  }
  TimePoint monotonic() const override { return std::chrono::steady_clock::now(); }
  awaitable<bool> sleep(Duration d) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(as_tuple(use_awaitable));
    co_return !ec;
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(double wallStart) : wallStart_(wallStart) {}

double ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wallStart_ + std::chrono::duration<double>(elapsed_).count();
}

TimePoint ManualClock::monotonic() const {
  std::lock_guard lock(mutex_);
  return TimePoint{} + elapsed_;
}

awaitable<bool> ManualClock::sleep(Duration d) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  auto fired = std::make_shared<bool>(false);
  {
    std::lock_guard lock(mutex_);
    if (d <= Duration::zero()) co_return true;
    sleepers_.push_back({TimePoint{} + elapsed_ + d, timer, fired});
  }
  co_await timer->async_wait(as_tuple(use_awaitable));
  std::lock_guard lock(mutex_);
  std::erase_if(sleepers_, [&](const Sleeper& s) { return s.timer == timer; });
  co_return *fired;
}

void ManualClock::advance(Duration d) {
  std::vector<Sleeper> due;
  {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
    auto now = TimePoint{} + elapsed_;
    for (auto& s : sleepers_)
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
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !*s.fired; }));
}

}  // namespace kelvo::async
