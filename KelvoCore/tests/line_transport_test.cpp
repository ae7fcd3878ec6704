/*
 * Tests how bytes are cut into lines, first in memory and then over real Unix sockets. The buffer
 * tests push chosen chunks through prepare and commit and take lines out with next. The socket
 * tests use a fixture whose io_context runs on its own thread: coroutines are started there, and
 * the test thread blocks on their futures. Raw descriptors and forked children play the peer where
 * exact bytes, another process or another user matter. Failures are compared as SocketError values
 * that carry the failing call and its errno.
 */
#include "KelvoCore/line_transport.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;
using async::awaitable;
using testing::TempDir;

// Serves as both uid and gid for children that give up root. It must differ from the user running
// the test, which holds because those tests are skipped unless that user is root.
constexpr uint32_t kOtherUser = 65534;

// ---- framing -----------------------------------------------------------------

struct Fed {
  std::vector<std::string> lines;
  bool overLimit = false;
};

// Plays the part of a socket reader: copies as much of a chunk as the offered room takes, and
// collects finished lines between copies. Once the limit is passed, the rest of the input is
// dropped.
Fed feed(LineBuffer& buffer, const std::vector<std::string>& chunks) {
  Fed out;
  // The flag is read after next() has run dry, so complete lines ahead of an over-long one are
  // still collected: with a limit of 8, "ok" comes out before the nine digits after it raise the
  // flag.
  auto drain = [&] {
    while (auto line = buffer.next()) out.lines.push_back(*line);
    out.overLimit = buffer.overLimit();
  };
  for (std::string_view chunk : chunks) {
    while (!chunk.empty() && !out.overLimit) {
      drain();
      // The loop condition was tested before this drain, which may have raised the flag, so it is
      // checked again before more bytes go in.
      if (out.overLimit) break;
      auto room = buffer.prepare();
      size_t n = std::min(room.size(), chunk.size());
      std::memcpy(room.data(), chunk.data(), n);
      buffer.commit(n);
      chunk.remove_prefix(n);
    }
    // The bytes of the last commit have not been searched for lines yet.
    drain();
  }
  return out;
}

TEST(LineBuffer, SplitsReceivedBytesIntoLines) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    bool overLimit = false;
  };
  // The limit is 8 bytes without the line feed, so "1234" and "56789" fail at nine even though no
  // line has ended. In the seventh row 18 bytes arrive at once and pass, because lines already
  // finished do not count.
  const std::vector<Case> cases = {
      {"two lines in one read, in order", {"ab\ncd\n"}, {"ab", "cd"}},
      {"empty lines yield nothing", {"\n\nab\n\n"}, {"ab"}},
      {"a split line comes once, whole", {"ab", "c", "d\nef", "\n"}, {"abcd", "ef"}},
      {"an unterminated tail waits", {"ab\ncd"}, {"ab"}},
      {"a line of the limit passes", {"12345678\n"}, {"12345678"}},
      {"one byte over the limit fails", {"1234", "56789"}, {}, true},
      {"the limit counts only the waiting line", {"1234567\n12345678\n1"}, {"1234567", "12345678"}},
      {"lines before an over-long one still come", {"ok\n123456789"}, {"ok"}, true},
  };
  for (const auto& c : cases) {
    LineBuffer buffer(8);
    auto fed = feed(buffer, c.chunks);
    EXPECT_EQ(fed.lines, c.lines) << c.name;
    EXPECT_EQ(fed.overLimit, c.overLimit) << c.name;
  }
}

TEST(LineBuffer, EveryCutOfTheStreamGivesTheSameLines) {
  const std::string stream = "alpha\n\nbeta gamma\n\n\nz\n{\"id\":1}\n";
  const std::vector<std::string> expected = {"alpha", "beta gamma", "z", "{\"id\":1}"};
  // Two cut points make three pieces, any of which may be empty, so each line feed is at some
  // point the start, the end or the whole of a piece.
  for (size_t i = 0; i <= stream.size(); ++i)
    for (size_t j = i; j <= stream.size(); ++j) {
      LineBuffer buffer(64);
      auto fed = feed(buffer, {stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)});
      ASSERT_EQ(fed.lines, expected) << "cut at " << i << " and " << j;
    }
}

