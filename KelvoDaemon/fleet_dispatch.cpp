// The one entry of client requests into the fleet. Each request kind goes to
// the operation that owns it; only `seen` and `compileRules` are answered
// here. Everything runs on the fleet's strand, and a request that suspends
// (routing, detection, a permission waiting for the person) lets the others
// run meanwhile. Failures reach the client as UserError sentences, which the
// connection service turns into `error` replies.
#include <unordered_map>

#include "KelvoDaemon/fleet.h"
#include "router/rule_compiler.h"

namespace kelvo {
namespace {

using async::awaitable;

// Every overload returns an awaitable so that the visit has one result type.
// An operation's awaitable is made in a statement of its own and its result
// named before co_return: g++ 12 mishandles both inside one expression.
struct Dispatch {
  Fleet& fleet;
  const RequestContext& context;

  awaitable<Reply> operator()(const RequestHello&) const { co_return ReplyHello{Fleet::identity()}; }
  awaitable<Reply> operator()(const RequestSnapshot&) const { co_return ReplySnapshot{fleet.shown()}; }
  // The subscription and its snapshot are taken in one step on the strand,
  // so no event falls between them.
  awaitable<Reply> operator()(const RequestSubscribe&) const {
    co_return ReplySnapshot{fleet.subscribe(context.connection)};
  }
  awaitable<Reply> operator()(const RequestRoute& r) const {
    auto previewing = fleet.preview(r._0);
    RoutePlan plan = co_await std::move(previewing);
    co_return ReplyPlan{std::move(plan)};
  }
  awaitable<Reply> operator()(const RequestAsk& r) const {
    auto asking = fleet.ask(r._0);
    Reply reply = co_await std::move(asking);
    co_return reply;
  }
  awaitable<Reply> operator()(const RequestAnswer& r) const { co_return fleet.answer(r._0); }
  awaitable<Reply> operator()(const RequestUndo& r) const { co_return fleet.undo(r._0); }
  awaitable<Reply> operator()(const RequestOverride& r) const { co_return fleet.override(r.agent, r.candidate); }
  awaitable<Reply> operator()(const RequestSeen& r) const { co_return seen(r._0); }
  awaitable<Reply> operator()(const RequestStop& r) const { co_return fleet.stop(r._0); }
  awaitable<Reply> operator()(const RequestRemove& r) const { co_return fleet.remove(r._0); }
  awaitable<Reply> operator()(const RequestSettings& r) const { co_return fleet.settings(r._0); }
  // A preview for the settings window: the settings stay as they are.
  awaitable<Reply> operator()(const RequestCompileRules& r) const {
    RuleCompiler::Compiled compiled = RuleCompiler::compile(r._0);
    co_return ReplyRules{std::move(compiled.rules), std::move(compiled.unparsed)};
  }
  awaitable<Reply> operator()(const RequestDoctor&) const {
    auto examining = fleet.doctor();
    Reply reply = co_await std::move(examining);
    co_return reply;
  }
  awaitable<Reply> operator()(const RequestWeek&) const {
    auto reading = fleet.readWeek(fleet.now());
    WeekReport report = co_await std::move(reading);
    co_return ReplyWeek{std::move(report)};
  }
  awaitable<Reply> operator()(const RequestSessions&) const {
    auto listing = fleet.sessions();
    Reply reply = co_await std::move(listing);
    co_return reply;
  }
  awaitable<Reply> operator()(const RequestAdopt& r) const { co_return fleet.adopt(r._0); }
  awaitable<Reply> operator()(const RequestPermission& r) const {
    auto asking = fleet.permission(r._0);
    PermissionVerdict verdict = co_await std::move(asking);
    co_return ReplyPermission{std::move(verdict)};
  }
  awaitable<Reply> operator()(const RequestSetAPIKey& r) const {
    auto saving = fleet.setAPIKey(r.provider, r.key);
    Reply reply = co_await std::move(saving);
    co_return reply;
  }
  awaitable<Reply> operator()(const RequestCheckServer& r) const {
    auto checking = fleet.checkServer(r.server, r.install);
    ServerReport report = co_await std::move(checking);
    co_return ReplyServer{std::move(report)};
  }

