/*
 * Implements one clock over Qt timers and the system's time, and another over a list of entries
 * that moves only when told to. In both, `after` returns a handle that refers weakly to its timer,
 * through a QPointer or a weak_ptr, so cancelling after the timer is gone does nothing. The manual
 * clock measures due times on its elapsed count and adds the wall start and steps only when `now`
 * is read, so a wall step neither fires nor delays a timer.
 */
#include "Orvane/clock.h"

#include <QDateTime>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <vector>

namespace orvane {

double QtClock::now() const { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

double QtClock::elapsed() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TimerHandle QtClock::after(Duration delay, std::function<void()> fire) {
  auto* timer = new QTimer;
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  // Rounded up, so the wait is not cut short: 1.2 ms becomes 2 ms, and a negative delay becomes 0.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(delay, Duration::zero()));
  // Deleted later, never inside its own signal: the callback usually drops
  // the handle that owns the timer.
  QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
    timer->deleteLater();
    fire();
  });
  timer->start(ms);
  QPointer<QTimer> guard(timer);
  // A callback that drops its own handle gets here while the timer still exists, so deleteLater
  // runs twice, which Qt allows.
  return TimerHandle([guard] {
    if (!guard) return;
    guard->stop();
    guard->deleteLater();
  });
}

struct ManualClock::State {
  struct Entry {
    uint64_t id;
    Duration due;
    std::function<void()> fire;
  };
  double wallStart;
  Duration wallStep{};
  Duration elapsed{};
  uint64_t nextID = 1;
  std::vector<Entry> entries;
};

ManualClock::ManualClock(double wallStart) : state_(std::make_shared<State>()) { state_->wallStart = wallStart; }

double ManualClock::now() const {
  return state_->wallStart + std::chrono::duration<double>(state_->elapsed + state_->wallStep).count();
}

double ManualClock::elapsed() const { return std::chrono::duration<double>(state_->elapsed).count(); }

void ManualClock::stepWall(Duration by) { state_->wallStep += by; }

TimerHandle ManualClock::after(Duration delay, std::function<void()> fire) {
  const uint64_t id = state_->nextID++;
  // The due time is absolute: 2 s asked for at elapsed 3 s is due at 5 s. Even a zero delay waits
  // for `advance` to fire it.
  state_->entries.push_back({id, state_->elapsed + std::max(delay, Duration::zero()), std::move(fire)});
  std::weak_ptr<State> weak = state_;
  return TimerHandle([weak, id] {
    if (auto state = weak.lock())
      std::erase_if(state->entries, [id](const State::Entry& e) { return e.id == id; });
  });
}

void ManualClock::advance(Duration by) {
  const Duration target = state_->elapsed + by;
  for (;;) {
    auto& entries = state_->entries;
    // Earliest first; equal times in the order they were started.
    auto next = std::min_element(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.due < b.due || (a.due == b.due && a.id < b.id);
    });
    if (next == entries.end() || next->due > target) break;
    // Time stands at the due moment while the callback runs, so a timer it starts counts from
    // there. In an advance of 5 s, a timer due at 2 s that starts another of 2 s sees that one
    // fire at 4 s.
    state_->elapsed = std::max(state_->elapsed, next->due);
    // Taken out and erased before the call: the callback may add or cancel entries, which would
    // invalidate `next`.
    auto fire = std::move(next->fire);
    entries.erase(next);
    fire();
  }
  state_->elapsed = target;
}

size_t ManualClock::pending() const { return state_->entries.size(); }

}  // namespace orvane
