#include "agents/codex_stream_parser.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include <nlohmann/json.hpp>

#include "KelvoCore/question.h"
#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "agents/codex_sessions.h"
#include "agents/output_parsing.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Value = json::Value;

constexpr size_t kReasonLength = 160;

double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> stringMember(const json_scan::Members& members, std::string_view key) {
  return json_scan::string(json_scan::find(members, key));
}

std::string lastLine(std::string_view text) {
  std::string_view last;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = std::min(text.find('\n', start), text.size());
    if (lf > start) last = text.substr(start, lf - start);
    start = lf + 1;
  }
  return std::string(last);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::vector<AgentSignal> fileChange(const Value& item) {
  std::vector<AgentSignal> out{sig::Activity{"Editing files"}};
  const Value* changes = J::member(item, "changes");
  if (!J::isArrayOfObjects(changes)) return out;
  for (const auto& change : *changes)
    if (const std::string* path = J::string(change, "path")) out.push_back(sig::FileChanged{*path});
  return out;
}

// The message of a failure: the "error" object's, else the event's own.
std::string failureMessage(const json_scan::Members& event) {
  if (auto error = json_scan::members(json_scan::find(event, "error")))
    if (auto message = stringMember(*error, "message")) return *message;
  return stringMember(event, "message").value_or("failed");
}

}  // namespace

CodexStreamParser::CodexStreamParser(ModelID model, std::optional<std::filesystem::path> sessions, WallClock now)
    : requested_(std::move(model)), sessions_(std::move(sessions)), now_(now ? std::move(now) : WallClock(systemNow)) {}

std::vector<AgentSignal> CodexStreamParser::consume(std::string_view line) {
  const auto event = json_scan::members(line);
  if (!event) return {};
  const auto type = stringMember(*event, "type");
  if (!type) return {};
  if (*type == "thread.started") {
    auto thread = stringMember(*event, "thread_id");
    if (!thread) return {};
    thread_ = *thread;
    return {sig::Session{*thread}};
  }
  if (*type == "item.started" || *type == "item.completed") {
    auto fields = json_scan::members(json_scan::find(*event, "item"));
    return fields ? item(*type, *fields) : std::vector<AgentSignal>{};
  }
  if (*type == "turn.completed") return completed(*event);
  if (*type == "turn.failed") return failed(false, *event);
  if (*type == "error") return failed(true, *event);
  return {};
}

std::vector<AgentSignal> CodexStreamParser::item(std::string_view event, const json_scan::Members& fields) {
  const auto type = stringMember(fields, "type");
  if (!type) return {};
  const bool started = event == "item.started";
  if (*type == "agent_message") {
    auto text = stringMember(fields, "text");
    if (started || !text) return {};
    lastText_ = *text;
    return {sig::Text{*text}};
  }
  if (*type == "command_execution") {
    if (!started) return {};
    return {sig::Activity{Activity::label("command_execution", json_scan::partial(fields, {"command"}))}};
  }
  if (*type == "file_change") return fileChange(json_scan::partial(fields, {"changes"}));
  if (*type == "mcp_tool_call") return {sig::Activity{Question::safeIdentifier(stringMember(fields, "tool").value_or("tool"))}};
  if (*type == "web_search") return {sig::Activity{"Searching the web"}};
  return {};
}

std::vector<AgentSignal> CodexStreamParser::completed(const json_scan::Members& event) {
  const Value fields = json_scan::partial(event, {"usage"});
  const Value& usage = J::objectOrEmpty(J::member(fields, "usage"));
  const int64_t cached = J::toInt(J::member(usage, "cached_input_tokens"));
  const int64_t input = J::toInt(J::member(usage, "input_tokens"));
  // Counts from the tool are outside input: a hostile total stops at the
  // 64-bit limits rather than overflowing.
  usage_.input = J::saturatedSum(usage_.input, std::max<int64_t>(J::saturatedDifference(input, cached), 0));
  usage_.output = J::saturatedSum(usage_.output, J::toInt(J::member(usage, "output_tokens")));
  usage_.cacheRead = J::saturatedSum(usage_.cacheRead, cached);
  usage_.cacheWrite = J::saturatedSum(usage_.cacheWrite, J::toInt(J::member(usage, "cache_write_input_tokens")));
  finished_ = true;
  return closing(TurnStatusSucceeded{}, planUsage());
}

std::vector<AgentSignal> CodexStreamParser::failed(bool isError, const json_scan::Members& event) {
  const std::string message = failureMessage(event);
  if (isError && !finished_ && !isFatal(message)) return {};
  finished_ = true;
  const auto snapshot = planUsage();
  const std::string lower = text::lowercased(message);
  if (contains(lower, "usage limit") || contains(lower, "rate limit") || contains(lower, "quota")) {
    std::optional<double> resetsAt;
    if (snapshot)
      if (auto window = snapshot->binding()) resetsAt = window->resetsAt;
    return closing(TurnStatusCapped{PlanID::chatgpt(), resetsAt}, snapshot);
  }
  return closing(TurnStatusFailed{UntrustedText(message).shortened(kReasonLength)}, snapshot);
}

std::vector<AgentSignal> CodexStreamParser::closing(TurnStatus status, const std::optional<PlanUsage>& snapshot) {
  std::vector<AgentSignal> out;
  if (snapshot) out.push_back(sig::PlanUsage{*snapshot});
  Finish f;
  f.status = std::move(status);
  f.text = lastText_;
  f.model = requested_;
  f.usage = usage_;
  out.push_back(sig::Finished{std::move(f)});
  return out;
}

std::vector<AgentSignal> CodexStreamParser::end(int32_t exitCode, const std::string& stderrTail) {
  if (finished_) return {};
  finished_ = true;
  std::string reason = lastLine(stderrTail);
  if (reason.empty()) reason = "The agent quit with code " + std::to_string(exitCode) + " and gave no reason.";
  return closing(TurnStatusFailed{UntrustedText(reason).shortened(kReasonLength)}, std::nullopt);
}

bool CodexStreamParser::isFatal(std::string_view message) {
  const std::string lower = text::lowercased(message);
  if (lower.rfind("reconnecting", 0) == 0) return false;
  return !contains(lower, "under-development") && !contains(lower, "warning") && !contains(lower, "deprecated");
}

std::optional<PlanUsage> CodexStreamParser::planUsage() const {
  if (!sessions_ || !thread_) return std::nullopt;
  const double now = now_();
  auto file = CodexSessions::file(*thread_, *sessions_, now);
  return file ? CodexSessions::lastRateLimits(*file, now) : std::nullopt;
}

}  // namespace kelvo
