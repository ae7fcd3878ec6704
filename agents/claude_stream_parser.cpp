#include "agents/claude_stream_parser.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "agents/json_scan.h"
#include "agents/output_parsing.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Value = json::Value;

constexpr size_t kLabelArgument = 200;
constexpr size_t kReasonLength = 160;
constexpr std::string_view kFileChangingTools[] = {"Write", "Edit", "MultiEdit", "NotebookEdit"};

double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The content blocks of the event's message when they are a list of objects.
std::optional<std::vector<json_scan::Members>> contentBlocks(const json_scan::Members& event) {
  auto message = json_scan::members(json_scan::find(event, "message"));
  if (!message) return std::nullopt;
  auto content = json_scan::elements(json_scan::find(*message, "content"));
  if (!content) return std::nullopt;
  std::vector<json_scan::Members> blocks;
  for (std::string_view element : *content) {
    auto block = json_scan::members(element);
    if (!block) return std::nullopt;
    blocks.push_back(std::move(*block));
  }
  return blocks;
}

// The message's "content" blocks, when the event has them in the expected shape.
const Value* messageContent(const Value& event) {
  const Value* message = J::member(event, "message");
  if (message == nullptr || !message->is_object()) return nullptr;
  const Value* content = J::member(*message, "content");
  return J::isArrayOfObjects(content) ? content : nullptr;
}

// The call's main argument: the first present of these keys, "" unless a string.
std::string_view mainArgument(const Value& input) {
  for (std::string_view key : {"command", "file_path", "pattern", "url"})
    if (const Value* value = J::member(input, key))
      return value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
  return {};
}

bool isFileChanging(std::string_view tool) {
  return std::find(std::begin(kFileChangingTools), std::end(kFileChangingTools), tool) !=
         std::end(kFileChangingTools);
}