TEST(LineBuffer, LongLinesCrossManyReads) {
  // Too long for one read chunk, so the start of the line must be kept while the rest arrives; the
  // short line after it shows that no bytes are left over.
  const std::string big(3 * LineBuffer::readChunk + 17, 'x');
  LineBuffer buffer(LineConnection::maxLine);
  auto fed = feed(buffer, {big + "\nsmall\n"});
  ASSERT_EQ(fed.lines.size(), 2u);
  EXPECT_EQ(fed.lines[0], big);
  EXPECT_EQ(fed.lines[1], "small");
}

// ---- sockets -------------------------------------------------------------------

// A raw client socket, for writing exact bytes; only async-signal-safe calls,
// so forked children may use it.
int rawConnect(const std::string& path) {
  // The path must be at most 107 bytes, so that it and its closing NUL fit the 108 bytes of
  // sun_path on Linux.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the bytes, hence the loop, and a call interrupted by a signal is
// repeated. MSG_NOSIGNAL makes a vanished peer an ordinary error; SIGPIPE would by default kill
// the process.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Returns when the peer closes, so it blocks as long as the peer stays open. A read error also
// ends it, with whatever came before.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Also reaps the child. A child ended by a signal gives 128 plus the signal number, as in a shell:
// 137 for SIGKILL.
int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The group goes first, since a process that is no longer root may not change it. Setting the
// real, effective and saved ids together leaves no way back. The direct system calls avoid glibc's
// wrappers, which coordinate all threads of a process and do not suit a child forked from a
// threaded one.
bool dropToOtherUser() {
  return ::syscall(SYS_setresgid, kOtherUser, kOtherUser, kOtherUser) == 0 &&
         ::syscall(SYS_setresuid, kOtherUser, kOtherUser, kOtherUser) == 0;
}

SocketError::Sys sysError(std::string op, int code) { return {std::move(op), code}; }

// An io_context on its own thread; the test thread waits on futures.
class LineTransport : public ::testing::Test {
 protected:
  // stop() makes run() return even while coroutines still wait, so the join can finish. It must
  // finish before the members are destroyed, because the thread uses ctx_ and destroying a
  // joinable std::thread terminates the process.
  ~LineTransport() override {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }

  // Returns at once while the coroutine runs on the context's thread. An exception it throws is
  // kept in the future and comes out of get().
  template <class T>
  std::future<T> start(awaitable<T> a) {
    return asio::co_spawn(ctx_, std::move(a), asio::use_future);
  }
  // For the test thread only: called on the context's own thread, it would wait for work that this
  // same thread has to do.
  template <class T>
  T run(awaitable<T> a) {
    return start(std::move(a)).get();
  }

  std::shared_ptr<LineConnection> connect(size_t maxLine = LineClient::maxLine) {
    return LineClient::connect(ctx_.get_executor(), path_, maxLine);
  }

  // A server, and a connected client with the server's side of it.
  struct Pair {
    std::shared_ptr<LineConnection> client, server;
  };
  // The accept is started without waiting, since waiting for it before the connect would block
  // forever. No other client may be queued at the server, or the two ends would not belong
  // together.
  Pair connectedPair(LineServer& server, size_t clientMaxLine = LineClient::maxLine) {
    auto accepted = start(server.accept());
    auto client = connect(clientMaxLine);
    return {client, accepted.get()};
  }

  // Members are built in this order: the context, then the guard that keeps run() from returning
  // while idle, then the thread that calls run(). Putting thread_ earlier would let it use members
  // that do not exist yet.
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ctx_);
  std::thread thread_{[this] { ctx_.run(); }};
  TempDir dir_;
  std::string path_ = (dir_ / "kelvod.sock").string();
};

