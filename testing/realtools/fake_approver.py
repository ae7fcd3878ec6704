#!/usr/bin/env python3
"""A stand-in permission approval server: an MCP server on standard input and output
offering one tool, "approve", that Claude Code calls (through --permission-prompt-tool)
before a tool use that needs permission. Every call gets the same decision.

  fake_approver.py --decision allow|deny [--message TEXT] [--log FILE]

allow answers {"behavior": "allow", "updatedInput": <the tool's input>}; deny answers
{"behavior": "deny", "message": TEXT}. The log receives every JSON-RPC message both
ways, one JSON line each: {"ts", "dir": "in"|"out", "msg"}. Stdlib only.
"""

import argparse
import json
import sys
import time

APPROVE_TOOL = {
    "name": "approve",
    "description": "Decide whether a tool call may run.",
    "inputSchema": {
        "type": "object",
        "properties": {"tool_name": {"type": "string"}, "input": {"type": "object"},
                       "tool_use_id": {"type": "string"}},
        "required": ["tool_name", "input"],
    },
}


def decide(args, arguments):
    if args.decision == "allow":
        decision = {"behavior": "allow", "updatedInput": arguments.get("input", {})}
    else:
        decision = {"behavior": "deny", "message": args.message}
    return {"content": [{"type": "text", "text": json.dumps(decision)}]}


def answer(args, msg):
    """The reply to one request, or None for a notification."""
    if "id" not in msg or "method" not in msg:
        return None
    method, params = msg["method"], msg.get("params") or {}
    if method == "initialize":
        result = {"protocolVersion": params.get("protocolVersion", "2025-06-18"),
                  "capabilities": {"tools": {"listChanged": False}},
                  "serverInfo": {"name": "fake-approver", "version": "0.1.0"}}
    elif method == "tools/list":
        result = {"tools": [APPROVE_TOOL]}
    elif method == "tools/call" and params.get("name") == "approve":
        result = decide(args, params.get("arguments") or {})
    elif method == "ping":
        result = {}
    else:
        return {"jsonrpc": "2.0", "id": msg["id"],
                "error": {"code": -32601, "message": f"Method not found: {method}"}}
    return {"jsonrpc": "2.0", "id": msg["id"], "result": result}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--decision", choices=("allow", "deny"), required=True)
    parser.add_argument("--message", default="The user refused this tool call.")
    parser.add_argument("--log")
    args = parser.parse_args()
    log = open(args.log, "a", encoding="utf-8") if args.log else None

    def note(direction, msg):
        if log:
            log.write(json.dumps({"ts": time.time(), "dir": direction, "msg": msg}) + "\n")
            log.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            msg = json.loads(line)
        except ValueError:
            continue
        note("in", msg)
        reply = answer(args, msg) if isinstance(msg, dict) else None
        if reply is not None:
            note("out", reply)
            sys.stdout.write(json.dumps(reply) + "\n")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