std::optional<std::string> changedPath(const Value& input) {
  const Value* path = J::member(input, "file_path");
  if (path == nullptr) path = J::member(input, "notebook_path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

std::string errorText(const Value& block) {
  const Value* content = J::member(block, "content");
  if (content == nullptr) return {};
  if (content->is_string()) return content->get<std::string>();
  if (!J::isArrayOfObjects(content)) return {};
  std::string joined;
  bool first = true;
  for (const auto& part : *content)
    if (const std::string* text = J::string(part, "text")) {
      if (!first) joined += ' ';
      joined += *text;
      first = false;
    }
  return joined;
}

bool isRefusal(const std::string& error) {
  return error.find("haven't granted") != std::string::npos ||
         text::lowercased(error).find("permission denied") != std::string::npos;
}

// The last non-empty line, split at line feeds only.
std::string lastLine(std::string_view text) {
  std::string_view last;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = std::min(text.find('\n', start), text.size());
    if (lf > start) last = text.substr(start, lf - start);
    start = lf + 1;
  }
  return std::string(last);
}

std::string reason(std::string_view text) { return UntrustedText(text).shortened(kReasonLength); }

// The model with the most output tokens in "modelUsage"; the first on ties.
std::optional<ModelID> busiestModel(const Value& event) {
  const Value* usage = J::member(event, "modelUsage");
  if (usage == nullptr || !usage->is_object() || usage->empty()) return std::nullopt;
  std::optional<ModelID> best;
  int64_t most = 0;
  for (const auto& [name, entry] : usage->items()) {
    if (!entry.is_object()) return std::nullopt;
    const int64_t output = J::toInt(J::member(entry, "outputTokens"));
    if (!best || output > most) best = ModelID(name), most = output;
  }
  return best;
}

TokenUsage tokenUsage(const Value& event) {
  const Value& usage = J::objectOrEmpty(J::member(event, "usage"));
  return TokenUsage{J::toInt(J::member(usage, "input_tokens")), J::toInt(J::member(usage, "output_tokens")),
                    J::toInt(J::member(usage, "cache_read_input_tokens")),
                    J::toInt(J::member(usage, "cache_creation_input_tokens"))};
}

Overage overage(const Value& info) {
  const Value* inUse = J::member(info, "isUsingOverage");
  if (inUse != nullptr && inUse->is_boolean() && inUse->get<bool>()) return Overage::inUse;
  const std::string* status = J::string(info, "overageStatus");
  if (status == nullptr) return Overage::unknown;
  if (*status == "rejected") return Overage::rejected;
  if (*status == "allowed" || *status == "allowed_warning") return Overage::allowed;
  return Overage::unknown;
}

std::vector<UsageWindow> windows(const Value& info) {
  const Value* unified = J::member(info, "unifiedWindows");
  if (unified == nullptr || !unified->is_object()) return {};
  std::vector<UsageWindow> out;
  for (const auto& [name, entry] : unified->items()) {
    if (!entry.is_object()) return {};
    out.push_back({name, J::toDouble(J::member(entry, "utilization")).value_or(0),
                   J::toDouble(J::member(entry, "resetsAt"))});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool isTrue(const Value& object, std::string_view key) {
  const Value* value = J::member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

ClaudeStreamParser::ClaudeStreamParser(ModelID model, WallClock now)
    : requested_(std::move(model)), now_(now ? std::move(now) : WallClock(systemNow)) {}

std::vector<AgentSignal> ClaudeStreamParser::consume(std::string_view line) {
  const auto event = json_scan::members(line);
  if (!event) return {};
  const auto type = json_scan::string(json_scan::find(*event, "type"));
  if (!type) return {};
  if (*type == "system") {
    const auto subtype = json_scan::string(json_scan::find(*event, "subtype"));
    const auto session = json_scan::string(json_scan::find(*event, "session_id"));
    if (subtype == "init" && session) return {sig::Session{*session}};
    return {};
  }
  if (*type == "assistant") return assistant(json_scan::partial(*event, {"message", "parent_tool_use_id"}));
  if (*type == "user") return user(*event);
  if (*type == "rate_limit_event") {
    const Value info = json_scan::partial(*event, {"rate_limit_info"});
    const Value* fields = J::member(info, "rate_limit_info");
    if (fields == nullptr || !fields->is_object()) return {};
    lastLimit_ = planUsage(*fields, now_());
    return {sig::PlanUsage{*lastLimit_}};
  }
  if (*type == "result") {
    finished_ = true;
    return {sig::Finished{finish(json_scan::partial(*event, {"usage", "modelUsage", "result", "subtype", "is_error",
                                                  "api_error_status", "permission_denials", "duration_ms",
                                                  "total_cost_usd"}))}};
  }
  return {};
}

std::vector<AgentSignal> ClaudeStreamParser::assistant(const Value& event) {
  const Value* blocks = messageContent(event);
  if (blocks == nullptr) return {};
  const Value* parent = J::member(event, "parent_tool_use_id");
  if (parent == nullptr || parent->is_null()) {
    const std::string* model = J::string(*J::member(event, "message"), "model");
    if (model != nullptr && *model != "<synthetic>") mainModel_ = ModelID(*model);
  }
  std::vector<AgentSignal> out;
  for (const auto& block : *blocks) {
    const std::string* type = J::string(block, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      const std::string* text = J::string(block, "text");
      if (text == nullptr || text->empty()) continue;
      lastText_ = *text;
      out.push_back(sig::Text{*text});
    } else if (*type == "tool_use") {
      toolUse(block, out);
    }
  }
  return out;
}

void ClaudeStreamParser::toolUse(const Value& block, std::vector<AgentSignal>& out) {
  const std::string* given = J::string(block, "name");
  const std::string name = given != nullptr ? *given : "tool";
  const Value& input = J::objectOrEmpty(J::member(block, "input"));
  out.push_back(sig::Activity{Activity::label(name, input)});
  if (const std::string* id = J::string(block, "id"))
    toolCalls_[*id] = name + ": " + std::string(text::prefixCharacters(mainArgument(input), kLabelArgument));
  if (!isFileChanging(name)) return;
  if (auto path = changedPath(input)) out.push_back(sig::FileChanged{*path});
}

// Only the blocks of failed tool results are built: a user line mostly
// carries what tools returned, such as whole files.
std::vector<AgentSignal> ClaudeStreamParser::user(const json_scan::Members& event) const {
  const auto blocks = contentBlocks(event);
  if (!blocks) return {};
  std::vector<AgentSignal> out;
  for (const auto& fields : *blocks) {
    if (json_scan::string(json_scan::find(fields, "type")) != "tool_result") continue;
    if (json_scan::find(fields, "is_error") != "true") continue;
    const Value block = json_scan::partial(fields, {"content", "tool_use_id"});
    if (!isRefusal(errorText(block))) continue;
    const std::string* id = J::string(block, "tool_use_id");
    auto call = toolCalls_.find(id != nullptr ? *id : std::string());
    out.push_back(sig::Denied{call != toolCalls_.end() ? call->second : "unknown tool"});
  }
  return out;
}

std::vector<AgentSignal> ClaudeStreamParser::end(int32_t exitCode, const std::string& stderrTail) {
  if (finished_) return {};
  finished_ = true;
  std::string message = lastLine(stderrTail);
  if (message.empty()) message = "The agent quit with code " + std::to_string(exitCode) + " and gave no reason.";
  Finish f;
  f.status = TurnStatusFailed{reason(message)};
  f.text = lastText_;
  f.model = requested_;
  return {sig::Finished{std::move(f)}};
}

PlanUsage ClaudeStreamParser::planUsage(const Value& info, double observedAt) {
  PlanUsage usage;
  usage.plan = PlanID::claude();
  usage.windows = windows(info);
  usage.overage = overage(info);
  const std::string* status = J::string(info, "status");
  usage.limited = status != nullptr && *status == "rejected";
  usage.observedAt = observedAt;
  return usage;
}

Finish ClaudeStreamParser::finish(const Value& event) const {
  Finish f;
  f.usage = tokenUsage(event);
  f.model = mainModel_ ? mainModel_ : busiestModel(event);
  if (!f.model) f.model = requested_;
  const std::string* result = J::string(event, "result");
  f.text = result != nullptr ? *result : lastText_;
  f.status = status(event, f.text);
  const Value* denials = J::member(event, "permission_denials");
  f.permissionDenials = denials != nullptr && denials->is_array() ? static_cast<int64_t>(denials->size()) : 0;
  f.durationMs = J::toInt(J::member(event, "duration_ms"));
  f.reportedCostUSD = J::toDouble(J::member(event, "total_cost_usd"));
  return f;
}

TurnStatus ClaudeStreamParser::status(const Value& event, const std::string& text) const {
  const std::string* subtype = J::string(event, "subtype");
  if (!isTrue(event, "is_error") && subtype != nullptr && *subtype == "success") return TurnStatusSucceeded{};
  const std::string lower = text::lowercased(text);
  const bool capped = J::toInt(J::member(event, "api_error_status")) == 429 ||
                      lower.find("usage limit") != std::string::npos ||
                      lower.find("limit reached") != std::string::npos ||
                      lower.find("rate limit") != std::string::npos || (lastLimit_ && lastLimit_->limited);
  if (capped) {
    std::optional<double> resetsAt;
    if (lastLimit_)
      if (auto window = lastLimit_->binding()) resetsAt = window->resetsAt;
    return TurnStatusCapped{PlanID::claude(), resetsAt};
  }
  return TurnStatusFailed{reason(!text.empty() ? text : subtype != nullptr ? *subtype : std::string())};
}

}  // namespace kelvo
