#!/usr/bin/env python3
"""A stand-in for an OpenAI-compatible chat-completions endpoint, for the agent-run tests.

    steady_model.py --reply TEXT [--reasoning TEXT] [--write PATH --content TEXT] [--log FILE]
                    [--stall | --drop] [--delay SECONDS] [--bash COMMAND]

Every POST whose path ends in "/chat/completions" is answered with the reply TEXT:
streamed as server-sent events of a few characters each when the request asks for
"stream", else as one whole completion. With --reasoning, a streamed reply is preceded
by that TEXT as "reasoning_content" pieces, as a thinking model sends it. With --write,
a request that offers the tool "write" and holds no tool result after its latest user
message is answered instead with one call of that tool writing the content to PATH, so
an agent's turn is a file written and then the reply; "{turn}" in the content is
replaced by the number of that write (1, 2, ...), so every turn changes the file. With
--bash, such a request that offers the tool "bash" is answered with one call of that
tool running COMMAND. With --stall, a streamed reply stops after its first piece and
the connection stays open until the client goes (at most 60 s), as a model that hangs
mid-answer does; with --drop, the connection is closed there, as a model whose stream
breaks off. --delay pauses that long before each piece of a streamed reply.
"GET .../models" lists one model. With --log, each request's path, body and
"Authorization" header are appended to FILE as one JSON line. Listens on 127.0.0.1 at
an ephemeral port and prints "PORT <n>" on its first line.
"""
import argparse
import json
import sys
import threading
import time

import fake_server

REPLY = ""
REASONING = ""
LOG = None
WRITE = None  # (path, content)
BASH = None  # a command for the shell tool
STALL = False
DROP = False
DELAY = 0.0
WRITES = 0
LOCK = threading.Lock()


def pieces(text, size=6):
    return [text[i:i + size] for i in range(0, len(text), size)] or [""]


class Handler(fake_server.Handler):
    protocol_version = "HTTP/1.1"

    def log_request_body(self, body):
        if not LOG:
            return
        with LOCK, open(LOG, "a", encoding="utf-8") as out:
            out.write(json.dumps({"path": self.path, "body": body,
                                  "authorization": self.headers.get("Authorization", "")}) + "\n")

    def do_GET(self):
        if self.path.rstrip("/").endswith("/models"):
            self.answer(200, {"object": "list", "data": [{"id": "glm-5.2", "object": "model"}]})
        else:
            self.answer(404, {"error": {"message": "not found"}})

    def do_POST(self):
        raw = self.read_body()
        self.log_request_body(raw)
        if not self.path.split("?")[0].endswith("/chat/completions"):
            self.answer(404, {"error": {"message": "not found"}})
            return
        try:
            request = json.loads(raw)
        except ValueError:
            request = {}
        model = request.get("model", "glm-5.2")
        created = int(time.time())
        if not request.get("stream"):
            self.answer(200, {
                "id": "chatcmpl-fake", "object": "chat.completion", "created": created,
                "model": model,
                "choices": [{"index": 0, "finish_reason": "stop",
                             "message": {"role": "assistant", "content": REPLY}}],
                "usage": {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15},
            })
            return
        self.start_events()

        def chunk(delta, finish=None, usage=None):
            value = {"id": "chatcmpl-fake", "object": "chat.completion.chunk", "created": created,
                     "model": model,
                     "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}
            if usage:
                value["usage"] = usage
            self.send_event(value)

        usage = {"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15}
        tools = [t.get("function", {}).get("name") for t in request.get("tools") or []]
        # A tool result after the latest user message: this turn's tool was called.
        messages = request.get("messages") or []
        users = [i for i, m in enumerate(messages) if m.get("role") == "user"]
        answered = any(m.get("role") == "tool" for m in messages[(users[-1] if users else 0):])
        call = None
        if WRITE and "write" in tools and not answered:
            global WRITES
            with LOCK:
                WRITES += 1
                turn = WRITES
            call = ("write", {"filePath": WRITE[0], "content": WRITE[1].replace("{turn}", str(turn))})
        elif BASH and "bash" in tools and not answered:
            call = ("bash", {"command": BASH, "description": "Runs the command"})
        if call:
            arguments = json.dumps(call[1])
            chunk({"role": "assistant", "content": None, "tool_calls": [{
                "index": 0, "id": "call_%s_1" % call[0], "type": "function",
                "function": {"name": call[0], "arguments": ""}}]})
            for piece in pieces(arguments, 40):
                chunk({"tool_calls": [{"index": 0, "function": {"arguments": piece}}]})
            chunk({}, "tool_calls", usage)
        else:
            chunk({"role": "assistant", "content": ""})
            for piece in pieces(REASONING) if REASONING else []:
                chunk({"reasoning_content": piece})
            for piece in pieces(REPLY):
                time.sleep(DELAY)
                chunk({"content": piece})
                if STALL:
                    self.hold_open(60)
                    return
                if DROP:
                    self.close_connection = True
                    return
            chunk({}, "stop", usage)
        self.wfile.write(b"data: [DONE]\n\n")
        self.wfile.flush()
        self.close_connection = True


def main():
    global REPLY, REASONING, LOG, WRITE, STALL, BASH
    parser = argparse.ArgumentParser()
    parser.add_argument("--reply", required=True)
    parser.add_argument("--reasoning", default="")
    parser.add_argument("--write")
    parser.add_argument("--content", default="")
    parser.add_argument("--log")
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--drop", action="store_true")
    parser.add_argument("--delay", type=float, default=0.0)
    parser.add_argument("--bash")
    args = parser.parse_args()
    global DROP, DELAY
    REPLY, REASONING, LOG, STALL = args.reply, args.reasoning, args.log, args.stall
    DROP, DELAY = args.drop, args.delay
    WRITE = (args.write, args.content) if args.write else None
    BASH = args.bash
    return fake_server.serve(Handler)


if __name__ == "__main__":
    sys.exit(main())