// Turns an expected SocketError into a value to compare; other exceptions pass through. The value
// returned after a missing throw is a filler, as the test has already been marked as failed.
template <class F>
SocketError::Case caught(F&& f) {
  try {
    f();
  } catch (const SocketError& e) {
    return e.value();
  }
  ADD_FAILURE() << "no SocketError";
  return SocketError::PeerNotOwner{};
}

TEST_F(LineTransport, PathsUpTo103BytesWork) {
  // Pads the folder's path with one long file name to exactly the wanted length. The folder's own
  // path must be shorter than that, or the unsigned subtraction wraps.
  auto pathOf = [&](size_t bytes) {
    auto prefix = dir_.path().string() + "/";
    return prefix + std::string(bytes - prefix.size(), 's');
  };
  auto p103 = pathOf(103), p104 = pathOf(104);
  {
    LineServer server(ctx_.get_executor(), p103);
    // No accept is running: the kernel completes the connection and leaves it in the listen queue.
    EXPECT_NE(LineClient::connect(ctx_.get_executor(), p103), nullptr);
  }
  auto tooLong = caught([&] { LineServer(ctx_.get_executor(), p104); });
  EXPECT_EQ(tooLong, SocketError::Case(SocketError::PathTooLong{p104}));
  EXPECT_EQ(SocketError::describe(tooLong), "socket path too long: " + p104);
  EXPECT_EQ(caught([&] { LineClient::connect(ctx_.get_executor(), p104); }), tooLong);
  // An empty path would bind an abstract socket, which has no permissions.
  EXPECT_EQ(caught([&] { LineServer(ctx_.get_executor(), ""); }), SocketError::Case(sysError("bind", EINVAL)));
}

TEST_F(LineTransport, SocketFileIsPrivateWhateverTheUmask) {
  // The mask can be read only by setting it, so this call also saves the value restored at the
  // end.
  const mode_t original = ::umask(022);
  for (mode_t mask : {0000, 0022, 0077}) {
    ::umask(mask);
    LineServer server(ctx_.get_executor(), path_);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mode must come out the same for a mask that removes nothing and for one that removes
    // group and other bits. The & 07777 cuts off the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    // umask returns the previous value, so setting the same mask again is a check that changes
    // nothing.
    EXPECT_EQ(::umask(mask), mask) << "the umask is left as it was";
  }
  ::umask(original);
}

TEST_F(LineTransport, FailuresNameTheCallAndTheError) {
  // A socket file that nobody listens on.
  int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  auto deaf = (dir_ / "deaf.sock").string();
  std::memcpy(addr.sun_path, deaf.c_str(), deaf.size() + 1);
  // Bound but never put into listening, so the file exists and connecting gives ECONNREFUSED,
  // where a missing file gives ENOENT.
  ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    const char* name;
    std::function<void()> act;
    SocketError::Sys expected;
    const char* text;
  };
  auto ex = ctx_.get_executor();
  const std::vector<Case> cases = {
      {"bind in a missing folder", [&] { LineServer(ex, (dir_ / "none/kelvod.sock").string()); },
       sysError("bind", ENOENT), "bind: No such file or directory"},
      {"connect with no socket file", [&] { LineClient::connect(ex, path_); }, sysError("connect", ENOENT),
       "connect: No such file or directory"},
      {"connect where nobody listens", [&] { LineClient::connect(ex, deaf); }, sysError("connect", ECONNREFUSED),
       "connect: Connection refused"},
  };
  for (const auto& c : cases) {
    auto error = caught(c.act);
    EXPECT_EQ(error, SocketError::Case(c.expected)) << c.name;
    EXPECT_EQ(SocketError::describe(error), c.text) << c.name;
  }
  ::close(bound);
}

