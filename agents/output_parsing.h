#pragma once
// What every stream parser shares. The agent tools write numbers as
// integers, as floating-point values or as text, so counts and costs are
// read only through the lenient readers of `J`, which never fail. A tool
// call becomes the one line shown to the user through `Activity::label`, so
// the same call reads the same whichever tool made it; it runs for every
// call of every running turn, with a fixed number of lookups and no I/O.
// Only the command text comes from the agent's arguments redacted and
// shortened; a file name is shown as the path's last component.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "KelvoCore/json_value.h"

namespace kelvo {

namespace J {
// Absent (null pointer) → 0; an integer → itself; a floating-point value →
// truncated toward zero (clamped to the 64-bit range, NaN → 0); a string →
// its value when it is exactly an optional sign and decimal digits within
// range; anything else → 0.
int64_t toInt(const json::Value* value);
// a + b, stopping at the 64-bit limits: counts from a tool are outside input.
int64_t saturatedSum(int64_t a, int64_t b);
// a - b, stopping at the 64-bit limits likewise.
int64_t saturatedDifference(int64_t a, int64_t b);
// Absent → absent; a number → itself; a string → the number it spells when
// the whole string is a decimal number (sign, fraction, exponent allowed) of
// finite value; anything else → absent.
std::optional<double> toDouble(const json::Value* value);

// The same two readers over a value's text as json_scan finds it (empty
// when absent) in a text that builds (json_scan::builds): what they return
// for the value the JSON library would build from it.
int64_t toInt(std::string_view scanned);
std::optional<double> toDouble(std::string_view scanned);

// The member `key` of `object`; null when `object` is not an object or has none.
const json::Value* member(const json::Value& object, std::string_view key);
// The member's string; null when absent or not a string.
const std::string* string(const json::Value& object, std::string_view key);
// The value when it is an object, else an empty object.
const json::Value& objectOrEmpty(const json::Value* value);
// Whether the value is an array whose elements are all objects.
bool isArrayOfObjects(const json::Value* value);
}  // namespace J

namespace Activity {
// "Running <command>", "Editing <file>", "Reading <file>", "Searching",
// "Searching the web", "Running a subagent", "Planning", or the tool's name
// made safe. Tool names are compared exactly.
std::string label(std::string_view tool, const json::Value& input);
// label() of a command tool whose input's "command" is `command` ("" when
// it has none), for a parser that read the command without building the input.
std::string running(std::string_view command);
}  // namespace Activity

}  // namespace kelvo
