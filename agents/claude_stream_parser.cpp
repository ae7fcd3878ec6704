/*
 * Reads a coding agent's output one JSON line at a time and turns it into signals for the caller.
 * consume picks a handler by the line's "type"; the handlers share the call labels, files awaiting
 * a result, refused ids, latest usage and last quota snapshot, so a line's meaning depends on the
 * lines before it and they must arrive in order. A result line is folded with that state by finish
 * and status into the closing report. Call end once the tool has exited: it builds the report from
 * the same state, but gives nothing if a result line already did. Lines in an unexpected shape
 * give no signals rather than an error.
 */
#include "agents/claude_stream_parser.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "KelvoCore/text.h"
#include "KelvoCore/untrusted_text.h"
#include "agents/json_scan.h"
#include "agents/output_parsing.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Value = json::Value;

// Limits the argument alone; the tool's name and ": " come on top, so a Bash label holds at most 4
// + 2 + 200 = 206 characters.
constexpr size_t kLabelArgument = 200;
constexpr size_t kReasonLength = 160;
constexpr std::string_view kFileChangingTools[] = {"Write", "Edit", "MultiEdit", "NotebookEdit"};

// Keeps fractions of a second, so 1500 ms after the epoch reads as 1.5.
double systemNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The content blocks of the event's message when they are a list of objects.
std::optional<std::vector<json_scan::Members>> contentBlocks(const json_scan::Members& event) {
  // Works on the raw scan so that user can pass over large tool results without building them;
  // messageContent makes the same check on a built value for assistant lines.
  auto message = json_scan::members(json_scan::find(event, "message"));
  if (!message) return std::nullopt;
  return json_scan::objects(json_scan::find(*message, "content"));
}

const std::initializer_list<std::string_view> kUsageKeys = {"input_tokens", "output_tokens", "cache_read_input_tokens",
                                                             "cache_creation_input_tokens"};

// What an assistant line's reading needs of it: the message's content, model,
// id and usage counts, and the parent call; the rest of the message (its
// usage's details, stop reason, container) is never built.
Value assistantEvent(const json_scan::Members& event) {
  // The parent id is kept because assistant uses it to tell the main agent's messages from those
  // made inside another tool call.
  Value out = json_scan::partial(event, {"parent_tool_use_id"});
  const std::string_view text = json_scan::find(event, "message");
  // Returning without a "message" member is enough to drop the line, since messageContent then
  // finds nothing.
  if (!json_scan::builds(text)) return out;
  const auto message = json_scan::members(text);
  // A message that is not an object is passed on as it is, and messageContent turns it down by its
  // type.
  if (!message) {
    out["message"] = json_scan::value(text);
    return out;
  }
  Value built = json_scan::partial(*message, {"content", "model", "id"});
  // A discarded value is not stored, so noteUsage sees the member as absent and keeps the count it
  // had for this message.
  if (Value usage = json_scan::pruned(json_scan::find(*message, "usage"), kUsageKeys); !usage.is_discarded())
    built["usage"] = std::move(usage);
  out["message"] = std::move(built);
  return out;
}

// The message's "content" blocks, when the event has them in the expected shape.
const Value* messageContent(const Value& event) {
  // A non-null result also proves that event has a "message" object, which assistant relies on
  // when it dereferences that member without a check.
  const Value* message = J::member(event, "message");
  if (message == nullptr || !message->is_object()) return nullptr;
  const Value* content = J::member(*message, "content");
  return J::isArrayOfObjects(content) ? content : nullptr;
}

// The call's main argument: the first present of these keys, "" unless a string.
std::string_view mainArgument(const Value& input) {
  // The order matters when several keys are present: {"pattern": "x", "file_path": "a.c"} gives
  // "a.c". A first match that is not a string ends the search with "" instead of trying the next
  // key. The view points into input, so it must not outlive it.
  for (std::string_view key : {"command", "file_path", "pattern", "url"})
    if (const Value* value = J::member(input, key))
      return value->is_string() ? std::string_view(value->get_ref<const std::string&>()) : std::string_view();
  return {};
}

// The match is exact and case-sensitive. A tool outside the list, such as Bash, gives no
// FileChanged signal even if its command writes files.
bool isFileChanging(std::string_view tool) {
  return std::find(std::begin(kFileChangingTools), std::end(kFileChangingTools), tool) !=
         std::end(kFileChangingTools);
}

