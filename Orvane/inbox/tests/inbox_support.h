#pragma once
// What the inbox's tests share: a small fleet (questions, unread results,
// working agents and terminal sessions, with the dates that fix their inbox
// order; the fleet is the app's tests' own), and the model's services that a
// test replaces.
#include <stdlib.h>

#include <QString>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "KelvoCore/fleet_state.h"
#include "KelvoCore/reports.h"
#include "Orvane/tests/fleet_events.h"
#include "Orvane/tests/support/model_services.h"
#include "testing/records.h"

// Failures show a QString as its text, not its bytes.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace orvane::inbox_testing {

using namespace kelvo;

using orvane::testing::NoSupervision;

using fleet_testing::agent;
using fleet_testing::Fleet;
using fleet_testing::kNow;

inline DiscoveredSession session(const std::string& ref, const std::string& workspace = "/tmp",
                                 const std::string& title = "A terminal session") {
  DiscoveredSession s;
  s.harness = Harness::claudeCode;
  s.ref = ref;
  s.workspace = workspace;
  s.title = UntrustedText(title);
  s.lastActive = kNow - 600;
  s.file = "/tmp/" + ref + ".jsonl";
  return s;
}

inline std::vector<DiscoveredSession> sessions(int n) {
  std::vector<DiscoveredSession> out;
  for (int i = 1; i <= n; ++i) out.push_back(session("s" + std::to_string(i)));
  return out;
}

// Signed in; a turn asks leave for Bash through the "kelvo" MCP server named
// in its --mcp-config files, then ends with the verdict in its result. A
// task that says "ask back" ends at once with a question to the user
// instead, and one that says "just finish" with a plain result.
inline constexpr const char* kAskingClaude = R"PY(#!/usr/bin/python3
import json, os, subprocess, sys
args = sys.argv[1:]
if args[:1] == ["--version"]:
    print("2.1.0 (Claude Code)"); sys.exit(0)
if args[:1] == ["auth"]:
    print(json.dumps({"loggedIn": True, "authMethod": "claude.ai", "subscriptionType": "max"})); sys.exit(0)
prompt = sys.stdin.read() + " " + " ".join(args)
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
if "ask back" in prompt or "just finish" in prompt:
    server = None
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
if "ask back" in prompt:
    text = "I read the cache code.\nShould the cache live in Redis or on disk?"
elif "just finish" in prompt:
    text = "Finished: the parser is fixed."
out({"type": "assistant", "message": {"id": "msg_1", "type": "message", "role": "assistant",
     "model": "claude-sonnet-5-5", "content": [{"type": "text", "text": text}], "stop_reason": None,
     "usage": {"input_tokens": 10, "output_tokens": 5}}, "parent_tool_use_id": None, "session_id": session})
out({"type": "result", "subtype": "success", "is_error": False, "duration_ms": 2500, "num_turns": 1,
     "result": text, "session_id": session, "total_cost_usd": 0.001, "permission_denials": [],
     "usage": {"input_tokens": 10, "output_tokens": 5, "cache_creation_input_tokens": 0,
               "cache_read_input_tokens": 0}})
)PY";

// Puts that `claude` where the daemon looks for tools: ~/.local/bin.
inline void installAskingClaude(const std::filesystem::path& home) {
  const std::filesystem::path bin = home / ".local/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin / "claude") << kAskingClaude;
  std::filesystem::permissions(bin / "claude", std::filesystem::perms::owner_all);
}

}  // namespace orvane::inbox_testing
