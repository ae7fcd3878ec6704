#!/usr/bin/env python3
"""A scripted stand-in for the model APIs the agent tools call, on 127.0.0.1 only.

Serves, on one port:
  POST /v1/messages[?beta=true]      Anthropic Messages (SSE when "stream" is true)
  POST /v1/messages/count_tokens     Anthropic token counting
  POST /v1/responses                 OpenAI Responses (SSE)
  GET  /v1/responses                 the WebSocket upgrade Codex tries first: refused
  POST /v1/chat/completions          OpenAI Chat Completions (SSE when "stream" is true)
  GET  /v1/models                    a one-model list
and, with --dns-port, a name server on UDP that logs each lookup and answers that the
name does not exist, so a tool's lookups end at once and show in the log.

Every model request takes the next reply of the script; when the script runs out the
"default" reply answers. A script is a JSON file:
  {"replies": [REPLY, ...], "default": REPLY}
  REPLY = {"text": "..."}                               a plain answer
        | {"tool": {"name": "Write", "input": {...}}}   one tool call (input an object)
        | {"tool": {"name": "apply_patch", "input": "...", "custom": true}}
                                                        a free-form (custom) tool call
                                                        (Responses and Chat Completions)
        | {"error": {"status": 500, "message": "...", "type": "..."}}
                                                        an HTTP error ("type": the OpenAI error type)
        | {"drop": true}                                 a stream cut before it completes
        | {"hang": SECONDS, ...}                         the request held open without a
                                                        byte for SECONDS, then the rest
  A reply may carry "times": N to answer N requests, "headers": {NAME: VALUE} to
  send with its answer (Codex's rate-limit headers), "stall": S to hold its
  stream S seconds after the first event (a turn still at work when it is stopped;
  the request's log line says "stall"), and "usage": {"input": N, "output": N,
  "cached": N} for other token counts than 12 in and 7 out (Chat Completions and
  Messages). In a
  text, "{prompt}" stands for the last user text of the request and "{tool_result}"
  for its last tool result.
  "side": [REPLY + {"when": "TEXT"}, ...] answers every request whose raw body holds
  TEXT without taking a scripted reply (a tool's title or summary calls).
  "websocket_status" (default 426) answers the WebSocket upgrade.

Each request is appended to the log (--log) as one JSON line: method, path, headers
(names in lower case), body (parsed JSON when it is JSON), and the reply kind it got.
Stdlib only, so the rig needs nothing beyond python3.
"""

import argparse
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MODEL_PATHS = ("/v1/messages", "/v1/responses", "/v1/chat/completions")


class Script:
    def __init__(self, doc):
        self.replies = []
        for reply in doc.get("replies", []):
            self.replies.extend([reply] * int(reply.get("times", 1)))
        self.default = doc.get("default", {"text": "Done."})
        self.side = doc.get("side", [])
        # 426 makes Codex give up on WebSockets at once; other refusals cost it retries.
        self.websocket_status = doc.get("websocket_status", 426)
        self.lock = threading.Lock()

    def next(self, raw_body):
        for rule in self.side:
            if rule["when"] in raw_body:
                return rule
        with self.lock:
            return self.replies.pop(0) if self.replies else self.default


class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def write(self, record):
        with self.lock:
            self.file.write(json.dumps(record, ensure_ascii=False) + "\n")
            self.file.flush()


def new_id(prefix):
    return prefix + uuid.uuid4().hex[:24]


def reply_kind(reply):
    return next((k for k in ("hang", "text", "tool", "error", "drop") if k in reply), "text")


# What the request says, whatever its API: the last user text and last tool result.

def text_of(content):
    if isinstance(content, str):
        return content
    if isinstance(content, list):
        parts = [text_of(c.get("text", c.get("content", c.get("output", ""))))
                 for c in content if isinstance(c, dict)]
        return "\n".join(p for p in parts if p)
    return ""


def conversation(body):
    items = list(body.get("messages") or [])
    if isinstance(body.get("input"), list):
        items += body["input"]
    return [item for item in items if isinstance(item, dict)]


def without_tags(text):
    """The user's words without the tagged context blocks the tools wrap around them."""
    return re.sub(r"<([\w-]+)>.*?</\1>", "", text, flags=re.S).strip()


