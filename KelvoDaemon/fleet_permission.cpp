// Permission questions. An agent tool asks before it uses a tool; the
// request is held, without a time-out, until the person's answer is
// dispatched or the asking turn ends. The request suspends on a timer that
// never expires by itself: resuming stores the verdict and cancels the
// timer, so the strand stays free while the person decides.
#include <memory>
#include <optional>
#include <string>

#include "KelvoCore/brand.h"
#include "KelvoDaemon/fleet.h"
#include "KelvoDaemon/fleet_waiting.h"

namespace kelvo {
namespace {

struct Parking {
  explicit Parking(const async::Executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  std::optional<PermissionVerdict> verdict;
};

Question permissionQuestion(const PermissionAsk& ask, double now) {
  std::optional<std::string> toolUseID;
  if (ask.toolUseID) toolUseID = Question::safeIdentifier(*ask.toolUseID);
  // The detail arrives from a process of the agent's; it is redacted here,
  // whatever the sender did, before it reaches the journal or a screen.
  return Question(QuestionID::make(), ask.agent, ask.turn,
                  QuestionKindPermission{Question::safeIdentifier(ask.tool), std::move(toolUseID)},
                  UntrustedText(ask.input.raw()), {ChoiceAllowOnce{}, ChoiceDeny{}}, false, now);
}

}  // namespace

bool fleet_waiting::resumeWaiter(Fleet& fleet, const QuestionID& question, PermissionVerdict verdict) {
  const auto found = fleet.waiters.find(question);
  if (found == fleet.waiters.end()) return false;
  auto resume = std::move(found->second.resume);
  fleet.waiters.erase(found);
  resume(std::move(verdict));
  return true;
}

async::awaitable<PermissionVerdict> Fleet::permission(PermissionAsk ask) {
  const auto agent = state.agents.find(ask.agent);
  if (agent == state.agents.end() || (agent->second.running != ask.turn && runningTurn(ask.agent) != ask.turn))
    co_return PermissionVerdict{false, "No running " + std::string(Brand::name) + " turn matches this request."};

  // From here to the wait nothing suspends: the waiter exists before
  // anything can answer the question.
  const Question question = permissionQuestion(ask, now());
  // A question that is not in the state can never be answered: nothing waits for it.
  if (!emit(EventQuestionOpened{question}))
    co_return PermissionVerdict{false, std::string(Brand::name) + " could not save this question, so it said no."};
  auto parking = std::make_shared<Parking>(async::Executor(serial().strand()));
  waiters[question.id] = PermissionWaiter{ask.agent, ask.turn, [parking](PermissionVerdict verdict) {
                                            if (parking->verdict) return;
                                            parking->verdict = std::move(verdict);
                                            parking->timer.cancel();
                                          }};

  // A request whose caller went away keeps waiting all the same: only the
  // answer or the turn's end settles its question.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!parking->verdict) co_await parking->timer.async_wait(async::as_tuple(async::use_awaitable));
  co_return *parking->verdict;
}

}  // namespace kelvo
