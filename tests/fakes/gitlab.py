#!/usr/bin/env python3
"""A stand-in GitLab server for the tests, over HTTPS on 127.0.0.1.

    gitlab.py STATE_DIR CERT KEY

Makes a self-signed certificate for 127.0.0.1 with openssl at CERT / KEY when they do
not exist yet (so several instances can share one), then serves as fake_server does:
on an ephemeral port that it reports as "PORT <n>".

It answers the three calls the program makes ("/oauth/token", "/api/v4/user" and
"/api/v4/projects") and takes real git pushes and fetches over smart HTTP by running
`git http-backend` on the bare repositories in STATE_DIR/repos/<namespace>/<name>.git.

Behaviour comes from STATE_DIR/config.json, read again on every request (the defaults
are in DEFAULTS below). Every request is appended to STATE_DIR/requests.jsonl as one
JSON object: method, path, headers (a list of [name, value]) and, except for git
traffic, the body as text.
"""

import base64
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import urllib.parse

import fake_server

DEFAULTS = {
    "token": "fake-token",       # the access token handed out and required
    "refresh_token": "fake-refresh",  # the refresh token handed out beside it
    "code": "good-code",         # the one authorisation code that is accepted
    "client_id": None,           # when set, the client id the exchange must carry
    "client_secret": None,       # when set, the client secret it must carry
    "challenge": None,           # when set, the S256 challenge the verifier must match
    "username": "designer",      # answered by /api/v4/user and used as namespace
    "user_fails": False,         # /api/v4/user answers 500 with a non-JSON body
    "refuse_projects": False,    # /api/v4/projects answers GitLab's "taken" error
    "require_auth": True,        # git traffic needs Basic oauth2:<token>
    "stall": [],                 # paths that are taken and never answered
    "push_delay": 0,             # seconds a push waits before git takes it
}

STATE_DIR = ""
LOG_LOCK = threading.Lock()


def config():
    merged = dict(DEFAULTS)
    try:
        with open(os.path.join(STATE_DIR, "config.json"), encoding="utf-8") as f:
            merged.update(json.load(f))
    except FileNotFoundError:
        pass
    return merged


def log_request(entry):
    with LOG_LOCK:
        with open(os.path.join(STATE_DIR, "requests.jsonl"), "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


class Handler(fake_server.Handler):
    protocol_version = "HTTP/1.1"

    def bearer_ok(self, cfg):
        return self.headers.get("Authorization") == "Bearer " + cfg["token"]

    def handle_any(self):
        cfg = config()
        body = self.read_bytes()
        path, _, query = self.path.partition("?")
        is_git = ".git/" in path
        entry = {"method": self.command, "path": self.path, "headers": list(self.headers.items())}
        if not is_git:
            entry["body"] = body.decode("utf-8", "replace")
        log_request(entry)
        if path in cfg["stall"]:
            while True:
                time.sleep(60)
        if is_git and self.command == "POST" and path.endswith("/git-receive-pack"):
            time.sleep(cfg["push_delay"])
        if is_git:
            return self.git(cfg, path, query, body)
        form = {k: v[0] for k, v in urllib.parse.parse_qs(body.decode("utf-8", "replace")).items()}
        if self.command == "POST" and path == "/oauth/token":
            return self.token(cfg, form)
        if self.command == "GET" and path == "/api/v4/user":
            if cfg["user_fails"]:
                return self.answer(500, "internal error", "text/plain")
            if not self.bearer_ok(cfg):
                return self.answer(401, {"message": "401 Unauthorized"})
            return self.answer(200, {"id": 7, "username": cfg["username"]})
        if self.command == "POST" and path == "/api/v4/projects":
            return self.create_project(cfg, form)
        return self.answer(404, {"message": "404 Not Found"})

    do_GET = handle_any
    do_POST = handle_any

    def token(self, cfg, form):
        ok = (form.get("grant_type") == "authorization_code"
              and form.get("code") == cfg["code"]
              and "code_verifier" in form
              and "redirect_uri" in form)
        if cfg["client_id"] is not None and form.get("client_id") != cfg["client_id"]:
            ok = False
        if cfg["client_secret"] is not None and form.get("client_secret") != cfg["client_secret"]:
            ok = False
        if cfg["challenge"] is not None:
            digest = hashlib.sha256(form.get("code_verifier", "").encode("ascii")).digest()
            if b64url(digest) != cfg["challenge"]:
                ok = False
        if not ok:
            return self.answer(400, {"error": "invalid_grant",
                                   "error_description": "The provided authorization grant is invalid"})
        return self.answer(200, {"access_token": cfg["token"], "token_type": "Bearer",
                               "expires_in": 7200, "refresh_token": cfg["refresh_token"],
                               "scope": "api", "created_at": 0})

    def create_project(self, cfg, form):
        if not self.bearer_ok(cfg):
            return self.answer(401, {"message": "401 Unauthorized"})
        if cfg["refuse_projects"]:
            return self.answer(400, {"message": {"name": ["has already been taken"]}})
        name = form.get("name", "")
        if not name or "/" in name or name.startswith("."):
            return self.answer(400, {"message": {"name": ["is invalid"]}})
        namespace = cfg["username"]
        repo = os.path.join(STATE_DIR, "repos", namespace, name + ".git")
        os.makedirs(os.path.dirname(repo), exist_ok=True)
        subprocess.run(["git", "init", "-q", "--bare", repo], check=True)
        return self.answer(201, {"id": 1, "name": name, "visibility": form.get("visibility"),
                               "path_with_namespace": namespace + "/" + name})

    def git(self, cfg, path, query, body):
        expected = "Basic " + base64.b64encode(("oauth2:" + cfg["token"]).encode()).decode()
        authorised = self.headers.get("Authorization") == expected
        if cfg["require_auth"] and not authorised:
            return self.answer(401, "unauthorised", "text/plain",
                             [("WWW-Authenticate", 'Basic realm="fake"')])
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "GIT_PROJECT_ROOT": os.path.join(STATE_DIR, "repos"),
            "GIT_HTTP_EXPORT_ALL": "1",
            "REMOTE_USER": "oauth2",
            "REMOTE_ADDR": "127.0.0.1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": urllib.parse.unquote(path),
            "QUERY_STRING": query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
        }
        for header, var in (("Content-Encoding", "HTTP_CONTENT_ENCODING"),
                            ("Git-Protocol", "GIT_PROTOCOL")):
            if self.headers.get(header):
                env[var] = self.headers[header]
        out = subprocess.run(["git", "http-backend"], input=body, env=env,
                             capture_output=True).stdout
        head, _, payload = out.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = out.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)


def main():
    global STATE_DIR
    STATE_DIR, cert, key = sys.argv[1], sys.argv[2], sys.argv[3]
    os.makedirs(os.path.join(STATE_DIR, "repos"), exist_ok=True)
    context = fake_server.tls_context(cert, key)
    fake_server.serve(Handler, lambda sock: context.wrap_socket(sock, server_side=True))


if __name__ == "__main__":
    main()
