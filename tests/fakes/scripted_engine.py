#!/usr/bin/env python3
"""A stand-in for the engine's HTTP interface that plays scripted event streams, for
the agent-run tests: what the real engine cannot be made to do on demand.

    scripted_engine.py [--port N] [--script JSON]

Engine paths:
  POST /session?directory=D      answers the script's "session" text (default
                                 '{"id":"ses_fake"}') with the script's
                                 "session_status" (default 200) and "session_type"
                                 (default application/json); the first
                                 "silent_sessions" (default 0) of them get no answer
                                 at all, as the engine's while it starts: the
                                 connection stays open until the client goes
  GET  /session/ID               {"id": ID, "directory": D} for a session created in D
                                 or named in the script's "sessions" ({ID: D}, kept
                                 across scripts like created ones); else 404 with the
                                 engine's error object
  GET  /event?directory=D        an event stream: waits for a prompt post (unless the
                                 script's "wait_for_prompt" is false; at most 10 s),
                                 writes each of the script's "lines" followed by "\\n",
                                 then, "later_after" seconds (default 1) later, each
                                 of its "later" lines, then the script's "tail"
                                 (without a line break), then
                                 closes, or with "hold" keeps the connection open
                                 until the client goes (at most 30 s). An abort while
                                 it holds writes the script's "aborted_lines" (default:
                                 the session's idle status and idle event) and holds
                                 on. With the script's "events_status" it answers
                                 instead that status with "events_body" of
                                 "events_type" (default text/html), a whole answer
                                 and no stream
  POST /session/ID/message       records the prompt and answers the script's
                                 "message" text (default "{}") with its
                                 "message_status" (default 200)
  POST /session/ID/abort         records the abort and answers "true"
Control paths (used by the tests themselves):
  POST /_script    the script, a JSON object as above; a line is a text (sent as
                   UTF-8) or {"hex": "..."} (sent as those bytes)
  GET  /_requests  every engine request so far: [{"method", "path", "headers", "body"}]
Listens on 127.0.0.1 at an ephemeral port (or N) and prints "PORT <n>" on its first
line; --script sets the first script, as an engine started by the program has it.
"""
import argparse
import json
import select
import sys
import threading
import time

import urllib.parse

import fake_server

LOCK = threading.Condition()
SCRIPT = {}
REQUESTS = []
PROMPTS = 0
SESSIONS = {}  # session id -> directory
ABORTS = []    # the session ids aborted since the script was set


def idle_lines(session):
    return ["data: " + json.dumps({"type": kind, "properties": properties}) for kind, properties in (
        ("session.status", {"sessionID": session, "status": {"type": "idle"}}),
        ("session.idle", {"sessionID": session}))]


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
        if self.path.startswith("/session/"):
            session = urllib.parse.unquote(self.path[len("/session/"):].split("?")[0])
            with LOCK:
                directory = SESSIONS.get(session)
            if directory is None:
                self.answer(404, {"name": "NotFoundError", "data": {"message": "Session not found: " + session}})
            else:
                self.answer(200, {"id": session, "directory": directory})
            return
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
            if script.get("later"):
                time.sleep(script.get("later_after", 1))
                for line in script["later"]:
                    self.wfile.write(encoded(line) + b"\n")
                self.wfile.flush()
            if script.get("tail"):
                self.wfile.write(encoded(script["tail"]))
                self.wfile.flush()
            if script.get("hold"):
                self.hold_until_gone(script)
        except OSError:
            pass
        self.close_connection = True

    def hold_until_gone(self, script):
        """Holds the stream open until the client goes (at most 30 s); an abort meanwhile
        writes the aborted lines once."""
        written = False
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with LOCK:
                aborted = list(ABORTS)
            if aborted and not written:
                lines = script.get("aborted_lines")
                for line in idle_lines(aborted[0]) if lines is None else lines:
                    self.wfile.write(encoded(line) + b"\n")
                self.wfile.flush()
                written = True
            readable, _, _ = select.select([self.connection], [], [], 0.05)
            if readable and not self.connection.recv(1):
                return

    def do_POST(self):
        global SCRIPT, PROMPTS
        body = self.read_body()
        if self.path == "/_script":
            with LOCK:
                SCRIPT = json.loads(body)
                REQUESTS.clear()
                ABORTS.clear()
                PROMPTS = 0
                SESSIONS.update(SCRIPT.get("sessions", {}))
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
                try:
                    created = json.loads(text).get("id")
                except (ValueError, AttributeError):
                    created = None
                if isinstance(created, str):
                    query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
                    SESSIONS[created] = query.get("directory", [""])[0]
            self.answer(status, text, content_type)
        elif self.path.startswith("/session/") and self.path.endswith("/abort"):
            with LOCK:
                ABORTS.append(urllib.parse.unquote(self.path[len("/session/"):-len("/abort")]))
            self.answer(200, "true")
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
    global SCRIPT
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--script", default="{}")
    args = parser.parse_args()
    SCRIPT = json.loads(args.script)
    SESSIONS.update(SCRIPT.get("sessions", {}))
    return fake_server.serve(Handler, port=args.port)


if __name__ == "__main__":
    sys.exit(main())
