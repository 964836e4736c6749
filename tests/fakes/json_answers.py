#!/usr/bin/env python3
"""A small HTTP server of fixed answers for the curl tests.

Listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on its first line.
Paths:
  /object    a JSON object followed by line breaks
  /empty     an empty 200 answer
  /two       two JSON documents one after the other
  /error     status 500 with a JSON body
  /headers   the request's method, path, headers and body as a JSON object
"""
import http.server
import json
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = self.path.split("?")[0]
        if path == "/object":
            self.answer(200, '{"id": "ses_1", "n": [1, 2]}\n\n\n')
        elif path == "/empty":
            self.answer(200, "")
        elif path == "/two":
            self.answer(200, '{"a": 1}\n{"b": 2}\n')
        elif path == "/error":
            self.answer(500, '{"error": "bad request"}')
        elif path == "/headers":
            self.answer(200, json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body,
            }))
        else:
            self.answer(404, "not json")

    do_GET = handle_any
    do_POST = handle_any

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
