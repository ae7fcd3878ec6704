#include "KelvoCore/egress.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "KelvoCore/brand.h"
#include "KelvoCore/hand_off.h"

namespace kelvo {
namespace {

constexpr std::array<std::string_view, 3> kLoopback = {"localhost", "127.0.0.1", "::1"};
// Transfers waiting on the network at once; more queue behind them.
constexpr int kWorkerThreads = 2;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool sameText(std::string_view a, std::string_view b) { return lowered(a) == lowered(b); }

bool isLoopback(std::string_view host) {
  return std::find(kLoopback.begin(), kLoopback.end(), host) != kLoopback.end();
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string> urlComponent(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

// The host as the request names it, lower-cased, an IPv6 literal without its
// brackets; empty when there is no URL or it names no host.
std::string hostOf(CURLU* url) {
  auto host = urlComponent(url, CURLUPART_HOST);
  if (!host) return {};
  std::string h = lowered(*host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

struct Transfer {
  const HTTPRequest& request;
  HTTPResponse response;
  bool tooLarge = false;

  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    if (t->response.body.size() + n > t->request.maxBytes) {
      t->tooLarge = true;
      return 0;  // makes libcurl end the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->response.headers.clear();  // an interim 1xx came first
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return n;
  }
};

curl_slist* headerList(const HTTPRequest& r) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || hasLineBreak(name) || hasLineBreak(value) || name.find(':') != std::string::npos)
      throw std::invalid_argument("an HTTP header name or value holds a line break or colon");
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(list);
      throw std::bad_alloc();
    }
    list = grown;
  }
  return list;
}

void setMethod(CURL* h, const HTTPRequest& r) {
  if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (hasLineBreak(r.method) || r.method.find(' ') != std::string::npos)
    throw std::invalid_argument("an HTTP method holds a space or line break");
  if (!r.body.empty() || r.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, r.body.c_str());
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
}

void configure(CURL* h, CURLU* url, bool loopback, const HTTPRequest& r, Transfer& t, char* errors) {
  curl_easy_setopt(h, CURLOPT_CURLU, url);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::clamp(r.timeout, 0.001, 86400.0) * 1000));
  std::string agent = std::string(Brand::name) + "/" + std::string(Brand::version);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());  // libcurl copies strings
  // A proxy from the environment must not see, or refuse, loopback traffic.
  if (loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  setMethod(h, r);
}

HTTPResponse perform(CURLU* url, bool loopback, const HTTPRequest& request) {
  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) throw Egress::TransportError(CURLE_FAILED_INIT, "the HTTP client could not start");
  std::unique_ptr<curl_slist, ListDeleter> headers(headerList(request));
  Transfer t{request, {}};
  char errors[CURL_ERROR_SIZE] = {};
  configure(h.get(), url, loopback, request, t, errors);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h.get());
  if (t.tooLarge) throw Egress::TransportError(CURLE_WRITE_ERROR, "the response is larger than allowed");
  if (rc != CURLE_OK) throw Egress::TransportError(rc, errors[0] ? errors : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) throw Egress::Failure::badResponse();
  t.response.status = status;
  char* effective = nullptr;
  curl_easy_getinfo(h.get(), CURLINFO_EFFECTIVE_URL, &effective);
  if (effective) t.response.url = effective;
  return std::move(t.response);
}

}  // namespace

std::optional<std::string> HTTPResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameText(n, name)) return v;
  return std::nullopt;
}

Egress::Failure::Failure(Kind kind, std::string host, const std::string& sentence)
    : UserError(sentence), kind_(kind), host_(std::move(host)) {}

Egress::Failure Egress::Failure::notAllowed(const std::string& host) {
  return Failure(Kind::notAllowed, host, host + " is not on " + std::string(Brand::name) + "'s allowlist");
}

Egress::Failure Egress::Failure::badResponse() { return Failure(Kind::badResponse, {}, "not an HTTP response"); }

struct Egress::Workers {
  asio::thread_pool pool{kWorkerThreads};
  ~Workers() { pool.join(); }
};

struct Egress::Checked {
  UrlHandle url;
  bool loopback = false;
};

Egress::Egress(const async::Clock& clock) : clock_(clock), workers_(std::make_unique<Workers>()) { initCurlOnce(); }

Egress::~Egress() = default;

Egress& Egress::shared() {
  static Egress gate;
  return gate;
}

void Egress::allow(const std::vector<std::string>& hosts) {
  std::lock_guard lock(mutex_);
  for (const auto& h : hosts) allowlist_.insert(lowered(h));
}

void Egress::revoke(const std::vector<std::string>& hosts) {
  std::lock_guard lock(mutex_);
  for (const auto& h : hosts) allowlist_.erase(lowered(h));
}

std::vector<std::string> Egress::allowed() const {
  std::lock_guard lock(mutex_);
  return {allowlist_.begin(), allowlist_.end()};
}

std::vector<Egress::Record> Egress::log() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

Egress::Checked Egress::admit(const HTTPRequest& request, std::string_view purpose) {
  Checked c;
  std::string host, scheme;
  if (request.url) {
    c.url.reset(curl_url());
    if (!c.url) throw std::bad_alloc();
    if (curl_url_set(c.url.get(), CURLUPART_URL, request.url->c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      host = hostOf(c.url.get());
      scheme = urlComponent(c.url.get(), CURLUPART_SCHEME).value_or("");
    }
  }
  c.loopback = isLoopback(host);
  std::lock_guard lock(mutex_);
  bool ok = !host.empty() && allowlist_.contains(host) && (scheme == "https" || (c.loopback && scheme == "http"));
  records_.push_back({host, std::string(purpose), clock_.now(), ok});
  while (records_.size() > kLogLimit) records_.pop_front();
  if (!ok) throw Failure::notAllowed(host);
  return c;
}

HTTPResponse Egress::send(const HTTPRequest& request, std::string_view purpose) {
  Checked c = admit(request, purpose);
  return perform(c.url.get(), c.loopback, request);
}

async::awaitable<HTTPResponse> Egress::data(HTTPRequest request, std::string purpose) {
  auto checked = std::make_shared<Checked>(admit(request, purpose));
  // The transfer blocks, so it runs on a worker and only its answer comes back.
  auto transfer = async::handOff<HTTPResponse>(
      [checked, request = std::move(request)] { return perform(checked->url.get(), checked->loopback, request); },
      [pool = &workers_->pool](auto job) { asio::post(*pool, std::move(job)); });
  // A named result: g++ 12 mishandles a co_await inside co_return.
  HTTPResponse response = co_await std::move(transfer);
  co_return response;
}

}  // namespace kelvo

size_t std::hash<kelvo::Egress::Record>::operator()(const kelvo::Egress::Record& r) const noexcept {
  size_t h = std::hash<std::string>{}(r.host);
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<std::string>{}(r.purpose));
  mix(std::hash<double>{}(r.at));
  mix(std::hash<bool>{}(r.allowed));
  return h;
}
