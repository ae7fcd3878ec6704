#pragma once
// A TCP relay on 127.0.0.1 that can drop the network as a pulled cable
// does: `cut` freezes every open connection (nothing more passes either
// way, and neither end is told: no FIN, no reset) and refuses new ones at
// once, as a host that is down; `restore` relays new connections again. A
// frozen connection stays frozen, its sockets open, until the relay goes.
// `drop` cuts as well, and resets the client's end of every open
// connection at once (a router that lost its state): ssh ends without
// waiting for its keep-alives, while the server's end hears nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace kelvo::testing {

class StallingProxy {
 public:
  explicit StallingProxy(int target) : target_(target) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~StallingProxy() {
    done_ = true;
    thread_.join();
    for (const Pair& p : pairs_) {
      if (p.a >= 0) ::close(p.a);
      ::close(p.b);
    }
    ::close(listener_);
  }
  StallingProxy(const StallingProxy&) = delete;
  StallingProxy& operator=(const StallingProxy&) = delete;

  int port() const { return port_; }
  void cut() { cut_ = true; }
  void restore() { cut_ = false; }
  // Returns once the resets are sent.
  void drop() {
    cut_ = true;
    drop_ = true;
    while (drop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

 private:
  struct Pair {
    int a, b;
    bool frozen = false;
    bool closed = false;
  };

  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
  }

  void accept() {
    const int a = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (a < 0) return;
    if (cut_) {
      ::close(a);
      return;
    }
    const int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(target_);
    if (::connect(b, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(a);
      ::close(b);
      return;
    }
    pairs_.push_back({a, b});
  }

  // Copies what `from` has to `to`; false once `from` has ended.
  static bool relay(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::write(to, buffer + sent, static_cast<size_t>(n - sent));
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  // A zero linger makes the close send a reset, not an orderly end.
  void resetClients() {
    for (Pair& p : pairs_) {
      if (p.a < 0) continue;
      const linger now{1, 0};
      ::setsockopt(p.a, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(p.a);
      p.a = -1;
    }
  }

  void loop() {
    while (!done_) {
      if (cut_)
        for (Pair& p : pairs_) p.frozen = true;
      if (drop_) {
        resetClients();
        drop_ = false;
      }
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<Pair*> owners{nullptr};
      for (Pair& p : pairs_) {
        if (p.frozen || p.closed) continue;
        fds.push_back({p.a, POLLIN, 0});
        owners.push_back(&p);
        fds.push_back({p.b, POLLIN, 0});
        owners.push_back(&p);
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) accept();
      for (size_t i = 1; i < fds.size(); ++i) {
        Pair* p = owners[i];
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || p->closed || cut_) continue;
        const int other = fds[i].fd == p->a ? p->b : p->a;
        if (!relay(fds[i].fd, other)) {
          ::shutdown(p->a, SHUT_RDWR);
          ::shutdown(p->b, SHUT_RDWR);
          p->closed = true;
        }
      }
    }
  }

  int target_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> cut_{false};
  std::atomic<bool> drop_{false};
  std::deque<Pair> pairs_;  // the relay thread's only; a new one moves none of the others
  std::thread thread_;
};

}  // namespace kelvo::testing
