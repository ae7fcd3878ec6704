#include "KelvoCore/daemon_client.h"

#include <gtest/gtest.h>

#include "KelvoCore/line_transport.h"
#include "testing/io_thread.h"
#include "testing/records.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

// The daemon's side is scripted by hand: the test reads the client's frames
// and writes whatever lines it likes.
class DaemonClientTest : public ::testing::Test {
 protected:
  // A connected client with the daemon's end of its connection.
  std::unique_ptr<DaemonClient> connect() {
    auto accepted = io_.start(server_.accept());
    auto client = std::make_unique<DaemonClient>(io_.executor(), path_);
    daemon_ = accepted.get();
    return client;
  }
  ClientFrame receive() { return decodeClientFrame(io_.run(daemon_->readLine()).value()); }
  void send(const std::string& line) { io_.run(daemon_->send(line)); }
  void send(const ServerFrame& frame) { send(encodeFrame(frame)); }

  static SocketError::Case failure(std::future<Reply>& reply) {
    try {
      reply.get();
    } catch (const SocketError& e) {
      return e.value();
    }
    ADD_FAILURE() << "the request did not fail";
    return SocketError::PeerNotOwner{};
  }

  testing::IoThread io_;
  testing::TempDir dir_;
  std::string path_ = (dir_ / "kelvod.sock").string();
  LineServer server_{io_.executor(), path_};
  std::shared_ptr<LineConnection> daemon_;
};

const Request kHello = RequestHello{"app", "1.2.1"};
const Request kSnapshot = RequestSnapshot{};
const Request kWeek = RequestWeek{};
const HelperIdentity kIdentity{"1.2.1", "/opt/orvane/kelvod", 7};
const ServerFrame kEvent = FrameEvent{Envelope{1, 2.5, EventAgentSeen{AgentID("a1")}}};

TEST_F(DaemonClientTest, RepliesFindTheirRequestsByIdWhateverTheOrder) {
  auto client = connect();
  auto hello = io_.start(client->request(kHello));
  auto snapshot = io_.start(client->request(kSnapshot));
  std::map<int64_t, Request> asked;
  for (int i = 0; i < 2; ++i) {
    auto frame = receive();
    asked.emplace(frame.id, frame.request);
  }
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked.begin()->first, 1) << "ids start at 1";
  const int64_t helloID = asked.at(1) == kHello ? 1 : 2, snapshotID = 3 - helloID;

  // The later request is answered first, an event falls in between, the
  // same id is answered twice, and a garbage line is skipped.
  send(FrameReply{snapshotID, ReplyOk{}});
  send(kEvent);
  send(FrameReply{snapshotID, ReplyError{"a second answer"}});
  send("not a frame");
  send(FrameReply{-1, ReplyError{"Unreadable request."}});
  send(FrameReply{helloID, ReplyHello{kIdentity}});
  EXPECT_EQ(snapshot.get(), Reply(ReplyOk{}));
  EXPECT_EQ(hello.get(), Reply(ReplyHello{kIdentity}));
  EXPECT_EQ(io_.run(client->nextEvent()), kEvent);

  auto week = io_.start(client->request(kWeek));
  EXPECT_EQ(receive(), (ClientFrame{3, kWeek})) << "ids rise by one per request";
  send(FrameReply{3, ReplyOk{}});
  EXPECT_EQ(week.get(), Reply(ReplyOk{}));
  EXPECT_EQ(client->peerPID(), ::getpid());
}

TEST_F(DaemonClientTest, WhenTheConnectionEndsEveryWaiterFailsAndTheStreamEnds) {
  const SocketError::Case closed = SocketError::Sys{"daemon closed the connection", EPIPE};
  for (bool daemonCloses : {true, false}) {
    auto client = connect();
    auto first = io_.start(client->request(kHello));
    auto second = io_.start(client->request(kSnapshot));
    auto events = io_.start(client->nextEvent());
    receive();
    receive();
    daemonCloses ? daemon_->close() : client->close();
    EXPECT_EQ(failure(first), closed) << daemonCloses;
    EXPECT_EQ(failure(second), closed) << daemonCloses;
    EXPECT_EQ(events.get(), std::nullopt) << daemonCloses;
    auto later = io_.start(client->request(kHello));
    EXPECT_EQ(failure(later), closed) << "a request after the end fails at once";
  }
}

TEST_F(DaemonClientTest, PushedFramesArriveInOrderAroundReplies) {
  auto client = connect();
  auto reply = io_.start(client->request(kSnapshot));
  const int64_t id = receive().id;
  std::vector<ServerFrame> pushed;
  for (int64_t seq = 1; seq <= 200; ++seq) {
    pushed.push_back(FrameEvent{Envelope{seq, 1.0, EventAgentSeen{AgentID("a1")}}});
    if (seq % 50 == 0)
      pushed.push_back(
          FrameActivity{AgentID("a1"), seq % 100 == 0 ? std::nullopt : std::optional<std::string>("busy")});
  }
  for (size_t i = 0; i < pushed.size(); ++i) {
    if (i == 100) daemon_->enqueue(encodeFrame(ServerFrame(FrameReply{id, ReplyOk{}})));
    daemon_->enqueue(encodeFrame(pushed[i]));
  }
  EXPECT_EQ(reply.get(), Reply(ReplyOk{}));
  for (const auto& frame : pushed) ASSERT_EQ(io_.run(client->nextEvent()), frame);
}

// The snapshot reply is one line that grows with history: far past the 8 MiB
// the daemon accepts from its clients.
TEST_F(DaemonClientTest, ASnapshotLineLargerThan8MiBArrives) {
  auto client = connect();
  auto reply = io_.start(client->request(kSnapshot));
  const int64_t id = receive().id;
  ReplySnapshot big;
  Agent agent = testing::sampleAgent();
  for (int i = 0; i < 3; ++i) {
    agent.id = AgentID("agent-" + std::to_string(i));
    agent.turns.front().ask = std::string(3 * 1024 * 1024, 'a');
    big._0.agents.emplace(agent.id, agent);
  }
  big._0.seq = 4000;
  const std::string line = encodeFrame(ServerFrame(FrameReply{id, big}));
  ASSERT_GT(line.size(), LineConnection::maxLine);
  send(line);
  EXPECT_EQ(reply.get(), Reply(big));
}

}  // namespace
}  // namespace kelvo
