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
#include "agents/session_ref.h"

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

// Codex's own log lines ("2026-12-14T20:02:55.493126Z ERROR codex_api::...")
// and its notice about reading standard input say nothing of why a turn
// ended: a WebSocket it fell back from, a prompt it read.
bool isLogOrNotice(std::string_view line) {
  if (line == "Reading additional input from stdin...") return true;
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space < 20 || line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[space - 1] != 'Z') return false;
  const std::string_view level = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  return level == "ERROR" || level == "WARN" || level == "INFO" || level == "DEBUG" || level == "TRACE";
}

// The last non-empty line of standard error that is not a log line or notice.
std::string lastReason(std::string_view text) {
  std::string_view last;
  for (size_t start = 0; start <= text.size();) {
    size_t lf = std::min(text.find('\n', start), text.size());
    if (lf > start && !isLogOrNotice(text.substr(start, lf - start))) last = text.substr(start, lf - start);
    start = lf + 1;
  }
  return std::string(last);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// isFatal() of a message already lower-cased.
bool fatal(std::string_view lower) {
  if (lower.starts_with("reconnecting")) return false;
  return !contains(lower, "under-development") && !contains(lower, "warning") && !contains(lower, "deprecated");
}

// The paths of "changes" when it is a list of objects; each change without
// a string "path" is passed over.
std::vector<AgentSignal> fileChange(const json_scan::Members& item) {
  std::vector<AgentSignal> out{sig::Activity{"Editing files"}};
  const std::string_view text = json_scan::find(item, "changes");
  if (!json_scan::builds(text)) return out;
  const auto changes = json_scan::objects(text);
  if (!changes) return out;
  for (const auto& change : *changes)
    if (auto path = stringMember(change, "path")) out.push_back(sig::FileChanged{std::move(*path)});
  return out;
}

// An API's error body passed on as the message ({"error": {"message": ...}}):
// the sentence inside it.
std::string unwrapped(std::string message) {
  const auto body = json_scan::members(message);
  if (!body) return message;
  if (auto error = json_scan::members(json_scan::find(*body, "error")))
    if (auto inner = stringMember(*error, "message"); inner && !inner->empty()) return *inner;
  if (auto inner = stringMember(*body, "message"); inner && !inner->empty()) return *inner;
  return message;
}

// The message of a failure: the "error" object's, else the event's own.
std::string failureMessage(const json_scan::Members& event) {
  if (auto error = json_scan::members(json_scan::find(event, "error")))
    if (auto message = stringMember(*error, "message")) return unwrapped(*message);
  return unwrapped(stringMember(event, "message").value_or("failed"));
}

struct RawUsage {
  int64_t input = 0, cached = 0, output = 0, cacheWrite = 0;
};

// The counts of a "usage" value read where it lies: none unless it is an
// object that builds.
RawUsage rawUsage(std::string_view text) {
  if (!json_scan::builds(text)) return {};
  const auto usage = json_scan::members(text);
  if (!usage) return {};
  auto count = [&](std::string_view key) { return J::toInt(json_scan::find(*usage, key)); };
  return {count("input_tokens"), count("cached_input_tokens"), count("output_tokens"), count("cache_write_input_tokens")};
}

RawUsage rawUsage(const Value& usage) {
  return {J::toInt(J::member(usage, "input_tokens")), J::toInt(J::member(usage, "cached_input_tokens")),
          J::toInt(J::member(usage, "output_tokens")), J::toInt(J::member(usage, "cache_write_input_tokens"))};
}

// What this turn added to a thread total; no count goes below zero.
RawUsage added(const RawUsage& total, const RawUsage& before) {
  auto less = [](int64_t a, int64_t b) { return std::max<int64_t>(J::saturatedDifference(a, b), 0); };
  return {less(total.input, before.input), less(total.cached, before.cached), less(total.output, before.output),
          less(total.cacheWrite, before.cacheWrite)};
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
    const auto thread = stringMember(*event, "thread_id");
    auto ref = thread ? SessionRef::read(*thread, Harness::codex) : std::nullopt;
    if (!ref) return {};
    thread_ = *ref;
    return {sig::Session{std::move(*ref)}};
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
    return {sig::Activity{Activity::running(stringMember(fields, "command").value_or(""))}};
  }
  if (*type == "file_change") return fileChange(fields);
  if (*type == "mcp_tool_call") return {sig::Activity{Question::safeIdentifier(stringMember(fields, "tool").value_or("tool"))}};
  if (*type == "web_search") return {sig::Activity{"Searching the web"}};
  return {};
}

std::vector<AgentSignal> CodexStreamParser::completed(const json_scan::Members& event) {
  RawUsage turn = rawUsage(json_scan::find(event, "usage"));
  // On a resumed thread the tool reports the thread's total: this turn's
  // share is what it added to the total the session file held before it.
  const auto file = sessionFile();
  if (file)
    if (auto before = CodexSessions::totalBeforeLastTurn(*file)) turn = added(turn, rawUsage(*before));
  // Counts from the tool are outside input: a hostile total stops at the
  // 64-bit limits rather than overflowing.
  usage_.input = J::saturatedSum(usage_.input, std::max<int64_t>(J::saturatedDifference(turn.input, turn.cached), 0));
  usage_.output = J::saturatedSum(usage_.output, turn.output);
  usage_.cacheRead = J::saturatedSum(usage_.cacheRead, turn.cached);
  usage_.cacheWrite = J::saturatedSum(usage_.cacheWrite, turn.cacheWrite);
  finished_ = true;
  return closing(TurnStatusSucceeded{}, planUsage(file));
}

std::vector<AgentSignal> CodexStreamParser::failed(bool isError, const json_scan::Members& event) {
  const std::string message = failureMessage(event);
  const std::string lower = text::lowercased(message);
  if (isError && !finished_ && !fatal(lower)) return {};
  finished_ = true;
  const auto snapshot = planUsage(sessionFile());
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
  std::string reason = lastReason(stderrTail);
  if (reason.empty()) reason = "The agent quit with code " + std::to_string(exitCode) + " and gave no reason.";
  return closing(TurnStatusFailed{UntrustedText(reason).shortened(kReasonLength)}, std::nullopt);
}

bool CodexStreamParser::isFatal(std::string_view message) { return fatal(text::lowercased(message)); }

std::optional<std::filesystem::path> CodexStreamParser::sessionFile() const {
  if (!sessions_ || !thread_) return std::nullopt;
  if (auto recent = CodexSessions::file(*thread_, *sessions_, now_())) return recent;
  return CodexSessions::fileOfAnyDay(*thread_, *sessions_);
}

// A turn on an API key or another provider records limits with neither
// window: that says nothing of the ChatGPT plan, and must not replace what
// is known of it.
std::optional<PlanUsage> CodexStreamParser::planUsage(const std::optional<std::filesystem::path>& file) const {
  if (!file) return std::nullopt;
  auto snapshot = CodexSessions::lastRateLimits(*file, now_());
  if (snapshot && snapshot->windows.empty()) return std::nullopt;
  return snapshot;
}

}  // namespace kelvo
