#!/usr/bin/env python3
"""A stand-in web browser for the browser logon tests.

Usage: fake_browser.py MODE CA_FILE URL [PAGE_FILE]

It opens the authorization URL at the stub identity provider (over HTTPS,
trusting CA_FILE), takes the redirect the provider answers with, and, by
MODE, delivers it to the driver's callback server; the callback's answer
(status line, empty line, page) goes to PAGE_FILE when one is named, as the
page a user would see:
  normal   the redirect as it is
  nocode   the redirect with its query removed
  error    the callback with "error=access_denied" instead of the code
  badstate the redirect with another state value
  never    nothing at all (the driver waits until its browser timeout)
"""
import http.client
import os
import ssl
import sys
import urllib.parse


def main():
    mode, ca_file, url = sys.argv[1], sys.argv[2], sys.argv[3]
    page_file = sys.argv[4] if len(sys.argv) > 4 else None
    if mode == "never":
        return 0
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
    if mode == "nocode":
        query = ""
    elif mode == "error":
        query = "error=access_denied&error_description=The+user+said+no"
    elif mode == "badstate":
        query = "&".join(p if not p.startswith("state=") else "state=forged"
                         for p in query.split("&"))
    target = callback.path + ("?" + query if query else "?")
    conn = http.client.HTTPConnection(callback.hostname, callback.port, timeout=30)
    conn.request("GET", target)
    page = conn.getresponse()
    body = page.read()
    conn.close()
    if page_file:
        # Whole or not at all: the test waits for the file to appear.
        with open(page_file + ".part", "wb") as out:
            out.write(b"%d %s\n\n" % (page.status, page.reason.encode()) + body)
        os.rename(page_file + ".part", page_file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
