// Detection of the agent tools and discovery of their sessions on disk. Both
// block for seconds (status probes time out at 10 to 30 s each, discovery
// walks the home folder), so they run on a thread of their own with copies
// of the environment and paths, and only their results come back to the
// strand: the fleet keeps serving requests meanwhile. Overlapping refreshes
// and doctors each replace the tables whole; the last to finish wins.
#include <thread>

#include "agents/detect.h"
#include "agents/discovery.h"
#include "daemon/fleet.h"
#include "router/on_device_triage.h"

namespace kelvo {
namespace {

constexpr size_t kRefreshSessions = 80;
constexpr size_t kListedSessions = 40;

// Runs `work` on a new thread and resumes the caller on its own executor
// with the result (or its exception). The work guard is released on the
// caller's executor, never on the worker, so the worker never touches an
// io_context after the caller has moved on.
// Not a coroutine, and called in a statement of its own before the
// co_await: g++ 12 destroys objects twice when a lambda with captures is a
// coroutine's argument or a temporary inside a co_await expression.
template <class T, class F>
async::awaitable<T> offStrand(F work) {
  auto initiate = [work = std::move(work)](auto handler) mutable {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    std::thread([work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
      std::exception_ptr error;
      T result{};
      try {
        result = work();
      } catch (...) {
        error = std::current_exception();
      }
      auto home = guard.get_executor();
      asio::post(home, [handler = std::move(handler), guard = std::move(guard), error,
                        result = std::move(result)]() mutable {
        guard.reset();
        std::move(handler)(error, std::move(result));
      });
    }).detach();
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, T)>(std::move(initiate),
                                                                                         async::use_awaitable);
}

struct Detection {
  std::vector<HarnessStatus> harnesses;
  std::vector<DiscoveredSession> sessions;  // most recent first
};

std::vector<DiscoveredSession> discover(const LaunchEnvironment& env, size_t limit, double now) {
  return Discovery::recent(env.paths, limit, Discovery::window, now, Discovery::temporaryRoots(env.base));
}

// Walking from the oldest session to the newest leaves each folder with the
// tool of its most recent session.
std::map<std::string, Harness> habitsOf(const std::vector<DiscoveredSession>& sessions) {
  std::map<std::string, Harness> habits;
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) habits[it->workspace] = it->harness;
  return habits;
}

}  // namespace

async::awaitable<void> Fleet::refreshHarnesses() {
  LaunchEnvironment copy = env;
  copy.paths = paths;
  const double at = now();
  auto detection = offStrand<Detection>([copy = std::move(copy), at, clock = clock_] {
    Detection d;
    for (Harness harness : allCases<Harness>) d.harnesses.push_back(Detect::status(harness, copy, {{}, {}, clock}));
    d.sessions = discover(copy, kRefreshSessions, at);
    return d;
  });
  Detection found = co_await std::move(detection);
  harnesses = std::move(found.harnesses);
  habits = habitsOf(found.sessions);
}

async::awaitable<Reply> Fleet::doctor() {
  const bool onDeviceModel = systemLanguageModel()->isAvailable();
  auto examination = offStrand<DoctorReport>([copy = env, onDeviceModel, clock = clock_] {
    return Detect::doctor(copy, onDeviceModel, {{}, {}, clock});
  });
  DoctorReport report = co_await std::move(examination);
  harnesses = report.harnesses;  // routing uses this fresh detection at once
  co_return ReplyDoctor{std::move(report)};
}

async::awaitable<Reply> Fleet::sessions() {
  std::set<std::string> adopted;
  for (const auto& [id, agent] : state.agents)
    if (agent.sessionRef) adopted.insert(*agent.sessionRef);
  LaunchEnvironment copy = env;
  copy.paths = paths;
  const double at = now();
  auto discovery = offStrand<std::vector<DiscoveredSession>>(
      [copy = std::move(copy), at] { return discover(copy, kListedSessions, at); });
  std::vector<DiscoveredSession> found = co_await std::move(discovery);
  // By reference text alone: an agent resumed from one tool's session also
  // hides another tool's session that happens to carry the same text.
  std::erase_if(found, [&](const DiscoveredSession& s) { return adopted.contains(s.ref); });
  co_return ReplySessions{std::move(found)};
}

}  // namespace kelvo