std::optional<std::string> changedPath(const Value& input) {
  // "notebook_path" is tried only when "file_path" is absent; a "file_path" of another type gives
  // no path at all.
  const Value* path = J::member(input, "file_path");
  if (path == nullptr) path = J::member(input, "notebook_path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

std::string errorText(const Value& block) {
  // The content may be a plain string or a list of blocks. Blocks without text are skipped and the
  // others joined by a space, so texts "a" and "b" give "a b". Other shapes give "", which
  // isRefusal does not match.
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
  // The first phrase is matched as written, the second in any letter case.
  return error.find("haven't granted") != std::string::npos ||
         text::lowercased(error).find("permission denied") != std::string::npos;
}

// The last non-empty line, split at line feeds only.
std::string lastLine(std::string_view text) {
  // For "a\nb\n\n" the loop takes "a", then "b", then meets two empty pieces that leave "b" in
  // place. The <= lets start equal the size, where find returns npos and min turns it into the
  // size; the next start is past the end and stops the loop. A line of spaces counts as non-empty.
  std::string_view last;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = std::min(text.find('\n', start), text.size());
    if (lf > start) last = text.substr(start, lf - start);
    start = lf + 1;
  }
  return std::string(last);
}

// Shared by end and status, so a reason from standard error and one from a result line get the
// same treatment.
std::string reason(std::string_view text) { return UntrustedText(text).shortened(kReasonLength); }

// The model with the most output tokens in "modelUsage"; the first on ties.
std::optional<ModelID> busiestModel(const Value& event) {
  const Value* usage = J::member(event, "modelUsage");
  if (usage == nullptr || !usage->is_object() || usage->empty()) return std::nullopt;
  std::optional<ModelID> best;
  int64_t most = 0;
  for (const auto& [name, entry] : usage->items()) {
    // One malformed entry discards the whole answer, and finish falls back to the requested model.
    if (!entry.is_object()) return std::nullopt;
    const int64_t output = J::toInt(J::member(entry, "outputTokens"));
    // The !best test accepts the first entry even with 0 tokens, and the strict > keeps the
    // earlier one on ties: outputs of 50, 120 and 120 pick the second entry.
    if (!best || output > most) best = ModelID(name), most = output;
  }
  return best;
}

// Token counts in the Messages API's names ("usage" of a result or a message).
TokenUsage apiUsage(const Value& usage) {
  // The values are positional: input, output, cache read, cache write. modelUsageTokens fills the
  // same order from differently spelled keys, so a change to the order of TokenUsage's fields
  // affects both.
  return TokenUsage{J::toInt(J::member(usage, "input_tokens")), J::toInt(J::member(usage, "output_tokens")),
                    J::toInt(J::member(usage, "cache_read_input_tokens")),
                    J::toInt(J::member(usage, "cache_creation_input_tokens"))};
}

// Takes a by value as the running total, so callers write total = sum(total, next).
TokenUsage sum(TokenUsage a, const TokenUsage& b) {
  a.input = J::saturatedSum(a.input, b.input);
  a.output = J::saturatedSum(a.output, b.output);
  a.cacheRead = J::saturatedSum(a.cacheRead, b.cacheRead);
  a.cacheWrite = J::saturatedSum(a.cacheWrite, b.cacheWrite);
  return a;
}

// This run's per-model usage, when the result carries it as an object of objects.
const Value* runModelUsage(const Value& event) {
  // Null stands for missing, empty or malformed alike. Both finish and runCost go through this
  // check, so tokens and cost agree on whether the per-run account can be used.
  const Value* usage = J::member(event, "model_usage_since_last_result");
  if (usage == nullptr || !usage->is_object() || usage->empty()) return nullptr;
  for (const auto& entry : *usage)
    if (!entry.is_object()) return nullptr;
  return usage;
}

TokenUsage modelUsageTokens(const Value& models) {
  TokenUsage total;
  for (const auto& entry : models)
    total = sum(total, TokenUsage{J::toInt(J::member(entry, "inputTokens")), J::toInt(J::member(entry, "outputTokens")),
                                  J::toInt(J::member(entry, "cacheReadInputTokens")),
                                  J::toInt(J::member(entry, "cacheCreationInputTokens"))});
  return total;
}

// This run's cost: the models' own costs when the result splits them out,
// else the session's total (which is this run's on a new session).
std::optional<double> runCost(const Value& event) {
  if (const Value* models = runModelUsage(event)) {
    // Starts unset to tell "no model gave a cost" from a cost of 0. Costs of 0.02 and 0.03 give
    // 0.05; a model without one adds nothing, and if none has one the total below is used.
    std::optional<double> total;
    for (const auto& entry : *models)
      if (auto cost = J::toDouble(J::member(entry, "costUSD"))) total = total.value_or(0) + *cost;
    if (total) return total;
  }
  return J::toDouble(J::member(event, "total_cost_usd"));
}

// A result without a text of its own: the tool's error sentences, leaving
// out its internal diagnostics, else the subtype in words.
std::string failureWithoutText(const Value& event) {
  std::string joined;
  if (const Value* errors = J::member(event, "errors"); errors != nullptr && errors->is_array())
    for (const auto& error : *errors) {
      if (!error.is_string()) continue;
      const auto& sentence = error.get_ref<const std::string&>();
      // A sentence is dropped only if the marker stands at its very start. If all are dropped,
      // joined stays empty and the subtype decides.
      if (sentence.empty() || sentence.starts_with("[ede_diagnostic]")) continue;
      joined += (joined.empty() ? "" : " ") + sentence;
    }
  if (!joined.empty()) return joined;
  const std::string* subtype = J::string(event, "subtype");
  if (subtype == nullptr) return {};
  if (*subtype == "error_max_turns") return "The agent reached its limit of turns before it finished.";
  if (*subtype == "error_during_execution") return "The agent stopped with an error before it finished.";
  if (*subtype == "error_max_budget_usd") return "The agent reached its spending limit before it finished.";
  // An unknown subtype is passed on unchanged, so the reason still says something.
  return *subtype;
}

std::string labelOf(const std::string& name, const Value& input) {
  // Without a usable main argument the label is just the name and ": ", for example "NotebookEdit:
  // " for a call that carries only a notebook path.
  return name + ": " + std::string(text::prefixCharacters(mainArgument(input), kLabelArgument));
}

Overage overage(const Value& info) {
  const Value* inUse = J::member(info, "isUsingOverage");
  // Overage in use outranks whatever "overageStatus" says; the status is read only when this flag
  // is missing, false or not a boolean.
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
    // One malformed window drops the whole list, so a snapshot does not show part of the quota as
    // if it were complete.
    if (!entry.is_object()) return {};
    out.push_back({name, J::toDouble(J::member(entry, "utilization")).value_or(0),
                   J::toDouble(J::member(entry, "resetsAt"))});
  }
  // Sorting by name makes the order independent of the order in which the windows were listed.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

bool isTrue(const Value& object, std::string_view key) {
  // Only the JSON literal true counts; the string "true" or the number 1 reads as false.
  const Value* value = J::member(object, key);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

// The tool-use ids whose permission decision the line reports as a rejection.
std::unordered_set<std::string> rejectedCalls(const json_scan::Members& event) {
  // Entries lacking an id or a decision are skipped one by one, but a list holding anything other
  // than objects gives an empty set, leaving user to judge by the error's words.
  std::unordered_set<std::string> rejected;
  const Value meta = json_scan::partial(event, {"tool_result_meta"});
  const Value* entries = J::member(meta, "tool_result_meta");
  if (!J::isArrayOfObjects(entries)) return rejected;
  for (const auto& entry : *entries) {
    const std::string* id = J::string(entry, "id");
    const Value* decision = J::member(entry, "permission_decision");
    if (id == nullptr || decision == nullptr) continue;
    if (const std::string* verdict = J::string(*decision, "decision"); verdict != nullptr && *verdict == "reject")
      rejected.insert(*id);
  }
  return rejected;
}

}  // namespace

// An empty now is replaced here, so now_ can be called without a check.
ClaudeStreamParser::ClaudeStreamParser(ModelID model, WallClock now)
    : requested_(std::move(model)), now_(now ? std::move(now) : WallClock(systemNow)) {}

std::vector<AgentSignal> ClaudeStreamParser::consume(std::string_view line) {
  const auto event = json_scan::members(line);
  if (!event) return {};
  const auto type = json_scan::string(json_scan::find(*event, "type"));
  if (!type) return {};
  if (*type == "system") {
    const auto subtype = json_scan::string(json_scan::find(*event, "subtype"));
    if (subtype == "permission_denied") return permissionDenied(*event);
    // A missing subtype also differs from "init", so it ends here too.
    if (subtype != "init") return {};
    const auto session = json_scan::string(json_scan::find(*event, "session_id"));
    // An id that SessionRef::read does not accept gives no signal, and parsing goes on with the
    // next line.
    const auto ref = session ? SessionRef::read(*session, Harness::claudeCode) : std::nullopt;
    if (ref) return {sig::Session{*ref}};
    return {};
  }
  if (*type == "assistant") return assistant(assistantEvent(*event));
  if (*type == "user") return user(*event);
  if (*type == "rate_limit_event") {
    const Value info = json_scan::partial(*event, {"rate_limit_info"});
    const Value* fields = J::member(info, "rate_limit_info");
    if (fields == nullptr || !fields->is_object()) return {};
    // Kept as well as reported: status later uses it to recognise a capped run and to find the
    // reset time, so it must be stored before the result line is read.
    lastLimit_ = planUsage(*fields, now_());
    return {sig::PlanUsage{*lastLimit_}};
  }
  if (*type == "result") return result(*event);
  return {};
}

std::vector<AgentSignal> ClaudeStreamParser::result(const json_scan::Members& fields) {
  // Makes a later call of end return nothing, so the report from this line is not followed by a
  // second one.
  finished_ = true;
  // Of the usage objects, only the counts and costs read are built.
  Value event = json_scan::partial(fields, {"result", "subtype", "is_error", "errors", "api_error_status",
                                            "permission_denials", "duration_ms", "total_cost_usd"});
  // Stores only members that could be read. Absent ones let finish fall through to its next source
  // of usage.
  auto put = [&](const char* key, Value value) {
    if (!value.is_discarded()) event[key] = std::move(value);
  };
  put("usage", json_scan::pruned(json_scan::find(fields, "usage"), kUsageKeys));
  const std::initializer_list<std::string_view> kModelKeys = {"inputTokens", "outputTokens", "cacheReadInputTokens",
                                                               "cacheCreationInputTokens", "costUSD"};
  put("modelUsage", json_scan::prunedEntries(json_scan::find(fields, "modelUsage"), kModelKeys));
  put("model_usage_since_last_result",
      json_scan::prunedEntries(json_scan::find(fields, "model_usage_since_last_result"), kModelKeys));
  std::vector<AgentSignal> out;
  // Every refused call, whoever refused it; those reported already are skipped.
  if (const Value* denials = J::member(event, "permission_denials"); J::isArrayOfObjects(denials))
    for (const auto& denial : *denials) {
      const std::string* id = J::string(denial, "tool_use_id");
      const std::string* name = J::string(denial, "tool_name");
      // deny must run for the whole list before finish below, which counts the ids deny has
      // recorded.
      deny(id != nullptr ? *id : std::string(),
           name != nullptr ? labelOf(*name, J::objectOrEmpty(J::member(denial, "tool_input"))) : "unknown tool", out);
    }
  out.push_back(sig::Finished{finish(event)});
  return out;
}

std::vector<AgentSignal> ClaudeStreamParser::permissionDenied(const json_scan::Members& fields) {
  const Value event = json_scan::partial(fields, {"tool_use_id", "tool_name"});
  const std::string* id = J::string(event, "tool_use_id");
  const std::string* name = J::string(event, "tool_name");
  std::vector<AgentSignal> out;
  // The label stops after ": " because no arguments are read from this line. It is used only if
  // the call's own tool_use block was not seen, since deny prefers the stored label.
  deny(id != nullptr ? *id : std::string(), name != nullptr ? *name + ": " : "unknown tool", out);
  return out;
}

void ClaudeStreamParser::deny(const std::string& id, const std::string& fallbackLabel, std::vector<AgentSignal>& out) {
  // Comes before the duplicate check, so a refused call cannot be reported as a changed file
  // later, even when this report is a repeat.
  pendingFiles_.erase(id);
  // Without an id repeats cannot be recognised, so each such report is counted and signalled. With
  // one, the first insert wins: if a system line, a tool result and the final list all name "t1",
  // one Denied signal goes out and the count rises by 1.
  if (id.empty())
    ++deniedWithoutId_;
  else if (!deniedCalls_.insert(id).second)
    return;
  auto call = toolCalls_.find(id);
  out.push_back(sig::Denied{call != toolCalls_.end() ? call->second : fallbackLabel});
}

std::vector<AgentSignal> ClaudeStreamParser::assistant(const Value& event) {
  const Value* blocks = messageContent(event);
  if (blocks == nullptr) return {};
  const Value& message = *J::member(event, "message");
  // Runs before the parent check, so messages made inside another tool call count towards usage
  // although they do not set the model.
  noteUsage(message);
  const Value* parent = J::member(event, "parent_tool_use_id");
  if (parent == nullptr || parent->is_null()) {
    const std::string* model = J::string(message, "model");
    // The latest qualifying message wins, so after a change of model mid-run finish reports the
    // newer one.
    if (model != nullptr && *model != "<synthetic>") mainModel_ = ModelID(*model);
  }
  std::vector<AgentSignal> out;
  for (const auto& block : *blocks) {
    const std::string* type = J::string(block, "type");
    if (type == nullptr) continue;
    if (*type == "text") {
      const std::string* text = J::string(block, "text");
      if (text == nullptr || text->empty()) continue;
      // Each text block replaces the one before; finish and end use the last as the report's text
      // when there is no result text.
      lastText_ = *text;
      out.push_back(sig::Text{*text});
    } else if (*type == "tool_use") {
      toolUse(block, out);
    }
  }
  return out;
}

// Each streamed message is printed once per content block, every time with
// the message's usage so far: the latest one per message counts.
void ClaudeStreamParser::noteUsage(const Value& message) {
  const Value* usage = J::member(message, "usage");
  if (usage == nullptr || !usage->is_object()) return;
  const std::string* id = J::string(message, "id");
  // Assignment, not addition: if message "m1" is printed with 5, 5 and then 40 output tokens, 40
  // is kept, not 50. Messages without an id share the key "", so the latest of them replaces the
  // others.
  printedUsage_[id != nullptr ? *id : std::string()] = apiUsage(*usage);
}

void ClaudeStreamParser::toolUse(const Value& block, std::vector<AgentSignal>& out) {
  const std::string* given = J::string(block, "name");
  const std::string name = given != nullptr ? *given : "tool";
  const Value& input = J::objectOrEmpty(J::member(block, "input"));
  out.push_back(sig::Activity{Activity::label(name, input)});
  const std::string* id = J::string(block, "id");
  // Must be stored when the call is made, because a tool result carries the id but no name or
  // arguments; deny looks the label up here.
  if (id != nullptr) toolCalls_[*id] = labelOf(name, input);
  if (!isFileChanging(name)) return;
  // The file is reported when its call comes back without an error.
  if (auto path = changedPath(input)) pendingFiles_[id != nullptr ? *id : std::string()] = *path;
}

// Only the blocks of tool results are built, and of those only the id and,
// for a failure, its text: a user line mostly carries what tools returned,
// such as whole files.
std::vector<AgentSignal> ClaudeStreamParser::user(const json_scan::Members& event) {
  const auto blocks = contentBlocks(event);
  if (!blocks) return {};
  std::vector<AgentSignal> out;
  // Left unset until the first failed result, then reused for the rest of the line, so lines
  // without failures skip that reading.
  std::optional<std::unordered_set<std::string>> rejected;
  for (const auto& fields : *blocks) {
    if (json_scan::string(json_scan::find(fields, "type")) != "tool_result") continue;
    const std::string id = json_scan::string(json_scan::find(fields, "tool_use_id")).value_or("");
    // find gives the value's raw JSON text, so this compares with the literal true; a missing
    // "is_error" counts as success.
    if (json_scan::find(fields, "is_error") != "true") {
      if (auto pending = pendingFiles_.find(id); pending != pendingFiles_.end()) {
        out.push_back(sig::FileChanged{pending->second});
        // Removed once reported, so a repeated result for the same id does not report the file
        // twice.
        pendingFiles_.erase(pending);
      }
      continue;
    }
    // A failed call loses its pending file whether or not it was a refusal; only refusals go on to
    // deny.
    pendingFiles_.erase(id);
    if (!rejected) rejected = rejectedCalls(event);
    // The listed decision is checked first, so the error text is built only when the id is not
    // among the rejected.
    if (rejected->contains(id) || isRefusal(errorText(json_scan::partial(fields, {"content"}))))
      deny(id, "unknown tool", out);
  }
  return out;
}

std::vector<AgentSignal> ClaudeStreamParser::end(int32_t exitCode, const std::string& stderrTail) {
  if (finished_) return {};
  finished_ = true;
  std::string message = lastLine(stderrTail);
  // For exit code 137 and an empty tail the reason reads "The agent quit with code 137 and gave no
  // reason."
  if (message.empty()) message = "The agent quit with code " + std::to_string(exitCode) + " and gave no reason.";
  Finish f;
  f.status = TurnStatusFailed{reason(message)};
  f.text = lastText_;
  f.model = requested_;
  // Holds one entry per message id, so adding them up does not count a message twice.
  for (const auto& [id, usage] : printedUsage_) f.usage = sum(f.usage, usage);
  f.permissionDenials = static_cast<int64_t>(deniedCalls_.size()) + deniedWithoutId_;
  return {sig::Finished{std::move(f)}};
}

PlanUsage ClaudeStreamParser::planUsage(const Value& info, double observedAt) {
  PlanUsage usage;
  usage.plan = PlanID::claude();
  usage.windows = windows(info);
  usage.overage = overage(info);
  const std::string* status = J::string(info, "status");
  // Only "rejected" marks the plan as limited; a missing status or another word does not. status
  // treats a failed run as capped when this is set.
  usage.limited = status != nullptr && *status == "rejected";
  usage.observedAt = observedAt;
  return usage;
}

Finish ClaudeStreamParser::finish(const Value& event) const {
  Finish f;
  // The run's own account by model covers a reply cut short by a stop as
  // well, which "usage" leaves out (all zero when the first reply was cut).
  if (const Value* models = runModelUsage(event))
    f.usage = modelUsageTokens(*models);
  else if (const Value* usage = J::member(event, "usage"); usage != nullptr && usage->is_object())
    f.usage = apiUsage(*usage);
  else
    for (const auto& [id, usage] : printedUsage_) f.usage = sum(f.usage, usage);
  // The model seen in the main agent's messages comes first, then the one with the most output,
  // then the requested one. The middle step matters when no main message named a usable model.
  f.model = mainModel_ ? mainModel_ : busiestModel(event);
  if (!f.model) f.model = requested_;
  const std::string* result = J::string(event, "result");
  // An empty result string is still used as it is; lastText_ steps in only when the member is
  // missing or not a string.
  f.text = result != nullptr ? *result : lastText_;
  f.status = status(event);
  const Value* denials = J::member(event, "permission_denials");
  const int64_t listed = denials != nullptr && denials->is_array() ? static_cast<int64_t>(denials->size()) : 0;
  // The larger count wins because either side may know more: 3 listed against 2 recorded gives 3,
  // while a refusal seen earlier but absent from the list still counts.
  f.permissionDenials = std::max(listed, static_cast<int64_t>(deniedCalls_.size()) + deniedWithoutId_);
  f.durationMs = J::toInt(J::member(event, "duration_ms"));
  f.reportedCostUSD = runCost(event);
  return f;
}

// A failure's reason is the tool's own: the result's text, else its error
// sentences or subtype, never what the agent last said before it stopped.
TurnStatus ClaudeStreamParser::status(const Value& event) const {
  const std::string* subtype = J::string(event, "subtype");
  // Both signs are needed: a "success" subtype with "is_error" true goes on as a failure.
  if (!isTrue(event, "is_error") && subtype != nullptr && *subtype == "success") return TurnStatusSucceeded{};
  const std::string* result = J::string(event, "result");
  const std::string text = result != nullptr && !result->empty() ? *result : failureWithoutText(event);
  const std::string lower = text::lowercased(text);
  // One sign is enough: code 429, one of the phrases in any letter case, or a last snapshot that
  // was limited. This is reached only after the success check, so a run that succeeded under a
  // limited snapshot stays a success.
  const bool capped = J::toInt(J::member(event, "api_error_status")) == 429 ||
                      lower.find("usage limit") != std::string::npos ||
                      lower.find("limit reached") != std::string::npos ||
                      lower.find("rate limit") != std::string::npos || (lastLimit_ && lastLimit_->limited);
  if (capped) {
    // Stays unset when no rate-limit event came or its snapshot has no binding window; the run is
    // then still capped, but without a reset time.
    std::optional<double> resetsAt;
    if (lastLimit_)
      if (auto window = lastLimit_->binding()) resetsAt = window->resetsAt;
    return TurnStatusCapped{PlanID::claude(), resetsAt};
  }
  return TurnStatusFailed{reason(text)};
}

}  // namespace kelvo
