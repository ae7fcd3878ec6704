// The road of one answer through the real kelvod: a stand-in `claude` asks
// leave for a tool through the daemon's own approval bridge (the MCP server
// the daemon configures for the turn), the inbox answers it with its keys,
// takes the answer back, answers again and lets the undo window run out;
// the turn then finishes and its result card is cleared.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "KelvoCore/environment.h"
#include "Orvane/announcer.h"
#include "Orvane/app_model.h"
#include "Orvane/daemon_launcher.h"
#include "Orvane/engine.h"
#include "Orvane/inbox/inbox_controller.h"
#include "Orvane/inbox/tests/inbox_support.h"
#include "Orvane/tests/wait.h"
#include "Orvane/user_defaults.h"
#include "testing/component.h"
#include "testing/temp_dir.h"

namespace orvane {
namespace {

using namespace kelvo;
using namespace inbox_testing;
namespace fs = std::filesystem;

// Signed in; a turn asks leave for Bash through the "kelvo" MCP server named
// in its --mcp-config files, then ends with the verdict in its result.
constexpr const char* kStandIn = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("2.1.0 (Claude Code)"); sys.exit(0)
if args[:1] == ["auth"]:
    print(json.dumps({"loggedIn": True, "authMethod": "claude.ai", "subscriptionType": "max"})); sys.exit(0)
sys.stdin.read()
configs, i = [], 0
while i < len(args):
    if args[i] == "--mcp-config":
        i += 1
        while i < len(args) and not args[i].startswith("--"):
            configs.append(args[i]); i += 1
    else:
        i += 1
server = None
for path in configs:
    try:
        server = json.load(open(path))["mcpServers"]["kelvo"]
    except Exception:
        pass
session = "5b0c8f3e-9a51-4d1e-b2a7-0c6d4e8f1a22"
def out(obj):
    print(json.dumps(obj), flush=True)
out({"type": "system", "subtype": "init", "cwd": os.getcwd(), "session_id": session, "tools": ["Bash"],
     "mcp_servers": [], "model": "claude-sonnet-5-5"})
verdict = "deny"
if server:
    env = dict(os.environ); env.update(server.get("env", {}))
    bridge = subprocess.Popen([server["command"]] + server.get("args", []), env=env,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    def send(obj):
        bridge.stdin.write(json.dumps(obj) + "\n"); bridge.stdin.flush()
    send({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})
    bridge.stdout.readline()
    send({"jsonrpc": "2.0", "method": "notifications/initialized"})
    send({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "approve", "arguments":
          {"tool_name": "Bash", "input": {"command": "make test"}, "tool_use_id": "toolu_1"}}})
    reply = json.loads(bridge.stdout.readline())
    verdict = json.loads(reply["result"]["content"][0]["text"])["behavior"]
    bridge.stdin.close(); bridge.wait()
text = "Ran make test: all 12 tests pass." if verdict == "allow" else "Bash was denied."
out({"type": "assistant", "message": {"id": "msg_1", "type": "message", "role": "assistant",
     "model": "claude-sonnet-5-5", "content": [{"type": "text", "text": text}], "stop_reason": None,
     "usage": {"input_tokens": 10, "output_tokens": 5}}, "parent_tool_use_id": None, "session_id": session})
out({"type": "result", "subtype": "success", "is_error": False, "duration_ms": 2500, "num_turns": 1,
     "result": text, "session_id": session, "total_cost_usd": 0.001, "permission_denials": [],
     "usage": {"input_tokens": 10, "output_tokens": 5, "cache_creation_input_tokens": 0,
               "cache_read_input_tokens": 0}})
)PY";

class InboxRealDaemonTest : public ::testing::Test {
 protected:
  InboxRealDaemonTest()
      : kelvoHome_("KELVO_HOME", (dir_ / "data").string()),
        home_("HOME", (dir_ / "home").string()),
        shell_("SHELL", "/bin/sh") {
    const fs::path bin = dir_ / "home/.local/bin";
    fs::create_directories(bin);
    std::ofstream(bin / "claude") << kStandIn;
    fs::permissions(bin / "claude", fs::perms::owner_all);
    AppModel::Services services;
    services.engine = &engine_;
    services.clock = &clock_;
    services.announcer = &announcer_;
    services.defaults = &defaults_;
    services.makeSupervision = [this] { return std::make_unique<DaemonLauncher>(engine_); };
    services.paths = Paths::current(processEnvironment());
    model_ = std::make_unique<AppModel>(std::move(services));
    inbox_ = std::make_unique<InboxController>(*model_, clock_, [](const std::string&) {});
  }

