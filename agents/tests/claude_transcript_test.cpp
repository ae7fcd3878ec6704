// ClaudeStreamParser over what the real Claude Code printed (recorded by the
// realtool tests and the shared transcripts): the signals in order, and a
// finish that reports the result event's own numbers, read here independently.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "KelvoCore/untrusted_text.h"
#include "agents/claude_stream_parser.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using nlohmann::json;

// The parser is given this as the model asked for. It comes back as the finish's model only when
// no assistant message from a real model was printed, so it has to differ from the models named in
// the recordings, or the two cases could not be told apart.
const ModelID kRequested("claude-requested");

// A capped run is kept apart from a failed one because its status carries the Claude plan and no
// reason text.
enum class Outcome { succeeded, failed, capped };

// Only the shape of a run is written down by hand. Usage, cost, duration, model and texts are left
// out because check reads them from the recording itself, so a new recording needs just these five
// values.
struct Transcript {
  std::string file;  // under the repository, or "shared:" and a path under the shared folder
  std::vector<std::string> kinds;
  std::vector<std::string> details;  // activity, file, denial payloads, in order
  Outcome outcome;
  // Compared with the finish's own count. In both tables it equals the number of "denied" entries
  // in kinds.
  int64_t denials;
};

// Searching backwards from position 0 can match only at the very start, which makes this a prefix
// test. The 7 is the length of "shared:", so "shared:transcripts/a.jsonl" is looked up as
// "transcripts/a.jsonl".
std::string pathOf(const std::string& file) {
  return file.rfind("shared:", 0) == 0 ? testing::sharedPath(file.substr(7)) : testing::sourcePath(file);
}

// The activity shows the command cut to 39 characters and an ellipsis, 40 in all, while the denial
// label below keeps all 43 characters. Both come from the same tool call, so a change to the
// shortening must leave the label whole.
const std::string kBash = "Running touch made-by-bash.txt && echo hi-from-…";
const std::string kBashLabel = "Bash: touch made-by-bash.txt && echo hi-from-bash";
const std::string kWriteLabel = "Write: /home/dev/proj/hello.txt";
const std::vector<std::string> kPlain = {"session", "text", "finished"};
const std::vector<std::string> kWrite = {"session", "activity", "fileChanged", "text", "finished"};
// A refused call still announces its activity, but a "denied" takes the place of "fileChanged", so
// a refused write never counts as a change to the file.
const std::vector<std::string> kDenied = {"session", "activity", "denied", "text", "finished"};

// A denial alone does not fail a turn: the agent answers and the run succeeds with a count of 1.
// The max-turns and interrupted runs end without a "text", yet the file they had already written
// must still be reported.
const Transcript kRecorded[] = {
    {"testing/fixtures/claude-turn-hello.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"testing/fixtures/claude-turn-resume-1.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"testing/fixtures/claude-turn-resume-2.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"testing/fixtures/claude-turn-resume-3.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"testing/fixtures/claude-turn-write-allowed.jsonl", kWrite, {"Editing hello.txt", "/home/dev/proj/hello.txt"},
     Outcome::succeeded, 0},
    {"testing/fixtures/claude-turn-bash-denied.jsonl", kDenied, {kBash, kBashLabel}, Outcome::succeeded, 1},
    {"testing/fixtures/claude-turn-write-denied.jsonl", kDenied, {"Editing hello.txt", kWriteLabel},
     Outcome::succeeded, 1},
    {"testing/fixtures/claude-turn-write-without-bridge.jsonl", kDenied, {"Editing hello.txt", kWriteLabel},
     Outcome::succeeded, 1},
    {"testing/fixtures/claude-turn-deny-rule.jsonl", kDenied, {"Reading auth.json", "Read: /home/dev/.codex/auth.json"},
     Outcome::succeeded, 1},
    {"testing/fixtures/claude-turn-max-turns.jsonl", {"session", "activity", "fileChanged", "finished"},
     {"Editing hello.txt", "/home/dev/proj/hello.txt"}, Outcome::failed, 0},
    {"testing/fixtures/claude-turn-interrupted.jsonl", {"session", "activity", "fileChanged", "finished"},
     {"Editing hello.txt", "/home/dev/proj/hello.txt"}, Outcome::failed, 0},
    {"testing/fixtures/claude-turn-error400.jsonl", kPlain, {}, Outcome::failed, 0},
    {"testing/fixtures/claude-turn-error429.jsonl", kPlain, {}, Outcome::capped, 0},
    {"testing/fixtures/claude-turn-error500.jsonl", kPlain, {}, Outcome::failed, 0},
    {"testing/fixtures/claude-hello.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"testing/fixtures/claude-resume-2.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"testing/fixtures/claude-write-mcp.jsonl", kWrite, {"Editing hello.txt", "/home/dev/proj/hello.txt"},
     Outcome::succeeded, 0},
    {"testing/fixtures/claude-bash-mcp-deny.jsonl", kDenied, {kBash, kBashLabel}, Outcome::succeeded, 1},
    {"testing/fixtures/claude-error400.jsonl", kPlain, {}, Outcome::failed, 0},
    {"testing/fixtures/claude-error500.jsonl", kPlain, {}, Outcome::failed, 0},
};

