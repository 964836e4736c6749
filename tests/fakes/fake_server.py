"""The server scaffolding of the fakes beside this file, so that each fake shows only
what it fakes.

Handler is a quiet request handler (it logs nothing on standard error) with the body
reader and the answers the fakes send. serve() listens on 127.0.0.1 at an ephemeral
port, prints "PORT <n>" as the first line of standard output (the line the tests wait
for) and serves every connection on a thread of its own until it is interrupted.
"""
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def read_bytes(self):
        """The request body: chunked when the request says so, else by Content-Length."""
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def read_body(self):
        """The request body as text, each ill-formed UTF-8 sequence replaced."""
        return self.read_bytes().decode("utf-8", "replace")

    def answer(self, status, body, content_type="application/json", headers=()):
        """A whole answer with its length: `body` is bytes, text (sent as UTF-8) or a
        dict or list (sent as JSON); `headers` are further (name, value) pairs."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def hold_open(self, seconds):
        """Sends nothing more until the client closes its end (a read gives end of data)
        or `seconds` pass; the connection then closes."""
        self.connection.settimeout(seconds)
        try:
            self.connection.recv(1)
        except OSError:
            pass
        self.close_connection = True

    def start_events(self):
        """The head of an event stream with status 200 that ends when the connection
        closes."""
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Connection", "close")
        self.end_headers()

    def send_event(self, value):
        """One server-sent event carrying the JSON of `value`, written out at once."""
        self.wfile.write(event(value))
        self.wfile.flush()


def event(value):
    """The bytes of one server-sent event: "data: ", the JSON of `value`, an empty line."""
    return b"data: " + json.dumps(value).encode() + b"\n\n"


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    # Many clients connect at once under load; the default backlog of 5 drops their SYNs.
    request_queue_size = 512

    def handle_error(self, request, client_address):
        # A client that hangs up once it has what it came for (a readiness probe reads only
        # the start of an answer) is no fault of the fake's: nothing goes to standard error,
        # which tests read as the program's own.
        if isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
            return
        super().handle_error(request, client_address)


def tls_context(cert, key):
    """A server-side TLS context with CERT / KEY, made first (self-signed for 127.0.0.1)
    when they do not exist yet, so that several fakes can share one certificate."""
    if not (os.path.exists(cert) and os.path.exists(key)):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                        "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                        "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def exit_with_parent():
    # A test program that crashes never kills its fakes; leave with it.
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)


def serve(handler, wrap_socket=None, leave_with_parent=False, port=0):
    """Serves `handler` until interrupted and returns 0, on `port` (0: an ephemeral
    one). `wrap_socket`, when given, turns the listening socket into the one served
    (TLS); with `leave_with_parent` the fake ends when the process that started it does."""
    if leave_with_parent:
        threading.Thread(target=exit_with_parent, daemon=True).start()
    server = Server(("127.0.0.1", port), handler)
    if wrap_socket:
        server.socket = wrap_socket(server.socket)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0
