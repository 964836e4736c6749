#!/usr/bin/env python3
"""A scripted OpenAI-compatible chat-completions server for the maker tests.

Listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on its first line.

Control paths (used by the tests themselves):
  POST /_script    a JSON array of answers, appended to the queue; each model call
                   takes the next one (an empty queue answers 500 "no script")
  POST /_core      {"status": n, "body": text}: what GET /core.txt answers; with
                   "stream_bytes": n the body is followed by "x" up to about n bytes
                   in all, sent as fast as the client reads and without a length
  POST /_reset     empties the queue and the record
  GET  /_requests  the model calls so far: [{"path", "headers" (lower-case), "body"}]

An answer is a JSON object:
  "status"     HTTP status (default 200)
  "deltas"     content pieces, each sent as "data: {choices:[{delta:{content}}]}" and an
               empty line
  "lines"      raw lines sent as they are (each followed by "\\n"), after the deltas
  "body"       a whole body sent with its length (for a call that is not streamed)
  "delay_ms"   pause before each delta or line, or before a whole "body"
  "drop"       announce a longer body than is sent, then close the connection
  "stamp"      {"count": n, "pace_us": p}: n deltas whose content is the monotonic
               clock in nanoseconds at sending, then ";" (for the latency benchmark)
  "filler"     {"bytes": n, "piece": k}: a document of about n bytes in pieces of k
  "raw_hex"    bytes (in hexadecimal) sent after the lines, for what JSON cannot hold
  "content_type"  the answer's Content-Type instead of the default
  "silent"     send nothing at all, not even the status line, then hold (below)
  "hold"       after everything else, keep the connection open without sending more,
               until the caller closes it (at most a minute): a stalled model
"""
import json
import select
import sys
import threading
import time

import fake_server

LOCK = threading.Lock()
QUEUE = []
REQUESTS = []
CORE = {"status": 404, "body": "<html><body>not found</body></html>"}


def delta_line(content):
    event = {"id": "c1", "object": "chat.completion.chunk",
             "choices": [{"index": 0, "delta": {"content": content}}]}
    return "data: " + json.dumps(event) + "\n\n"


class Handler(fake_server.Handler):
    protocol_version = "HTTP/1.0"

    def hold(self):
        # Wait for the caller to go away: readable with nothing to read.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.connection], [], [], 0.1)
            if ready:
                try:
                    if not self.connection.recv(4096):
                        break
                except OSError:
                    break
        self.close_connection = True

    def do_GET(self):
        if self.path == "/_requests":
            with LOCK:
                self.answer(200, json.dumps(REQUESTS))
        elif self.path == "/core.txt":
            with LOCK:
                core = dict(CORE)
            if "stream_bytes" in core:
                return self.stream_core(core)
            self.answer(core["status"], core["body"], "text/plain; charset=utf-8")
        else:
            self.answer(404, "not found", "text/plain")

    def stream_core(self, core):
        self.send_response(core["status"])
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.end_headers()
        piece = b"x" * (1 << 16)
        sent = 0
        try:
            self.wfile.write(core["body"].encode())
            while sent < core["stream_bytes"]:
                self.wfile.write(piece)
                sent += len(piece)
        except (BrokenPipeError, ConnectionResetError):
            pass
        self.close_connection = True

    def do_POST(self):
        body = self.read_body()
        if self.path == "/_script":
            with LOCK:
                QUEUE.extend(json.loads(body))
            return self.answer(200, "{}")
        if self.path == "/_core":
            with LOCK:
                CORE.clear()
                CORE.update(json.loads(body))
            return self.answer(200, "{}")
        if self.path == "/_reset":
            with LOCK:
                QUEUE.clear()
                REQUESTS.clear()
            return self.answer(200, "{}")
        with LOCK:
            REQUESTS.append({"path": self.path,
                             "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body})
            script = QUEUE.pop(0) if QUEUE else None
        if script is None:
            return self.answer(500, "no script", "text/plain")
        self.play(script)

    def play(self, script):
        status = script.get("status", 200)
        if script.get("silent"):
            return self.hold()
        if "body" in script:
            time.sleep(script.get("delay_ms", 0) / 1000.0)
            self.answer(status, script["body"], script.get("content_type", "application/json"))
            if script.get("hold"):
                self.hold()
            return
        pieces = [delta_line(d) for d in script.get("deltas", [])]
        pieces += [line + "\n" for line in script.get("lines", [])]
        pieces = [p.encode() for p in pieces]
        if "raw_hex" in script:
            pieces.append(bytes.fromhex(script["raw_hex"]))
        filler = script.get("filler")
        if filler:
            size, step = filler["bytes"], filler["piece"]
            doc = "<!doctype html><html><body>" + "x" * max(0, size - 41) + "</body></html>"
            pieces = [delta_line(doc[i:i + step]).encode() for i in range(0, len(doc), step)]
            pieces.append(b"data: [DONE]\n\n")
        self.send_response(status)
        self.send_header("Content-Type", script.get("content_type", "text/event-stream"))
        if script.get("drop"):
            self.send_header("Content-Length", str(10 ** 6))
        self.end_headers()
        self.wfile.flush()
        delay = script.get("delay_ms", 0) / 1000.0
        stamp = script.get("stamp")
        try:
            if stamp:
                pace = stamp.get("pace_us", 200) / 1e6
                for _ in range(stamp["count"]):
                    self.wfile.write(delta_line("%d;" % time.monotonic_ns()).encode())
                    self.wfile.flush()
                    time.sleep(pace)
                self.wfile.write(b"data: [DONE]\n\n")
            for piece in pieces:
                if delay:
                    time.sleep(delay)
                self.wfile.write(piece)
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        if script.get("hold"):
            self.hold()
        if script.get("drop"):
            self.close_connection = True


def main():
    return fake_server.serve(Handler, leave_with_parent=True)


if __name__ == "__main__":
    sys.exit(main())