TEST_F(LineTransport, PeersOfThisUserComeWithTheirPid) {
  LineServer server(ctx_.get_executor(), path_);
  auto accepted = start(server.accept());
  // Only the forking thread exists in the child, so the context's thread is gone there. The child
  // therefore uses raw calls and leaves by _exit, which skips the fixture's destructor and its
  // join.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = rawConnect(path_);
    // readToEnd returns once the parent closes, so the comparison also shows that nothing followed
    // "bye".
    bool ok = fd >= 0 && writeAll(fd, "hello from the child\n") && readToEnd(fd) == "bye\n";
    ::_exit(ok ? 0 : 1);
  }
  auto conn = accepted.get();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->peer().uid, ::geteuid());
  // The child never sends its pid, so it cannot have come from the bytes on the wire.
  EXPECT_EQ(conn->peerPID(), child);
  EXPECT_EQ(run(conn->readLine()), "hello from the child");
  run(conn->send("bye"));
  // The child reads until the stream ends, so without this close waitExit would hang.
  conn->close();
  EXPECT_EQ(waitExit(child), 0);

  // The client learns the daemon's pid the same way: here, this process.
  auto pair = connectedPair(server);
  EXPECT_EQ(pair.client->peerPID(), ::getpid());
  EXPECT_EQ(pair.server->peerPID(), ::getpid());
}

TEST_F(LineTransport, PeersOfAnotherUserAreClosedUnread) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  LineServer server(ctx_.get_executor(), path_);
  // Open the file permissions wide so that only the credential check stands
  // between the other user and the daemon.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(path_.c_str(), 0666);
  auto accepted = start(server.accept());
  pid_t child = ::fork();
  if (child == 0) {
    // The exit code tells how far the child got: 3 for no change of user, 2 for no connection, 1
    // for an answer received, 0 for a connection closed without one.
    if (!dropToOtherUser()) ::_exit(3);
    int fd = rawConnect(path_);
    if (fd < 0) ::_exit(2);
    // The result is ignored because the server may close before these bytes are written.
    writeAll(fd, "{\"id\":1,\"request\":{\"snapshot\":{}}}\n");
    char byte;
    ::_exit(::read(fd, &byte, 1) > 0 ? 1 : 0);  // closed, never answered
  }
  EXPECT_EQ(waitExit(child), 0);
  // The child has exited, so its connection is already settled. A zero wait then looks at the
  // pending accept without blocking.
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout) << "the other user's peer was yielded";
  // The same accept call now yields a peer of this user, so turning one peer away did not end it.
  auto mine = connect();
  auto conn = accepted.get();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->peerPID(), ::getpid());
}

