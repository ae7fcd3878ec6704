#pragma once
// The base of every test that runs a real agent tool: it needs the installed tools
// and a loopback-only namespace, and gives each test a sandbox of its own.
#include <optional>

#include <gtest/gtest.h>

#include "testing/component.h"
#include "testing/real_tool.h"

namespace kelvo::testing {

class RealToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("netns", loopbackNamespaceAvailable(),
                            "unshare cannot make a loopback-only namespace here (it needs root)");
    auto bin = realToolsBin();
    KELVO_REQUIRE_COMPONENT("realtools", bin.has_value(),
                            "KELVO_REALTOOLS_BIN is unset; scripts/test.sh sets it from "
                            "testing/realtools/install.sh");
    sandbox_.emplace(*bin);
  }

  ToolSandbox& sandbox() { return *sandbox_; }

  // Runs `argv` in the sandbox's working folder with `env`, the prompt on standard
  // input when there is one, and the fake API following `script`.
  ToolResult run(std::vector<std::string> argv, std::map<std::string, std::string> env,
                 std::optional<nlohmann::json> script, std::optional<std::string> input = std::nullopt) {
    ToolRun run;
    run.argv = std::move(argv);
    run.env = std::move(env);
    run.cwd = sandbox().proj();
    run.input = std::move(input);
    run.script = std::move(script);
    return sandbox().run(run);
  }

 private:
  std::optional<ToolSandbox> sandbox_;
};

}  // namespace kelvo::testing