  ~InboxRealDaemonTest() override {
    inbox_.reset();
    model_.reset();
  }

  Reply request(Request r) {
    std::optional<Reply> out;
    auto send = [](AppModel& m, Request req, std::optional<Reply>& into) -> Task<void> {
      into = co_await m.request(std::move(req));
    };
    model_->run(send(*model_, std::move(r), out));
    EXPECT_TRUE(waitUntil([&] { return out.has_value(); }, 60000));
    return out ? *out : Reply(ReplyError{"no reply"});
  }

  bool press(const char* text) { return inbox_->key(text[0] - 'a' + Qt::Key_A, 0, text, false); }
  bool questionCard() const {
    return !inbox_->items().empty() && std::holds_alternative<InboxItem::QuestionCase>(inbox_->items().front().item);
  }

  kelvo::testing::TempDir dir_;
  ScopedEnv kelvoHome_, home_, shell_;
  Engine engine_;
  QtClock clock_;
  SilentAnnouncer announcer_;
  UserDefaults defaults_{QString::fromStdString((dir_ / "Orvane.conf").string())};
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<InboxController> inbox_;
};

TEST_F(InboxRealDaemonTest, AQuestionIsAnsweredUndoneAnsweredAgainAndItsResultCleared) {
  model_->start();
  ASSERT_TRUE(waitUntil([&] { return model_->connected(); }, 60000)) << "no daemon came up";
  inbox_->show();
  fs::create_directories(dir_ / "work");
  Ask ask;
  ask.text = "run the tests";
  ask.workspace = (dir_ / "work").string();
  const Reply asked = request(RequestAsk{ask});
  ASSERT_TRUE(std::holds_alternative<ReplyAsked>(asked)) << caseName(asked);
  const AgentID agent = std::get<ReplyAsked>(asked).agent;

  ASSERT_TRUE(waitUntil([&] { return questionCard(); }, 60000)) << "no question card";
  const Question question = std::get<InboxItem::QuestionCase>(inbox_->items().front().item).question;
  EXPECT_EQ(question.title(), "Allow Bash?");
  EXPECT_EQ(inbox_->currentRowText().toStdString(), inbox_->items().front().id());

  // 1 answers; the toast counts down; Ctrl+Z takes it back.
  ASSERT_TRUE(inbox_->key(Qt::Key_1, 0, "1", false));
  ASSERT_TRUE(waitUntil([&] { return model_->toast().has_value() && !questionCard(); }, 30000));
  EXPECT_EQ(inbox_->footerMode(), "toast");
  EXPECT_EQ(inbox_->footerText(), "Allow");
  const double first = inbox_->toastBarWidth();
  QTest::qWait(300);
  EXPECT_LT(inbox_->toastBarWidth(), first);
  EXPECT_GT(inbox_->toastBarWidth(), 0);
  ASSERT_TRUE(inbox_->key(Qt::Key_Z, Qt::ControlModifier, "\x1a", false));
  ASSERT_TRUE(waitUntil([&] { return questionCard(); }, 30000)) << "the undo did not bring the card back";
  EXPECT_FALSE(model_->toast());

  // Answered again and left alone: the daemon carries it out after the window.
  ASSERT_TRUE(inbox_->key(Qt::Key_1, 0, "1", false));
  ASSERT_TRUE(waitUntil([&] { return model_->toast().has_value(); }, 30000));
  ASSERT_TRUE(waitUntil([&] { return !model_->toast().has_value(); }, 30000));
  ASSERT_TRUE(waitUntil(
      [&] {
        return !inbox_->items().empty() &&
               std::holds_alternative<InboxItem::ResultCase>(inbox_->items().front().item);
      },
      60000))
      << "no result card";
  const InboxItem::ResultCase result = std::get<InboxItem::ResultCase>(inbox_->items().front().item);
  EXPECT_EQ(result.agent.id, agent);
  ASSERT_TRUE(result.turn.outcome);
  EXPECT_EQ(result.turn.outcome->summary.display(), "Ran make test: all 12 tests pass.");

  ASSERT_TRUE(press("e"));
  ASSERT_TRUE(waitUntil([&] { return inbox_->items().empty(); }, 30000)) << "the result card stayed";
  EXPECT_FALSE(model_->state().agents.at(agent).unread);
}

}  // namespace
}  // namespace orvane
