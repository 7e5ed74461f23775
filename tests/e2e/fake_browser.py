#!/usr/bin/env python3
"""A stand-in web browser for the browser logon tests.

Usage: fake_browser.py MODE CA_FILE URL [PAGE_FILE]

It opens the authorization URL at the stub identity provider (over HTTPS,
trusting CA_FILE), takes the redirect the provider answers with, and, by
MODE, delivers it to the driver's callback server; the callback's answer
(status line, empty line, page) goes to PAGE_FILE when one is named, as the
page a user would see:
  normal     the redirect as it is
  nocode     the redirect with its state only
  error      the callback with "error=access_denied" and the state instead of the code
  never      nothing at all (the driver waits until its browser timeout)
  delay=S    the redirect as it is, S seconds after the provider gave it
  stray=KIND the redirect as it is, after a second local process has
             connected to the callback port its own way (KIND, see STRAYS and
             HOLDS); the first line of every answer that process got goes to
             PAGE_FILE.stray
  strayonly=KIND  the second process's connections, and never the redirect

Each stray kind stands for something that may reach the callback port before
the real redirect: a port scan, a forged or damaged callback, a browser's
spare connection, a slow or flooding local process, several local processes
that loop connect() on the port ("storm", about 10,000 connections a second
in all while the redirect comes).
"""
import http.client
import os
import socket
import subprocess
import sys
import time
import urllib.parse

OVER_HEAD_BOUND = 17 * 1024


def strays(query):
    """The requests of the kinds that send one request each (None: connect and close)."""
    state = [p for p in query.split("&") if p.startswith("state=")][0]
    code = [p for p in query.split("&") if p.startswith("code=")][0]
    return {
        "scan": None,
        "badstate": b"GET /openid-callback?" + code.encode() + b"&state=forged HTTP/1.1\r\n\r\n",
        "nostate": b"GET /openid-callback?" + code.encode() + b" HTTP/1.1\r\n\r\n",
        "error": b"GET /openid-callback?error=access_denied HTTP/1.1\r\n\r\n",
        "empty": b"GET /openid-callback? HTTP/1.1\r\n\r\n",
        "dupcode": b"GET /openid-callback?" + code.encode() + b"&" + state.encode()
                   + b"&code=EVIL HTTP/1.1\r\n\r\n",
        "dupstate": b"GET /openid-callback?state=forged&" + state.encode() + b"&" + code.encode()
                    + b" HTTP/1.1\r\n\r\n",
        "post": b"POST /openid-callback?" + query.encode()
                + b" HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "head": b"HEAD /openid-callback?" + query.encode() + b" HTTP/1.1\r\n\r\n",
        "http09": b"GET /openid-callback?" + query.encode() + b"\r\n\r\n",
        "random": bytes(range(1, 200)) + b"\r\n\r\n",
        "nul": b"GET /openid-callback?\0" + query.encode() + b" HTTP/1.1\r\n\r\n",
        "favicon": b"GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "longline": b"GET /openid-callback?x=" + b"x" * OVER_HEAD_BOUND + b" HTTP/1.1\r\n\r\n",
        "longheader": b"GET /openid-callback?" + query.encode() + b" HTTP/1.1\r\nX-Filler: "
                      + b"f" * OVER_HEAD_BOUND + b"\r\n\r\n",
    }


# The kinds that hold their connections open while the real redirect comes.
HOLDS = ("idle", "trickle", "flood", "storm")

STORM_PROCESSES = 3
STORM_RATE = 3300  # connections a second of each storm process
STORM_SECONDS = 20


def storm(port):
    """One storm process: connect() in a loop at its rate, every second
    connection held open and silent (the oldest of 100 closed as one more
    opens), the others closed at once; ends with its parent or its time."""
    parent = os.getppid()
    start = time.monotonic()
    held = []
    count = 0
    while time.monotonic() - start < STORM_SECONDS and os.getppid() == parent:
        if count > (time.monotonic() - start) * STORM_RATE:
            time.sleep(0.0005)
            continue
        count += 1
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(0.2)
        try:
            sock.connect(("127.0.0.1", port))
        except OSError:
            sock.close()
            continue
        if count % 2 == 0:
            held.append(sock)
            if len(held) > 100:
                held.pop(0).close()
        else:
            sock.close()
    os._exit(0)


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=30)


