#include "agents/transcript_text.h"

#include <algorithm>

#include "KelvoCore/json.h"
#include "KelvoCore/text.h"

namespace kelvo::TranscriptText {
namespace {

bool hasType(const json::Value& block, std::string_view type) {
  auto t = block.find("type");
  return t != block.end() && t->is_string() && t->get_ref<const std::string&>() == type;
}

bool allObjects(const json::Value& array) {
  return std::all_of(array.begin(), array.end(), [](const json::Value& e) { return e.is_object(); });
}

// The string "text" of every element whose "type" is `type`, joined by line
// feeds; nothing when none has one.
std::optional<std::string> joinedText(const json::Value& blocks, std::string_view type) {
  std::optional<std::string> out;
  for (const auto& block : blocks) {
    auto text = block.find("text");
    if (!hasType(block, type) || text == block.end() || !text->is_string()) continue;
    if (out)
      *out += '\n';
    else
      out.emplace();
    *out += text->get_ref<const std::string&>();
  }
  if (out && out->empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> userText(const json::Value* message) {
  if (!message || !message->is_object()) return std::nullopt;
  auto content = message->find("content");
  if (content == message->end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (!content->is_array() || !allObjects(*content)) return std::nullopt;
  bool toolResult = std::any_of(content->begin(), content->end(),
                                [](const json::Value& block) { return hasType(block, "tool_result"); });
  if (toolResult) return std::nullopt;
  return joinedText(*content, "text");
}

std::optional<std::string> codexText(const json::Value* content) {
  if (!content || !content->is_array() || !allObjects(*content)) return std::nullopt;
  return joinedText(*content, "input_text");
}

bool isMeta(std::string_view text) {
  std::string_view t = text::trimmed(text);
  if (t.empty()) return true;
  return std::any_of(metaPrefixes.begin(), metaPrefixes.end(), [t](std::string_view p) { return t.starts_with(p); });
}

}  // namespace kelvo::TranscriptText
