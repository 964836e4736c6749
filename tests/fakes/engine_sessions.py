#!/usr/bin/env python3
"""A stand-in for the engine's session list ("GET /session"), for the usage-sum tests.

    engine_sessions.py ANSWERS

ANSWERS is a JSON object that maps a request path to the raw text answered for a GET
of it, so one server can play several engines under different base paths:
{"/two/session": "[...]"}. Any other path answers 404 with a body that is not JSON.
Listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on its first line.
"""
import http.server
import json
import sys

ANSWERS = {}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ANSWERS.get(self.path)
        status = 200 if body is not None else 404
        data = (body if body is not None else "no such path").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main():
    global ANSWERS
    ANSWERS = json.loads(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
