/*
 * Pins the JSON text of every Event case, so that a change to the written form shows up as a
 * failed comparison. goldenEvents() pairs each case with its full envelope line, and envelopeAt()
 * rebuilds the matching envelope from the row number. One test takes the table through json in
 * both directions, another reads the same lines with decodeFast(). Row number, position in the
 * variant and seq are tied together, so a new case needs its row at the same place as its
 * declaration. The other tests cover missing, extra and mistyped keys, and equality.
 */
#include "KelvoCore/event.h"

#include <gtest/gtest.h>

#include "KelvoCore/envelope_decoder.h"
#include "KelvoCore/json.h"
#include "testing/records.h"

namespace kelvo {
namespace {

// Payloads that recur in the golden lines.
const std::string kSonnet =
    R"({"harness":"claude-code","model":"claude-sonnet-5-5","effort":"high",)"
    R"("billing":{"plan":{"_0":{"provider":"anthropic","name":"Claude plan"}}}})";
// Uses kSonnet, so it must stay below it: strings at namespace scope in one file are initialised
// in the order they are defined. The text has to match testing::sampleDecision().
const std::string kDecision =
    R"({"candidate":)" + kSonnet +
    R"(,"continuation":{"new":{}},"why":"Debugging suits Sonnet.",)"
    R"("trace":[{"layer":"L2","note":"debug, difficulty 3"}],)"
    R"("triage":{"kind":"debug","difficulty":3,"risky":false,"needsVision":false,"source":"heuristic"},)"
    R"("tier":2,"alternatives":[]})";
// The written form of the local answer in goldenEvents(), shared by the answerQueued and
// questionClosed rows.
const std::string kAnswer = R"({"question":"q1","choice":{"reply":{}},"text":"yes"})";

struct Golden {
  Event event;
  std::string line;  // the whole envelope
};

// One row per case in declaration order; envelope i has seq i + 1.
std::vector<Golden> goldenEvents() {
  // The single time 10.5 comes out twice in the line, as createdAt and as updatedAt.
  const Agent agent(AgentID("a1"), "Fix it", testing::sonnet(), "/w", OriginKelvo{}, 10.5);
  // The whole number 11 is a time, so it is written as 11.0, while an integer such as seq has no
  // fraction.
  const PlanUsage usage{PlanID::claude(), {UsageWindow{"5h", 0.5, 20.25}}, Overage::rejected, false, 11};
  // The options carry no keys here. They are numbered from 1 in list order when written, so
  // allowOnce gets key 1 and deny gets key 2; reordering them changes the line.
  const Question question(QuestionID("q1"), AgentID("a1"), TurnID("t1"), QuestionKindPermission{"Bash", "u1"},
                          UntrustedText("rm -rf build"), {ChoiceAllowOnce{}, ChoiceDeny{}}, false, 12);
  const Answer answer{QuestionID("q1"), ChoiceReply{}, "yes"};
  TurnOutcome outcome = testing::sampleOutcome(TurnStatusFailed{"exit 1"});
  // The golden turnEnded line has no key for this member or for witness: an empty optional is left
  // out, not written as null.
  outcome.reportedCostUSD.reset();
  outcome.witness.reset();
  return {
      {EventAgentCreated{agent},
       R"({"seq":1,"at":1700000000.25,"event":{"agentCreated":{"_0":{"id":"a1","title":"Fix it",)"
       R"("harness":"claude-code","candidate":)" +
           kSonnet +
           R"(,"workspace":"/w","origin":{"kelvo":{}},"createdAt":10.5,"updatedAt":10.5,"turns":[],)"
           R"("unread":false}}}})"},
      {EventTurnRouted{AgentID("a1"), TurnID("t1"), "fix it", testing::sampleDecision()},
       R"({"seq":2,"at":1700000001.25,"event":{"turnRouted":{"agent":"a1","turn":"t1","ask":"fix it",)"
       R"("decision":)" +
           kDecision + "}}}"},
      {EventTurnStarted{AgentID("a1"), TurnID("t1")},
       R"({"seq":3,"at":1700000002.25,"event":{"turnStarted":{"agent":"a1","turn":"t1"}}})"},
      {EventSessionBound{AgentID("a1"), "sess-9"},
       R"({"seq":4,"at":1700000003.25,"event":{"sessionBound":{"agent":"a1","ref":"sess-9"}}})"},
      {EventCandidateChanged{AgentID("a1"), testing::sonnet(), true},
       R"({"seq":5,"at":1700000004.25,"event":{"candidateChanged":{"agent":"a1","candidate":)" + kSonnet +
           R"(,"byUser":true}}})"},
      {EventPlanUsage{usage},
       R"({"seq":6,"at":1700000005.25,"event":{"planUsage":{"_0":{"plan":{"provider":"anthropic",)"
       R"("name":"Claude plan"},"windows":[{"name":"5h","utilization":0.5,"resetsAt":20.25}],)"
       R"("overage":"rejected","limited":false,"observedAt":11.0}}}})"},
      {EventQuestionOpened{question},
       R"({"seq":7,"at":1700000006.25,"event":{"questionOpened":{"_0":{"id":"q1","agent":"a1","turn":"t1",)"
       R"("kind":{"permission":{"tool":"Bash","toolUseID":"u1"}},"detail":{"raw":"rm -rf build"},)"
       R"("options":[{"key":1,"choice":{"allowOnce":{}}},{"key":2,"choice":{"deny":{}}}],)"
       R"("createdAt":12.0,"allowsText":false}}}})"},
      {EventAnswerQueued{PendingAnswer{answer, 14.25}},
       R"({"seq":8,"at":1700000007.25,"event":{"answerQueued":{"_0":{"answer":)" + kAnswer +
           R"(,"dispatchAt":14.25}}}})"},
      {EventAnswerUndone{QuestionID("q1")}, R"({"seq":9,"at":1700000008.25,"event":{"answerUndone":{"_0":"q1"}}})"},
      {EventQuestionClosed{QuestionID("q1"), answer},
       R"({"seq":10,"at":1700000009.25,"event":{"questionClosed":{"_0":"q1","answer":)" + kAnswer + "}}}"},
      {EventTurnEnded{AgentID("a1"), TurnID("t1"), outcome},
       R"({"seq":11,"at":1700000010.25,"event":{"turnEnded":{"agent":"a1","turn":"t1",)"
       R"("outcome":{"status":{"failed":{"reason":"exit 1"}},"summary":{"raw":"Fixed the crash in src/app.py."},)"
       R"("model":"claude-sonnet-5-5","usage":{"input":1000,"output":500,"cacheRead":0,"cacheWrite":0},)"
       R"("durationMs":4250,"filesChanged":["src/app.py"],"permissionDenials":1}}}})"},
      {EventAgentSeen{AgentID("a1")}, R"({"seq":12,"at":1700000011.25,"event":{"agentSeen":{"_0":"a1"}}})"},
      {EventAgentRemoved{AgentID("a1")}, R"({"seq":13,"at":1700000012.25,"event":{"agentRemoved":{"_0":"a1"}}})"},
      {EventSettingsChanged{Settings::defaults()},
       R"({"seq":14,"at":1700000013.25,"event":{"settingsChanged":{"_0":{"privacyMode":false,"rulesText":"",)"
       R"("rules":[],"disabledHarnesses":[],"apiKeyProviders":[],"planCapThreshold":0.95,"learnedRouting":true,)"
       R"("undoSeconds":2.0,"checkForUpdates":true,)"
       R"("hotKey":{"keyCode":49,"modifiers":2048,"display":"Alt+Space"},"servers":[],"strategy":"balanced"}}}})"},
      {EventTurnStoppedOnServer{AgentID("a1"), TurnID("t1"), true},
       R"({"seq":15,"at":1700000014.25,"event":{"turnStoppedOnServer":{"agent":"a1","turn":"t1","found":true}}})"},
      {EventTurnWaiting{AgentID("a1"), TurnID("t1"), "Waiting to stop the last turn on box first."},
       R"({"seq":16,"at":1700000015.25,"event":{"turnWaiting":{"agent":"a1","turn":"t1",)"
       R"("why":"Waiting to stop the last turn on box first."}}})"},
      {EventTurnStopGivenUp{AgentID("a1"), TurnID("t1"), "Its server was removed from Settings."},
       R"({"seq":17,"at":1700000016.25,"event":{"turnStopGivenUp":{"agent":"a1","turn":"t1",)"
       R"("why":"Its server was removed from Settings."}}})"},
  };
}

// Row 0 gives seq 1 at 1700000000.25, and row 10 gives seq 11 at 1700000010.25. The quarter second
// is exact in binary, so these sums equal the times in the golden lines without rounding.
Envelope envelopeAt(size_t i, Event event) {
  return Envelope{static_cast<int64_t>(i + 1), 1700000000.25 + static_cast<double>(i), std::move(event)};
}

TEST(Event, EveryCaseHasItsGoldenLineAndRoundTrips) {
  const auto cases = goldenEvents();
  // A case added to the variant without a row stops the test here, before any line is compared.
  ASSERT_EQ(cases.size(), std::variant_size_v<Event>);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // An assertion, because the seq in the line and the name in the failure messages both rest on
    // i being the right case.
    ASSERT_EQ(c.event.index(), i) << "one row per case, in declaration order";
    const Envelope envelope = envelopeAt(i, c.event);
    // Compares text, so the order of the keys and the form of the numbers are fixed along with the
    // values.
    EXPECT_EQ(json::encode(envelope), c.line) << caseNames(Tag<Event>{})[i];
    EXPECT_EQ(json::decode<Envelope>(c.line), envelope) << caseNames(Tag<Event>{})[i];
    // An event must also survive on its own, without the envelope around it.
    EXPECT_EQ(json::decode<Event>(json::encode(c.event)), c.event) << caseNames(Tag<Event>{})[i];
  }
}

// Replay reads journal lines through simdjson; every case must come out as
// the nlohmann path reads it, without falling back to it.
TEST(Event, EveryGoldenLineReadsTheSameThroughTheReplayDecoder) {
  const auto cases = goldenEvents();
  EnvelopeDecoder decoder;
  for (size_t i = 0; i < cases.size(); ++i) {
    Envelope fast;
    // Stops unless the line was read, since the comparison below needs fast to be filled.
    ASSERT_EQ(decoder.decodeFast(cases[i].line, fast), EnvelopeDecoder::Fast::read) << caseNames(Tag<Event>{})[i];
    // Compared with the envelope built from the row, not with another decoder's result, so both
    // readers cannot be wrong in the same way unnoticed.
    EXPECT_EQ(fast, envelopeAt(i, cases[i].event)) << caseNames(Tag<Event>{})[i];
  }
}

TEST(Event, CaseKeys) {
  struct Case {
    const char* text;
    // Empty means that decoding must throw.
    std::optional<Event> expected;
    // Set when the error must be about the number of cases found. Unknown names do not count:
    // agentSeen beside "note" reads, agentForgotten alone counts as none, and two known cases are
    // one too many.
    bool caseCountError = false;
  };
  const Case cases[] = {
      {R"({"questionClosed":{"_0":"q1"}})", EventQuestionClosed{QuestionID("q1"), std::nullopt}},
      {R"({"questionClosed":{"_0":"q1","answer":null}})", EventQuestionClosed{QuestionID("q1"), std::nullopt}},
      {R"({"agentSeen":{"_0":"a1"},"note":{}})", EventAgentSeen{AgentID("a1")}},
      {R"({"agentSeen":{"_0":"a1"},"agentRemoved":{"_0":"a1"}})", std::nullopt, true},
      {R"({})", std::nullopt, true},
      {R"({"agentForgotten":{"_0":"a1"}})", std::nullopt, true},
      {R"({"agentSeen":{}})", std::nullopt},
      {R"({"agentSeen":"a1"})", std::nullopt},
      {R"({"candidateChanged":{"agent":"a1","candidate":)" R"({"harness":"codex","model":"m","effort":"low",)"
       R"("billing":{"local":{}}}})",
       std::nullopt},
      {R"({"turnStarted":{"agent":"a1"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.expected) {
      EXPECT_EQ(json::decode<Event>(c.text), *c.expected) << c.text;
      continue;
    }
    try {
      json::decode<Event>(c.text);
      ADD_FAILURE() << "decoded " << c.text;
    } catch (const json::DecodeError& e) {
      if (c.caseCountError) {
        // Other failures only have to be a DecodeError; their wording is left open.
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.") << c.text;
      }
    }
  }
  // Reading accepts a missing answer and a null one alike, but writing leaves the key out.
  EXPECT_EQ(json::encode(Event{EventQuestionClosed{QuestionID("q1"), std::nullopt}}), R"({"questionClosed":{"_0":"q1"}})");
}

TEST(Event, EqualityComparesEveryPayloadField) {
  // This and the next event differ in the last flag alone, so equality has to look at it.
  const Event byUser = EventCandidateChanged{AgentID("a1"), testing::sonnet(), true};
  const Event automatic = EventCandidateChanged{AgentID("a1"), testing::sonnet(), false};
  EXPECT_NE(byUser, automatic);
  // The payloads are the same ID, so only the case tells these two apart.
  EXPECT_NE(Event{EventAgentSeen{AgentID("a1")}}, Event{EventAgentRemoved{AgentID("a1")}});

  const Envelope first{1, 5.0, EventAgentSeen{AgentID("a1")}};
  Envelope later = first;
  later.at = 5.25;
  EXPECT_NE(first, later);
}

TEST(Envelope, RequiredKeys) {
  const std::string event = R"("event":{"agentSeen":{"_0":"a1"}})";
  // In turn: no seq, no at, no event, a fractional seq, a time given as text, and a null seq. The
  // third is wrapped in std::string because a braced list in a range-for needs elements of one
  // type.
  for (const std::string& text : {R"({"at":5,)" + event + "}", R"({"seq":1,)" + event + "}",
                                 std::string(R"({"seq":1,"at":5})"), R"({"seq":1.5,"at":5,)" + event + "}",
                                 R"({"seq":1,"at":"5",)" + event + "}", R"({"seq":null,"at":5,)" + event + "}"})
    EXPECT_THROW(json::decode<Envelope>(text), json::DecodeError) << text;
  // The keys may come in any order, an unknown one is ignored, and a whole number is accepted for
  // the time.
  EXPECT_EQ(json::decode<Envelope>(R"({"event":{"agentSeen":{"_0":"a1"}},"at":5,"seq":1,"extra":0})"),
            (Envelope{1, 5.0, EventAgentSeen{AgentID("a1")}}));
}

}  // namespace
}  // namespace kelvo
