#pragma once
// A realtool daemon test runs in two halves: outside, it prepares the real
// tool's sandbox and starts this same test again inside the loopback-only
// namespace, beside the fake model API; inside, it runs the daemon. The
// environment variable the fixture names carries the root both halves share.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/component.h"
#include "testing/real_tool.h"

namespace kelvo::testing {

// How the daemon finds Claude Code: signed in to a plan, signed out (it
// runs only on a saved key), or not installed at all.
enum class ClaudeAs { subscription, keyOnly, absent };

class TwoHalvesTest : public ::testing::Test {
 protected:
  explicit TwoHalvesTest(const char* rootVariable, ClaudeAs claude = ClaudeAs::subscription)
      : rootVariable_(rootVariable), claude_(claude) {}

  void SetUp() override {
    if (inside()) return;
    KELVO_REQUIRE_COMPONENT("netns", loopbackNamespaceAvailable(),
                            "unshare cannot make a loopback-only namespace here (it needs root)");
    auto bin = realToolsBin();
    KELVO_REQUIRE_COMPONENT("realtools", bin.has_value(),
                            "KELVO_REALTOOLS_BIN is unset; scripts/test.sh sets it from testing/realtools/install.sh");
    sandbox_.emplace(*bin);
    if (claude_ != ClaudeAs::absent) sandbox_->installClaudeForDaemon(claude_ == ClaudeAs::subscription);
  }

  // The shared root, in the inner half only.
  std::optional<std::filesystem::path> inside() const {
    const char* root = std::getenv(rootVariable_);
    return root ? std::optional<std::filesystem::path>(root) : std::nullopt;
  }

  // The run that starts this test again inside; `wrapper` goes before the
  // test binary (a session bus of its own, say). The caller adds its script.
  ToolRun again(std::vector<std::string> wrapper = {}) const {
    const std::filesystem::path root = sandbox_->home().parent_path();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    ToolRun run;
    run.argv = std::move(wrapper);
    run.argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
    run.argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
    run.env = {{"PATH", "/usr/bin:/bin"},
               {"HOME", sandbox_->home().string()},
               {"LANG", "C.UTF-8"},
               {rootVariable_, root.string()}};
    run.cwd = root;
    return run;
  }

  std::optional<ToolSandbox> sandbox_;

 private:
  const char* rootVariable_;
  ClaudeAs claude_;
};

}  // namespace kelvo::testing
