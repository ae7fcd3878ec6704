#include "KelvoCore/boot_timer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace kelvo::async {
namespace {

// The smallest armed value: a zero it_value would disarm the timer and the
// wait would never end.
constexpr Duration kEarliest = std::chrono::nanoseconds(1);

itimerspec absoluteAt(Duration deadline) {
  if (deadline < kEarliest) deadline = kEarliest;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline).count();
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return spec;
}

int makeTimerfd() {
  const int fd = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  return fd;
}

}  // namespace

Duration sinceBoot() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

BootTimer::BootTimer(const Executor& ex) : fd_(ex, makeTimerfd()) {}

awaitable<bool> BootTimer::waitUntil(Duration deadline) {
  const itimerspec spec = absoluteAt(deadline);
  if (::timerfd_settime(fd_.native_handle(), TFD_TIMER_ABSTIME, &spec, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "timerfd_settime");
  for (;;) {
    auto [ec] = co_await fd_.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) co_return false;
    if (ec && ec != std::errc::interrupted) throw std::system_error(ec);
    uint64_t expirations = 0;
    // EAGAIN: woken without an expiry (another waiter read it); wait again.
    if (::read(fd_.native_handle(), &expirations, sizeof expirations) == sizeof expirations) co_return true;
  }
}

void BootTimer::cancel() { fd_.cancel(); }

}  // namespace kelvo::async
