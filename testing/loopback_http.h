#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a free port) for tests of our own
// outbound requests. One connection at a time, one exchange per connection
// ("Connection: close"); it records every request it read, so a test can
// prove what never arrived.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvo::testing {

struct HTTPExchange {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool hasHeader(const std::string& name) const;
};

struct HTTPReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class LoopbackHTTPServer {
 public:
  using Handler = std::function<HTTPReply(const HTTPExchange&)>;
  explicit LoopbackHTTPServer(Handler handler);
  ~LoopbackHTTPServer();
  LoopbackHTTPServer(const LoopbackHTTPServer&) = delete;
  LoopbackHTTPServer& operator=(const LoopbackHTTPServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;
  std::vector<HTTPExchange> received() const;

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HTTPExchange> received_;
  std::thread thread_;
};

}  // namespace kelvo::testing
