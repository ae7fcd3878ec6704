#include "testing/loopback_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace kelvo::testing {
namespace {

std::string lowered(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads until the head is complete and the body has Content-Length bytes.
bool readRequest(int fd, HTTPExchange& ex) {
  std::string buf;
  char chunk[4096];
  size_t headEnd = std::string::npos, need = 0;
  for (;;) {
    if (headEnd == std::string::npos && (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(buf.data(), headEnd);
      size_t lineEnd = head.find("\r\n");
      std::string_view first = head.substr(0, lineEnd);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 <= sp1) return false;
      ex.method = first.substr(0, sp1);
      ex.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      while (lineEnd != std::string_view::npos) {
        size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        std::string_view line = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        ex.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
        if (lowered(ex.headers.back().first) == "content-length") need = std::stoul(ex.headers.back().second);
      }
    }
    if (headEnd != std::string::npos && buf.size() >= headEnd + 4 + need) {
      ex.body = buf.substr(headEnd + 4, need);
      return true;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    // Not a request line (a TLS hello, say): hang up rather than wait.
    if (buf[0] < 'A' || buf[0] > 'Z') return false;
  }
}

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string render(const HTTPReply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " Status\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + r.body;
}

}  // namespace

bool HTTPExchange::hasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (lowered(k) == lowered(name)) return true;
  return false;
}

LoopbackHTTPServer::LoopbackHTTPServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("loopback server: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

LoopbackHTTPServer::~LoopbackHTTPServer() {
  char one = 1;
  [[maybe_unused]] auto n = ::write(wake_[1], &one, 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string LoopbackHTTPServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HTTPExchange> LoopbackHTTPServer::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void LoopbackHTTPServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    timeval patience{10, 0};  // a stuck client must not hang the test's end
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    answer(fd);
    ::close(fd);
  }
}

void LoopbackHTTPServer::answer(int fd) {
  HTTPExchange ex;
  if (!readRequest(fd, ex)) return;
  HTTPReply reply = handler_(ex);
  {
    std::lock_guard lock(mutex_);
    received_.push_back(ex);
  }
  writeAll(fd, render(reply));
}

}  // namespace kelvo::testing
