#include "agents/ombrel_parser.h"

#include <nlohmann/json.hpp>

#include "KelvoCore/text.h"
#include "KelvoCore/utf8.h"
#include "agents/adapter_support.h"
#include "agents/output_parsing.h"
#include "agents/session_ref.h"

namespace kelvo {
namespace {

namespace sig = agent_signal;
using Value = json::Value;

constexpr size_t kShortestRunningSession = 7;

// The first of `keys` present in `object`; null when none is.
const Value* firstPresent(const Value& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (const Value* value = J::member(object, key)) return value;
  return nullptr;
}

const Value* sessionMember(const Value& object) { return firstPresent(object, {"session_id", "sessionId", "id"}); }

// The whole output as one object, else its last line as one.
Value resultObject(std::string_view output) {
  Value whole = AdapterSupport::object(output);
  if (whole.is_object()) return whole;
  return AdapterSupport::object(AdapterSupport::lastLine(output));
}

}  // namespace

std::vector<AgentSignal> OmbrelParser::consume(std::string_view line) {
  buffer_.append(line);
  buffer_ += '\n';
  const Value event = AdapterSupport::object(line);
  const Value* session = sessionMember(event);
  if (session == nullptr || !session->is_string()) return {};
  const auto& id = session->get_ref<const std::string&>();
  if (text::characterCount(id, kShortestRunningSession) < kShortestRunningSession) return {};
  auto ref = SessionRef::read(id, Harness::ombrel);
  if (!ref) return {};
  return {sig::Session{std::move(*ref)}};
}

std::vector<AgentSignal> OmbrelParser::end(int32_t exitCode, const std::string& stderrTail) {
  const Value result = resultObject(buffer_);
  Finish f;
  f.text = sanitizeUTF8(buffer_);
  if (const Value* reply = firstPresent(result, {"result", "output", "message", "text"}); reply && reply->is_string())
    f.text = reply->get<std::string>();
  if (exitCode == 0) {
    f.status = TurnStatusSucceeded{};
  } else {
    std::string why = AdapterSupport::lastLine(stderrTail);
    f.status =
        TurnStatusFailed{AdapterSupport::reason(why.empty() ? AdapterSupport::quitWithoutReason(exitCode) : why)};
  }
  f.model = requested_;
  std::vector<AgentSignal> out;
  if (const Value* session = sessionMember(result); session && session->is_string())
    if (auto ref = SessionRef::read(session->get_ref<const std::string&>(), Harness::ombrel))
      out.push_back(sig::Session{std::move(*ref)});
  out.push_back(sig::Finished{std::move(f)});
  return out;
}

}  // namespace kelvo
