/*
 * Checks the fleet's journal through the fixture: opening without one starts from an empty state
 * and creates the file, and an emitted event changes the live state and is there again after a
 * second open.
 */
#include "daemon/fleet.h"

#include <gtest/gtest.h>

#include "daemon/tests/fleet_fixture.h"
#include "testing/records.h"

namespace kelvo {
namespace {

using FleetCore = testing::FleetFixture;

TEST_F(FleetCore, AMissingJournalReplaysToAnEmptyState) {
  Fleet& fleet = open();
  EXPECT_EQ(fleet.state.seq, 0);
  EXPECT_TRUE(fleet.state.agents.empty());
  EXPECT_TRUE(std::filesystem::exists(paths().journal()));
}

TEST_F(FleetCore, EmittedEventsAreAppliedAndSurviveARestart) {
  Fleet& fleet = open();
  const AgentID id(makeUUIDv4());
  const auto envelope =
      fleet.emit(EventAgentCreated{Agent(id, "a task", testing::sonnet(), "/w", OriginKelvo{}, fleet.now())});
  ASSERT_TRUE(envelope);
  // An empty state has seq 0, so the first event takes number 1.
  EXPECT_EQ(envelope->seq, 1);
  EXPECT_EQ(fleet.state.seq, 1);
  EXPECT_TRUE(fleet.state.agents.contains(id));

  // The second open must replay the event emitted above without counting it again, so seq stays 1.
  Fleet& again = open();
  EXPECT_EQ(again.state.seq, 1);
  EXPECT_TRUE(again.state.agents.contains(id));
}

}  // namespace
}  // namespace kelvo