  // Only an unread agent is journalled as seen: reopening the window must
  // not grow the journal.
  Reply seen(const AgentID& id) const {
    auto it = fleet.state.agents.find(id);
    if (it != fleet.state.agents.end() && it->second.unread && !fleet.emit(EventAgentSeen{id}))
      return ReplyError{fleet.notSaved("change")};
    return ReplyOk{};
  }
};

// The agent of each running turn. An agent's running turn is almost always
// its `running` field or its newest turn, so one pass over the agents finds
// them; only a turn found neither way costs a walk through every turn.
std::unordered_map<TurnID, AgentID> runningOwners(const Fleet& fleet) {
  std::unordered_map<TurnID, AgentID> owners;
  for (const auto& [id, agent] : fleet.state.agents) {
    if (agent.running && fleet.running.contains(*agent.running)) owners.emplace(*agent.running, id);
    if (!agent.turns.empty() && fleet.running.contains(agent.turns.back().id))
      owners.emplace(agent.turns.back().id, id);
  }
  if (owners.size() == fleet.running.size()) return owners;
  for (const auto& [id, agent] : fleet.state.agents)
    for (const auto& turn : agent.turns)
      if (fleet.running.contains(turn.id)) owners.emplace(turn.id, id);
  return owners;
}

// Coroutines with their inputs as by-value parameters, so the frame owns
// them, each started in a statement of its own: g++ 12 destroys by-value
// captures of coroutine lambdas twice, and mishandles temporaries of calls
// inside a co_await expression.
awaitable<std::vector<TurnProcess>> runningProcesses(Fleet& fleet) {
  const auto owners = runningOwners(fleet);
  std::vector<TurnProcess> out;
  for (const auto& [turn, run] : fleet.running) {
    auto owner = owners.find(turn);
    if (owner != owners.end()) out.push_back({owner->second, turn, run->pid()});
  }
  co_return out;
}

awaitable<Reply> answerOnStrand(Fleet& fleet, Request request, RequestContext context) {
  const Dispatch visitor{fleet, context};
  Reply reply = co_await std::visit(visitor, request);
  co_return reply;
}

// Registration and encoding in one step on the strand, so no event falls
// between the snapshot and the feed.
awaitable<std::string> wholeStateOnStrand(Fleet& fleet, int64_t id, bool subscribing,
                                          std::shared_ptr<LineConnection> connection) {
  // Nothing is shown that is not on disk: a long change still being written
  // is waited for, and one the disk refuses is left out.
  co_await fleet.asideWritten();
  if (subscribing) fleet.addSubscriber(connection);
  if (fleet.holdsUnwritten()) co_return encodeSnapshotFrame(id, fleet.shown());
  co_return encodeSnapshotFrame(id, fleet.state);
}

}  // namespace

async::awaitable<std::string> Fleet::handleWholeState(int64_t id, const Request& request,
                                                      const RequestContext& context) {
  const bool subscribing = std::holds_alternative<RequestSubscribe>(request);
  if (!subscribing && !std::holds_alternative<RequestSnapshot>(request)) {
    auto answering = RequestHandler::handleWholeState(id, request, context);
    std::string line = co_await std::move(answering);
    co_return line;
  }
  auto encoding = asio::co_spawn(serial_.strand(), wholeStateOnStrand(*this, id, subscribing, context.connection),
                                 async::use_awaitable);
  std::string line = co_await std::move(encoding);
  co_return line;
}

async::awaitable<std::vector<TurnProcess>> Fleet::runningTurns() {
  auto reading = asio::co_spawn(serial_.strand(), runningProcesses(*this), async::use_awaitable);
  std::vector<TurnProcess> processes = co_await std::move(reading);
  co_return processes;
}

async::awaitable<Reply> Fleet::handle(const Request& request, const RequestContext& context) {
  auto answering = asio::co_spawn(serial_.strand(), answerOnStrand(*this, request, context), async::use_awaitable);
  Reply reply = co_await std::move(answering);
  co_return reply;
}

}  // namespace kelvo
