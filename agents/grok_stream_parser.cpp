#include "agents/grok_stream_parser.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "KelvoCore/text.h"
#include "agents/adapter_support.h"
#include "agents/output_parsing.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Value = json::Value;

constexpr std::string_view kStopped = "Grok stopped";
constexpr size_t kDenialLength = 80;
constexpr std::string_view kEditWords[] = {"edit", "write", "str_replace", "apply_patch"};

std::string stringOr(const Value& object, std::string_view key, std::string_view fallback) {
  const std::string* value = J::string(object, key);
  return value != nullptr ? *value : std::string(fallback);
}

TokenUsage usageOf(const Value& u) {
  return TokenUsage{J::toInt(J::member(u, "input_tokens")),
                    J::saturatedSum(J::toInt(J::member(u, "output_tokens")), J::toInt(J::member(u, "reasoning_tokens"))),
                    J::toInt(J::member(u, "cache_read_input_tokens")),
                    J::toInt(J::member(u, "cache_creation_input_tokens"))};
}

bool edits(std::string_view tool) {
  const std::string lower = text::lowercased(tool);
  return std::any_of(std::begin(kEditWords), std::end(kEditWords),
                     [&](std::string_view word) { return lower.find(word) != std::string::npos; });
}

// The first present of the path keys decides, even when it is not a string.
std::optional<std::string> pathOf(const Value& input) {
  for (std::string_view key : {"path", "file_path", "filePath"})
    if (const Value* value = J::member(input, key))
      return value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
  return std::nullopt;
}

}  // namespace

std::vector<AgentSignal> GrokStreamParser::consume(std::string_view line) {
  const Value event = AdapterSupport::object(line);
  const std::string* type = J::string(event, "type");
  if (type == nullptr) return {};
  if (*type == "text") {
    const std::string* chunk = J::string(event, "data");
    if (chunk == nullptr || chunk->empty()) return {};
    text_ += *chunk;
    return {sig::Text{text_}};
  }
  if (*type == "tool_call") return toolCall(event);
  if (*type == "tool_call_update") return toolCallUpdate(event);
  if (*type == "end") return endEvent(event);
  if (*type == "error") return errorEvent(event);
  return {};
}

std::vector<AgentSignal> GrokStreamParser::toolCall(const Value& event) {
  const std::string id = stringOr(event, "toolCallId", "");
  const std::string name = stringOr(event, "toolName", stringOr(event, "kind", "tool"));
  const Value* raw = J::member(event, "rawInput");
  const Value& input = raw != nullptr && raw->is_object() ? *raw : J::objectOrEmpty(nullptr);
  std::string label = Activity::label(name, input);
  if (!id.empty()) labels_[id] = label;
  std::vector<AgentSignal> out{sig::Activity{std::move(label)}};
  if (edits(name))
    if (auto path = pathOf(input)) out.push_back(sig::FileChanged{*path});
  return out;
}

std::vector<AgentSignal> GrokStreamParser::toolCallUpdate(const Value& event) {
  const std::string* status = J::string(event, "status");
  if (status == nullptr ||
      std::find(std::begin(refusalStatuses), std::end(refusalStatuses), *status) == std::end(refusalStatuses))
    return {};
  auto call = labels_.find(stringOr(event, "toolCallId", ""));
  denials_.push_back(call != labels_.end() ? call->second : "tool");
  return {sig::Denied{denials_.back()}};
}

std::vector<AgentSignal> GrokStreamParser::endEvent(const Value& event) {
  finished_ = true;
  const std::string* session = J::string(event, "sessionId");
  if (session != nullptr)
    if (auto ref = SessionRef::read(*session, Harness::grok)) session_ = std::move(*ref);
  const Value* usage = J::member(event, "usage");
  if (usage != nullptr && usage->is_object()) usage_ = usageOf(*usage);
  const std::string* stopReason = J::string(event, "stopReason");
  return finish(stopReason == nullptr || *stopReason != "refusal");
}

std::vector<AgentSignal> GrokStreamParser::errorEvent(const Value& event) {
  finished_ = true;
  failed_ = stringOr(event, "message", kStopped);
  const Value* usage = J::member(event, "usage");
  if (usage != nullptr && usage->is_object()) usage_ = usageOf(*usage);
  return finish(false);
}

std::vector<AgentSignal> GrokStreamParser::end(int32_t exitCode, const std::string& stderrTail) {
  if (finished_) return {};
  finished_ = true;
  const std::string last = AdapterSupport::lastLine(stderrTail);
  if (text::containsIgnoringCase(last, "permission required"))
    denials_.push_back(AdapterSupport::reason(last, kDenialLength));
  if (exitCode != 0 && !failed_) failed_ = last.empty() ? AdapterSupport::quitWithoutReason(exitCode) : last;
  return finish(exitCode == 0 && !failed_);
}

std::vector<AgentSignal> GrokStreamParser::finish(bool ok) const {
  const std::string reason = AdapterSupport::reason(failed_.value_or(std::string(kStopped)));
  Finish f;
  if (ok)
    f.status = TurnStatusSucceeded{};
  else if (AdapterSupport::mentionsPlanCap(reason))
    f.status = TurnStatusCapped{PlanID::grok(), std::nullopt};
  else
    f.status = TurnStatusFailed{reason};
  f.text = text_;
  f.model = requested_;
  f.usage = usage_;
  f.permissionDenials = static_cast<int64_t>(denials_.size());
  std::vector<AgentSignal> out;
  if (session_) out.push_back(sig::Session{*session_});
  out.push_back(sig::Finished{std::move(f)});
  return out;
}

}  // namespace kelvo
