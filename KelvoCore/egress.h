#pragma once
// Egress: the one gate for outbound HTTP made by our own code.
//  - A request leaves only for a host on the allow-list (names lower-cased,
//    matched exactly: a subdomain is another host), and only over https;
//    plain http is let through for "localhost", "127.0.0.1" and "::1" only.
//  - Every attempt, let through or refused, joins an in-memory log that keeps
//    the newest 500 with the caller's stated purpose.
//  - Redirects are never followed: an allowed host could otherwise send the
//    request to a host that is not allowed. The caller gets the 3xx itself.
//  - No cookie engine and no cache: every transfer starts from nothing.
//  - The URL that was checked is the very handle libcurl sends, so the check
//    and the transfer can never read a URL differently.
// The allow-list and the log sit behind one lock, so neither changes under a
// check; the transfer itself runs outside it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "KelvoCore/async.h"
#include "KelvoCore/errors.h"
#include "KelvoCore/fields.h"

namespace kelvo {

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  std::optional<std::string> url;
  std::string method = "GET";
  HTTPHeaders headers;
  std::string body;
  double timeout = 60;                   // seconds for the whole transfer
  size_t maxBytes = 64u * 1024 * 1024;   // a larger body ends the transfer
  friend bool operator==(const HTTPRequest&, const HTTPRequest&) = default;
};

struct HTTPResponse {
  long status = 0;
  std::string url;       // the URL that answered (never a redirect's target)
  HTTPHeaders headers;   // of the final response, in the order received
  std::string body;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  friend bool operator==(const HTTPResponse&, const HTTPResponse&) = default;
};

class Egress {
 public:
  static constexpr size_t kLogLimit = 500;

  struct Record {
    std::string host;
    std::string purpose;
    double at = 0;
    bool allowed = false;
    static constexpr auto fields() {
      return std::tuple{field("host", &Record::host), field("purpose", &Record::purpose),
                        field("at", &Record::at), field("allowed", &Record::allowed)};
    }
    friend bool operator==(const Record&, const Record&) = default;
  };

  // A request the gate turned down, or an answer that was not HTTP.
  class Failure : public UserError {
   public:
    enum class Kind { notAllowed, badResponse };
    static Failure notAllowed(const std::string& host);
    static Failure badResponse();
    Kind kind() const { return kind_; }
    const std::string& host() const { return host_; }

   private:
    Failure(Kind kind, std::string host, const std::string& sentence);
    Kind kind_;
    std::string host_;
  };

  // The transfer failed (name lookup, connection, TLS, timeout, size limit).
  class TransportError : public std::runtime_error {
   public:
    TransportError(int curlCode, const std::string& message)
        : std::runtime_error(message), code_(curlCode) {}
    int curlCode() const { return code_; }

   private:
    int code_;
  };

  explicit Egress(const async::Clock& clock = async::systemClock());
  ~Egress();
  Egress(const Egress&) = delete;
  Egress& operator=(const Egress&) = delete;

  // The process's one gate, made on first use.
  static Egress& shared();

  void allow(const std::vector<std::string>& hosts);
  void revoke(const std::vector<std::string>& hosts);
  std::vector<std::string> allowed() const;  // sorted
  std::vector<Record> log() const;           // oldest first

  // Checks, logs and sends; the caller's coroutine resumes on its own
  // executor. Any status, 3xx included, is returned, not thrown. Throws
  // Failure (refused, not HTTP) or TransportError.
  async::awaitable<HTTPResponse> data(HTTPRequest request, std::string purpose);
  // The same, blocking the calling thread for the transfer.
  HTTPResponse send(const HTTPRequest& request, std::string_view purpose);

 private:
  struct Checked;
  Checked admit(const HTTPRequest& request, std::string_view purpose);

  const async::Clock& clock_;
  mutable std::mutex mutex_;
  std::set<std::string> allowlist_;
  std::deque<Record> records_;
  struct Workers;
  std::unique_ptr<Workers> workers_;
};

}  // namespace kelvo

template <>
struct std::hash<kelvo::Egress::Record> {
  size_t operator()(const kelvo::Egress::Record& r) const noexcept;
};
