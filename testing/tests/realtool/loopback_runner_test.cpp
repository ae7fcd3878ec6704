// The runner itself: what a command inside the namespace sees, and the fake API's log.
#include <gtest/gtest.h>

#include "testing/component.h"
#include "testing/real_tool.h"
#include "testing/temp_dir.h"

namespace kelvo::testing {
namespace {

using nlohmann::json;

class LoopbackRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KELVO_REQUIRE_COMPONENT("netns", loopbackNamespaceAvailable(),
                            "unshare cannot make a loopback-only namespace here (it needs root)");
  }

  ToolRun shell(const std::string& command) const {
    ToolRun run;
    run.argv = {"/bin/sh", "-c", command};
    run.env = {{"PATH", "/usr/sbin:/usr/bin:/bin"}, {"ONLY", "this"}};
    run.cwd = dir.path();
    return run;
  }

  TempDir dir;
};

TEST_F(LoopbackRunnerTest, CommandSeesLoopbackAloneAndOnlyTheGivenEnvironment) {
  auto run = shell("ip -o link show | cut -d: -f2; env | grep -v '^PWD=' | sort; pwd; cat; echo oops >&2; exit 3");
  run.input = "from stdin\n";
  auto result = runInLoopbackNamespace(run, dir / "scratch");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.out, " lo\nONLY=this\nPATH=/usr/sbin:/usr/bin:/bin\n" + dir.path().string() + "\nfrom stdin\n");
  EXPECT_EQ(result.err, "oops\n");
  EXPECT_TRUE(result.requests.empty());
}

TEST_F(LoopbackRunnerTest, FakeApiAnswersFromItsScriptAndLogsEachRequestAndLookup) {
  const std::string client = R"(
import json, socket, sys, urllib.request
for word in sys.argv[1:]:
    body = json.dumps({"model": "m", "messages": [{"role": "user", "content": word}]}).encode()
    req = urllib.request.Request("http://127.0.0.1:8123/v1/chat/completions", body,
                                 {"Content-Type": "application/json", "Authorization": "Bearer k"})
    try:
        print(json.load(urllib.request.urlopen(req))["choices"][0]["message"]["content"])
    except urllib.error.HTTPError as e:
        print(e.code)
try:
    socket.getaddrinfo("example.com", 443)
except socket.gaierror:
    print("no such host")
)";
  auto run = shell("");
  run.argv = {"/usr/bin/env", "python3", "-c", client, "ping", "again", "third"};
  run.script = fake::script({fake::text("pong: {prompt}"), fake::error(503, "busy")}, fake::text("rest"));
  auto result = runInLoopbackNamespace(run, dir / "scratch");
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "pong: ping\n503\nrest\nno such host\n");
  ASSERT_GE(result.requests.size(), 4u);
  EXPECT_EQ(result.requests[3]["method"], "DNS");
  EXPECT_EQ(result.requests[3]["path"], "example.com");
  EXPECT_EQ(result.requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(result.requests[0]["headers"]["authorization"], "Bearer k");
  EXPECT_EQ(result.requests[1]["body"]["messages"][0]["content"], "again");
  EXPECT_EQ(result.requests[1]["answer"], "error");
}

TEST_F(LoopbackRunnerTest, RefusesToRunTheCommandWhenTheFakeCannotStart) {
  auto run = shell("touch ran");
  run.script = json("not a script");
  EXPECT_THROW(runInLoopbackNamespace(run, dir / "scratch"), std::runtime_error);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

// What a command left behind is named before the namespace's end kills it;
// the fake API beside it is not the command's, and a child that ends within
// the grace is not left over.
TEST_F(LoopbackRunnerTest, NamesWhatTheCommandLeftRunning) {
  struct Case {
    const char* command;
    bool leftover;
  };
  for (const Case& c : {Case{"sleep 1 & exit 0", false}, Case{"sleep 60 & exit 0", true}}) {
    SCOPED_TRACE(c.command);
    auto run = shell(c.command);
    run.script = fake::script({});
    run.leftovers = dir / "leftovers";
    auto result = runInLoopbackNamespace(run, dir / "scratch");
    EXPECT_EQ(result.exitCode, 0);
    const std::string left = readFile(dir / "leftovers");
    if (c.leftover)
      EXPECT_NE(left.find(" sleep sleep 60"), std::string::npos) << left;
    else
      EXPECT_EQ(left, "");
  }
}

}  // namespace
}  // namespace kelvo::testing
