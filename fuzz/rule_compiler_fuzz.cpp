// The user's routing rules in plain English, as the settings window or any
// socket client sends them. Every compiled rule has an action, compiles the
// same again from its own source line, reads back as English, and survives
// the settings' trip through the journal.
#include "KelvoCore/json.h"
#include "fuzz/fuzz_support.h"
#include "router/rule_compiler.h"

using namespace kelvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RuleCompiler::Compiled compiled = RuleCompiler::compile(fuzz::bytes(data, size));
  for (const auto& rule : compiled.rules) {
    fuzz::require(!rule.then.empty(), "a compiled rule has an action");
    fuzz::require(RuleCompiler::compileLine(rule.source) == rule, "a rule's source compiles the same");
    (void)RuleCompiler::describe(rule);
    try {
      fuzz::require(json::decode<Rule>(json::encode(rule)) == rule, "a rule reads back the same");
    } catch (const json::DecodeError&) {
      fuzz::require(false, "an encoded rule decodes");
    } catch (const json::EncodeError&) {
      fuzz::require(false, "a compiled rule encodes");
    }
  }
  for (const auto& line : compiled.unparsed)
    fuzz::require(!RuleCompiler::compileLine(line).has_value(), "an unparsed line stays unparsed");
  return 0;
}