def last_user_text(body):
    if isinstance(body.get("input"), str):
        return body["input"]
    for item in reversed(conversation(body)):
        if item.get("role") != "user":
            continue
        content = item.get("content")
        if isinstance(content, str) and without_tags(content):
            return without_tags(content)
        texts = [without_tags(c.get("text", "")) for c in content or []
                 if isinstance(c, dict) and c.get("type") in ("text", "input_text")]
        texts = [t for t in texts if t]
        if texts:
            return texts[-1]
    return ""


def last_tool_result(body):
    found = ""
    for item in conversation(body):
        if item.get("role") == "tool":
            found = text_of(item.get("content"))
        elif item.get("type") in ("function_call_output", "custom_tool_call_output"):
            found = text_of(item.get("output"))
        elif isinstance(item.get("content"), list):
            for c in item["content"]:
                if isinstance(c, dict) and c.get("type") == "tool_result":
                    found = text_of(c.get("content"))
    return found


def fill(text, body):
    return text.replace("{prompt}", last_user_text(body)).replace(
        "{tool_result}", last_tool_result(body))


# Anthropic Messages

def anthropic_events(reply, body):
    model = body.get("model", "claude-fake")
    tokens_in, tokens_out, cached = usage_of(reply)
    usage = {"input_tokens": tokens_in, "output_tokens": 1, "cache_creation_input_tokens": 0,
             "cache_read_input_tokens": cached}
    yield "message_start", {"type": "message_start", "message": {
        "id": new_id("msg_fake_"), "type": "message", "role": "assistant", "model": model,
        "content": [], "stop_reason": None, "stop_sequence": None, "usage": usage}}
    if "tool" in reply:
        tool = reply["tool"]
        yield "content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "tool_use",
                                                        "id": tool.get("id", new_id("toolu_fake_")),
                                                        "name": tool["name"], "input": {}}}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "input_json_delta",
                                                "partial_json": json.dumps(tool.get("input", {}))}}
        stop = "tool_use"
    else:
        yield "content_block_start", {"type": "content_block_start", "index": 0,
                                      "content_block": {"type": "text", "text": ""}}
        yield "content_block_delta", {"type": "content_block_delta", "index": 0,
                                      "delta": {"type": "text_delta",
                                                "text": fill(reply.get("text", ""), body)}}
        stop = "end_turn"
    yield "content_block_stop", {"type": "content_block_stop", "index": 0}
    yield "message_delta", {"type": "message_delta",
                            "delta": {"stop_reason": stop, "stop_sequence": None},
                            "usage": {"output_tokens": tokens_out}}
    yield "message_stop", {"type": "message_stop"}


def anthropic_message(reply, body):
    """The whole message of a non-streaming call, built from the stream's events."""
    message, blocks = None, []
    for _, event in anthropic_events(reply, body):
        if event["type"] == "message_start":
            message = event["message"]
        elif event["type"] == "content_block_start":
            blocks.append(dict(event["content_block"]))
        elif event["type"] == "content_block_delta":
            delta = event["delta"]
            if delta["type"] == "text_delta":
                blocks[-1]["text"] += delta["text"]
            else:
                blocks[-1]["input"] = json.loads(delta["partial_json"])
        elif event["type"] == "message_delta":
            message.update(event["delta"])
            message["usage"]["output_tokens"] = event["usage"]["output_tokens"]
    message["content"] = blocks
    return message


def anthropic_error(status, message):
    kinds = {400: "invalid_request_error", 401: "authentication_error", 429: "rate_limit_error",
             529: "overloaded_error"}
    return {"type": "error", "error": {"type": kinds.get(status, "api_error"), "message": message}}


# OpenAI Responses

