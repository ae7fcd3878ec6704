#include "agents/output_parsing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/json_scan.h"

namespace kelvo {
namespace {

using Value = json::Value;

// Numbers arrive as written in a JSON text, so each case parses its value.
std::optional<Value> parsed(const char* text) {
  if (text == nullptr) return std::nullopt;
  return Value::parse(text);
}

const Value* pointer(const std::optional<Value>& v) { return v ? &*v : nullptr; }

TEST(J, IntReadsCountsLeniently) {
  struct Case {
    const char* json;  // null: absent
    int64_t expected;
  };
  const Case cases[] = {
      {nullptr, 0},
      {"null", 0},
      {"[1]", 0},
      {"{\"a\":1}", 0},
      {"true", 0},
      {"12", 12},
      {"12.0", 12},
      {"12.9", 12},
      {"-2.9", -2},
      {"\"12\"", 12},
      {"\"-7\"", -7},
      {"\"+7\"", 7},
      {"\" 7\"", 0},
      {"\"7 \"", 0},
      {"\"12.0\"", 0},
      {"\"1e3\"", 0},
      {"\"+-7\"", 0},
      {"\"-\"", 0},
      {"\"\"", 0},
      {"\"9223372036854775807\"", INT64_MAX},
      {"\"9223372036854775808\"", 0},
      {"18446744073709551615", INT64_MAX},
      {"1e300", INT64_MAX},
      {"-1e300", INT64_MIN},
  };
  for (const auto& c : cases) {
    auto value = parsed(c.json);
    EXPECT_EQ(J::toInt(pointer(value)), c.expected) << (c.json ? c.json : "absent");
  }
}

TEST(J, DoubleReadsCostsLeniently) {
  struct Case {
    const char* json;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},  {"null", std::nullopt},       {"[]", std::nullopt},
      {"3", 3.0},               {"0.25", 0.25},               {"\"0.25\"", 0.25},
      {"\"-1.5e2\"", -150.0},   {"\"+.5\"", 0.5},             {"\"5.\"", 5.0},
      {"\"abc\"", std::nullopt}, {"\"inf\"", std::nullopt},   {"\"nan\"", std::nullopt},
      {"\"0x10\"", std::nullopt}, {"\" 1\"", std::nullopt},   {"\"1e\"", std::nullopt},
      {"\"1e999\"", std::nullopt}, {"\".\"", std::nullopt},   {"false", std::nullopt},
  };
  for (const auto& c : cases) {
    auto value = parsed(c.json);
    EXPECT_EQ(J::toDouble(pointer(value)), c.expected) << (c.json ? c.json : "absent");
  }
}

// Parsers read counts where they lie in the line instead of building the
// value: each reading must be what the built value gives, and a value the
// library refuses (a number beyond a double's range anywhere in it) must
// count as not built.
TEST(J, ScannedValuesReadAsTheirBuiltValues) {
  const std::string longDigits(400, '7');
  const std::string cases[] = {
      "0", "-0", "7", "-7", "0.5", "-0.5", "12.9", "-2.9", "1e3", "1E+2", "2.5e-3", "-0.0", "1e-400", "-1e-400",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "-18446744073709551616", "123456789012345678901234567890",
      "9007199254740993", "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1e309", "1e400", "-1e400",
      longDigits, "-" + longDigits, "0." + longDigits + "e-300", longDigits + "e-200",
      R"("42")", R"("+42")", R"("-0")", R"("1e3")", R"("4\u0032")", R"("0.25")", R"("1e400")", R"("x")", R"("")",
      R"("\ud800")", "\"1\xff\"", "true", "false", "null", "{}", "[]", R"({"a":1e400})", R"([1,2e999])",
      R"({"a":"1e400"})", R"([{"b":[-1e-999, 3]}])",
  };
  for (const std::string& c : cases) {
    const std::string text = R"({"v":)" + c + "}";
    const auto members = json_scan::members(text);
    ASSERT_TRUE(members) << c;
    const std::string_view scanned = json_scan::find(*members, "v");
    const Value built = json_scan::parse(scanned);
    ASSERT_EQ(json_scan::builds(scanned), !built.is_discarded()) << c;
    EXPECT_EQ(json_scan::builds(text), !json_scan::parse(text).is_discarded()) << c;
    if (built.is_discarded()) continue;
    EXPECT_EQ(J::toInt(scanned), J::toInt(&built)) << c;
    EXPECT_EQ(J::toDouble(scanned), J::toDouble(&built)) << c;
  }
  EXPECT_FALSE(json_scan::builds(""));
  EXPECT_EQ(J::toInt(std::string_view()), 0);
  EXPECT_EQ(J::toDouble(std::string_view()), std::nullopt);
}

TEST(Activity, LabelsReadTheSameWhicheverToolMadeTheCall) {
  const std::string longCommand = "echo " + std::string(60, 'x');
  struct Case {
    std::string tool;
    std::string input;
    std::string expected;
  };
  const Case cases[] = {
      {"Bash", R"({"command":"ls -la"})", "Running ls -la"},
      {"bash", R"({"command":"ls"})", "Running ls"},
      {"command_execution", R"({"command":"make\ntest"})", "Running make test"},
      {"Bash", R"({})", "Running "},
      {"Bash", R"({"command":42})", "Running "},
      {"Bash", R"({"command":"curl -H 'Authorization: Bearer sk-ant-api03-abcdefghijklmnop'"})",
       "Running curl -H 'Authorization: Bearer [redacte…"},
      {"shell", "{\"command\":\"" + longCommand + "\"}", "Running echo " + std::string(34, 'x') + "…"},
      {"Edit", R"({"file_path":"/work/a/b.txt"})", "Editing b.txt"},
      {"write_file", R"({"path":"src/main.cpp"})", "Editing main.cpp"},
      {"MultiEdit", R"({})", "Editing files"},
      {"Write", R"({"file_path":7,"path":"/x/y.txt"})", "Editing files"},
      {"NotebookEdit", R"({"notebook_path":"/n/book.ipynb"})", "Editing book.ipynb"},
      {"edit", R"({"filePath":"/work/hello.txt","path":"/work/other.txt"})", "Editing hello.txt"},
      {"read", R"({"filePath":"/work/notes.md"})", "Reading notes.md"},
      {"Edit", R"({"file_path":"/work/dir/"})", "Editing dir"},
      {"Read", R"({"file_path":"/etc/hosts"})", "Reading hosts"},
      {"read_file", R"({})", "Reading files"},
      {"Grep", R"({"pattern":"x"})", "Searching"},
      {"glob", R"({})", "Searching"},
      {"WebFetch", R"({"url":"https://x"})", "Searching the web"},
      {"Task", R"({})", "Running a subagent"},
      {"Agent", R"({})", "Running a subagent"},
      {"TodoWrite", R"({})", "Planning"},
      {"todo_list", R"({})", "Planning"},
      {"BASH", R"({"command":"ls"})", "BASH"},
      {"mcp__kelvo__approve", R"({})", "mcp__kelvo__approve"},
      {"  <>!? ", R"({})", "tool"},
      {std::string(60, 'a'), R"({})", std::string(48, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(Activity::label(c.tool, Value::parse(c.input)), c.expected) << c.tool;
}

}  // namespace
}  // namespace kelvo
