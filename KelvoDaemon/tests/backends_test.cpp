/*
 * Checks which backend in the default order takes an agent of a given harness and origin, and the
 * sentence start() refuses a request with. The first goes through handles() alone; the second
 * calls start() on an executor whose context is not run, so only what start() throws at once
 * counts.
 */
#include "KelvoDaemon/backends.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "testing/records.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

Agent agentOf(Harness harness, Origin origin) {
  Candidate c = testing::sonnet();
  c.harness = harness;
  return Agent(AgentID("a"), "t", c, "/w", std::move(origin), 0);
}

// The name of the first backend in the default order that takes the agent.
std::string chosen(const Agent& agent) {
  for (const auto& b : defaultBackends())
    if (b->handles(agent)) return std::string(b->name());
  return "none";
}

TEST(Backends, TheFirstThatAcceptsTheAgentRunsIt) {
  // The ombrel harness outranks a remote origin: with OriginRemote it still goes to Ombrel, while
  // claudeCode and codex go to Servers. OriginOmbrel in turn outranks the claudeCode harness.
  const struct {
    Harness harness;
    Origin origin;
    const char* backend;
  } cases[] = {
      {Harness::claudeCode, OriginKelvo{}, "This computer"},
      {Harness::codex, OriginDiscovered{"/s.jsonl"}, "This computer"},
      {Harness::grok, OriginKelvo{}, "This computer"},
      {Harness::grok, OriginDiscovered{"/g"}, "This computer"},
      {Harness::claudeCode, OriginRemote{"box"}, "Servers"},
      {Harness::codex, OriginRemote{"box"}, "Servers"},
      {Harness::ombrel, OriginKelvo{}, "Ombrel"},
      {Harness::ombrel, OriginRemote{"box"}, "Ombrel"},
      {Harness::claudeCode, OriginOmbrel{"s1"}, "Ombrel"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(chosen(agentOf(c.harness, c.origin)), c.backend)
        << rowOf(c.harness).name << " origin " << c.origin.index();
}

// The sentence a backend's start refuses with; nothing is spawned.
std::string refusal(AgentFleetBackend& backend, const TurnRequest& request, const LaunchEnvironment& env = {}) {
  asio::io_context ctx;
  try {
    backend.start(ctx.get_executor(), request, env);
  } catch (const UserError& e) {
    return e.sentence();
  }
  // No expected sentence equals this, so a backend that accepts the request fails the comparison.
  return "(started)";
}

TEST(Backends, RefusalsCarryTheirSentence) {
  TurnRequest request;
  request.candidate = testing::sonnet();
  request.workspace = "/tmp";

  RemoteBackend remote;
  EXPECT_EQ(refusal(remote, request), "This agent has no server.");

  OmbrelBackend ombrel;
  // The one request is carried from case to case, so each sets what it depends on and the last
  // turns privacy off again.
  request.candidate.harness = Harness::ombrel;
  request.privacy = true;
  EXPECT_EQ(refusal(ombrel, request), "Ombrel runs in Ombrel's cloud, so privacy mode does not use it.");

  // No tool on the path: the adapter's sentence, unchanged.
  LocalBackend local;
  request.privacy = false;
  request.candidate.harness = Harness::claudeCode;
  testing::TempDir dir;
  LaunchEnvironment env;
  // Both folders lie in a new temporary directory, so a tool installed in the real home is not
  // found through them.
  env.paths = Paths{dir / "data", dir / "home"};
  EXPECT_EQ(refusal(local, request, env), AdapterError::notInstalled(Harness::claudeCode).sentence());
}

}  // namespace
}  // namespace kelvo
