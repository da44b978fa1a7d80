"""A fake Messages API for driving the real Claude Code offline.

Each FakeApi serves one Claude Code process on 127.0.0.1 and answers from a
script: the answer to a request is the step whose index is the number of
assistant messages already in the request, so a session walks through the
script one model turn at a time whatever the notifications in between.
Requests without tools (titles, summaries) get a short text. Every request
body is kept for the test to inspect.
"""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def text(t):
    return {"type": "text", "text": t}


def tool(name, **tool_input):
    return {"type": "tool_use", "name": name, "input": tool_input}


def bash(command, description="run a command"):
    return tool("Bash", command=command, description=description)


def _sse(event, data):
    return f"event: {event}\ndata: {json.dumps(data)}\n\n".encode()


def _stream(blocks, turn):
    stop = "tool_use" if any(b["type"] == "tool_use" for b in blocks) else "end_turn"
    out = [_sse("message_start", {"type": "message_start", "message": {
        "id": f"msg_{turn}", "type": "message", "role": "assistant", "model": "claude-sonnet-4-5",
        "content": [], "stop_reason": None, "stop_sequence": None,
        "usage": {"input_tokens": 10, "output_tokens": 1}}})]
    for i, block in enumerate(blocks):
        if block["type"] == "text":
            out.append(_sse("content_block_start", {"type": "content_block_start", "index": i,
                                                    "content_block": {"type": "text", "text": ""}}))
            out.append(_sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                    "delta": {"type": "text_delta", "text": block["text"]}}))
        else:
            out.append(_sse("content_block_start", {"type": "content_block_start", "index": i,
                                                    "content_block": {"type": "tool_use", "id": f"toolu_{turn}_{i}",
                                                                      "name": block["name"], "input": {}}}))
            out.append(_sse("content_block_delta", {"type": "content_block_delta", "index": i,
                                                    "delta": {"type": "input_json_delta",
                                                              "partial_json": json.dumps(block["input"])}}))
        out.append(_sse("content_block_stop", {"type": "content_block_stop", "index": i}))
    out.append(_sse("message_delta", {"type": "message_delta", "delta": {"stop_reason": stop, "stop_sequence": None},
                                      "usage": {"output_tokens": 5}}))
    out.append(_sse("message_stop", {"type": "message_stop"}))
    return b"".join(out)


def answer_each_wake(body):
    """A responder for sessions that are woken again and again (their
    conversation may be cleared or compacted in between): a short answer to
    every turn, so each wake is one request whose last message is the wake."""
    return [text("Noted.")]


class FakeApi:
    """script: a list of steps, each a list of content blocks (text, tool);
    or responder: a function from the request body to the blocks."""

    def __init__(self, script=None, responder=None):
        self.script = script or []
        self.responder = responder
        self.requests = []
        self.lock = threading.Lock()
        api = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length", 0))
                body = json.loads(self.rfile.read(length) or b"{}")
                if "count_tokens" in self.path:
                    return self._json({"input_tokens": 10})
                with api.lock:
                    api.requests.append(body)
                self._answer(body)

            def _json(self, obj):
                data = json.dumps(obj).encode()
                self.send_response(200)
                self.send_header("content-type", "application/json")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _answer(self, body):
                if body.get("tools"):
                    turn = sum(1 for m in body.get("messages", []) if m.get("role") == "assistant")
                    if api.responder:
                        blocks = api.responder(body)
                    else:
                        blocks = api.script[turn] if turn < len(api.script) else [text("Done.")]
                else:
                    turn, blocks = "side", [text("kiv session")]
                data = _stream(blocks, turn)
                if not body.get("stream"):
                    return self._json({"id": "msg_x", "type": "message", "role": "assistant",
                                       "model": "claude-sonnet-4-5", "content": [text("kiv session")],
                                       "stop_reason": "end_turn", "stop_sequence": None,
                                       "usage": {"input_tokens": 10, "output_tokens": 5}})
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("content-length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                self._json({})

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def main_requests(self):
        with self.lock:
            return [r for r in self.requests if r.get("tools")]

    def wakes(self):
        """The last user message of each main request, as JSON text: what
        started that model call (a prompt, a notification, a tool's result).
        Claude Code may put "system" messages after it."""
        wakes = []
        for r in self.main_requests():
            users = [m for m in r.get("messages", []) if m.get("role") == "user"]
            if users:
                wakes.append(json.dumps(users[-1], ensure_ascii=False))
        return wakes

    def conversation_text(self):
        """Every text of the longest conversation the model was sent."""
        reqs = self.main_requests()
        if not reqs:
            return ""
        last = max(reqs, key=lambda r: len(r.get("messages", [])))
        return json.dumps(last.get("messages", []), ensure_ascii=False)
