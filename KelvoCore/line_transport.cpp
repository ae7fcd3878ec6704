#include "KelvoCore/line_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "KelvoCore/log.h"

namespace kelvo {
namespace {

using async::as_tuple;
using async::awaitable;
using async::use_awaitable;
using Protocol = asio::local::stream_protocol;
using Socket = Protocol::socket;
using Strand = asio::strand<async::Executor>;

constexpr size_t kMaxPathBytes = 103;
// A connection's read buffer keeps up to this much room between lines.
constexpr size_t kKeptBufferBytes = 4 * 1024 * 1024;
constexpr std::string_view kLog = "socket";

std::error_code sysCode(int code) { return {code, std::system_category()}; }

// The socket address; throws PathTooLong, or Sys with EINVAL for a path that
// would name an abstract socket (empty, or holding a NUL), which has no file
// permissions.
Protocol::endpoint endpointFor(const std::string& path, const char* operation) {
  if (path.size() > kMaxPathBytes) throw SocketError(SocketError::PathTooLong{path});
  if (path.empty() || path.find('\0') != std::string::npos) throw SocketError::sys(operation, EINVAL);
  return Protocol::endpoint(path);
}

std::optional<PeerCredentials> peerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  PeerCredentials peer{static_cast<uint32_t>(cred.uid), std::nullopt};
  if (cred.pid >= 1) peer.pid = cred.pid;
  return peer;
}

// A listening socket never hangs up while it serves; one shut down from
// outside reports HUP for ever while accept says EAGAIN, so waiting on it
// again would spin.
bool listenerHungUp(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Failures of accept that pass: the next accept may well succeed.
bool transientAcceptError(int err) {
  switch (err) {
    case ECONNABORTED: case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EPROTO:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- errors ------------------------------------------------------------------

SocketError::SocketError(Case c) : UserError(describe(c)), case_(std::move(c)) {}

std::string SocketError::describe(const Case& c) {
  if (auto* p = std::get_if<PathTooLong>(&c)) return "socket path too long: " + p->path;
  if (auto* s = std::get_if<Sys>(&c)) return s->operation + ": " + std::system_category().message(s->code);
  return "peer is a different user";
}

void ignoreBrokenPipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// ---- framing -----------------------------------------------------------------

std::optional<std::string> LineBuffer::next() {
  while (scanned_ < size_) {
    char* start = data_.get();
    auto* nl = static_cast<char*>(std::memchr(start + scanned_, '\n', size_ - scanned_));
    if (nl == nullptr) {
      scanned_ = size_;
      break;
    }
    size_t end = static_cast<size_t>(nl - start);
    std::string line(start + head_, end - head_);
    head_ = scanned_ = end + 1;
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

void LineBuffer::reserve(size_t bytes) {
  if (bytes <= capacity_) return;
  size_t grown = std::max({bytes, 2 * capacity_, readChunk});
  auto fresh = std::make_unique_for_overwrite<char[]>(grown);
  if (size_ > 0) std::memcpy(fresh.get(), data_.get(), size_);
  data_ = std::move(fresh);
  capacity_ = grown;
}

std::span<char> LineBuffer::prepare() {
  if (head_ > 0) {
    std::memmove(data_.get(), data_.get() + head_, size_ - head_);
    size_ -= head_;
    scanned_ -= head_;
    head_ = 0;
  }
  // Give back the room of a huge line once it has gone.
  if (size_ == 0 && capacity_ > kKeptBufferBytes) {
    data_.reset();
    capacity_ = 0;
  }
  size_t room = std::min(readChunk, maxLine_ + 1 - size_);
  reserve(size_ + room);
  return {data_.get() + size_, room};
}

// ---- connection --------------------------------------------------------------

struct LineConnection::Impl : std::enable_shared_from_this<Impl> {
  struct Waiter {
    explicit Waiter(const Strand& s) : timer(s, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool done = false;
    std::error_code error;
  };
  struct Outgoing {
    std::string line;                // the line feed is added on the wire
    std::shared_ptr<Waiter> waiter;  // null for enqueued lines
    // A line written in three pieces: `line`, then these.
    std::shared_ptr<const std::string> middle;
    std::string after;
    size_t size() const { return line.size() + (middle ? middle->size() : 0) + after.size() + 1; }
  };

  Impl(Strand s, int fd, PeerCredentials p, size_t limit)
      : strand(std::move(s)), socket(strand, Protocol(), fd), peer(std::move(p)), limit(limit), buffer(limit) {}

  Strand strand;
  Socket socket;
  const PeerCredentials peer;
  const size_t limit;
  std::atomic<bool> closing{false};

  // Owned by the strand.
  LineBuffer buffer;
  bool closed = false, ended = false, reading = false, writing = false;
  std::error_code writeError;
  std::deque<Outgoing> queue;
  size_t unsentQueued = 0;

  awaitable<std::optional<std::string>> readOnStrand();
  awaitable<void> sendOnStrand(std::string line);
  void push(Outgoing out);
  awaitable<void> writeQueued();
  void finish(Outgoing& out, std::error_code ec);
  void closeOnStrand();
  void releaseIfIdle();
};

namespace {

// Marks the connection's reader busy for the life of one read.
struct ReadingScope {
  explicit ReadingScope(LineConnection::Impl& c) : conn(c) { conn.reading = true; }
  ~ReadingScope() {
    conn.reading = false;
    conn.releaseIfIdle();
  }
  LineConnection::Impl& conn;
};

}  // namespace

awaitable<std::optional<std::string>> LineConnection::Impl::readOnStrand() {
  if (reading) throw std::logic_error("LineConnection: one reader at a time");
  ReadingScope scope(*this);
  for (;;) {
    if (ended || closed) co_return std::nullopt;
    if (auto line = buffer.next()) co_return line;
    if (buffer.overLimit()) {
      ended = true;
      throw SocketError::sys("read", EMSGSIZE);
    }
    auto room = buffer.prepare();
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), as_tuple(use_awaitable));
    buffer.commit(n);
    if (!ec) continue;
    ended = true;
    // End of file drops an unterminated last line; our own close is no error.
    if (ec == asio::error::eof || closed) co_return std::nullopt;
    throw SocketError::sys("read", ec.value());
  }
}

awaitable<void> LineConnection::Impl::sendOnStrand(std::string line) {
  if (closed) throw SocketError::sys("write", EPIPE);
  if (writeError) throw SocketError::sys("write", writeError.value());
  auto waiter = std::make_shared<Waiter>(strand);
  push({std::move(line), waiter, nullptr, {}});
  if (!waiter->done) co_await waiter->timer.async_wait(as_tuple(use_awaitable));
  if (!waiter->done) throw SocketError::sys("write", ECANCELED);
  if (waiter->error) throw SocketError::sys("write", waiter->error.value());
}

void LineConnection::Impl::push(Outgoing out) {
  if (!out.waiter) {
    unsentQueued += out.size();
    if (unsentQueued > maxUnsentQueued) {
      log::error(kLog, "closing a connection whose peer stopped reading");
      closeOnStrand();
    }
  }
  queue.push_back(std::move(out));
  if (writing) return;
  writing = true;
  asio::co_spawn(strand, [self = shared_from_this()] { return self->writeQueued(); }, asio::detached);
}

// The one writer: takes everything queued and writes it, each line followed
// by a line feed, in one gathered write, until the queue stays empty.
awaitable<void> LineConnection::Impl::writeQueued() {
  while (!queue.empty()) {
    std::vector<Outgoing> batch(std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
    queue.clear();
    std::error_code ec = writeError;
    if (!ec && closed) ec = sysCode(EPIPE);
    if (!ec) {
      static constexpr char kLineFeed = '\n';
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(4 * batch.size());
      for (const auto& out : batch) {
        buffers.push_back(asio::buffer(out.line));
        if (out.middle) {
          buffers.push_back(asio::buffer(*out.middle));
          buffers.push_back(asio::buffer(out.after));
        }
        buffers.push_back(asio::buffer(&kLineFeed, 1));
      }
      auto [e, n] = co_await asio::async_write(socket, buffers, as_tuple(use_awaitable));
      ec = e;
      // A line may be cut on the wire: nothing more can follow it.
      if (ec) writeError = closed ? sysCode(EPIPE) : ec;
    }
    for (auto& out : batch) finish(out, writeError ? writeError : ec);
  }
  writing = false;
  releaseIfIdle();
}

void LineConnection::Impl::finish(Outgoing& out, std::error_code ec) {
  if (!out.waiter) {
    unsentQueued -= out.size();
    return;
  }
  out.waiter->done = true;
  out.waiter->error = ec;
  out.waiter->timer.cancel();
}

void LineConnection::Impl::closeOnStrand() {
  if (closed) return;
  closed = true;
  closing = true;
  std::error_code ignored;
  // Wakes a pending read with end of file and fails a pending write.
  socket.shutdown(Socket::shutdown_both, ignored);
  releaseIfIdle();
}

// The descriptor goes only when no operation can still be using its number.
void LineConnection::Impl::releaseIfIdle() {
  if (!closed || reading || writing || !socket.is_open()) return;
  std::error_code ignored;
  socket.close(ignored);
}

LineConnection::LineConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LineConnection::~LineConnection() { close(); }

// The public operations hand the work to the strand and return its
// awaitable. They are deliberately not coroutines: g++ 12 destroys a lambda
// temporary inside a co_await expression twice.
awaitable<std::optional<std::string>> LineConnection::readLine() {
  return asio::co_spawn(impl_->strand, [impl = impl_] { return impl->readOnStrand(); }, use_awaitable);
}

namespace {

// A line feed inside a line would split it into two frames on the other side.
std::string checked(std::string line) {
  if (line.find('\n') != std::string::npos) throw std::invalid_argument("a line to send holds a line feed");
  return line;
}

}  // namespace

awaitable<void> LineConnection::send(std::string line) {
  return asio::co_spawn(
      impl_->strand,
      [impl = impl_, line = checked(std::move(line))]() mutable { return impl->sendOnStrand(std::move(line)); },
      use_awaitable);
}

void LineConnection::enqueue(std::string line) {
  asio::dispatch(impl_->strand, [impl = impl_, line = checked(std::move(line))]() mutable {
    if (!impl->closed && !impl->writeError) impl->push({std::move(line), nullptr, nullptr, {}});
  });
}

void LineConnection::enqueue(std::string before, std::shared_ptr<const std::string> middle, std::string after) {
  asio::dispatch(impl_->strand, [impl = impl_, before = checked(std::move(before)), middle = std::move(middle),
                                 after = checked(std::move(after))]() mutable {
    if (!impl->closed && !impl->writeError)
      impl->push({std::move(before), nullptr, std::move(middle), std::move(after)});
  });
}

void LineConnection::close() {
  if (impl_->closing.exchange(true)) return;
  asio::dispatch(impl_->strand, [impl = impl_] { impl->closeOnStrand(); });
}

bool LineConnection::closed() const { return impl_->closing.load(); }
const PeerCredentials& LineConnection::peer() const { return impl_->peer; }
size_t LineConnection::lineLimit() const { return impl_->limit; }

namespace {

std::shared_ptr<LineConnection> makeConnection(const async::Executor& ex, int fd, PeerCredentials peer,
                                               size_t maxLine) {
  auto impl = std::make_shared<LineConnection::Impl>(asio::make_strand(ex), fd, std::move(peer), maxLine);
  return std::make_shared<LineConnection>(std::move(impl));
}

}  // namespace

// ---- server ------------------------------------------------------------------

struct LineServer::State : std::enable_shared_from_this<State> {
  State(const async::Executor& ex, std::string p, async::Clock& c)
      : executor(ex), strand(asio::make_strand(ex)), acceptor(strand), path(std::move(p)), clock(c) {}

  async::Executor executor;
  Strand strand;
  Protocol::acceptor acceptor;
  const std::string path;
  async::Clock& clock;
  std::atomic<bool> closing{false};
  struct stat file {};  // the socket file this server made

  void open();
  awaitable<std::shared_ptr<LineConnection>> acceptOnStrand();
  std::shared_ptr<LineConnection> admit(int fd);
  bool fileIsOurs() const;
};

namespace {

// A listening descriptor, close-on-exec from the start so no spawned agent
// inherits it.
int listeningSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw SocketError::sys("socket", errno);
  return fd;
}

}  // namespace

void LineServer::State::open() {
  auto endpoint = endpointFor(path, "bind");
  ::unlink(path.c_str());  // a stale socket of an earlier run
  int fd = listeningSocket();
  std::error_code ec;
  acceptor.assign(Protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw SocketError::sys("socket", ec.value());
  }
  // The file that bind makes takes the socket's mode, so it is never wider
  // than 0600, whatever the umask.
  ::fchmod(fd, 0600);
  if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0)
    throw SocketError::sys("bind", errno);
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    throw SocketError::sys("listen", err);
  }
  ::stat(path.c_str(), &file);
}

bool LineServer::State::fileIsOurs() const {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

// Credentials are read before any byte of the peer: another user's process
// is closed unread.
std::shared_ptr<LineConnection> LineServer::State::admit(int fd) {
  auto peer = peerCredentials(fd);
  if (!peer || peer->uid != ::geteuid()) {
    ::close(fd);
    log::info(kLog, peer ? "refused a peer of another user" : "refused a peer without credentials");
    return nullptr;
  }
  return makeConnection(executor, fd, *peer, LineConnection::maxLine);
}

awaitable<std::shared_ptr<LineConnection>> LineServer::State::acceptOnStrand() {
  constexpr auto kFirstBackoff = std::chrono::milliseconds(50), kLastBackoff = std::chrono::milliseconds(1000);
  async::Duration backoff = kFirstBackoff;
  while (!closing && acceptor.is_open()) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      backoff = kFirstBackoff;
      if (auto conn = admit(fd)) co_return conn;
      continue;
    }
    int err = errno;
    if (err == EINTR) continue;
    if ((err == EAGAIN || err == EWOULDBLOCK) && listenerHungUp(acceptor.native_handle())) {
      if (!closing) log::error(kLog, "accept failed, no longer accepting: the socket was shut down");
      break;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      co_await acceptor.async_wait(Protocol::acceptor::wait_read, as_tuple(use_awaitable));
    } else if (transientAcceptError(err)) {
      if (backoff == kFirstBackoff) log::error(kLog, "accept failed, retrying: " + std::system_category().message(err));
      co_await clock.sleep(backoff);
      backoff = std::min<async::Duration>(backoff * 2, kLastBackoff);
    } else {
      if (!closing) log::error(kLog, "accept failed, no longer accepting: " + std::system_category().message(err));
      break;
    }
  }
  co_return nullptr;
}

LineServer::LineServer(async::Executor ex, std::string path, async::Clock& clock)
    : state_(std::make_shared<State>(ex, std::move(path), clock)) {
  ignoreBrokenPipe();
  state_->open();
}

LineServer::~LineServer() { close(); }

awaitable<std::shared_ptr<LineConnection>> LineServer::accept() {
  return asio::co_spawn(state_->strand, [state = state_] { return state->acceptOnStrand(); }, use_awaitable);
}

void LineServer::close() {
  if (state_->closing.exchange(true)) return;
  if (state_->fileIsOurs()) ::unlink(state_->path.c_str());
  asio::dispatch(state_->strand, [state = state_] {
    std::error_code ignored;
    state->acceptor.close(ignored);
  });
}

const std::string& LineServer::path() const { return state_->path; }

// ---- client ------------------------------------------------------------------

namespace LineClient {

std::shared_ptr<LineConnection> connect(const async::Executor& ex, const std::string& path, size_t maxLine) {
  ignoreBrokenPipe();
  auto endpoint = endpointFor(path, "connect");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw SocketError::sys("socket", errno);
  // A Unix socket connects at once or fails: EAGAIN means the daemon's
  // backlog is full, which the caller sees as no answer.
  int rc;
  do rc = ::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  while (rc != 0 && errno == EINTR);
  auto peer = rc == 0 ? peerCredentials(fd) : std::nullopt;
  if (!peer) {
    int err = errno;
    ::close(fd);
    throw SocketError::sys("connect", err);
  }
  if (peer->uid != ::geteuid()) {
    ::close(fd);
    throw SocketError(SocketError::PeerNotOwner{});
  }
  return makeConnection(ex, fd, *peer, maxLine);
}

}  // namespace LineClient

}  // namespace kelvo
