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
import json
import sys

import fake_server


class Handler(fake_server.Handler):
    def handle_any(self):
        body = self.read_body()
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


def main():
    return fake_server.serve(Handler)


if __name__ == "__main__":
    sys.exit(main())