TEST_F(LineTransport, ClientRefusesADaemonOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user";
  ::chmod(dir_.path().c_str(), 0711);
  // The temp folder's 0711 lets the other user pass through without listing it. The inner folder
  // is handed to that user, who needs write access to create the socket file there.
  auto folder = dir_ / "other";
  ::mkdir(folder.c_str(), 0700);
  ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  auto path = (folder / "kelvod.sock").string();
  // The child writes to ready once it listens, and then blocks on done until the parent closes its
  // end. This keeps the listener alive for the whole connect attempt.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (!dropToOtherUser()) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Listening is enough; the child never accepts, because the kernel completes the connect from
    // the queue.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(2);
    char byte = 'r';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(done[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char byte = 'd';
  // A child that fails early closes the last write end by exiting, so this read returns 0 and the
  // test fails instead of hanging. That works only because the parent closed its own copy of that
  // end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's daemon did not start";
  auto error = caught([&] { LineClient::connect(ctx_.get_executor(), path); });
  EXPECT_EQ(error, SocketError::Case(SocketError::PeerNotOwner{}));
  EXPECT_EQ(SocketError::describe(error), "peer is a different user");
  ::close(done[1]);  // lets the daemon go
  EXPECT_EQ(waitExit(child), 0);
  ::close(ready[0]);
}

TEST_F(LineTransport, LinesSplitAcrossReadsComeWhole) {
  LineServer server(ctx_.get_executor(), path_);
  auto accepted = start(server.accept());
  int fd = rawConnect(path_);
  auto conn = accepted.get();
  ASSERT_TRUE(writeAll(fd, "al"));
  ASSERT_TRUE(writeAll(fd, "pha\nbe"));
  EXPECT_EQ(run(conn->readLine()), "alpha");
  // "be" has been read already; the rest of its line comes in a later read.
  ASSERT_TRUE(writeAll(fd, "ta\n\n\ngam"));
  ASSERT_TRUE(writeAll(fd, "ma\n"));
  // The earlier "be" joins "ta". The two empty lines after it are skipped, and "gam" with "ma"
  // gives the next line.
  EXPECT_EQ(run(conn->readLine()), "beta");
  EXPECT_EQ(run(conn->readLine()), "gamma");
  ::close(fd);
  EXPECT_EQ(run(conn->readLine()), std::nullopt);
}

TEST_F(LineTransport, ServerLinesAreLimitedTo8MiB) {
  struct Case {
    const char* name;
    size_t length;
    bool terminated;
    bool fits;
  };
  const size_t limit = LineConnection::maxLine;
  const std::vector<Case> cases = {
      {"a line of exactly the limit", limit, true, true},
      {"one byte more without a line feed", limit + 1, false, false},
  };
  LineServer server(ctx_.get_executor(), path_);
  for (const auto& c : cases) {
    auto accepted = start(server.accept());
    int fd = rawConnect(path_);
    auto conn = accepted.get();
    // Reading starts before the write because 8 MiB is far more than a socket usually buffers;
    // with no reader, writeAll would block this thread.
    auto line = start(conn->readLine());
    ASSERT_TRUE(writeAll(fd, std::string(c.length, 'x') + (c.terminated ? "\n" : ""))) << c.name;
    if (c.fits) {
      // An ended stream is counted as length 0, so it fails the comparison instead of throwing on
      // an empty optional.
      EXPECT_EQ(line.get().value_or("").size(), c.length) << c.name;
    } else {
      EXPECT_EQ(caught([&] { line.get(); }), SocketError::Case(sysError("read", EMSGSIZE))) << c.name;
      // The error is given once; later reads report a plain end of stream.
      EXPECT_EQ(run(conn->readLine()), std::nullopt) << c.name << ": the stream has ended";
    }
    ::close(fd);
  }
}

TEST_F(LineTransport, ClientLimitIsAParameterAndAllowsLargeReplies) {
  LineServer server(ctx_.get_executor(), path_);
  // Longer than LineConnection::maxLine, so it passes only because a client's default limit is
  // higher.
  const std::string big(LineConnection::maxLine + LineBuffer::readChunk * 3, 's');
  struct Case {
    size_t clientLimit;
    bool fits;
  };
  for (auto c : {Case{LineClient::maxLine, true}, Case{1024, false}}) {
    auto pair = connectedPair(server, c.clientLimit);
    EXPECT_EQ(pair.client->lineLimit(), c.clientLimit);
    auto line = start(pair.client->readLine());
    auto sent = start(pair.server->send(big));
    if (c.fits) {
      EXPECT_EQ(line.get(), big);
    } else {
      EXPECT_EQ(caught([&] { line.get(); }), SocketError::Case(sysError("read", EMSGSIZE)));
    }
    pair.client->close();  // the rest of a refused line is never read
    // Depending on timing, the send has finished or fails through the close, and both are
    // accepted. get() is still needed so that the coroutine is done before the next round.
    try {
      sent.get();
    } catch (const SocketError&) {
    }
  }
}

TEST_F(LineTransport, APeerThatVanishesMidLineEndsTheStreamQuietly) {
  LineServer server(ctx_.get_executor(), path_);
  for (bool killed : {false, true}) {
    auto accepted = start(server.accept());
    pid_t child = ::fork();
    if (child == 0) {
      int fd = rawConnect(path_);
      writeAll(fd, "whole\npart");
      // The child to be killed waits here, so the signal comes after its first line was read.
      // Either way the kernel closes the socket, and the unfinished "part" is dropped, not
      // returned as a line.
      if (killed) ::pause();
      ::_exit(0);
    }
    auto conn = accepted.get();
    EXPECT_EQ(run(conn->readLine()), "whole");
    if (killed) ::kill(child, SIGKILL);
    EXPECT_EQ(run(conn->readLine()), std::nullopt) << (killed ? "killed" : "exited");
    waitExit(child);
  }
}

// The text depends on the two numbers alone, so the receiver can rebuild it instead of keeping a
// copy. Every 50th line spans three read chunks and the rest stay below 20000 letters: i = 3 gives
// 23757 % 20000 = 3757 times 'd'.
std::string lineOf(int sender, int i) {
  size_t length = (i % 50 == 0) ? 3 * LineBuffer::readChunk : static_cast<size_t>(i * 7919 % 20000);
  return std::to_string(sender) + ":" + std::to_string(i) + ":" + std::string(length, char('a' + i % 26));
}

awaitable<void> sendLines(std::shared_ptr<LineConnection> client, int sender, int lines) {
  // Each send is awaited before the next starts, which fixes the order within a sender while
  // leaving other senders free to come between.
  for (int i = 0; i < lines; ++i) co_await client->send(lineOf(sender, i));
}

// Empty when `lines` lines came, each sender's in order; else what went wrong.
awaitable<std::string> receiveLines(std::shared_ptr<LineConnection> client, int lines) {
  std::map<int, int> next;
  for (int n = 0; n < lines; ++n) {
    auto line = co_await client->readLine();
    if (!line) co_return "the stream ended after " + std::to_string(n) + " lines";
    // stoi stops at the first colon, so "2:17:..." gives sender 2. The index is counted here, not
    // read from the line, so a lost, doubled or swapped line fails the comparison.
    int sender = std::stoi(*line), i = next[sender]++;
    if (*line != lineOf(sender, i)) co_return "line " + std::to_string(i) + " of sender " + std::to_string(sender);
  }
  co_return "";
}

// Lines from concurrent senders arrive whole and, per sender, in order.
TEST_F(LineTransport, ManyLinesBothWays) {
  constexpr int kSenders = 4, kLines = 250;
  LineServer server(ctx_.get_executor(), path_);
  auto pair = connectedPair(server);
  auto& client = pair.client;
  auto echo = [](std::shared_ptr<LineConnection> conn) -> awaitable<int> {
    int n = 0;
    for (;;) {
      auto line = co_await conn->readLine();
      if (!line) break;
      // enqueue is not awaited, so the echo goes straight back to reading.
      conn->enqueue(std::move(*line));
      ++n;
    }
    co_return n;
  };
  auto echoed = start(echo(pair.server));
  // Started before the senders so that echoes are taken off while lines still go out, instead of
  // piling up unread.
  auto received = start(receiveLines(client, kSenders * kLines));
  std::vector<std::future<void>> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(start(sendLines(client, s, kLines)));
  for (auto& s : senders) s.get();
  EXPECT_EQ(received.get(), "");
  // The echo loop ends only when its stream does, so its count of 4 * 250 = 1000 can be collected
  // only after this close.
  client->close();
  EXPECT_EQ(echoed.get(), kSenders * kLines);
}

TEST_F(LineTransport, CloseEndsReadsAndRefusesSends) {
  LineServer server(ctx_.get_executor(), path_);
  auto pair = connectedPair(server);
  auto& client = pair.client;
  auto& serverSide = pair.server;
  auto pending = start(client->readLine());
  // Called twice because a repeated close must have no further effect. The read already waiting
  // must finish with no line instead of hanging.
  client->close();
  client->close();
  EXPECT_TRUE(client->closed());
  EXPECT_EQ(pending.get(), std::nullopt);
  EXPECT_EQ(run(client->readLine()), std::nullopt);
  // A read after close ends quietly, but a send reports an error, since otherwise its line would
  // be lost unnoticed.
  EXPECT_EQ(caught([&] { run(client->send("late")); }), SocketError::Case(sysError("write", EPIPE)));
  EXPECT_EQ(run(serverSide->readLine()), std::nullopt) << "the peer sees the end";
  // A line feed inside the text would reach the peer as two lines. It is refused as a bad argument
  // even on a closed connection.
  EXPECT_THROW(client->enqueue("two\nlines"), std::invalid_argument);
}

TEST_F(LineTransport, WritingToAVanishedPeerFailsWithoutASignal) {
  LineServer server(ctx_.get_executor(), path_);
  auto pair = connectedPair(server);
  // A reference, not a copy: a second shared_ptr would keep the connection open after the reset
  // below.
  auto& client = pair.client;
  auto& serverSide = pair.server;
  client.reset();  // the last reference closes it
  EXPECT_EQ(run(serverSide->readLine()), std::nullopt);
  // Done twice so that the same error must also come after the first failure. An unhandled SIGPIPE
  // would end the whole test program here.
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(caught([&] { run(serverSide->send("anyone?")); }), SocketError::Case(sysError("write", EPIPE)));
}

TEST_F(LineTransport, APeerThatStopsReadingIsDroppedPastTheQueueCap) {
  LineServer server(ctx_.get_executor(), path_);
  auto pair = connectedPair(server);
  auto& serverSide = pair.server;
  const std::string frame(1024 * 1024, 'e');
  // The client never reads. Each frame counts with its line feed, and the <= lets the total
  // offered end above the cap. enqueue is not expected to throw; the drop shows in the next send.
  for (size_t sent = 0; sent <= LineConnection::maxUnsentQueued; sent += frame.size() + 1) serverSide->enqueue(frame);
  EXPECT_EQ(caught([&] { run(serverSide->send("reply")); }), SocketError::Case(sysError("write", EPIPE)));
  EXPECT_TRUE(serverSide->closed());
}

TEST_F(LineTransport, CloseStopsAcceptingAndRemovesOnlyItsOwnFile) {
  auto older = std::make_unique<LineServer>(ctx_.get_executor(), path_);
  auto waiting = start(older->accept());
  older->close();
  // A waiting accept ends with a null connection, not an exception, so an accept loop can take
  // null as its sign to stop.
  EXPECT_EQ(waiting.get(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(path_));

  older = std::make_unique<LineServer>(ctx_.get_executor(), path_);
  // The older server is still alive when the path changes hands, so a matching name does not prove
  // that the file is its own.
  LineServer newer(ctx_.get_executor(), path_);  // replaces the file
  older.reset();
  ASSERT_TRUE(std::filesystem::exists(path_)) << "the older server removed the newer one's socket";
  // That the file exists is not enough; connecting shows that it still leads to the newer server.
  auto pair = connectedPair(newer);
  EXPECT_NE(pair.server, nullptr);
}

// Out of descriptors, accept backs off on the clock and tries again instead
// of ending the daemon's accept loop.
TEST_F(LineTransport, AcceptRetriesWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs free descriptors of its own to check types";
#endif
  // Time moves only through advance(), so the back-off can be observed and then released without
  // real waiting.
  async::ManualClock clock;
  LineServer server(ctx_.get_executor(), path_, clock);
  // Connected while descriptors are still available; it stays in the listen queue until accept can
  // take it.
  int waitingPeer = rawConnect(path_);
  ASSERT_GE(waitingPeer, 0);

  rlimit original{};
  ::getrlimit(RLIMIT_NOFILE, &original);
  // dup returns the lowest free number. RLIMIT_NOFILE is one more than the highest number allowed,
  // so using that number as the limit leaves nothing free: if it is 12, only 0 to 11 are allowed
  // and all are taken.
  int lowestFree = ::dup(0);
  ::close(lowestFree);
  rlimit tight = original;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto accepted = start(server.accept());
  // A guard against hanging, not a measurement.
  auto giveUp = std::chrono::steady_clock::now() + 30s;
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
  ::setrlimit(RLIMIT_NOFILE, &original);
  // The old limit is back before this check, so a failure here cannot starve later tests. Accept
  // must still be waiting, because the clock has not moved.
  ASSERT_EQ(clock.sleepers(), 1u) << "accept did not back off";
  EXPECT_EQ(accepted.wait_for(0s), std::future_status::timeout);

  // Lets the back-off run out, and the retry then takes the peer that was queued from the start.
  clock.advance(1s);
  auto conn = accepted.get();
  ASSERT_NE(conn, nullptr);
  ::close(waitingPeer);
  EXPECT_EQ(run(conn->readLine()), std::nullopt);
}

}  // namespace
}  // namespace kelvo
