#pragma once
// The daemon's Unix-socket transport: newline-terminated lines both ways. It
// moves lines (without their line feed) and knows nothing of what they hold.
//  - Access: the socket file is made 0600 (fchmod before bind, so the process
//    umask is never touched) and lives in the data root, a 0700 folder. Each
//    peer's credentials are read with SO_PEERCRED right after accept, before
//    any of its bytes: a peer of another user is closed unread. The client
//    checks the daemon's user the same way.
//  - A peer's pid is optional: the kernel gives none for a peer in a pid
//    namespace we cannot see. Callers that gate on the pid must fail closed.
//  - Paths hold at most 103 bytes: Linux allows 107, but 103 fits the
//    sockaddr_un of every Unix, so a data root that works once works anywhere.
//  - Line limits: 8 MiB for lines the daemon reads; 256 MiB for the client,
//    which reads the snapshot reply, one line that grows with history. Reads
//    are 64 KiB and never past the limit, so a connection buffers at most one
//    line of the limit plus its line feed.
//  - Writes of a connection are whole lines queued on its strand and written
//    by one writer (gathered, MSG_NOSIGNAL), so lines of concurrent senders
//    never interleave and a vanished peer is an error, not a signal.
//  - A closed connection's descriptor is released only once no read or write
//    is in flight on it, so its number is never reused under a running reader.
// Everything here may be called from any thread; destroy connections and
// servers before the io_context that runs them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "KelvoCore/async.h"
#include "KelvoCore/errors.h"

namespace kelvo {

class SocketError : public UserError {
 public:
  struct PathTooLong {
    std::string path;
    bool operator==(const PathTooLong&) const = default;
  };
  struct Sys {
    std::string operation;  // "socket", "bind", "listen", "connect", "write", "read", ...
    int32_t code = 0;       // errno
    bool operator==(const Sys&) const = default;
  };
  struct PeerNotOwner {
    bool operator==(const PeerNotOwner&) const = default;
  };
  using Case = std::variant<PathTooLong, Sys, PeerNotOwner>;

  explicit SocketError(Case c);
  static SocketError sys(std::string operation, int code) { return SocketError(Sys{std::move(operation), code}); }

  const Case& value() const { return case_; }
  static std::string describe(const Case& c);

 private:
  Case case_;
};

// The process ignores SIGPIPE from here on (both programs do; idempotent).
void ignoreBrokenPipe();

// Splits received bytes into lines; pure, so the framing is testable without
// sockets. Empty lines are skipped. A line may hold at most `maxLine` bytes.
class LineBuffer {
 public:
  static constexpr size_t readChunk = 65536;

  explicit LineBuffer(size_t maxLine) : maxLine_(maxLine) {}

  // The next complete non-empty line, without its line feed.
  std::optional<std::string> next();
  // True when the unterminated bytes already pass the limit (check after
  // next() found no line).
  bool overLimit() const { return size_ - head_ > maxLine_; }
  // Room for one read: at most `readChunk` bytes, never past the limit.
  std::span<char> prepare();
  void commit(size_t n) { size_ += n; }

 private:
  void reserve(size_t bytes);

  std::unique_ptr<char[]> data_;  // not zero-filled: a large line is written once
  size_t capacity_ = 0;
  size_t head_ = 0;     // start of the unconsumed bytes
  size_t scanned_ = 0;  // bytes before this hold no line feed
  size_t size_ = 0;     // bytes received
  size_t maxLine_;
};

struct PeerCredentials {
  uint32_t uid = 0;
  std::optional<int32_t> pid;  // absent when the kernel reported none
  bool operator==(const PeerCredentials&) const = default;
};

// One connected socket. Shared: the reader, senders and close may sit on
// different tasks; the last reference closes it.
class LineConnection {
 public:
  // Limit of the lines the daemon reads.
  static constexpr size_t maxLine = 8 * 1024 * 1024;
  // Lines queued by `enqueue` and not yet written beyond this close the
  // connection: a peer that stopped reading must not grow the daemon.
  static constexpr size_t maxUnsentQueued = 64 * 1024 * 1024;

  struct Impl;
  explicit LineConnection(std::shared_ptr<Impl> impl);
  ~LineConnection();
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;

  // The next non-empty line; empty once the stream has ended (the peer
  // closed, possibly mid-line, or this side closed). Throws
  // SocketError::Sys "read" with the errno, EMSGSIZE for a line over the
  // limit; the stream has ended after a throw. One reader at a time.
  async::awaitable<std::optional<std::string>> readLine();

  // Writes `line` and a line feed, whole, and returns once it is written.
  // Throws Sys "write" with EPIPE once closed, or the errno of the failed
  // write (a failed write ends all writing: a line may be cut on the wire).
  // A line feed inside `line` is a caller's bug: std::invalid_argument.
  async::awaitable<void> send(std::string line);

  // Queues `line` after the lines queued before it and returns at once; a
  // failure is not reported here (pushed frames to a subscriber).
  void enqueue(std::string line);
  // The same for the line `before` + `middle` + `after`, whose long middle
  // is shared with other connections and written from where it lies. The
  // caller vouches that the middle holds no line feed.
  void enqueue(std::string before, std::shared_ptr<const std::string> middle, std::string after);

  // Shuts the socket down both ways: a pending readLine ends, later sends
  // throw. Idempotent.
  void close();
  bool closed() const;

  const PeerCredentials& peer() const;
  std::optional<int32_t> peerPID() const { return peer().pid; }
  size_t lineLimit() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The daemon's listening socket.
class LineServer {
 public:
  // Removes a stale file at `path`, then creates, binds (mode 0600) and
  // listens with a backlog of 16. Throws SocketError. Transient accept
  // failures (out of descriptors or memory, aborted handshakes) back off on
  // `clock`, from 50 ms doubling to 1 s.
  LineServer(async::Executor ex, std::string path, async::Clock& clock = async::systemClock());
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  // The next peer of this user; null once the server is closed. Peers of
  // another user are closed unread and never returned. One caller at a time.
  async::awaitable<std::shared_ptr<LineConnection>> accept();

  // Stops accepting and removes the socket file if it is still this
  // server's (a newer server may have replaced it). Idempotent.
  void close();

  const std::string& path() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

namespace LineClient {

// Limit of the lines the client reads from the daemon.
inline constexpr size_t maxLine = 256 * 1024 * 1024;

// Connects at once (a Unix socket never waits on connect; a full backlog is
// Sys "connect" EAGAIN); the connection runs on `ex`. Throws SocketError:
// PathTooLong, Sys "socket"/"connect", PeerNotOwner when another user's
// process listens there.
std::shared_ptr<LineConnection> connect(const async::Executor& ex, const std::string& path,
                                        size_t maxLine = LineClient::maxLine);

}  // namespace LineClient

}  // namespace kelvo
