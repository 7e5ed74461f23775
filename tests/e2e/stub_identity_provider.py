#!/usr/bin/env python3
"""A stand-in identity provider for the browser logon tests, run as a process of its own.

Usage: stub_identity_provider.py CERT_FILE KEY_FILE TOKEN_FILE [CHUNK_BYTES [CODE_FILE]]

It serves HTTPS on a free loopback port with the certificate and key given and prints
"listening PORT" once it does. Its discovery document names its two endpoints; the
authorization endpoint redirects to the redirect_uri with a code (a random one, or the text of
CODE_FILE, read at start, so that a test knows it) and the state it was given;
the token endpoint checks the code, the redirect URI and the PKCE verifier against the
challenge and answers with the token of TOKEN_FILE (read at start) as "access_token". That
answer goes out in chunked transfer encoding, CHUNK_BYTES (default 16) bytes per chunk with a
pause between them, so that the client receives it in several pieces; with CHUNK_BYTES 0 the
body goes out whole, with its length announced, in one write.

Being a process of its own, it keeps its copies of the token out of the heap of the test
that runs the driver. It stops on SIGTERM.
"""
import base64
import hashlib
import http.server
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import time
import urllib.parse

CHUNK_PAUSE_SECONDS = 0.01


class State:
    token = b""
    chunk_bytes = 16
    code = ""
    port = 0
    lock = threading.Lock()
    pending = {}  # code -> (challenge, redirect_uri)


def s256(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def base(self):
        return "https://localhost:%d" % State.port

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        target = urllib.parse.urlsplit(self.path)
        if target.path == "/.well-known/openid-configuration":
            doc = {"issuer": self.base(),
                   "authorization_endpoint": self.base() + "/authorize",
                   "token_endpoint": self.base() + "/token"}
            self.answer(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])
            return
        if target.path == "/authorize":
            query = urllib.parse.parse_qs(target.query)
            one = lambda name: query.get(name, [""])[0]
            if one("response_type") != "code" or one("code_challenge_method") != "S256":
                self.answer(400)
                return
            code = State.code or secrets.token_urlsafe(24)
            with State.lock:
                State.pending[code] = (one("code_challenge"), one("redirect_uri"))
            location = one("redirect_uri") + "?" + urllib.parse.urlencode(
                {"code": code, "state": one("state")})
            self.answer(302, b"", [("Location", location)])
            return
        self.answer(404)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode())
        one = lambda name: form.get(name, [""])[0]
        if urllib.parse.urlsplit(self.path).path != "/token":
            self.answer(404)
            return
        with State.lock:
            challenge, redirect = State.pending.pop(one("code"), (None, None))
        if (one("grant_type") != "authorization_code" or challenge is None
                or one("redirect_uri") != redirect or s256(one("code_verifier")) != challenge):
            self.answer(400, b'{"error": "invalid_grant"}')
            return
        body = (b'{"token_type": "Bearer", "expires_in": 600, "access_token": "' + State.token
                + b'"}')
        if State.chunk_bytes == 0:
            self.answer(200, body, [("Content-Type", "application/json")])
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()
        for at in range(0, len(body), State.chunk_bytes):
            piece = body[at:at + State.chunk_bytes]
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.flush()
            time.sleep(CHUNK_PAUSE_SECONDS)
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()


def main():
    cert_file, key_file, token_file = sys.argv[1], sys.argv[2], sys.argv[3]
    if len(sys.argv) > 4:
        State.chunk_bytes = int(sys.argv[4])
    if len(sys.argv) > 5:
        with open(sys.argv[5]) as f:
            State.code = f.read().strip()
    with open(token_file, "rb") as f:
        State.token = f.read().strip()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    State.port = server.server_address[1]
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print("listening %d" % State.port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
