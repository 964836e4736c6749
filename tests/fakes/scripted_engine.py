#!/usr/bin/env python3
"""A stand-in for the engine's HTTP interface that plays scripted event streams, for
the agent-run tests: what the real engine cannot be made to do on demand.

    scripted_engine.py

Engine paths:
  POST /session?directory=D      answers the script's "session" text (default
                                 '{"id":"ses_fake"}') with the script's
                                 "session_status" (default 200) and "session_type"
                                 (default application/json); the first
                                 "silent_sessions" (default 0) of them get no answer
                                 at all, as the engine's while it starts: the
                                 connection stays open until the client goes
  GET  /event?directory=D        an event stream: waits for a prompt post (unless the
                                 script's "wait_for_prompt" is false; at most 10 s),
                                 writes each of the script's "lines" followed by "\\n",
                                 then the script's "tail" (without a line break), then
                                 closes, or with "hold" keeps the connection open
                                 until the client goes (at most 30 s). With the
                                 script's "events_status" it answers instead that
                                 status with "events_body" of "events_type" (default
                                 text/html), a whole answer and no stream
  POST /session/ID/message       records the prompt and answers the script's
                                 "message" text (default "{}") with its
                                 "message_status" (default 200)
Control paths (used by the tests themselves):
  POST /_script    the script, a JSON object as above; a line is a text (sent as
                   UTF-8) or {"hex": "..."} (sent as those bytes)
  GET  /_requests  every engine request so far: [{"method", "path", "headers", "body"}]
Listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on its first line.
"""
import json
import sys
import threading
import time

import fake_server

LOCK = threading.Condition()
SCRIPT = {}
REQUESTS = []
PROMPTS = 0


def encoded(line):
    if isinstance(line, dict):
        return bytes.fromhex(line["hex"])
    return line.encode("utf-8")


class Handler(fake_server.Handler):
    protocol_version = "HTTP/1.1"

    def record(self, body):
        with LOCK:
            REQUESTS.append({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
            })
            LOCK.notify_all()

    def do_GET(self):
        global PROMPTS
        if self.path == "/_requests":
            with LOCK:
                self.answer(200, json.dumps(REQUESTS))
            return
        self.record("")
        if not self.path.startswith("/event"):
            self.answer(404, "no such path", "text/plain")
            return
        with LOCK:
            script = dict(SCRIPT)
            if script.get("wait_for_prompt", True):
                LOCK.wait_for(lambda: PROMPTS > 0, timeout=10)
        if "events_status" in script:
            self.answer(script["events_status"], script.get("events_body", ""),
                        script.get("events_type", "text/html"))
            return
        self.start_events()
        try:
            for line in script.get("lines", []):
                self.wfile.write(encoded(line) + b"\n")
                self.wfile.flush()
            if script.get("tail"):
                self.wfile.write(encoded(script["tail"]))
                self.wfile.flush()
            if script.get("hold"):
                self.hold_open(30)
        except OSError:
            pass
        self.close_connection = True

    def do_POST(self):
        global SCRIPT, PROMPTS
        body = self.read_body()
        if self.path == "/_script":
            with LOCK:
                SCRIPT = json.loads(body)
                REQUESTS.clear()
                PROMPTS = 0
            self.answer(200, "{}")
            return
        self.record(body)
        if self.path.startswith("/session?"):
            with LOCK:
                sessions = sum(1 for r in REQUESTS if r["path"].startswith("/session?"))
                silent = sessions <= SCRIPT.get("silent_sessions", 0)
            if silent:
                self.hold_open(30)
                return
            with LOCK:
                text = SCRIPT.get("session", '{"id":"ses_fake"}')
                status = SCRIPT.get("session_status", 200)
                content_type = SCRIPT.get("session_type", "application/json")
            self.answer(status, text, content_type)
        elif self.path.startswith("/session/") and self.path.endswith("/message"):
            with LOCK:
                PROMPTS += 1
                LOCK.notify_all()
                text = SCRIPT.get("message", "{}")
                status = SCRIPT.get("message_status", 200)
            self.answer(status, text)
        else:
            self.answer(404, "no such path", "text/plain")


def main():
    return fake_server.serve(Handler)


if __name__ == "__main__":
    sys.exit(main())