def responses_events(reply, body):
    resp_id = new_id("resp_fake_")
    base = {"id": resp_id, "object": "response", "created_at": int(time.time()),
            "model": body.get("model", "gpt-fake"), "status": "in_progress", "output": []}
    yield "response.created", {"type": "response.created", "response": base}
    yield "response.in_progress", {"type": "response.in_progress", "response": base}
    if "tool" in reply:
        tool = reply["tool"]
        call_id = tool.get("id", new_id("call_fake_"))
        if tool.get("custom"):
            item = {"type": "custom_tool_call", "id": new_id("ctc_fake_"), "status": "completed",
                    "call_id": call_id, "name": tool["name"], "input": tool.get("input", "")}
        else:
            item = {"type": "function_call", "id": new_id("fc_fake_"), "status": "completed",
                    "call_id": call_id, "name": tool["name"],
                    "arguments": json.dumps(tool.get("input", {}))}
        yield "response.output_item.added", {"type": "response.output_item.added",
                                             "output_index": 0, "item": item}
    else:
        text = fill(reply.get("text", ""), body)
        item_id = new_id("msg_fake_")
        item = {"type": "message", "id": item_id, "status": "completed", "role": "assistant",
                "content": [{"type": "output_text", "text": text, "annotations": []}]}
        yield "response.output_item.added", {
            "type": "response.output_item.added", "output_index": 0,
            "item": dict(item, status="in_progress", content=[])}
        yield "response.output_text.delta", {"type": "response.output_text.delta",
                                             "item_id": item_id, "output_index": 0,
                                             "content_index": 0, "delta": text}
    yield "response.output_item.done", {"type": "response.output_item.done",
                                        "output_index": 0, "item": item}
    done = dict(base, status="completed", output=[item], usage={
        "input_tokens": 12, "input_tokens_details": {"cached_tokens": 0},
        "output_tokens": 7, "output_tokens_details": {"reasoning_tokens": 0},
        "total_tokens": 19})
    yield "response.completed", {"type": "response.completed", "response": done}


# OpenAI Chat Completions

def usage_of(reply):
    """The reply's token counts: input, output and cached input."""
    usage = reply.get("usage", {})
    return int(usage.get("input", 12)), int(usage.get("output", 7)), int(usage.get("cached", 0))


def chat_chunks(reply, body):
    chunk = {"id": new_id("chatcmpl-fake-"), "object": "chat.completion.chunk",
             "created": int(time.time()), "model": body.get("model", "gpt-fake")}

    def one(delta, finish=None):
        return dict(chunk, choices=[{"index": 0, "delta": delta, "finish_reason": finish}])

    yield one({"role": "assistant", "content": ""})
    if "tool" in reply:
        tool = reply["tool"]
        call = {"index": 0, "id": tool.get("id", new_id("call_fake_"))}
        if tool.get("custom"):
            call.update(type="custom", custom={"name": tool["name"], "input": tool.get("input", "")})
        else:
            call.update(type="function", function={"name": tool["name"],
                                                   "arguments": json.dumps(tool.get("input", {}))})
        yield one({"tool_calls": [call]})
        yield one({}, "tool_calls")
    else:
        yield one({"content": fill(reply.get("text", ""), body)})
        yield one({}, "stop")
    tokens_in, tokens_out, cached = usage_of(reply)
    usage = {"prompt_tokens": tokens_in, "completion_tokens": tokens_out, "total_tokens": tokens_in + tokens_out}
    if "usage" in reply:
        usage["prompt_tokens_details"] = {"cached_tokens": cached}
    yield dict(chunk, choices=[], usage=usage)


def chat_completion(reply, body):
    message = {"role": "assistant", "content": None}
    finish = "stop"
    for chunk in chat_chunks(reply, body):
        for choice in chunk["choices"]:
            delta = choice["delta"]
            if delta.get("content"):
                message["content"] = (message["content"] or "") + delta["content"]
            if "tool_calls" in delta:
                message["tool_calls"] = [{k: v for k, v in c.items() if k != "index"}
                                         for c in delta["tool_calls"]]
            finish = choice["finish_reason"] or finish
    return {"id": new_id("chatcmpl-fake-"), "object": "chat.completion",
            "created": int(time.time()), "model": body.get("model", "gpt-fake"),
            "choices": [{"index": 0, "message": message, "finish_reason": finish}],
            "usage": {"prompt_tokens": 12, "completion_tokens": 7, "total_tokens": 19}}


