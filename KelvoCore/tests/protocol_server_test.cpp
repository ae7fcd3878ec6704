#include "KelvoCore/protocol_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "KelvoCore/daemon_client.h"
#include "testing/io_thread.h"
#include "testing/records.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using async::awaitable;

const HelperIdentity kIdentity{"1.2.1", "/opt/orvane/kelvod", 4242};

// Answers like a daemon would, and remembers what reached it.
class FakeFleet final : public RequestHandler {
 public:
  std::vector<TurnProcess> running;
  std::vector<std::string> handled;
  Subscribers subscribers;
  std::shared_ptr<LineConnection> subscribed;

  awaitable<std::vector<TurnProcess>> runningTurns() override { co_return running; }

  awaitable<Reply> handle(const Request& request, const RequestContext& context) override {
    handled.emplace_back(caseName(request));
    if (std::holds_alternative<RequestHello>(request)) co_return ReplyHello{kIdentity};
    if (std::holds_alternative<RequestPermission>(request)) co_return ReplyPermission{PermissionVerdict{true, {}}};
    if (std::holds_alternative<RequestSubscribe>(request)) {
      subscribers.add(context.connection);
      subscribed = context.connection;
      co_return ReplySnapshot{FleetState{}};
    }
    if (std::holds_alternative<RequestStop>(request)) throw UserError("That agent is not running.");
    if (std::holds_alternative<RequestRemove>(request)) throw std::logic_error("a bug");
    co_return ReplyOk{};
  }
};

class ProtocolServer : public ::testing::Test {
 protected:
  ProtocolServer() { io_.start(acceptAll()); }
  ~ProtocolServer() override { server_.close(); }

  awaitable<void> acceptAll() {
    for (;;) {
      auto connection = co_await server_.accept();
      if (!connection) break;
      asio::co_spawn(io_.executor(), serveConnection(connection, fleet_), asio::detached);
    }
  }

  Reply ask(DaemonClient& client, const Request& request) { return io_.run(client.request(request)); }

  testing::IoThread io_;
  testing::TempDir dir_;
  std::string path_ = (dir_ / "kelvod.sock").string();
  FakeFleet fleet_;
  LineServer server_{io_.executor(), path_};
};

// A plain socket, for bytes that no client of ours would write.
class RawPeer {
 public:
  explicit RawPeer(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  }
  ~RawPeer() { ::close(fd_); }
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  std::string readLine() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }

 private:
  int fd_;
};

// The snapshot reply is written around the state rather than from a Reply
// holding a copy of it: the line must be the one the frame would give.
TEST(SnapshotFrame, WrittenFromTheStateItIsTheFramesOwnLine) {
  FleetState busy;
  Agent agent = testing::sampleAgent();
  agent.title = "Fix \"quoted\" \u00e9\t\x01 and \xff bytes";  // escapes, invalid UTF-8
  busy.agents.emplace(agent.id, agent);
  busy.settings.rulesText = "use codex for tests\n";
  busy.seq = 41;
  const std::pair<int64_t, FleetState> cases[] = {
      {1, FleetState{}},
      {kUnreadableFrameID, FleetState{}},
      {0, busy},
      {INT64_MAX, busy},
  };
  for (const auto& [id, state] : cases) {
    EXPECT_EQ(encodeSnapshotFrame(id, state), encodeFrame(ServerFrame(FrameReply{id, ReplySnapshot{state}}))) << id;
  }
}

TEST_F(ProtocolServer, UnreadableLinesAreAnsweredAndTheConnectionGoesOn) {
  RawPeer peer(path_);
  peer.write("garbage\n{\"id\":5,\"request\":{\"nope\":{}}}\n");
  peer.write(R"({"id":6,"request":{"hello":{"client":"app","version":"1.2.1"}}})"
             "\n");
  const std::string unreadable = R"({"reply":{"id":-1,"_1":{"error":{"_0":"Unreadable request."}}}})";
  EXPECT_EQ(peer.readLine(), unreadable);
  EXPECT_EQ(peer.readLine(), unreadable);
  EXPECT_EQ(peer.readLine(), encodeFrame(ServerFrame(FrameReply{6, ReplyHello{kIdentity}})));
}

