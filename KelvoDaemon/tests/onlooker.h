#pragma once
// A client subscribed to the fleet over a real socket, keeping what it was
// shown: the subscription's snapshot with every pushed event folded in, as
// the app keeps it. `agree` checks that this, a new client's snapshot and
// what a restart would replay from the journal are one state.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "KelvoCore/journal.h"
#include "KelvoCore/line_transport.h"
#include "KelvoCore/protocol.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/tests/turn_support.h"

namespace kelvo::testing {

class Onlooker {
 public:
  Onlooker(asio::io_context& ctx, Fleet& fleet, const std::filesystem::path& socket)
      : ctx_(ctx), fleet_(fleet), server_(ctx.get_executor(), socket.string()) {
    client_ = LineClient::connect(ctx.get_executor(), server_.path());
    daemonEnd_ = async::runUntilDone(ctx, [&] { return server_.accept(); });
    shown_ = wholeState(RequestSubscribe{});
    asio::co_spawn(ctx, fold(client_, shown_), asio::detached);
  }
  ~Onlooker() {
    client_->close();
    daemonEnd_->close();
    server_.close();
  }

  // What this client was shown so far.
  const FleetState& shown() const { return *shown_; }

  // The three views, once the pushed frames have caught up with the
  // snapshot; each difference is a failure. Returns what all three hold.
  FleetState agree(const std::string& step) {
    FleetState snapshot = *wholeState(RequestSnapshot{});
    EXPECT_TRUE(pumpUntil(ctx_, [&] { return shown_->seq >= snapshot.seq; })) << step << ": pushes fell behind";
    const FleetState journal = FleetState::replaying(Journal::read(fleet_.journal().url()));
    EXPECT_TRUE(*shown_ == snapshot) << step << ": the subscriber and a snapshot disagree";
    EXPECT_TRUE(journal == snapshot) << step << ": a snapshot shows what the journal does not hold";
    return snapshot;
  }

 private:
  // By-value parameters, so the frame owns them.
  static async::awaitable<void> fold(std::shared_ptr<LineConnection> client, std::shared_ptr<FleetState> shown) {
    for (;;) {
      auto line = co_await client->readLine();
      if (!line) break;
      auto frame = decodeServerFrame(*line);
      // As the app does: an envelope it has already passed is dropped.
      if (auto* event = std::get_if<FrameEvent>(&frame); event && event->_0.seq > shown->seq)
        shown->apply(std::move(event->_0));
    }
  }

  std::shared_ptr<FleetState> wholeState(Request request) {
    const RequestContext context{daemonEnd_, {}};
    const std::string line =
        async::runUntilDone(ctx_, [&] { return fleet_.handleWholeState(++ids_, request, context); });
    auto frame = decodeServerFrame(line);
    auto& reply = std::get<FrameReply>(frame).reply;
    return std::make_shared<FleetState>(std::move(std::get<ReplySnapshot>(reply)._0));
  }

  asio::io_context& ctx_;
  Fleet& fleet_;
  LineServer server_;
  std::shared_ptr<LineConnection> client_, daemonEnd_;
  std::shared_ptr<FleetState> shown_;
  int64_t ids_ = 0;
};

}  // namespace kelvo::testing