// Here the agent speaks before it calls a tool, so the write and denial rows spell out an extra
// "text" instead of using kWrite and kDenied. The first row also serves as the probe for whether
// the folder is there.
const Transcript kShared[] = {
    {"shared:transcripts/claude-hello.stdout.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"shared:transcripts/claude-resume-2.stdout.jsonl", kPlain, {}, Outcome::succeeded, 0},
    {"shared:transcripts/claude-write-mcp.stdout.jsonl", {"session", "text", "activity", "fileChanged", "text", "finished"},
     {"Editing hello.txt", "/home/dev/proj/hello.txt"}, Outcome::succeeded, 0},
    {"shared:transcripts/claude-bash-mcp-deny.stdout.jsonl", {"session", "text", "activity", "denied", "text", "finished"},
     {kBash, kBashLabel}, Outcome::succeeded, 1},
    {"shared:transcripts/claude-error400.stdout.jsonl", kPlain, {}, Outcome::failed, 0},
};

// The variant's index picks the name, so this relies on caseNames listing its names in the order
// of the variant's alternatives.
std::vector<std::string> kinds(const std::vector<AgentSignal>& signals) {
  std::vector<std::string> out;
  for (const auto& s : signals) out.emplace_back(caseNames(Tag<AgentSignal>{})[s.index()]);
  return out;
}

// A signal holds one alternative, so at most one of the three tests adds a string, and other
// signals add nothing. The kind is lost here, which is why check compares kinds separately.
std::vector<std::string> details(const std::vector<AgentSignal>& signals) {
  std::vector<std::string> out;
  for (const auto& s : signals) {
    if (const auto* a = std::get_if<sig::Activity>(&s)) out.push_back(a->_0);
    if (const auto* f = std::get_if<sig::FileChanged>(&s)) out.push_back(f->_0);
    if (const auto* d = std::get_if<sig::Denied>(&s)) out.push_back(d->_0);
  }
  return out;
}

// A failure's reason: the result's text, else the tool's first error sentence
// (these runs hold one), else the sentence for a run that stopped in error.
TurnStatus expectedStatus(Outcome outcome, const json& result) {
  switch (outcome) {
    case Outcome::succeeded: return TurnStatusSucceeded{};
    case Outcome::capped: return TurnStatusCapped{PlanID::claude(), std::nullopt};
    case Outcome::failed: break;
  }
  std::string reason = result.value("result", "");
  // The loop runs over all errors, but once a reason is set the first condition stops later ones
  // from replacing it. With "[ede_diagnostic] x", "Bad request", "Other" the reason becomes "Bad
  // request".
  for (const auto& error : result.value("errors", json::array()))
    if (reason.empty() && error.get<std::string>().rfind("[ede_diagnostic]", 0) != 0) reason = error;
  if (reason.empty()) reason = "The agent stopped with an error before it finished.";
  return TurnStatusFailed{UntrustedText(reason).shortened(160)};
}

// This run's own usage and cost: by model when the result splits them out.
std::pair<TokenUsage, double> runUsage(const json& result) {
  // A missing key reads as an empty object and so leads to the totals below, just as a present but
  // empty split does.
  const json models = result.value("model_usage_since_last_result", json::object());
  if (models.empty()) {
    const json& u = result["usage"];
    return {TokenUsage{u["input_tokens"], u["output_tokens"], u["cache_read_input_tokens"],
                       u["cache_creation_input_tokens"]},
            result["total_cost_usd"].get<double>()};
  }
  TokenUsage usage;
  double cost = 0;
  // Each model adds its share: 10 input tokens from one and 5 from another make 15. The keys are
  // in camel case here and in snake case in the totals above, but the order is the same: input,
  // output, cache read, cache creation.
  for (const auto& [name, m] : models.items()) {
    usage = usage + TokenUsage{m["inputTokens"], m["outputTokens"], m["cacheReadInputTokens"],
                               m["cacheCreationInputTokens"]};
    cost += m["costUSD"].get<double>();
  }
  return {usage, cost};
}

// An ASSERT leaves only this function, so the tests go on with the next transcript, and the file
// name in each message tells which one failed. The recording must hold a result event, because
// runUsage throws on a null one.
void check(const Transcript& t) {
    const std::string path = pathOf(t.file);
    std::ifstream in(path);
    ASSERT_TRUE(in) << path;
    ClaudeStreamParser parser(kRequested, [] { return 0.0; });
    std::vector<AgentSignal> signals;
    json init, result, mainMessage;
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      auto event = json::parse(line);
      // The first system event is kept and later ones are ignored, whereas for results and
      // assistant messages the last one wins. Messages marked "<synthetic>" do not count, so a run
      // that holds no others leaves mainMessage null and the requested model is expected.
      if (event["type"] == "system" && init.is_null()) init = event;
      if (event["type"] == "result") result = event;
      if (event["type"] == "assistant" && event["message"]["model"] != "<synthetic>") mainMessage = event["message"];
      for (auto& s : parser.consume(line)) signals.push_back(std::move(s));
    }
    // The end has to come after the last line, since the checks below take the last signal of the
    // whole run to be the finish.
    for (auto& s : parser.end(0, "")) signals.push_back(std::move(s));

    EXPECT_EQ(kinds(signals), t.kinds) << t.file;
    EXPECT_EQ(details(signals), t.details) << t.file;
    // Guards front and back below, which are undefined on an empty vector.
    ASSERT_FALSE(signals.empty()) << t.file;
    EXPECT_EQ(std::get<sig::Session>(signals.front())._0, init["session_id"].get<std::string>()) << t.file;
    const Finish f = std::get<sig::Finished>(signals.back())._0;
    EXPECT_EQ(f.status, expectedStatus(t.outcome, result)) << t.file;
    // A result event may lack a text, and then the finish's text is not compared.
    if (result.contains("result")) {
      EXPECT_EQ(f.text, result["result"].get<std::string>()) << t.file;
    }
    EXPECT_EQ(f.model, mainMessage.is_null() ? kRequested : ModelID(mainMessage["model"].get<std::string>())) << t.file;
    const auto [usage, cost] = runUsage(result);
    EXPECT_EQ(f.usage, usage) << t.file;
    EXPECT_EQ(f.durationMs, result["duration_ms"].get<int64_t>()) << t.file;
    ASSERT_TRUE(f.reportedCostUSD) << t.file;
    // A sum of doubles can differ in its last digits with the order of adding, so costs are
    // compared within a tiny tolerance while token counts must match exactly.
    EXPECT_NEAR(*f.reportedCostUSD, cost, 1e-12) << t.file;
    EXPECT_EQ(f.permissionDenials, t.denials) << t.file;
}

TEST(ClaudeTranscripts, RecordedOutputBecomesTheExpectedSignals) {
  for (const auto& t : kRecorded) check(t);
}

TEST(ClaudeTranscripts, SharedTranscriptsToo) {
  // One file that opens stands for the whole folder; after that, each missing transcript is a
  // failure in check.
  KELVO_REQUIRE_COMPONENT("shared transcripts", std::ifstream(pathOf(kShared[0].file)).good(),
                          "testing/fixtures/shared holds no transcripts");
  for (const auto& t : kShared) check(t);
}

}  // namespace
}  // namespace kelvo
