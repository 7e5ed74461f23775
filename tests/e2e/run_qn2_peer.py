#!/usr/bin/env python3
"""Serves driver logons with the independent QN2 peer of tests/host for a C++ test.

For each session a fresh LogonServer listens on a loopback port; the launcher writes
one JSON line {"port": N} when it listens and one {"record": {...}} line once the
session has ended (what the peer saw, and whether the shared secret was shorter than
the prime, i.e. had a leading zero byte). It serves --sessions sessions one after
another, or stops early after the first secret with a leading zero byte when
--until-leading-zero is given (the peer can fix only its own exponent, so such a
secret is found by serving more logons). Every wait has the peer's time limit.
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "host"))

import qn2_peer as q  # noqa: E402

_shared_secret = q.DhKey.shared_secret
_last = {}


def _recording_shared_secret(self, peer_public):
    """The peer's own computation, noting how long the secret's minimal form is."""
    out = _shared_secret(self, peer_public)
    value = pow(int.from_bytes(peer_public, "big"), self._x, self._p)
    _last["minimal_length"] = (value.bit_length() + 7) // 8
    _last["size"] = self.group.size
    return out


q.DhKey.shared_secret = _recording_shared_secret


def record_json(record):
    return {
        "offer": record.offer,
        "answered": record.answered,
        "sso_steps": list(record.sso_steps or []),
        "logon_text": (record.logon_text or b"").decode("utf-8", "replace"),
        "connect_conf": record.connect_conf,
        "connect_qop": record.connect_qop,
        "connect_parcels": list(record.connect_parcels or []),
        "error": record.error,
        "logged_off": record.logged_off,
        "leading_zero": _last.get("minimal_length", 0) < _last.get("size", 0),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--verify-dh-key", action="store_true")
    ap.add_argument("--policy", default="0,0,0", help="security policy: required,confidential,level")
    ap.add_argument("--sessions", type=int, default=1)
    ap.add_argument("--until-leading-zero", action="store_true")
    ap.add_argument("--timeout", type=float, default=30.0)
    args = ap.parse_args()
    policy = tuple(int(x) for x in args.policy.split(","))
    if len(policy) != 3:
        ap.error("--policy needs three numbers")
    for _ in range(max(1, args.sessions)):
        _last.clear()
        server = q.LogonServer(verify_dh_key=args.verify_dh_key, security_policy=policy, timeout=args.timeout)
        server.start()
        print(json.dumps({"port": server.port}), flush=True)
        record = record_json(server.join())
        server.close()
        print(json.dumps({"record": record}), flush=True)
        if args.until_leading_zero and record["leading_zero"]:
            break
    return 0


if __name__ == "__main__":
    sys.exit(main())
