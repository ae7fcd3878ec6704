#include "KelvoCore/hand_off.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>

namespace kelvo::async {

ThreadSignal::ThreadSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ThreadSignal::~ThreadSignal() { ::close(fd_); }

void ThreadSignal::raise() {
  raised_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

awaitable<void> ThreadSignal::raised() {
  // The caller's own descriptor: closing it when the wait ends (or its frame
  // is destroyed with the io_context) leaves the worker's untouched.
  const int own = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (own < 0) throw std::system_error(errno, std::generic_category(), "dup");
  asio::posix::stream_descriptor ready(co_await asio::this_coro::executor);
  std::error_code assigned;
  ready.assign(own, assigned);
  if (assigned) {
    ::close(own);
    throw std::system_error(assigned);
  }
  for (;;) {
    auto [ec] = co_await ready.async_wait(asio::posix::stream_descriptor::wait_read, as_tuple(use_awaitable));
    if (!ec && raised_.load(std::memory_order_acquire)) co_return;
    if (ec && ec != std::errc::interrupted) throw std::system_error(ec);
  }
}

}  // namespace kelvo::async
