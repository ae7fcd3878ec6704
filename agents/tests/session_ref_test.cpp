#include "agents/session_ref.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/adapters.h"
#include "agents/turn_contract.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

TEST(SessionRef, OnlyPlainReferencesPass) {
  const std::pair<std::string, bool> cases[] = {
      {"5f0c2a9e-7d1b-4c3e-9a8f-0b1c2d3e4f50", true},
      {"thread_01:a.b-c", true},
      {"A9", true},
      {"", false},
      {"-r", false},
      {"--resume", false},
      {"a b", false},
      {"a;b", false},
      {"$(id)", false},
      {"a'b", false},
      {"a/b", false},
      {"a\nb", false},
      {"caf\u00E9", false},
  };
  for (const auto& [ref, safe] : cases) EXPECT_EQ(SessionRef::isSafe(ref), safe) << ref;
}

TEST(SessionRef, CheckedRefusesAnUnsafeReference) {
  EXPECT_EQ(SessionRef::checked(std::nullopt), std::nullopt);
  EXPECT_EQ(SessionRef::checked(std::string("abc")), "abc");
  EXPECT_THROW(SessionRef::checked(std::string("-x")), AdapterError);
}

// What one harness's tool prints for a turn that names `ref` as its session
// (none: the same output without it).
struct ToolOutput {
  std::vector<std::string> lines;
  std::string stderrTail;
};
using OutputOf = ToolOutput (*)(const std::optional<std::string>& ref);

std::string member(const char* key, const std::optional<std::string>& ref) {
  return ref ? ",\"" + std::string(key) + "\":" + nlohmann::json(*ref).dump() : "";
}

struct ParserCase {
  Harness harness;
  OutputOf output;
};

const ParserCase kParsers[] = {
    {Harness::claudeCode,
     [](const auto& ref) {
       return ToolOutput{{R"({"type":"system","subtype":"init")" + member("session_id", ref) + "}"}, ""};
     }},
    {Harness::codex,
     [](const auto& ref) {
       return ToolOutput{{R"({"type":"thread.started")" + member("thread_id", ref) + "}"}, ""};
     }},
    {Harness::cursor,
     [](const auto& ref) {
       return ToolOutput{{R"({"type":"system","subtype":"init")" + member("session_id", ref) + "}"}, ""};
     }},
    {Harness::opencode,
     [](const auto& ref) {
       return ToolOutput{{R"({"type":"text","part":{"text":"Done."})" + member("sessionID", ref) + "}",
                          R"({"type":"text","part":{"text":"Again."})" + member("sessionID", ref) + "}"},
                         ""};
     }},
    {Harness::copilot,
     [](const auto& ref) {
       return ToolOutput{{"Done."}, "Changes    +0 -0\n" + (ref ? "Resume     copilot --resume=" + *ref + "\n" : "")};
     }},
    {Harness::grok,
     [](const auto& ref) {
       return ToolOutput{{R"({"type":"text","data":"Done."})",
                          R"({"type":"end","stopReason":"end_turn")" + member("sessionId", ref) + "}"},
                         ""};
     }},
    {Harness::ombrel,
     [](const auto& ref) {
       return ToolOutput{{R"({"result":"Done.")" + member("session_id", ref) + "}"}, ""};
     }},
};

std::vector<AgentSignal> signalsOf(Harness harness, const ToolOutput& output, const Paths& paths) {
  const TurnRequest request{
      AgentID("agent-1"),  TurnID("turn-1"), "task", Candidate{harness, ModelID("m"), Effort::medium, BillingLocal{}},
      paths.home.string(), std::nullopt};
  auto parser = Adapters::parser(request, paths);
  std::vector<AgentSignal> out;
  for (const auto& line : output.lines)
    for (auto& s : parser->consume(line)) out.push_back(std::move(s));
  for (auto& s : parser->end(0, output.stderrTail)) out.push_back(std::move(s));
  return out;
}

// A reference the adapters would refuse to pass on is never reported: the
// turn reads as if its output named no session, so the agent keeps the one
// it had instead of being refused every later continuation.
TEST(SessionRef, EveryParserReportsOnlyAReferenceItCanPassOn) {
  testing::TempDir tmp;
  const Paths paths{tmp / "data", tmp / "home"};
  const std::string good = "5f0c2a9e-7d1b-4c3e-9a8f-0b1c2d3e4f50";
  const std::string bad[] = {"sess\aion-17", "sess\x1b[2Jion", "sess\tion-17",    "--resume-x",
                             "sess ion-17",  "../../sessions", "sess\u202Eion-17"};
  for (const auto& parser : kParsers) {
    const std::string name(displayName(parser.harness));
    const auto withGood = signalsOf(parser.harness, parser.output(good), paths);
    const auto sessions = std::count_if(withGood.begin(), withGood.end(), [&](const AgentSignal& s) {
      return s == AgentSignal{agent_signal::Session{good}};
    });
    EXPECT_GE(sessions, 1) << name;
    const auto without = signalsOf(parser.harness, parser.output(std::nullopt), paths);
    for (const auto& ref : bad)
      EXPECT_EQ(signalsOf(parser.harness, parser.output(ref), paths), without) << name << ": " << nlohmann::json(ref);
  }
}

}  // namespace
}  // namespace kelvo