// This test process is the peer; a running turn with our pid makes it an
// agent process.
TEST_F(ProtocolServer, AnAgentProcessMaySayHelloAndAskPermissionForItsTurnOnly) {
  const Reply refused = ReplyError{"A running agent cannot send this to Orvane."};
  const Reply notThatTurn = ReplyPermission{PermissionVerdict{false, "This request did not come from that turn."}};
  const Reply allowed = ReplyPermission{PermissionVerdict{true, {}}};
  const Request hello = RequestHello{"bridge", "1.2.1"}, snapshot = RequestSnapshot{},
                ownTurn =
                    RequestPermission{PermissionAsk{AgentID("a1"), TurnID("t1"), "Bash", UntrustedText("ls"), {}}},
                otherTurn =
                    RequestPermission{PermissionAsk{AgentID("a1"), TurnID("t0"), "Bash", UntrustedText("ls"), {}}};
  struct Case {
    const char* name;
    bool agentRuns;
    const Request& request;
    Reply reply;
    bool reachesFleet;
  };
  const std::vector<Case> cases = {
      {"agent: hello", true, hello, ReplyHello{kIdentity}, true},
      {"agent: snapshot", true, snapshot, refused, false},
      {"agent: permission for its turn", true, ownTurn, allowed, true},
      {"agent: permission for an earlier turn", true, otherTurn, notThatTurn, false},
      {"app: snapshot", false, snapshot, ReplyOk{}, true},
      {"app: permission", false, ownTurn, notThatTurn, false},
  };
  DaemonClient client(io_.executor(), path_);
  for (const auto& c : cases) {
    io_.call([&] {
      fleet_.handled.clear();
      fleet_.running.clear();
      if (c.agentRuns) fleet_.running.push_back({AgentID("a1"), TurnID("t1"), ::getpid()});
      return 0;
    });
    EXPECT_EQ(ask(client, c.request), c.reply) << c.name;
    EXPECT_EQ(io_.call([&] { return fleet_.handled.size(); }), c.reachesFleet ? 1u : 0u) << c.name;
  }
}

TEST_F(ProtocolServer, HandlerFailuresBecomeErrorReplies) {
  DaemonClient client(io_.executor(), path_);
  const Request stop = RequestStop{AgentID("a1")}, remove = RequestRemove{AgentID("a1")},
                hello = RequestHello{"app", "1.2.1"};
  EXPECT_EQ(ask(client, stop), Reply(ReplyError{"That agent is not running."}));
  EXPECT_EQ(ask(client, remove), Reply(ReplyError{std::string(kRequestFailed)}));
  EXPECT_EQ(ask(client, hello), Reply(ReplyHello{kIdentity}));
}

TEST_F(ProtocolServer, ASubscriberGetsEachPushedFrameOnceInOrder) {
  DaemonClient client(io_.executor(), path_);
  const Request subscribe = RequestSubscribe{};
  ask(client, subscribe);
  ask(client, subscribe);
  std::vector<ServerFrame> pushed;
  for (int64_t seq = 1; seq <= 50; ++seq)
    pushed.push_back(FrameEvent{Envelope{seq, 0.5, EventAgentSeen{AgentID("a")}}});
  pushed.push_back(FrameActivity{AgentID("a"), "done"});
  io_.call([&] {
    EXPECT_EQ(fleet_.subscribers.count(), 1u);
    for (const auto& frame : pushed) fleet_.subscribers.push(frame);
    return 0;
  });
  for (const auto& frame : pushed) EXPECT_EQ(io_.run(client.nextEvent()), frame);

  EXPECT_EQ(io_.call([&] {
    fleet_.subscribed->close();
    return fleet_.subscribers.count();
  }),
            0u)
      << "a closed subscriber is forgotten";
}

}  // namespace
}  // namespace kelvo
