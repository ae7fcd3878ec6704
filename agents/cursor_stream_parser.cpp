#include "agents/cursor_stream_parser.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/adapter_support.h"
#include "agents/output_parsing.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Value = json::Value;

std::string withoutToolCall(std::string name) {
  constexpr std::string_view kSuffix = "ToolCall";
  for (size_t at = name.find(kSuffix); at != std::string::npos; at = name.find(kSuffix, at))
    name.erase(at, kSuffix.size());
  return name;
}

bool isEdit(std::string_view tool) {
  const auto& edits = CursorStreamParser::editTools;
  return std::find(std::begin(edits), std::end(edits), tool) != std::end(edits);
}

// The first entry of the "tool_call" object, in the order written.
std::vector<AgentSignal> startedCall(const Value& event) {
  const Value* call = J::member(event, "tool_call");
  if (call == nullptr || !call->is_object() || call->empty()) return {};
  const auto first = call->begin();
  if (!first->is_object()) return {};
  const Value& input = J::objectOrEmpty(J::member(*first, "args"));
  const std::string name = withoutToolCall(first.key());
  std::vector<AgentSignal> out{sig::Activity{Activity::label(name, input)}};
  if (isEdit(name))
    if (const std::string* path = J::string(input, "path")) out.push_back(sig::FileChanged{*path});
  return out;
}

TokenUsage usageOf(const Value& event) {
  const Value& u = J::objectOrEmpty(J::member(event, "usage"));
  return TokenUsage{J::toInt(J::member(u, "inputTokens")), J::toInt(J::member(u, "outputTokens")),
                    J::toInt(J::member(u, "cacheReadTokens")), J::toInt(J::member(u, "cacheWriteTokens"))};
}

}  // namespace

std::vector<AgentSignal> CursorStreamParser::consume(std::string_view line) {
  const Value event = AdapterSupport::object(line);
  const std::string* type = J::string(event, "type");
  if (type == nullptr) return {};
  if (*type == "system") {
    const std::string* session = J::string(event, "session_id");
    auto ref = session ? SessionRef::read(*session, Harness::cursor) : std::nullopt;
    if (!ref) return {};
    return {sig::Session{std::move(*ref)}};
  }
  if (*type == "assistant") return assistant(event);
  if (*type == "tool_call") {
    const std::string* subtype = J::string(event, "subtype");
    return subtype != nullptr && *subtype == "started" ? startedCall(event) : std::vector<AgentSignal>{};
  }
  if (*type == "result") return result(event);
  return {};
}

std::vector<AgentSignal> CursorStreamParser::assistant(const Value& event) {
  const Value& message = J::objectOrEmpty(J::member(event, "message"));
  const Value* content = J::member(message, "content");
  if (!J::isArrayOfObjects(content)) return {};
  std::string joined;
  for (const auto& element : *content)
    if (const std::string* text = J::string(element, "text")) joined += *text;
  if (joined.empty()) return {};
  lastText_ = joined;
  return {sig::Text{std::move(joined)}};
}

std::vector<AgentSignal> CursorStreamParser::result(const Value& event) {
  finished_ = true;
  const Value* isError = J::member(event, "is_error");
  const bool error = isError != nullptr && isError->is_boolean() && isError->get<bool>();
  const std::string* given = J::string(event, "result");
  Finish f;
  f.text = given != nullptr ? *given : lastText_;
  if (!error)
    f.status = TurnStatusSucceeded{};
  else if (AdapterSupport::mentionsPlanCap(f.text))
    f.status = TurnStatusCapped{PlanID::cursor(), std::nullopt};
  else
    f.status = TurnStatusFailed{AdapterSupport::reason(f.text)};
  f.model = requested_;
  f.usage = usageOf(event);
  f.durationMs = J::toInt(J::member(event, "duration_ms"));
  return {sig::Finished{std::move(f)}};
}

std::vector<AgentSignal> CursorStreamParser::end(int32_t exitCode, const std::string& stderrTail) {
  if (finished_) return {};
  finished_ = true;
  std::string why = AdapterSupport::lastLine(stderrTail);
  if (why.empty()) why = AdapterSupport::quitWithoutReason(exitCode);
  Finish f;
  f.status = TurnStatusFailed{AdapterSupport::reason(why)};
  f.text = lastText_;
  f.model = requested_;
  return {sig::Finished{std::move(f)}};
}

}  // namespace kelvo
