#!/usr/bin/env python3
"""A stand-in for the engine's session list ("GET /session"), for the usage-sum tests.

    engine_sessions.py ANSWERS

ANSWERS is a JSON object that maps a request path to the raw text answered for a GET
of it, so one server can play several engines under different base paths:
{"/two/session": "[...]"}. Any other path answers 404 with a body that is not JSON.
Listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on its first line.
"""
import json
import sys

import fake_server

ANSWERS = {}


class Handler(fake_server.Handler):
    def do_GET(self):
        body = ANSWERS.get(self.path)
        self.answer(200 if body is not None else 404, body if body is not None else "no such path")


def main():
    global ANSWERS
    ANSWERS = json.loads(sys.argv[1])
    return fake_server.serve(Handler)


if __name__ == "__main__":
    sys.exit(main())
