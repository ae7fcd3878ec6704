// Where a task runs and what the router may know about it.
//
// A preview runs on every pause in typing, against a fleet that may hold
// hundreds of agents with all their turns, so the routing context lends the
// fleet's own tables instead of copying them. That is sound because a
// context is read only by the `Router::route` call that follows it on the
// strand, with no suspension in between; nothing changes under it. Only the
// agents of one server are gathered into a map of their own. The agent
// index goes with this computer's agents only: another server's map is
// walked (none of its agents continue a task here anyway).
#include "KelvoDaemon/fleet.h"

#include <string>

#include "KelvoCore/server.h"

namespace kelvo {

namespace {

const Server* serverForHost(const std::vector<Server>& servers, const std::string& host) {
  for (const auto& s : servers)
    if (s.host == host) return &s;
  return nullptr;
}

// The server of a continued remote agent, with the ask moved into its folder.
std::optional<Server> targetServer(const FleetState& state, Ask& ask) {
  if (!ask.target) return std::nullopt;
  auto it = state.agents.find(*ask.target);
  if (it == state.agents.end()) return std::nullopt;
  const auto* remote = std::get_if<OriginRemote>(&it->second.origin);
  if (!remote) return std::nullopt;
  ask.workspace = it->second.workspace;
  if (const Server* known = serverForHost(state.settings.servers, remote->host)) return *known;
  // The host has left the settings: the agent still knows where it works.
  std::string name = Server::defaultName(remote->host);
  if (name.empty()) name = remote->host;
  return Server{std::move(name), remote->host, it->second.workspace};
}

// The server a leading "@name" word names, which then leaves the text.
std::optional<Server> namedServer(const FleetState& state, Ask& ask) {
  auto found = Server::split(ask.text, state.settings.servers);
  if (!found) return std::nullopt;
  ask.text = std::move(found->second);
  ask.workspace = found->first.folder;
  return std::move(found->first);
}

}  // namespace

async::awaitable<std::pair<std::optional<Server>, std::optional<std::string>>> Fleet::server(Ask& ask) {
  std::optional<Server> server = targetServer(state, ask);
  if (!server) server = namedServer(state, ask);
  if (!server) co_return std::pair{std::nullopt, std::nullopt};
  // An agent whose server was taken out of Settings goes on there only once it is back.
  if (removedServers.contains(server->host))
    co_return std::pair{server,
                        "The server " + server->host + " was removed from Settings. Add it again to go on there."};
  if (state.settings.privacyMode)
    co_return std::pair{server, "Privacy mode keeps agents on this computer. Turn it off to use " + server->name + "."};
  if (!remote.contains(server->host)) {
    const ServerReport report = co_await checkServer(*server, false);
    // Turns left there whose stops ssh refuses: the ask says so as a turn
    // waiting on them would, else the check's failure names the server.
    if (const auto* blocked = stopsBlockedOn(server->host); blocked && report.error)
      co_return std::pair{server, blockedSentence(server->host, *blocked, true)};
    if (report.error) co_return std::pair{server, server->name + ": " + *report.error};
  }
  co_return std::pair{server, std::nullopt};
}

RouterContext Fleet::context(const std::optional<Server>& server) {
  RouterContext ctx;
  ctx.now = now();
  ctx.settings = Shared<Settings>::borrowed(state.settings);
  ctx.plans = Shared<RouterContext::Plans>::borrowed(state.plans);
  // An empty Shared reads as an empty learned model.
  if (state.settings.learnedRouting) ctx.learned = Shared<LearnedModel>::borrowed(learned);
  ctx.habits = Shared<RouterContext::Habits>::borrowed(habits);
  if (!server) {
    ctx.harnesses = Shared<std::vector<HarnessStatus>>::borrowed(harnesses);
    ctx.agents = Shared<RouterContext::Agents>::borrowed(state.agents);
    ctx.agentIndex = &agentIndex();
    return ctx;
  }
  if (auto it = remote.find(server->host); it != remote.end())
    ctx.harnesses = Shared<std::vector<HarnessStatus>>::borrowed(it->second);
  RouterContext::Agents agents;
  for (const auto& [id, agent] : state.agents) {
    const auto* origin = std::get_if<OriginRemote>(&agent.origin);
    if (origin && origin->host == server->host) agents.emplace(id, agent);
  }
  ctx.agents = Shared<RouterContext::Agents>(std::move(agents));
  return ctx;
}

async::awaitable<RoutePlan> Fleet::preview(Ask ask) {
  const auto resolved = co_await this->server(ask);
  const std::optional<Server>& server = resolved.first;
  if (resolved.second) co_return RouteUnavailable{*resolved.second};
  if (!server && harnesses.empty()) co_await refreshHarnesses();
  const Triage triage = co_await triager->triage(ask.text, ask.attachments);
  co_return Router::route(ask, triage, context(server));
}

}  // namespace kelvo