def first_line(sock):
    """The first line of the answer, or what ended the connection."""
    data = b""
    try:
        while b"\n" not in data:
            piece = sock.recv(4096)
            if not piece:
                break
            data += piece
    except OSError as e:
        return "error %s" % e.__class__.__name__
    return data.split(b"\r\n")[0].decode("latin-1") if data else "closed"


def run_stray(kind, port, query, record):
    """The second local process: one stray request, or connections held open."""
    if kind == "storm":
        for _ in range(STORM_PROCESSES):
            if os.fork() == 0:
                storm(port)
        time.sleep(0.5)
        print("ready", flush=True)
        for _ in range(STORM_PROCESSES):
            os.wait()
        return 0
    if kind in HOLDS:
        count = 50 if kind == "flood" else 1
        socks = [connect(port) for _ in range(count)]
        print("ready", flush=True)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if kind == "trickle":
                try:
                    socks[0].send(b"G")
                except OSError:
                    break
            time.sleep(1)
        return 0
    request = strays(query)[kind]
    sock = connect(port)
    if request is None:
        sock.close()
        line = "closed"
    else:
        try:
            sock.sendall(request)
        except OSError:
            pass
        line = first_line(sock)
        sock.close()
    if record:
        with open(record, "a") as out:
            out.write(kind + " " + line + "\n")
    return 0


def start_stray(kind, port, query, page_file):
    """Starts the second process; returns it once its connections are made."""
    record = page_file + ".stray" if page_file else ""
    child = subprocess.Popen([sys.executable, __file__, "--stray", kind, str(port), query, record],
                             stdout=subprocess.PIPE)
    if kind in HOLDS:
        child.stdout.readline()
        time.sleep(0.3)
    else:
        child.wait(timeout=30)
    return child


def main():
    if sys.argv[1] == "--stray":
        return run_stray(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])
    mode, ca_file, url = sys.argv[1], sys.argv[2], sys.argv[3]
    page_file = sys.argv[4] if len(sys.argv) > 4 else None
    if mode == "never":
        return 0
    import ssl
    auth = urllib.parse.urlsplit(url)
    context = ssl.create_default_context(cafile=ca_file)
    conn = http.client.HTTPSConnection(auth.hostname, auth.port, context=context, timeout=30)
    conn.request("GET", auth.path + "?" + auth.query)
    answer = conn.getresponse()
    answer.read()
    location = answer.getheader("Location")
    conn.close()
    if answer.status != 302 or not location:
        return 1
    callback = urllib.parse.urlsplit(location)
    query = callback.query
    state = "&".join(p for p in query.split("&") if p.startswith("state="))
    child = None
    if mode.startswith("stray=") or mode.startswith("strayonly="):
        child = start_stray(mode.split("=", 1)[1], callback.port, query, page_file)
        if mode.startswith("strayonly="):
            child.wait()
            return 0
    elif mode.startswith("delay="):
        time.sleep(float(mode.split("=", 1)[1]))
    elif mode == "nocode":
        query = state
    elif mode == "error":
        query = "error=access_denied&error_description=The+user+said+no&" + state
    target = callback.path + ("?" + query if query else "?")
    try:
        conn = http.client.HTTPConnection(callback.hostname, callback.port, timeout=30)
        conn.request("GET", target)
        page = conn.getresponse()
        body = page.read()
        conn.close()
    finally:
        if child is not None:
            child.kill()
            child.wait()
    if page_file:
        # Whole or not at all: the test waits for the file to appear.
        with open(page_file + ".part", "wb") as out:
            out.write(b"%d %s\n\n" % (page.status, page.reason.encode()) + body)
        os.rename(page_file + ".part", page_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
