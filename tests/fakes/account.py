#!/usr/bin/env python3
"""A fake account service for the device-code sign-in tests.

Listens on 127.0.0.1 at an ephemeral port and prints "PORT <n>" on its first line.

  POST /device/code    answers the scripted device-code reply
  POST /device/token   answers the next scripted token reply; the last one repeats
  POST /control        sets the script, a JSON object with any of:
                         "device": the raw text of the device-code reply
                         "tokens": a list of raw texts of token replies
                         "tokens_for": {device code: list of raw texts}, the
                                   token replies for that device code instead
                         "pad":    bytes of padding added to the device-code
                                   reply (a member "pad" of that many "x")
                         "unannounced": true sends the device-code reply without
                                   its length, up to the end of the connection
                         "stall":  seconds to wait before answering either request
                         "clear":  true empties the request log
  GET  /log            the requests to /device/*, oldest first, as a JSON list of
                       {"path", "body", "contentType", "time"} (time: monotonic seconds)

Replies are raw texts, so a test can script non-JSON as easily as JSON.
"""
import json
import sys
import threading
import time

import fake_server

lock = threading.Lock()
script = {
    "device": json.dumps({
        "device_code": "dev-1",
        "user_code": "ABCD-EFGH",
        "verification_uri": "http://127.0.0.1/verify",
        "interval": 0,
    }),
    "tokens": ['{"error": "authorization_pending"}'],
    "stall": 0,
}
log = []


class Handler(fake_server.Handler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/log":
            with lock:
                self.answer(200, json.dumps(log))
        else:
            self.answer(404, '{"error": "not found"}')

    def do_POST(self):
        body = self.read_body()
        if self.path == "/control":
            change = json.loads(body)
            with lock:
                if change.pop("clear", False):
                    log.clear()
                script.update(change)
            self.answer(200, "{}")
            return
        if self.path not in ("/device/code", "/device/token"):
            self.answer(404, '{"error": "not found"}')
            return
        with lock:
            log.append({
                "path": self.path,
                "body": body,
                "contentType": self.headers.get("Content-Type"),
                "time": time.monotonic(),
            })
            stall = script["stall"]
            unannounced = False
            if self.path == "/device/code":
                reply = script["device"]
                if script.get("pad"):
                    reply = reply.rstrip()[:-1] + ', "pad": "' + "x" * script["pad"] + '"}'
                unannounced = script.get("unannounced", False)
            else:
                try:
                    code = json.loads(body).get("device_code")
                except (ValueError, AttributeError):
                    code = None
                tokens = script.get("tokens_for", {}).get(code, script["tokens"])
                reply = tokens.pop(0) if len(tokens) > 1 else tokens[0]
        if stall:
            time.sleep(stall)
        if not unannounced:
            self.answer(200, reply)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.end_headers()
        data = reply.encode()
        try:
            for at in range(0, len(data), 1 << 16):
                self.wfile.write(data[at:at + (1 << 16)])
        except OSError:
            pass
        self.close_connection = True


def main():
    return fake_server.serve(Handler)


if __name__ == "__main__":
    sys.exit(main())
