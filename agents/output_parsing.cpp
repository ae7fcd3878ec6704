#include "agents/output_parsing.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "KelvoCore/question.h"
#include "KelvoCore/untrusted_text.h"
#include "agents/json_scan.h"

namespace kelvo {
namespace {

constexpr size_t kCommandLength = 40;

int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or past it does not fit.
  constexpr double kLimit = 9223372036854775808.0;
  if (d >= kLimit) return std::numeric_limits<int64_t>::max();
  if (d <= -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "+" dropped: from_chars takes "-" but not "+".
std::string_view withoutPlus(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  return s;
}

int64_t integerText(std::string_view s) {
  const std::string_view body = withoutPlus(s);
  const size_t first = body.size() == s.size() && !body.empty() && body.front() == '-' ? 1 : 0;
  if (body.size() == first) return 0;
  for (size_t i = first; i < body.size(); ++i)
    if (!isDigit(body[i])) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  return ec == std::errc() && end == body.data() + body.size() ? value : 0;
}

// Decimal only: from_chars alone would also take "inf", "nan" and hex.
bool isDecimalNumber(std::string_view s) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = 0;
  while (i < n && isDigit(s[i])) ++i, ++mantissa;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && isDigit(s[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < n && isDigit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == n;
}

std::optional<double> doubleText(std::string_view s) {
  if (!isDecimalNumber(s)) return std::nullopt;
  std::string_view body = withoutPlus(s);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// The path's last component, as a file name; none for an empty path.
// opencode's file tools name the file "filePath".
std::optional<std::string> fileName(const json::Value& input) {
  for (std::string_view key : {"file_path", "filePath", "path", "notebook_path"}) {
    const json::Value* value = J::member(input, key);
    if (value == nullptr) continue;
    if (!value->is_string()) return std::nullopt;
    std::string_view path = value->get_ref<const std::string&>();
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    if (path == "/") return std::string(path);
    return std::string(path.substr(path.rfind('/') + 1));
  }
  return std::nullopt;
}

bool among(std::string_view tool, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (tool == name) return true;
  return false;
}

bool startsNumber(char c) { return c == '-' || isDigit(c); }

}  // namespace

int64_t J::saturatedSum(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t J::saturatedDifference(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t J::toInt(const json::Value* value) {
  if (value == nullptr) return 0;
  switch (value->type()) {
    case json::Value::value_t::number_integer:
      return value->get<int64_t>();
    case json::Value::value_t::number_unsigned: {
      auto u = value->get<uint64_t>();
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                            : static_cast<int64_t>(u);
    }
    case json::Value::value_t::number_float:
      return truncated(value->get<double>());
    case json::Value::value_t::string:
      return integerText(value->get_ref<const std::string&>());
    default:
      return 0;
  }
}

std::optional<double> J::toDouble(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) return doubleText(value->get_ref<const std::string&>());
  return std::nullopt;
}

int64_t J::toInt(std::string_view scanned) {
  if (scanned.empty()) return 0;
  if (scanned.front() == '"') {
    const auto text = json_scan::string(scanned);
    return text ? integerText(*text) : 0;
  }
  if (!startsNumber(scanned.front())) return 0;
  const auto n = json_scan::number(scanned);
  if (!n) return 0;
  switch (n->kind) {
    case json_scan::Number::integer:
      return n->i;
    case json_scan::Number::unsigned_:
      return n->u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                                 : static_cast<int64_t>(n->u);
    case json_scan::Number::floating:
      return truncated(n->d);
  }
  return 0;
}

std::optional<double> J::toDouble(std::string_view scanned) {
  if (scanned.empty()) return std::nullopt;
  if (scanned.front() == '"') {
    const auto text = json_scan::string(scanned);
    return text ? doubleText(*text) : std::nullopt;
  }
  if (!startsNumber(scanned.front())) return std::nullopt;
  const auto n = json_scan::number(scanned);
  if (!n) return std::nullopt;
  switch (n->kind) {
    case json_scan::Number::integer:
      return static_cast<double>(n->i);
    case json_scan::Number::unsigned_:
      return static_cast<double>(n->u);
    case json_scan::Number::floating:
      return n->d;
  }
  return std::nullopt;
}

const json::Value* J::member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  for (const auto& [k, v] : object.get_ref<const json::Value::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

const std::string* J::string(const json::Value& object, std::string_view key) {
  const json::Value* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const json::Value& J::objectOrEmpty(const json::Value* value) {
  static const json::Value kEmpty = json::Value::object();
  return value != nullptr && value->is_object() ? *value : kEmpty;
}

bool J::isArrayOfObjects(const json::Value* value) {
  if (value == nullptr || !value->is_array()) return false;
  for (const auto& element : *value)
    if (!element.is_object()) return false;
  return true;
}

std::string Activity::running(std::string_view command) {
  return "Running " + (command.empty() ? std::string() : UntrustedText(command).shortened(kCommandLength));
}

std::string Activity::label(std::string_view tool, const json::Value& input) {
  if (among(tool, {"Bash", "shell", "bash", "command_execution"})) {
    const std::string* command = J::string(input, "command");
    return running(command != nullptr ? std::string_view(*command) : std::string_view());
  }
  if (among(tool, {"Edit", "MultiEdit", "Write", "NotebookEdit", "file_change", "edit", "write", "edit_file",
                   "write_file", "str_replace", "apply_patch"}))
    return "Editing " + fileName(input).value_or("files");
  if (among(tool, {"Read", "read", "read_file"})) return "Reading " + fileName(input).value_or("files");
  if (among(tool, {"Grep", "Glob", "grep", "glob", "search"})) return "Searching";
  if (among(tool, {"WebFetch", "WebSearch", "web_search"})) return "Searching the web";
  if (among(tool, {"Task", "Agent"})) return "Running a subagent";
  if (among(tool, {"TodoWrite", "todo_list"})) return "Planning";
  return Question::safeIdentifier(tool);
}

}  // namespace kelvo
