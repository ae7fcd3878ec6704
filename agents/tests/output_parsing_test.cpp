#include "agents/output_parsing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
