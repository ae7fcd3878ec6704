#include "agents/opencode_stream_parser.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "KelvoCore/text.h"
#include "agents/failure_reason.h"
#include "agents/output_parsing.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Value = json::Value;

constexpr size_t kLabelArgument = 200;

// The member's value built, or discarded when absent or invalid.
Value build(const json_scan::Members& members, std::string_view key) {
  const std::string_view text = json_scan::find(members, key);
  return text.empty() ? Value(Value::value_t::discarded) : json_scan::parse(text);
}

// The members of the member's object; none when it is not an object.
json_scan::Members objectMembers(const json_scan::Members& members, std::string_view key) {
  return json_scan::members(json_scan::find(members, key)).value_or(json_scan::Members{});
}

// Counts come from the tool's output, so a sum that would overflow stops at
// the largest count instead.
void add(int64_t& total, int64_t count) { total = J::saturatedSum(total, count); }

const Value* present(const Value& value) { return value.is_discarded() ? nullptr : &value; }

const std::string* nonEmpty(const std::string* text) { return text != nullptr && !text->empty() ? text : nullptr; }

// "filePath", or "path" when there is no "filePath"; only a string counts.
std::optional<std::string> editedPath(const Value& input) {
  const Value* path = J::member(input, "filePath");
  if (path == nullptr) path = J::member(input, "path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return path->get<std::string>();
}

// The error texts opencode gives a call the user refused: asked in its
// "ask" permission mode (a run with no one to answer rejects at once), or
// stopped by one of the user's permission rules.
constexpr std::string_view kRefusals[] = {"The user rejected permission to use",
                                          "The user has specified a rule which prevents you from using"};

bool isRefusal(std::string_view error) {
  for (std::string_view refusal : kRefusals)
    if (error.find(refusal) != std::string_view::npos) return true;
  return false;
}

// The refused call as "tool: what it named", the way other parsers label one.
std::string refusedCall(const std::string& tool, const Value& input) {
  for (std::string_view key : {"command", "filePath", "path", "pattern", "url"})
    if (const std::string* value = J::string(input, key))
      return tool + ": " + std::string(text::prefixCharacters(*value, kLabelArgument));
  return tool;
}

// The files a patch call changed, as its metadata lists them.
std::vector<std::string> patchedFiles(const json_scan::Members& state) {
  std::vector<std::string> out;
  const auto files = json_scan::elements(json_scan::find(objectMembers(state, "metadata"), "files"));
  if (!files) return out;
  for (std::string_view element : *files) {
    const auto file = json_scan::members(element);
    if (!file) continue;
    if (auto path = json_scan::string(json_scan::find(*file, "filePath"))) out.push_back(std::move(*path));
  }
  return out;
}

}  // namespace

OpencodeStreamParser::OpencodeStreamParser(ModelID model, std::optional<PlanID> plan)
    : requested_(std::move(model)), plan_(std::move(plan)) {}

std::vector<AgentSignal> OpencodeStreamParser::consume(std::string_view line) {
  const auto event = json_scan::members(line);
  if (!event) return {};
  std::vector<AgentSignal> out;
  // Every line names the session: it is read from the first alone.
  if (!sessionRead_)
    if (auto session = json_scan::string(json_scan::find(*event, "sessionID"))) {
      sessionRead_ = true;
      if (auto ref = SessionRef::read(*session, Harness::opencode)) out.push_back(sig::Session{std::move(*ref)});
    }
  const auto type = json_scan::string(json_scan::find(*event, "type"));
  if (!type) return out;
  const json_scan::Members part = objectMembers(*event, "part");
  if (*type == "text") {
    if (auto text = json_scan::string(json_scan::find(part, "text"))) {
      text_ = *text;
      out.push_back(sig::Text{std::move(*text)});
    }
  } else if (*type == "tool_use") {
    toolUse(part, out);
  } else if (*type == "step_finish") {
    stepFinish(part);
  } else if (*type == "error") {
    failed_ = errorMessage(build(*event, "error"));
  }
  return out;
}

void OpencodeStreamParser::toolUse(const json_scan::Members& part, std::vector<AgentSignal>& out) {
  const std::string tool = json_scan::string(json_scan::find(part, "tool")).value_or("tool");
  const json_scan::Members state = objectMembers(part, "state");
  const Value input = build(state, "input");
  const Value& fields = J::objectOrEmpty(present(input));
  out.push_back(sig::Activity{Activity::label(tool, fields)});
  if (json_scan::string(json_scan::find(state, "status")) == "error") {
    if (isRefusal(json_scan::string(json_scan::find(state, "error")).value_or(""))) {
      ++denials_;
      out.push_back(sig::Denied{refusedCall(tool, fields)});
    }
    return;
  }
  if (tool == "edit" || tool == "write") {
    if (auto path = editedPath(fields)) out.push_back(sig::FileChanged{std::move(*path)});
  } else if (tool == "apply_patch") {
    for (auto& path : patchedFiles(state)) out.push_back(sig::FileChanged{std::move(path)});
  }
}

void OpencodeStreamParser::stepFinish(const json_scan::Members& part) {
  const Value tokensValue = build(part, "tokens");
  const Value& tokens = J::objectOrEmpty(present(tokensValue));
  const Value& cache = J::objectOrEmpty(J::member(tokens, "cache"));
  add(usage_.input, J::toInt(J::member(tokens, "input")));
  add(usage_.output, J::toInt(J::member(tokens, "output")));
  add(usage_.output, J::toInt(J::member(tokens, "reasoning")));
  add(usage_.cacheRead, J::toInt(J::member(cache, "read")));
  add(usage_.cacheWrite, J::toInt(J::member(cache, "write")));
  const Value cost = build(part, "cost");
  cost_ += J::toDouble(present(cost)).value_or(0);
}

std::string OpencodeStreamParser::errorMessage(const Value& error) {
  if (!error.is_object()) return "error";
  if (const std::string* message = nonEmpty(J::string(error, "message"))) return *message;
  if (const Value* data = J::member(error, "data"); data != nullptr && data->is_object())
    if (const std::string* message = nonEmpty(J::string(*data, "message"))) return *message;
  if (const std::string* name = nonEmpty(J::string(error, "name"))) return *name;
  return "error";
}

std::vector<AgentSignal> OpencodeStreamParser::end(int32_t exitCode, const std::string& stderrTail) {
  Finish f;
  if (exitCode == 0 && !failed_)
    f.status = TurnStatusSucceeded{};
  else
    f.status = FailureReason::status(failed_ ? std::string_view(*failed_) : FailureReason::lastLine(stderrTail),
                                     exitCode, plan_);
  f.text = text_;
  f.model = requested_;
  f.usage = usage_;
  if (std::isfinite(cost_) && cost_ > 0) f.reportedCostUSD = cost_;
  f.permissionDenials = denials_;
  return {sig::Finished{std::move(f)}};
}

}  // namespace kelvo
