#!/usr/bin/env python3
"""A server that only listens: whatever a client sends it is appended to a file.

    tls_listener.py ADDRESS PORT CERT KEY LOG

Listens on ADDRESS:PORT (PORT 0: an ephemeral one) and prints "PORT <n>". A
connection that starts with "CONNECT" is taken as one through a proxy: the request
line and headers are logged, the tunnel is answered as open and what comes through it
is served as below. Any other connection is served over TLS with CERT / KEY (made,
self-signed for 127.0.0.1, when they do not exist yet): the decrypted bytes of the
first request are logged and answered "401". Everything is logged as it came, so a
test can look for a header or a token in LOG.
"""

import socket
import ssl
import sys
import threading

import fake_server

LOG_LOCK = threading.Lock()


def log(path, data):
    with LOG_LOCK:
        with open(path, "ab") as f:
            f.write(data)


def serve(connection, context, path):
    try:
        connection.settimeout(10)
        if connection.recv(7, socket.MSG_PEEK) == b"CONNECT":
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = connection.recv(4096)
                if not chunk:
                    return
                head += chunk
            log(path, head)
            connection.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        tls = context.wrap_socket(connection, server_side=True)
        log(path, tls.recv(65536))
        tls.sendall(b"HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        tls.close()
    except (OSError, ssl.SSLError):
        pass
    finally:
        connection.close()


def main():
    address, port, cert, key, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    context = fake_server.tls_context(cert, key)
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((address, port))
    server.listen(64)
    print("PORT %d" % server.getsockname()[1], flush=True)
    while True:
        connection, _ = server.accept()
        threading.Thread(target=serve, args=(connection, context, path), daemon=True).start()


if __name__ == "__main__":
    main()