def openai_error(status, message, kind=None):
    return {"error": {"message": message, "type": kind or ("server_error" if status >= 500 else
                      "invalid_request_error"), "param": None, "code": None}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-model-api/1"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        """The body as text and, when it is JSON, parsed."""
        length = int(self.headers.get("Content-Length") or 0)
        raw = (self.rfile.read(length) if length else b"").decode("utf-8", "replace")
        try:
            return raw, json.loads(raw) if raw else None
        except ValueError:
            return raw, raw

    def record(self, body, answer, stall=None):
        self.server.log.write({"time": time.time(), "method": self.command, "path": self.path,
                               "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body,
                               "answer": answer, **({"stall": stall} if stall else {})})

    def send_json(self, status, doc, headers=None):
        data = json.dumps(doc).encode()
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("x-request-id", new_id("req_"))
        self.end_headers()
        self.wfile.write(data)

    def send_sse(self, events, named=True, done_marker=False, headers=None, stall=0):
        self.send_response(200)
        for name, value in (headers or {}).items():
            self.send_header(name, str(value))
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.send_header("x-request-id", new_id("req_"))
        self.end_headers()
        self.close_connection = True
        for name, data in events:
            head = f"event: {name}\n" if named else ""
            self.wfile.write(f"{head}data: {json.dumps(data)}\n\n".encode())
            self.wfile.flush()
            time.sleep(stall)
            stall = 0
        if done_marker:
            self.wfile.write(b"data: [DONE]\n\n")
            self.wfile.flush()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/v1/models":
            self.record(None, "models")
            self.send_json(200, {"object": "list", "data": [
                {"id": "fake-model", "object": "model", "created": 0, "owned_by": "fake"}]})
        else:
            # Codex asks for a WebSocket on GET /v1/responses first; refusing it makes
            # the tool fall back to a plain POST with an SSE answer.
            status = int(self.server.script.websocket_status)
            self.record(None, "refused")
            self.send_json(status, {"error": {"message": "no websocket here", "type": "refused"}})

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        raw, body = self.read_body()
        if path == "/v1/messages/count_tokens":
            self.record(body, "count_tokens")
            self.send_json(200, {"input_tokens": 12})
            return
        if path not in MODEL_PATHS or not isinstance(body, dict):
            self.record(body, "not-found")
            self.send_json(404, {"error": {"message": "not found", "type": "not_found"}})
            return
        reply = self.server.script.next(raw)
        self.record(body, ("side-" if "when" in reply else "") + reply_kind(reply), reply.get("stall"))
        if reply.get("hang"):
            # A model that hangs: nothing at all comes back for a while.
            time.sleep(float(reply["hang"]))
        if "error" in reply:
            err = reply["error"]
            status, message = int(err.get("status", 500)), err.get("message", "fake error")
            doc = anthropic_error(status, message) if path == "/v1/messages" else \
                openai_error(status, message, err.get("type"))
            self.send_json(status, doc, reply.get("headers"))
            return
        if reply.get("drop"):
            # The stream's first event, then the connection closes: a dropped stream.
            events = responses_events({"text": ""}, body) if path == "/v1/responses" else \
                anthropic_events({"text": ""}, body)
            self.send_sse([next(events)], headers=reply.get("headers"))
            return
        stream = bool(body.get("stream"))
        stall = float(reply.get("stall", 0))
        if path == "/v1/messages":
            if stream:
                self.send_sse(anthropic_events(reply, body), stall=stall)
            else:
                self.send_json(200, anthropic_message(reply, body))
        elif path == "/v1/responses":
            self.send_sse(responses_events(reply, body), headers=reply.get("headers"), stall=stall)
        elif stream:
            self.send_sse((("", c) for c in chat_chunks(reply, body)), named=False,
                          done_marker=True, stall=stall)
        else:
            self.send_json(200, chat_completion(reply, body))


def question_name(packet):
    labels, at = [], 12
    while at < len(packet) and packet[at]:
        size = packet[at]
        labels.append(packet[at + 1:at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    return ".".join(labels), at + 5


def serve_dns(port, log):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", port))

    def loop():
        while True:
            packet, peer = sock.recvfrom(4096)
            if len(packet) < 12:
                continue
            name, end = question_name(packet)
            qtype = struct.unpack("!H", packet[end - 4:end - 2])[0] if end <= len(packet) else 0
            log.write({"time": time.time(), "method": "DNS", "path": name, "qtype": qtype})
            (ident, flags) = struct.unpack("!HH", packet[:4])
            reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | 3  # an answer: no such name
            sock.sendto(struct.pack("!HHHHHH", ident, reply_flags, 1, 0, 0, 0) + packet[12:end], peer)

    threading.Thread(target=loop, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", required=True, help="the JSON script file")
    parser.add_argument("--log", required=True, help="where requests are appended")
    parser.add_argument("--ready", help="file that receives the port once listening")
    parser.add_argument("--dns-port", type=int, help="also answer name lookups on this UDP port")
    args = parser.parse_args()
    with open(args.script, encoding="utf-8") as f:
        script = Script(json.load(f))
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.script, server.log = script, Log(args.log)
    if args.dns_port:
        serve_dns(args.dns_port, server.log)
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(args.ready + ".tmp", args.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
