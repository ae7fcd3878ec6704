// Detection of the agent tools and discovery of their sessions on disk. Both
// block for seconds (status probes time out at 10 to 30 s each, discovery
// walks the home folder), so they run on a thread of their own with copies
// of the environment and paths, and only their results come back to the
// strand: the fleet keeps serving requests meanwhile. A refresh asked for
// while one is under way waits for that one instead of probing again; a
// refresh and a doctor each replace the tables whole, the last to finish wins.
#include "KelvoCore/hand_off.h"
#include "agents/detect.h"
#include "agents/discovery.h"
#include "KelvoDaemon/fleet.h"
#include "router/on_device_triage.h"

namespace kelvo {
namespace {

constexpr size_t kRefreshSessions = 80;
constexpr size_t kListedSessions = 40;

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

async::awaitable<void> detect(Fleet& fleet) {
  LaunchEnvironment copy = fleet.env;
  copy.paths = fleet.paths;
  const double at = fleet.now();
  auto detection = async::handOff<Detection>(
      [copy = std::move(copy), at, clock = &fleet.clock()] {
        Detection d;
        for (Harness harness : allCases<Harness>) d.harnesses.push_back(Detect::status(harness, copy, {{}, {}, clock}));
        d.sessions = discover(copy, kRefreshSessions, at);
        return d;
      },
      fleet.offload);
  Detection found = co_await std::move(detection);
  fleet.harnesses = std::move(found.harnesses);
  fleet.habits = habitsOf(found.sessions);
}

}  // namespace

async::awaitable<void> Fleet::refreshHarnesses() {
  auto flight = async::joinOrStart(detecting, serial(), [this] { return detect(*this); });
  auto waiting = flight->result();
  co_await std::move(waiting);
}

async::awaitable<Reply> Fleet::doctor() {
  const bool onDeviceModel = systemLanguageModel()->isAvailable();
  auto examination = async::handOff<DoctorReport>(
      [copy = env, onDeviceModel, clock = clock_] { return Detect::doctor(copy, onDeviceModel, {{}, {}, clock}); },
      offload);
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
  auto discovery = async::handOff<std::vector<DiscoveredSession>>(
      [copy = std::move(copy), at] { return discover(copy, kListedSessions, at); }, offload);
  std::vector<DiscoveredSession> found = co_await std::move(discovery);
  // By reference text alone: an agent resumed from one tool's session also
  // hides another tool's session that happens to carry the same text.
  std::erase_if(found, [&](const DiscoveredSession& s) { return adopted.contains(s.ref); });
  co_return ReplySessions{std::move(found)};
}

}  // namespace kelvo
