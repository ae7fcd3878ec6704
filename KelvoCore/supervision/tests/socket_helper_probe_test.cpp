/*
 * Plays the daemon's side of a probe ping over a real socket in a temporary folder. The fixture
 * accepts the probe's connection and hands the test the decoded hello; the test then replies,
 * hangs up or stays silent and reads the result from the future. The timeout runs on a manual
 * clock, so silence costs no real waiting.
 */
#include "KelvoCore/supervision/socket_helper_probe.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "KelvoCore/line_transport.h"
#include "KelvoCore/protocol.h"
#include "testing/io_thread.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

class SocketHelperProbeTest : public ::testing::Test {
 protected:
  // Starts a ping and returns the hello frame the daemon's side received.
  std::future<HelperPing> pingAndReceive(ClientFrame& hello) {
    // Both are started without waiting, because the accept completes only once the ping connects.
    auto accepted = io_.start(server_.accept());
    auto ping = io_.start(probe_.ping(1s));
    daemon_ = accepted.get();
    hello = decodeClientFrame(io_.run(daemon_->readLine()).value());
    return ping;
  }

  testing::IoThread io_;
  testing::TempDir dir_;
  std::string path_ = (dir_ / "kelvod.sock").string();
  async::ManualClock clock_;
  SocketHelperProbe probe_{path_, clock_};
  LineServer server_{io_.executor(), path_};
  std::shared_ptr<LineConnection> daemon_;
};

TEST_F(SocketHelperProbeTest, TheHelloReplyDecidesThePing) {
  const HelperIdentity identity{"1.2.1", "/opt/orvane/kelvod", 99};
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the daemon hangs up
    HelperPing ping;
  };
  // The test process itself is the daemon's side, so the peer pid is getpid() while the identity
  // claims 99; Answered keeps both. An unexpected reply counts as no answer, not as an older
  // daemon.
  const std::vector<Case> cases = {
      {"current daemon", ReplyHello{identity}, HelperPing::Answered{identity, ::getpid()}},
      {"older daemon", ReplyOk{}, HelperPing::Legacy{::getpid()}},
      {"another reply", ReplyError{"Unreadable request."}, HelperPing::NoAnswer{}},
      {"hangs up", std::nullopt, HelperPing::NoAnswer{}},
  };
  for (const auto& c : cases) {
    ClientFrame hello;
    auto ping = pingAndReceive(hello);
    EXPECT_EQ(hello.request, Request(RequestHello{"app", "1.2.1"})) << c.name;
    if (c.reply)
      io_.run(daemon_->send(encodeFrame(ServerFrame(FrameReply{hello.id, *c.reply}))));
    else
      daemon_->close();
    EXPECT_EQ(ping.get(), c.ping) << c.name;
  }
}

TEST_F(SocketHelperProbeTest, NoAnswerWhenNothingListensOrTheDaemonIsSilent) {
  SocketHelperProbe nowhere((dir_ / "none.sock").string(), clock_);
  EXPECT_EQ(io_.run(nowhere.ping(1s)), HelperPing(HelperPing::NoAnswer{}));

  ClientFrame hello;
  auto ping = pingAndReceive(hello);
  while (clock_.sleepers() == 0) std::this_thread::yield();
  // The loop above waits until the probe sleeps on its timeout; time moved on before that would
  // not count towards it.
  clock_.advance(1s);
  EXPECT_EQ(ping.get(), HelperPing(HelperPing::NoAnswer{}));
  EXPECT_EQ(io_.run(daemon_->readLine()), std::nullopt) << "the probe closed its connection";
}

}  // namespace
}  // namespace kelvo
