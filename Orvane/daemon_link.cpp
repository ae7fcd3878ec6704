/*
 * Opens a client on the engine thread, then carries each request and each wait for a pushed frame
 * there as a coroutine and its result back to the awaiting task. The calls hold the client's
 * shared pointer and not the link, so the client object outlasts a link destroyed in the middle of
 * a call.
 */
#include "Orvane/daemon_link.h"

#include "KelvoCore/daemon_client.h"
#include "Orvane/engine_call.h"

namespace orvane {

using kelvo::async::awaitable;

namespace {

// Coroutines with their state as parameters, never lambda captures: the
// frame owns what it uses while it waits on the engine.
awaitable<kelvo::Reply> requestOn(std::shared_ptr<kelvo::DaemonClient> client, kelvo::Request request) {
  kelvo::Reply reply = co_await client->request(request);
  co_return reply;
}

awaitable<std::optional<kelvo::ServerFrame>> nextEventOn(std::shared_ptr<kelvo::DaemonClient> client) {
  std::optional<kelvo::ServerFrame> frame = co_await client->nextEvent();
  co_return frame;
}

}  // namespace

Task<std::shared_ptr<DaemonLink>> DaemonLink::open(Engine& engine, std::string socket) {
  // The client is constructed inside the closure, so that work runs on the engine thread. The
  // closure refers to the engine, which must outlive the opening.
  auto call = onEngineThread<std::shared_ptr<kelvo::DaemonClient>>(engine, [&engine, socket] {
    return std::make_shared<kelvo::DaemonClient>(engine.impl().executor(), socket);
  });
  std::shared_ptr<kelvo::DaemonClient> client = co_await call;
  co_return std::make_shared<DaemonLink>(engine, std::move(client));
}

// The client must not be null, since even the destructor calls through it.
DaemonLink::DaemonLink(Engine& engine, std::shared_ptr<kelvo::DaemonClient> client)
    : engine_(&engine), client_(std::move(client)) {}

DaemonLink::~DaemonLink() { close(); }

Task<kelvo::Reply> DaemonLink::request(kelvo::Request request) {
  // The request travels by value into the closure and then into the coroutine's frame, so it lasts
  // until the reply.
  auto call = onEngine<kelvo::Reply>(*engine_, [client = client_, request = std::move(request)] {
    return requestOn(client, request);
  });
  kelvo::Reply reply = co_await call;
  co_return reply;
}

Task<std::optional<kelvo::ServerFrame>> DaemonLink::nextEvent() {
  auto call = onEngine<std::optional<kelvo::ServerFrame>>(*engine_, [client = client_] { return nextEventOn(client); });
  std::optional<kelvo::ServerFrame> frame = co_await call;
  co_return frame;
}

// Called directly on the caller's thread and not through the bridge. The destructor calls it again
// after an explicit close, so repeating it must stay harmless.
void DaemonLink::close() { client_->close(); }

}  // namespace orvane
