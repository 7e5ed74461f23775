"""The settings the comment at the top of examples/quickstart.c gives work: quendral-testdb
started with the comment's arguments (on free ports in place of its fixed ones) and the
example run with the comment's QUENDRAL_PARAMS print their table and close, and do so
again when run a second time against the same server (which keeps the first run's table).
Standard library only; the example comes from QSQL_QUICKSTART, its source from
QSQL_SOURCE_DIR."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostlib as h  # noqa: E402


def comment_settings():
    """(server arguments, connection parameters) as the example's opening comment gives them."""
    path = os.path.join(os.environ.get("QSQL_SOURCE_DIR", ""), "examples", "quickstart.c")
    with open(path) as f:
        comment = f.read().split("*/", 1)[0]
    text = "\n".join(line.strip().lstrip("/*").strip() for line in comment.splitlines())
    server = re.search(r"^\S*quendral-testdb (.*)$", text, re.M)
    params = re.search(r"QUENDRAL_PARAMS='(.*?)'", text, re.S)
    if not server or not params:
        raise AssertionError("the comment of %s shows no server command line or no QUENDRAL_PARAMS" % path)
    return server.group(1).split(), json.loads(params.group(1).replace("\n", ""))


class Quickstart(unittest.TestCase):
    def test_the_comment_settings_run_the_example(self):
        example = os.environ.get("QSQL_QUICKSTART", "")
        if not example or not os.path.exists(example):
            raise RuntimeError("QSQL_QUICKSTART does not name the built example: %r" % example)
        args, params = comment_settings()
        self.assertIn("logon_timeout", params)
        options = dict(zip(args[::2], args[1::2]))
        user, password = options.pop("--user").split(":", 1)
        fixed = {options.pop("--dbs-port"): "dbs_port", options.pop("--https-port"): "https_port"}
        self.assertEqual(options, {}, "arguments the test does not know")
        db = h.TestDatabase(user, password, extra_args=["--dbs-port", "0", "--https-port", "0"])
        try:
            actual = {"dbs_port": db.dbs_port, "https_port": db.https_port}
            for port, key in fixed.items():
                self.assertEqual(params[key], port, "the server's port and the parameter differ")
                params[key] = str(actual[key])
            env = dict(os.environ, QUENDRAL_PARAMS=json.dumps(params))
            runs = [subprocess.run([example], env=env, capture_output=True, text=True, timeout=300)
                    for _ in range(2)]
        finally:
            db.stop()
        for run in runs:
            self.assertEqual(run.returncode, 0, run.stderr)
            lines = run.stdout.splitlines()
            self.assertEqual([line.split("|")[2].strip() for line in lines[2:5]],
                             ["apple", "banana", "cherry"])
            self.assertEqual(lines[-1], "closed")

    def test_the_demo_shows_why_the_server_did_not_start(self):
        # A stand-in for the test database that fails as a server whose ports are all taken
        # would: the demo passes on what it said and its exit status.
        script = os.path.join(os.environ.get("QSQL_SOURCE_DIR", ""), "scripts", "run-demo")
        with tempfile.TemporaryDirectory() as build:
            os.makedirs(os.path.join(build, "testdb"))
            fake = os.path.join(build, "testdb", "quendral-testdb")
            with open(fake, "w") as f:
                f.write("#!/bin/sh\necho 'listen 127.0.0.1:0: Address already in use' >&2\nexit 3\n")
            os.chmod(fake, 0o755)
            # The script and its stand-in are plain shell: the sanitizer runtime that a
            # sanitized build preloads into the host tests has no business in them.
            env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
            run = subprocess.run([script, build], capture_output=True, text=True, timeout=60,
                                 env=env)
        self.assertEqual(run.returncode, 1)
        self.assertIn("quendral-testdb did not start (exit status 3)", run.stderr)
        self.assertIn("  listen 127.0.0.1:0: Address already in use", run.stderr)


if __name__ == "__main__":
    unittest.main()
