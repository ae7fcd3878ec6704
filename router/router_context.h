#pragma once
// Everything one routing call may read, frozen for that call. A route
// preview runs on every pause in typing, against a fleet of hundreds of
// agents with their turns, so the context never deep-copies what it reads:
// each part is a `Shared` value, either a snapshot held jointly with its
// owner or a borrowed reference to the daemon's own state, valid while the
// call runs on the fleet's serialised actor (nothing changes under it).
// The maps have the fleet state's own types, so the daemon lends its maps
// as they are.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KelvoCore/agent.h"
#include "KelvoCore/plans.h"
#include "KelvoCore/provider.h"
#include "KelvoCore/reports.h"
#include "KelvoCore/settings.h"
#include "KelvoCore/typed_id.h"
#include "router/agent_index.h"
#include "router/learned_model.h"

namespace kelvo {

// A read-only value shared without copying. Made from a value it owns a
// copy (tests, one-off callers); made from a shared pointer it holds that
// snapshot; `borrowed` refers to a value the caller keeps alive and
// unchanged for as long as this is read. An empty one reads as T{}.
template <class T>
class Shared {
 public:
  Shared() = default;
  Shared(T value) : ptr_(std::make_shared<const T>(std::move(value))) {}
  Shared(std::shared_ptr<const T> snapshot) : ptr_(std::move(snapshot)) {}

  static Shared borrowed(const T& value) { return Shared(std::shared_ptr<const T>(std::shared_ptr<void>(), &value)); }

  const T& operator*() const { return ptr_ ? *ptr_ : empty(); }
  const T* operator->() const { return &**this; }

  friend bool operator==(const Shared& a, const Shared& b) { return *a == *b; }

 private:
  static const T& empty() {
    static const T none{};
    return none;
  }
  std::shared_ptr<const T> ptr_;
};

struct RouterContext {
  using Plans = std::map<std::string, PlanUsage>;  // by the provider's raw value
  using Agents = std::map<AgentID, Agent>;
  using Habits = std::map<std::string, Harness>;  // by workspace folder path

  Shared<std::vector<HarnessStatus>> harnesses;  // detection order: the order of the candidate pool
  Shared<Settings> settings;
  Shared<Plans> plans;
  Shared<Agents> agents;
  Shared<LearnedModel> learned;
  Shared<Habits> habits;  // the tool the user habitually works with in a folder
  double now = 0;
  // The owner's index of exactly `*agents`, kept with them; null (tests,
  // another server's agents) makes continuation walk the agents instead.
  const AgentIndex* agentIndex = nullptr;

  friend bool operator==(const RouterContext&, const RouterContext&) = default;
};

}  // namespace kelvo
