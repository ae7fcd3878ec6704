#include "KelvoCore/protocol.h"

#include <gtest/gtest.h>

#include "KelvoCore/json.h"
#include "KelvoCore/request_door.h"
#include "KelvoCore/subscription_feed.h"
#include "testing/records.h"

namespace kelvo {
namespace {

const std::string kSonnet = R"({"harness":"claude-code","model":"claude-sonnet-5-5","effort":"high",)"
                            R"("billing":{"plan":{"_0":{"provider":"anthropic","name":"Claude plan"}}}})";
const std::string kAskLine = R"({"text":"fix it","workspace":"/w","source":"text","attachments":[]})";

Ask sampleAsk() { return Ask{"fix it", "/w", std::nullopt, std::nullopt, AskSource::text, {}}; }
PermissionAsk samplePermission(const char* turn = "t1") {
  return PermissionAsk{AgentID("a1"), TurnID(turn), "Bash", UntrustedText("ls"), "u1"};
}
DiscoveredSession sampleSession() {
  return DiscoveredSession{Harness::codex,
                           "rollout-1",
                           "/w",
                           UntrustedText("Fix the build"),
                           ModelID("gpt-5"),
                           1700000000.5,
                           "/home/me/.codex/sessions/rollout-1.jsonl"};
}
const std::string kSessionLine =
    R"({"harness":"codex","ref":"rollout-1","workspace":"/w","title":{"raw":"Fix the build"},"model":"gpt-5",)"
    R"("lastActive":1700000000.5,"file":"/home/me/.codex/sessions/rollout-1.jsonl"})";
Rule sampleRule() {
  return Rule{"r1",
              "prefer codex for tests",
              RuleCondition{{TaskKind::test}, {}, {}, {}, {}, {}},
              {RulePrefer{Harness::codex}}};
}

struct GoldenRequest {
  Request request;
  std::string line;  // the request object inside {"id":7,"request":...}
};

// Every case in declaration order, with the forms of its optional payload.
std::vector<GoldenRequest> goldenRequests() {
  return {
      {RequestHello{"app", "1.2.1"}, R"({"hello":{"client":"app","version":"1.2.1"}})"},
      {RequestSnapshot{}, R"({"snapshot":{}})"},
      {RequestSubscribe{}, R"({"subscribe":{}})"},
      {RequestRoute{sampleAsk()}, R"({"route":{"_0":)" + kAskLine + "}}"},
      {RequestAsk{sampleAsk()}, R"({"ask":{"_0":)" + kAskLine + "}}"},
      {RequestAnswer{Answer{QuestionID("q1"), ChoiceReply{}, "yes"}},
       R"({"answer":{"_0":{"question":"q1","choice":{"reply":{}},"text":"yes"}}})"},
      {RequestUndo{QuestionID("q1")}, R"({"undo":{"_0":"q1"}})"},
      {RequestOverride{AgentID("a1"), testing::sonnet()}, R"({"override":{"agent":"a1","candidate":)" + kSonnet + "}}"},
      {RequestSeen{AgentID("a1")}, R"({"seen":{"_0":"a1"}})"},
      {RequestStop{AgentID("a1")}, R"({"stop":{"_0":"a1"}})"},
      {RequestRemove{AgentID("a1")}, R"({"remove":{"_0":"a1"}})"},
      {RequestSettings{Settings::defaults()}, R"({"settings":{"_0":)" + json::encode(Settings::defaults()) + "}}"},
      {RequestCompileRules{"prefer codex for tests"}, R"({"compileRules":{"_0":"prefer codex for tests"}})"},
      {RequestDoctor{}, R"({"doctor":{}})"},
      {RequestWeek{}, R"({"week":{}})"},
      {RequestSessions{}, R"({"sessions":{}})"},
      {RequestAdopt{sampleSession()}, R"({"adopt":{"_0":)" + kSessionLine + "}}"},
      {RequestPermission{samplePermission()},
       R"({"permission":{"_0":{"agent":"a1","turn":"t1","tool":"Bash","input":{"raw":"ls"},"toolUseID":"u1"}}})"},
      {RequestPermission{PermissionAsk{AgentID("a1"), TurnID("t1"), "Read", UntrustedText("a/b"), std::nullopt}},
       R"({"permission":{"_0":{"agent":"a1","turn":"t1","tool":"Read","input":{"raw":"a/b"}}}})"},
      {RequestSetAPIKey{Provider::openai, "sk-x"}, R"({"setAPIKey":{"_0":"openai","_1":"sk-x"}})"},
      {RequestSetAPIKey{Provider::openai, ""}, R"({"setAPIKey":{"_0":"openai","_1":""}})"},
      {RequestSetAPIKey{Provider::openai, std::nullopt}, R"({"setAPIKey":{"_0":"openai"}})"},
      {RequestCheckServer{Server{"box", "me@box", "/srv/work"}, true},
       R"({"checkServer":{"_0":{"name":"box","host":"me@box","folder":"/srv/work"},"install":true}})"},
  };
}

TEST(Protocol, RequestsHaveOneWireFormEach) {
  std::set<size_t> covered;
  for (const auto& g : goldenRequests()) {
    const std::string line = R"({"id":7,"request":)" + g.line + "}";
    EXPECT_EQ(encodeFrame(ClientFrame{7, g.request}), line);
    EXPECT_EQ(decodeClientFrame(line), (ClientFrame{7, g.request})) << line;
    covered.insert(g.request.index());
  }
  EXPECT_EQ(covered.size(), std::variant_size_v<Request>) << "a request case has no golden line";
}

struct GoldenFrame {
  ServerFrame frame;
  std::string line;
};

std::vector<GoldenFrame> goldenFrames() {
  const std::string decision = json::encode(testing::sampleDecision());
  FleetState state;
  state.apply(Envelope{1, 1700000000.5, EventAgentCreated{testing::sampleAgent()}});
  const HarnessStatus codex{
      Harness::codex, "/usr/bin/codex", "0.9", HarnessStatus::SignIn::signedIn, std::nullopt, false, {}};
  const std::string codexLine =
      R"({"harness":"codex","path":"/usr/bin/codex","version":"0.9","signIn":"signed-in","fragile":false,"notes":[]})";
  auto reply = [](Reply r) { return ServerFrame(FrameReply{3, std::move(r)}); };
  auto replyLine = [](const std::string& inner) { return R"({"reply":{"id":3,"_1":)" + inner + "}}"; };
  return {
      {reply(ReplyOk{}), replyLine(R"({"ok":{}})")},
      {reply(ReplyHello{HelperIdentity{"1.2.1", "/opt/orvane/kelvod", 42}}),
       replyLine(R"({"hello":{"_0":{"version":"1.2.1","executable":"/opt/orvane/kelvod","pid":42}}})")},
      {reply(ReplySnapshot{state}), replyLine(R"({"snapshot":{"_0":)" + json::encode(state) + "}}")},
      {reply(ReplyPlan{RouteUnavailable{"No agent is installed."}}),
       replyLine(R"({"plan":{"_0":{"unavailable":{"reason":"No agent is installed."}}}})")},
      {reply(ReplyAsked{AgentID("a1"), RouteRun{testing::sampleDecision()}}),
       replyLine(R"({"asked":{"agent":"a1","plan":{"run":{"_0":)" + decision + "}}}}")},
      {reply(ReplyRules{{sampleRule()}, {"gibberish"}}),
       replyLine(R"({"rules":{"compiled":[{"id":"r1","source":"prefer codex for tests",)"
                 R"("when":{"kinds":["test"],"textContains":[]},"then":[{"prefer":{"_0":"codex"}}]}],)"
                 R"("unparsed":["gibberish"]}})")},
      {reply(ReplyDoctor{DoctorReport{{codex}, {"Claude Code asks before every edit."}, 3, false, true}}),
       replyLine(R"({"doctor":{"_0":{"harnesses":[)" + codexLine +
                 R"(],"routedAround":["Claude Code asks before every edit."],"discoveredSessions":3,)"
                 R"("onDeviceModel":false,"ombrel":true}}})")},
      {reply(ReplyWeek{WeekReport{1699900000.5, {}, 2, 1, std::nullopt, 0.25}}),
       replyLine(R"({"week":{"_0":{"since":1699900000.5,"rows":[],"overrides":2,"escalations":1,)"
                 R"("listPriceUSD":0.25}}})")},
      {reply(ReplySessions{{sampleSession()}}), replyLine(R"({"sessions":{"_0":[)" + kSessionLine + "]}}")},
      {reply(ReplyAgent{AgentID("a1")}), replyLine(R"({"agent":{"_0":"a1"}})")},
      {reply(ReplyPermission{PermissionVerdict{false, "No."}}),
       replyLine(R"({"permission":{"_0":{"allow":false,"message":"No."}}})")},
      {reply(ReplyPermission{PermissionVerdict{true, std::nullopt}}),
       replyLine(R"({"permission":{"_0":{"allow":true}}})")},
      {reply(ReplyServer{ServerReport{Server{"box", "me@box", "/srv"}, {}, "ssh: connection refused"}}),
       replyLine(R"({"server":{"_0":{"server":{"name":"box","host":"me@box","folder":"/srv"},"harnesses":[],)"
                 R"("error":"ssh: connection refused"}}})")},
      {reply(ReplyError{"That agent is gone."}), replyLine(R"({"error":{"_0":"That agent is gone."}})")},
      {FrameReply{-1, ReplyError{"Unreadable request."}},
       R"({"reply":{"id":-1,"_1":{"error":{"_0":"Unreadable request."}}}})"},
      {FrameEvent{Envelope{4, 1700000000.5, EventAgentSeen{AgentID("a1")}}},
       R"({"event":{"_0":{"seq":4,"at":1700000000.5,"event":{"agentSeen":{"_0":"a1"}}}}})"},
      {FrameActivity{AgentID("a1"), "Reading src/app.py"},
       R"({"activity":{"agent":"a1","text":"Reading src/app.py"}})"},
      {FrameActivity{AgentID("a1"), std::nullopt}, R"({"activity":{"agent":"a1"}})"},
  };
}

TEST(Protocol, RepliesAndPushedFramesHaveOneWireFormEach) {
  std::set<size_t> replies;
  for (const auto& g : goldenFrames()) {
    EXPECT_EQ(encodeFrame(g.frame), g.line);
    EXPECT_EQ(decodeServerFrame(g.line), g.frame) << g.line;
    if (auto* r = std::get_if<FrameReply>(&g.frame)) replies.insert(r->reply.index());
  }
  EXPECT_EQ(replies.size(), std::variant_size_v<Reply>) << "a reply case has no golden line";
}

TEST(Protocol, DecodingFollowsTheOneKeyRule) {
  struct Case {
    const char* line;
    std::optional<Request> request;  // none: the frame fails
    const char* error = nullptr;     // the failure's text, when it matters
  };
  const char* oneKey = json::kInvalidCaseCount.data();
  const std::vector<Case> cases = {
      {R"({"id":1,"request":{"snapshot":{}}})", RequestSnapshot{}},
      {R"({"id":1,"request":{"snapshot":{},"later":{"x":1}}})", RequestSnapshot{}},
      {R"({"id":1,"request":{"snapshot":{"unrelated":true}}})", RequestSnapshot{}},
      {R"({"id":1,"request":{"seen":{"_0":"a"},"stop":{"_0":"a"}}})", std::nullopt, oneKey},
      {R"({"id":1,"request":{"later":{}}})", std::nullopt, oneKey},
      {R"({"id":1,"request":{}})", std::nullopt, oneKey},
      {R"({"id":1,"request":{"snapshot":null}})", std::nullopt},
      {R"({"id":1,"request":{"snapshot":[]}})", std::nullopt},
      {R"({"id":1,"request":{"setAPIKey":{"_0":"openai","_1":null}}})", RequestSetAPIKey{Provider::openai, {}}},
      {R"({"id":1,"request":{"setAPIKey":{"_0":"nobody"}}})", std::nullopt},
      {R"({"id":1,"request":{"hello":{"client":"app"}}})", std::nullopt},
      {R"({"id":1,"request":{"checkServer":{"_0":{"name":"b","host":"h","folder":"/"}}}})", std::nullopt},
      {R"({"id":1.5,"request":{"snapshot":{}}})", std::nullopt},
      {R"({"request":{"snapshot":{}}})", std::nullopt},
      {R"({"id":1})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.request) {
      EXPECT_EQ(decodeClientFrame(c.line).request, *c.request) << c.line;
      continue;
    }
    try {
      decodeClientFrame(c.line);
      ADD_FAILURE() << "decoded: " << c.line;
    } catch (const json::DecodeError& e) {
      if (c.error) {
        EXPECT_STREQ(e.what(), c.error) << c.line;
      }
    }
  }
}

template <size_t... I>
std::vector<Request> everyRequest(std::index_sequence<I...>) {
  return {Request(std::in_place_index<I>)...};
}

TEST(Protocol, AgentsMaySendOnlyHelloAndPermission) {
  std::set<std::string_view> allowed;
  for (const auto& request : everyRequest(std::make_index_sequence<std::variant_size_v<Request>>{}))
    if (allowedFromAgents(request)) allowed.insert(caseName(request));
  EXPECT_EQ(allowed, (std::set<std::string_view>{"hello", "permission"}));
}

TEST(Protocol, LogDescriptionsCarryNoKeysOrPrompts) {
  struct Case {
    Request request;
    std::string description;
  };
  const std::vector<Case> cases = {
      {RequestSetAPIKey{Provider::openai, "sk-live-secret-123"}, "setAPIKey openai (key redacted)"},
      {RequestSetAPIKey{Provider::anthropic, std::nullopt}, "setAPIKey anthropic (remove key)"},
      {RequestAsk{Ask{"my password is hunter2", "/w", {}, {}, AskSource::text, {}}}, "ask"},
      {RequestCompileRules{"token sk-live-secret-123"}, "compileRules"},
      {RequestStop{AgentID("a1")}, "stop a1"},
      {RequestPermission{samplePermission()}, "permission a1 t1"},
      {RequestAdopt{sampleSession()}, "adopt codex:rollout-1"},
      {RequestHello{"app\nforged line", "1.2.1"}, "hello"},
      {RequestStop{AgentID("a\nb" + std::string(100, 'x'))}, "stop a?b" + std::string(77, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.request), c.description);
}

TEST(Protocol, ExpectReplyTakesOnlyTheListedKind) {
  EXPECT_EQ(expectReply<ReplyAgent>(ReplyAgent{AgentID("a1")})._0, AgentID("a1"));
  try {
    expectReply<ReplyAgent>(ReplyError{"That session is taken."});
    ADD_FAILURE() << "an error reply passed";
  } catch (const UnexpectedReply&) {
    ADD_FAILURE() << "an error reply is the daemon's sentence, not an unexpected reply";
  } catch (const UserError& e) {
    EXPECT_EQ(e.sentence(), "That session is taken.");
  }
  EXPECT_THROW(expectReply<ReplyAgent>(ReplyOk{}), UnexpectedReply);
}

// ---- the door ------------------------------------------------------------------

TEST(RequestDoor, UnreadableLinesAreAnsweredUnderIdMinusOne) {
  const FrameReply unreadable{-1, ReplyError{"Unreadable request."}};
  for (const char* line : {"garbage", "{", "[]", R"({"id":5,"request":{"nope":{}}})", R"({"id":5})",
                           R"({"id":"5","request":{"snapshot":{}}})"})
    EXPECT_EQ(readAtDoor(line), DoorRead(unreadable)) << line;
  EXPECT_EQ(readAtDoor(R"({"id":5,"request":{"week":{}}})"), DoorRead(ClientFrame{5, RequestWeek{}}));
}

// The log names the field and what was wrong with it, never the line's
// text: a key sent as the provider must not reach the log.
TEST(RequestDoor, AnUnreadableLineIsLoggedByItsFieldNotItsText) {
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {"garbage", "not JSON at byte 1"},
      {R"({"id":5,"request":{"week":{}})", "not JSON at byte 30"},
      {"[]", "the top level: expected an object, found array"},
      {R"({"id":5})", "request: missing"},
      {R"({"id":"5","request":{"snapshot":{}}})", "id: expected an integer, found string"},
      {R"({"id":5,"request":{"nope":{}}})", "request: expected exactly one case"},
      {R"({"id":5,"request":{"setAPIKey":{"_0":"sk-ant-api03-secret","_1":"sk-ant-api03-secret"}}})",
       "request.setAPIKey._0: unknown value"},
      {R"({"id":5,"request":{"setAPIKey":{"_0":"openai","_1":7}}})",
       "request.setAPIKey._1: expected a string, found number"},
      {R"({"id":5,"request":{"answer":{"_0":{"question":"q1","choice":{"reply":{}},"text":["sk-ant-x"]}}}})",
       "request.answer._0.text: expected a string, found array"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(std::holds_alternative<FrameReply>(readAtDoor(c.line))) << c.line;
    EXPECT_EQ(unreadableReason(c.line), c.reason) << c.line;
  }
}

// nlohmann stops reading at a NUL byte; a line holding one is unreadable
// whatever stands before it, not the frame before the NUL.
TEST(RequestDoor, ALineHoldingANulIsUnreadable) {
  const FrameReply unreadable{-1, ReplyError{"Unreadable request."}};
  using namespace std::string_literals;
  for (const std::string& line : {R"({"id":5,"request":{"week":{}}})"s + '\0' + R"({"id":6,"request":{"week":{}}})",
                                  R"({"id":5,"request":{"week":{}}})"s + '\0',
                                  R"({"id":5,"request":{"week)"s + '\0' + R"("}})"})
    EXPECT_EQ(readAtDoor(line), DoorRead(unreadable)) << line;
}

// A process tree: the daemon 50 runs turn t1 as 100, its tool started 101,
// which started the approval bridge 102; turn t2 runs as 200; 300 is the
// application. Escapes from t1: 103 was reparented but kept the turn's
// group, 104 moved to a group of its own in the turn's session, 105 called
// setsid and, orphaned, was adopted by the daemon; 106 is 105's child.
std::optional<int32_t> parentIn(int32_t pid) {
  static const std::map<int32_t, int32_t> parents = {{100, 50}, {101, 100}, {102, 101}, {200, 50}, {300, 1},
                                                     {103, 1},  {104, 1},   {105, 50},  {106, 105}, {50, 40}};
  auto it = parents.find(pid);
  return it == parents.end() ? std::nullopt : std::optional(it->second);
}

std::optional<ProcessTree::Status> statusIn(int32_t pid) {
  static const std::map<int32_t, std::pair<int32_t, int32_t>> groups = {
      {100, {100, 100}}, {101, {100, 100}}, {102, {100, 100}}, {200, {200, 200}}, {300, {300, 300}},
      {103, {100, 100}}, {104, {104, 100}}, {105, {105, 105}}, {106, {105, 105}}, {50, {50, 50}}};
  auto it = groups.find(pid);
  if (it == groups.end()) return std::nullopt;
  ProcessTree::Status s;
  s.state = 'S';
  s.parent = parentIn(pid).value_or(0);
  s.group = it->second.first;
  s.session = it->second.second;
  return s;
}

TEST(RequestDoor, APeerStandsForTheRunningTurnsItDescendsFrom) {
  const std::vector<TurnProcess> running = {{AgentID("a1"), TurnID("t1"), 100}, {AgentID("a2"), TurnID("t2"), 200}};
  using Turns = std::vector<std::pair<AgentID, TurnID>>;
  struct Case {
    std::optional<int32_t> pid;
    PeerStanding standing;
  };
  const std::vector<Case> cases = {
      {102, {true, Turns{{AgentID("a1"), TurnID("t1")}}}},
      {100, {true, Turns{{AgentID("a1"), TurnID("t1")}}}},
      {300, {true, {}}},
      {std::nullopt, {false, {}}},
      {103, {true, {}, true}},
      {104, {true, {}, true}},
      {105, {true, {}, true}},
      {106, {true, {}, true}},
      {50, {true, {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(standingOf(c.pid, running, parentIn, statusIn, 50), c.standing) << c.pid.value_or(0);
  EXPECT_EQ(standingOf(102, {}, parentIn, statusIn, 7), (PeerStanding{true, {}})) << "no turn runs";
  EXPECT_TRUE(standingOf(105, {}, parentIn, statusIn, 50).isAgentProcess()) << "the daemon's child, no turn running";
}

TEST(RequestDoor, AgentProcessesAreLimitedAndPermissionsMustComeFromTheirTurn) {
  const PeerStanding app{true, {}};
  const PeerStanding agent{true, {{AgentID("a1"), TurnID("t1")}}};
  const PeerStanding unknown{false, {}};
  const PeerStanding escaped{true, {}, true};
  const Reply refused = ReplyError{"A running agent cannot send this to Orvane."};
  const Reply notThatTurn = ReplyPermission{PermissionVerdict{false, "This request did not come from that turn."}};
  const Request hello = RequestHello{"app", "1.2.1"}, snapshot = RequestSnapshot{},
                setKey = RequestSetAPIKey{Provider::openai, "k"}, ownTurn = RequestPermission{samplePermission("t1")},
                otherTurn = RequestPermission{samplePermission("t9")};
  struct Case {
    const char* name;
    const PeerStanding& peer;
    const Request& request;
    std::optional<Reply> refusal;
  };
  const std::vector<Case> cases = {
      {"app hello", app, hello, std::nullopt},
      {"app snapshot", app, snapshot, std::nullopt},
      {"app setAPIKey", app, setKey, std::nullopt},
      {"app permission", app, ownTurn, notThatTurn},
      {"agent hello", agent, hello, std::nullopt},
      {"agent snapshot", agent, snapshot, refused},
      {"agent setAPIKey", agent, setKey, refused},
      {"agent permission for its turn", agent, ownTurn, std::nullopt},
      {"agent permission for another turn", agent, otherTurn, notThatTurn},
      {"unknown pid hello", unknown, hello, std::nullopt},
      {"unknown pid snapshot", unknown, snapshot, refused},
      {"unknown pid permission", unknown, ownTurn, notThatTurn},
      {"escaped hello", escaped, hello, std::nullopt},
      {"escaped setAPIKey", escaped, setKey, refused},
      {"escaped permission", escaped, ownTurn, notThatTurn},
  };
  for (const auto& c : cases) EXPECT_EQ(doorRefusal(c.request, c.peer), c.refusal) << c.name;
}

// ---- subscription order -----------------------------------------------------------

TEST(SubscriptionFeed, EnvelopesAfterTheSnapshotApplyOnceInOrder) {
  struct Step {
    char kind;  // 'e' an event frame, 's' the snapshot reply
    int64_t seq;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> applied;
  };
  const std::vector<Case> cases = {
      {"events before the snapshot wait for it", {{'e', 5}, {'e', 6}, {'s', 5}, {'e', 7}}, {6, 7}},
      {"the snapshot already holds the early ones", {{'e', 1}, {'e', 2}, {'s', 2}}, {}},
      {"duplicates and old envelopes are skipped", {{'s', 3}, {'e', 4}, {'e', 4}, {'e', 3}, {'e', 5}}, {4, 5}},
      {"a fresh snapshot moves the mark", {{'s', 2}, {'e', 3}, {'s', 5}, {'e', 4}, {'e', 6}}, {3, 6}},
  };
  for (const auto& c : cases) {
    SubscriptionFeed feed;
    std::vector<int64_t> applied;
    for (const auto& step : c.steps) {
      auto ready =
          step.kind == 's' ? feed.snapshot(step.seq) : feed.event(Envelope{step.seq, 0, EventAgentSeen{AgentID("a")}});
      for (const auto& e : ready) applied.push_back(e.seq);
    }
    EXPECT_EQ(applied, c.applied) << c.name;
  }
}

}  // namespace
}  // namespace kelvo
