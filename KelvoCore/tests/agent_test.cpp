#include "KelvoCore/agent.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "testing/records.h"

namespace kelvo {
namespace {

using testing::sampleAgent;
using testing::sampleOutcome;
using testing::sampleTurn;

TEST(AgentPhase, RawValuesLabelsAndOrder) {
  const std::pair<const char*, const char*> rows[] = {
      {"idle", "Idle"}, {"working", "Working"}, {"needsYou", "Needs you"}, {"done", "Done"}, {"failed", "Failed"}};
  ASSERT_EQ(allCases<AgentPhase>.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(json::rawName(allCases<AgentPhase>[i]), rows[i].first);
    EXPECT_EQ(label(allCases<AgentPhase>[i]), rows[i].second);
  }
  for (const char* bad : {"NeedsYou", "needsyou", "Idle", ""}) EXPECT_FALSE(json::fromRawName<AgentPhase>(bad)) << bad;
}

TEST(Agent, NewAgent) {
  const auto c = testing::sonnet();
  const Agent a(AgentID("a1"), "Title", c, "/w", OriginRemote{"me@box"}, 12.5);
  EXPECT_EQ(a.harness, c.harness);
  EXPECT_EQ(a.candidate, c);
  EXPECT_EQ(a.createdAt, 12.5);
  EXPECT_EQ(a.updatedAt, 12.5);
  EXPECT_TRUE(a.turns.empty());
  EXPECT_FALSE(a.sessionRef || a.running || a.openQuestion || a.activity || a.unread);
  EXPECT_EQ(a.phase(), AgentPhase::idle);
  EXPECT_EQ(a.lastOutcome(), nullptr);
}

TEST(Agent, PhaseAndLastOutcome) {
  const auto succeeded = sampleOutcome();
  const auto failed = sampleOutcome(TurnStatusFailed{"boom"});
  const auto stopped = sampleOutcome(TurnStatusStopped{});
  const auto capped = sampleOutcome(TurnStatusCapped{PlanID::claude(), std::nullopt});
  struct Case {
    const char* what;
    bool question, running, unread;
    std::vector<std::optional<TurnOutcome>> turns;
    AgentPhase phase;
    std::optional<TurnOutcome> last;
  };
  const Case cases[] = {
      {"question beats running", true, true, true, {succeeded}, AgentPhase::needsYou, succeeded},
      {"running and unread", false, true, true, {std::nullopt}, AgentPhase::working, std::nullopt},
      {"read agent is idle whatever ended", false, false, false, {failed}, AgentPhase::idle, failed},
      {"unread without turns", false, false, true, {}, AgentPhase::idle, std::nullopt},
      {"unread, last turn open", false, false, true, {succeeded, std::nullopt}, AgentPhase::idle, succeeded},
      {"unread, succeeded", false, false, true, {failed, succeeded}, AgentPhase::done, succeeded},
      {"unread, failed", false, false, true, {succeeded, failed}, AgentPhase::failed, failed},
      {"unread, stopped", false, false, true, {stopped}, AgentPhase::failed, stopped},
      {"unread, capped", false, false, true, {capped}, AgentPhase::failed, capped},
  };
  for (const auto& c : cases) {
    auto a = sampleAgent();
    a.turns.clear();
    int n = 0;
    for (const auto& o : c.turns) a.turns.push_back(sampleTurn(("t" + std::to_string(++n)).c_str(), o));
    if (c.question) a.openQuestion = QuestionID("q");
    if (c.running) a.running = TurnID("t1");
    a.unread = c.unread;
    EXPECT_EQ(a.phase(), c.phase) << c.what;
    const TurnOutcome* last = a.lastOutcome();
    ASSERT_EQ(last != nullptr, c.last.has_value()) << c.what;
    if (last) {
      EXPECT_EQ(*last, *c.last) << c.what;
    }
  }
}

TEST(Agent, WorkspaceAndPlaceNames) {
  struct Case {
    Origin origin;
    const char* workspace;
    const char* workspaceName;
    const char* placeName;
  };
  const Case cases[] = {
      {OriginKelvo{}, "/home/me/app", "app", "app"},
      {OriginKelvo{}, "/home/me/app//", "app", "app"},
      {OriginKelvo{}, "/", "/", "/"},
      {OriginKelvo{}, "///", "/", "/"},
      {OriginKelvo{}, "", "", ""},
      {OriginKelvo{}, "relative", "relative", "relative"},
      {OriginDiscovered{"/home/me/.claude/x.jsonl"}, "/srv/site/", "site", "site"},
      {OriginOmbrel{"s-1"}, "/srv/site", "site", "site"},
      {OriginRemote{"me@Build.lan"}, "~/src/app/", "app", "build:app"},
      {OriginRemote{"10.0.0.2"}, "/", "/", "10:/"},
  };
  for (const auto& c : cases) {
    auto a = sampleAgent();
    a.origin = c.origin;
    a.workspace = c.workspace;
    EXPECT_EQ(a.workspaceName(), c.workspaceName) << c.workspace;
    EXPECT_EQ(a.placeName(), c.placeName) << c.workspace;
  }
}

TEST(Origin, CodingAndLocality) {
  struct Row {
    Origin origin;
    const char* line;
    bool local;
  };
  const Row rows[] = {
      {OriginKelvo{}, R"({"kelvo":{}})", true},
      {OriginDiscovered{"/home/me/s.jsonl"}, R"({"discovered":{"path":"/home/me/s.jsonl"}})", true},
      {OriginRemote{"me@box"}, R"({"remote":{"host":"me@box"}})", false},
      {OriginOmbrel{"sess"}, R"({"ombrel":{"session":"sess"}})", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(json::encode(r.origin), r.line);
    EXPECT_EQ(json::decode<Origin>(r.line), r.origin);
    EXPECT_EQ(isLocal(r.origin), r.local) << r.line;
  }
  EXPECT_EQ(json::decode<Origin>(R"({"remote":{"host":"h"},"cloud":{}})"), Origin{OriginRemote{"h"}});
  for (const char* bad : {R"({"kelvo":{},"remote":{"host":"h"}})", R"({"cloud":{}})", R"({"remote":{}})", R"({})"})
    EXPECT_THROW(json::decode<Origin>(bad), json::DecodeError) << bad;
}

TEST(Agent, CodingRoundTripAndRequiredKeys) {
  auto a = sampleAgent();
  a.sessionRef = "sess-1";
  a.turns.push_back(sampleTurn("t2", std::nullopt));
  a.running = TurnID("t2");
  a.openQuestion = QuestionID("q1");
  a.unread = true;
  a.activity = "Editing src/app.py";
  const auto full = json::toValue(a);
  EXPECT_EQ(json::fromValue<Agent>(full), a);
  // Derived values are never written.
  for (const char* derived : {"phase", "lastOutcome", "placeName", "workspaceName", "listPriceUSD"})
    EXPECT_EQ(json::encode(a).find(derived), std::string::npos) << derived;

  auto bare = full;
  for (const char* key : {"sessionRef", "running", "openQuestion", "activity"}) bare.erase(key);
  const auto b = json::fromValue<Agent>(bare);
  EXPECT_FALSE(b.sessionRef || b.running || b.openQuestion || b.activity);
  EXPECT_EQ(json::toValue(b), bare);

  for (const char* key : {"id", "title", "harness", "candidate", "workspace", "origin", "createdAt", "updatedAt",
                          "turns", "unread"}) {
    auto missing = full;
    missing.erase(key);
    EXPECT_THROW(json::fromValue<Agent>(missing), json::DecodeError) << key;
  }
  auto badHarness = full;
  badHarness["harness"] = "claude";
  EXPECT_THROW(json::fromValue<Agent>(badHarness), json::DecodeError);
}

}  // namespace
}  // namespace kelvo
