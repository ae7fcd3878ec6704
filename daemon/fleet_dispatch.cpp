/*
 * Lists the running turns and answers client requests, both inside serial_.call, where state and
 * running are read.
 */
#include "daemon/fleet.h"

#include "KelvoCore/errors.h"

namespace kelvo {

async::awaitable<std::vector<TurnProcess>> Fleet::runningTurns() {
  co_return co_await serial_.call([this]() -> async::awaitable<std::vector<TurnProcess>> {
    std::vector<TurnProcess> out;
    // `running` knows the turn but not its agent, so the agent is found by searching every agent's
    // turns. A run whose turn no agent holds is left out.
    for (const auto& [turn, run] : running) {
      for (const auto& [id, agent] : state.agents)
        for (const auto& t : agent.turns)
          if (t.id == turn) out.push_back({id, turn, run->pid()});
    }
    co_return out;
  });
}

async::awaitable<Reply> Fleet::handle(const Request& request, const RequestContext& context) {
  // The lambda holds its own copies of request and context, not the caller's references.
  co_return co_await serial_.call([this, request, context]() -> async::awaitable<Reply> {
    if (std::holds_alternative<RequestHello>(request)) co_return ReplyHello{identity()};
    if (std::holds_alternative<RequestSnapshot>(request)) co_return ReplySnapshot{state};
    // The connection matters only here; the reply carries what subscribe returns. Request kinds
    // not matched by these three checks end in UserError.
    if (std::holds_alternative<RequestSubscribe>(request)) co_return ReplySnapshot{subscribe(context.connection)};
    throw UserError(std::string(kNotBuiltYet));
  });
}

}  // namespace kelvo
