"""The driver library as a host sees it through ctypes, and the quendral-testdb
program started on free loopback ports. Standard library only.

Every out-pointer is declared as POINTER(c_void_p) (or the integer type it
returns), so that returned blocks keep their address and go back to the
library through goFreePointer."""

import ctypes
import os
import struct
import subprocess
import tempfile
from ctypes import POINTER, c_char, c_char_p, c_int32, c_uint64, c_void_p

P = POINTER
VOIDP = P(c_void_p)

# Name -> argument types of the 39 exports.
SIGNATURES = {
    "goGetRandomBytes": [c_uint64, c_int32, VOIDP, VOIDP],
    "rgoGetRandomBytes": [P(c_uint64), P(c_int32), P(c_int32), P(c_uint64), VOIDP],
    "goCombineJSON": [c_char_p, c_char_p, VOIDP, VOIDP],
    "rgoCombineJSON": [P(c_char_p), P(c_char_p), P(c_int32), P(c_uint64), P(c_int32), P(c_uint64)],
    "goParseParams": [c_char_p, VOIDP, P(c_uint64)],
    "jsgoParseParams": [c_char_p, VOIDP, P(c_uint64)],
    "rgoParseParams": [P(c_char_p), P(c_int32), P(c_uint64), P(c_uint64), P(c_int32)],
    "goCreateConnection": [c_uint64, c_char_p, c_char_p, VOIDP, P(c_uint64)],
    "jsgoCreateConnection": [c_uint64, c_char_p, c_char_p, VOIDP, P(c_uint64)],
    "rgoCreateConnection": [P(c_uint64), P(c_char_p), P(c_char_p), P(c_int32), P(c_uint64), P(c_uint64)],
    "goCloseConnection": [c_uint64, c_uint64, VOIDP],
    "jsgoCloseConnection": [c_uint64, c_uint64, VOIDP],
    "rgoCloseConnection": [P(c_uint64), P(c_uint64), P(c_int32), P(c_uint64)],
    "goPingConnection": [c_uint64, c_uint64, P(c_int32)],
    "jsgoPingConnection": [c_uint64, c_uint64, P(c_int32)],
    "rgoPingConnection": [P(c_uint64), P(c_uint64), P(c_int32)],
    "goCancelRequest": [c_uint64, c_uint64, VOIDP],
    "jsgoCancelRequest": [c_uint64, c_uint64, VOIDP],
    "goCreateRows": [c_uint64, c_uint64, c_char_p, c_uint64, c_void_p, VOIDP, P(c_uint64)],
    "jsgoCreateRows": [c_uint64, c_uint64, c_char_p, c_uint64, c_void_p, VOIDP, P(c_uint64)],
    "rgoCreateRows": [P(c_uint64), P(c_uint64), P(c_char_p), P(c_uint64), c_void_p, P(c_int32), P(c_uint64),
                      P(c_uint64)],
    "goResultMetaData": [c_uint64, c_uint64, VOIDP, P(c_uint64), P(c_int32), VOIDP],
    "jsgoResultMetaData": [c_uint64, c_uint64, VOIDP, P(c_uint64), P(c_int32), VOIDP],
    "rgoResultMetaData": [P(c_uint64), P(c_uint64), P(c_int32), P(c_uint64), P(c_uint64), P(c_int32), VOIDP],
    "goResultPOSIXlt": [c_uint64, c_uint64, VOIDP, P(c_int32)],
    "rgoResultPOSIXlt": [P(c_uint64), P(c_uint64), P(c_int32), P(c_uint64), P(c_int32)],
    "goFetchRow": [c_uint64, c_uint64, VOIDP, P(c_int32), VOIDP],
    "jsgoFetchRow": [c_uint64, c_uint64, VOIDP, P(c_int32), VOIDP],
    "rgoFetchRow": [P(c_uint64), P(c_uint64), P(c_int32), P(c_uint64), P(c_int32), VOIDP],
    "goNextResult": [c_uint64, c_uint64, VOIDP, P(c_char)],
    "jsgoNextResult": [c_uint64, c_uint64, VOIDP, P(c_char)],
    "rgoNextResult": [P(c_uint64), P(c_uint64), P(c_int32), P(c_uint64), P(c_char_p)],
    "goCloseRows": [c_uint64, c_uint64, VOIDP],
    "jsgoCloseRows": [c_uint64, c_uint64, VOIDP],
    "rgoCloseRows": [P(c_uint64), P(c_uint64), P(c_int32), P(c_uint64)],
    "goFreePointer": [c_uint64, c_void_p],
    "jsgoFreePointer": [c_uint64, c_void_p],
    "rgoFreeCharPointer": [P(c_uint64), P(c_int32), P(c_uint64), VOIDP],
    "rgoFreeRawPointer": [P(c_uint64), P(c_int32), P(c_uint64), c_void_p],
}


def load_library():
    """The library named by QSQL_LIBRARY with every export declared; raises when
    it is missing (a test that cannot run fails)."""
    path = os.environ.get("QSQL_LIBRARY", "")
    if not path or not os.path.exists(path):
        raise RuntimeError("QSQL_LIBRARY does not name the built driver library: %r" % path)
    lib = ctypes.CDLL(path)
    for name, args in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = None
    return lib


class Host:
    """A thin host over the go family; every returned block is freed at once."""

    def __init__(self, lib, log=0):
        self.lib = lib
        self.log = log
        self.freed = 0

    def free(self, p):
        if p:
            self.lib.goFreePointer(self.log, p)
            self.freed += 1

    def take_error(self, err):
        """The error text of an out-pointer, freed through the library."""
        if not err.value:
            return None
        text = ctypes.string_at(err.value).decode("utf-8", "replace")
        self.free(err.value)
        return text

    def take_block(self, p, n):
        data = ctypes.string_at(p.value, n)
        self.free(p.value)
        return data

    def parse_params(self, params):
        err, log = c_void_p(), c_uint64()
        self.lib.goParseParams(params.encode(), ctypes.byref(err), ctypes.byref(log))
        return self.take_error(err), log.value

    def connect(self, params, version=b"hosttest"):
        err, handle = c_void_p(), c_uint64(0)
        self.lib.goCreateConnection(self.log, version, params.encode(), ctypes.byref(err), ctypes.byref(handle))
        return self.take_error(err), handle.value

    def close_connection(self, handle):
        err = c_void_p()
        self.lib.goCloseConnection(self.log, handle, ctypes.byref(err))
        return self.take_error(err)

    def ping(self, handle):
        status = c_int32(-1)
        self.lib.goPingConnection(self.log, handle, ctypes.byref(status))
        return status.value

    def cancel(self, handle):
        err = c_void_p()
        self.lib.goCancelRequest(self.log, handle, ctypes.byref(err))
        return self.take_error(err)

    def create_rows(self, handle, text, bind=b"Z"):
        err, rows = c_void_p(), c_uint64(0)
        buf = ctypes.create_string_buffer(bind, len(bind))
        self.lib.goCreateRows(self.log, handle, text.encode(), len(bind), buf, ctypes.byref(err), ctypes.byref(rows))
        return self.take_error(err), rows.value

    def metadata(self, rows):
        err, count, n, buf = c_void_p(), c_uint64(0), c_int32(-1), c_void_p()
        self.lib.goResultMetaData(self.log, rows, ctypes.byref(err), ctypes.byref(count), ctypes.byref(n),
                                  ctypes.byref(buf))
        error = self.take_error(err)
        data = self.take_block(buf, n.value) if buf.value else None
        return error, count.value, data

    def fetch(self, rows):
        """(error, row buffer bytes or None at the end)."""
        err, n, buf = c_void_p(), c_int32(-1), c_void_p()
        self.lib.goFetchRow(self.log, rows, ctypes.byref(err), ctypes.byref(n), ctypes.byref(buf))
        error = self.take_error(err)
        data = self.take_block(buf, n.value) if buf.value else None
        return error, data

    def next_result(self, rows):
        err, avail = c_void_p(), c_char(b"?")
        self.lib.goNextResult(self.log, rows, ctypes.byref(err), ctypes.byref(avail))
        return self.take_error(err), avail.value

    def close_rows(self, rows):
        err = c_void_p()
        self.lib.goCloseRows(self.log, rows, ctypes.byref(err))
        return self.take_error(err)

    def fetch_all(self, rows):
        out = []
        while True:
            error, data = self.fetch(rows)
            if error:
                raise AssertionError(error)
            if data is None:
                return out
            out.append(decode_row(data))

    def fetch_result_sets(self, rows):
        """The decoded rows of every result set of the rows handle, in order."""
        seen = []
        while True:
            seen.append(self.fetch_all(rows))
            err, avail = self.next_result(rows)
            if err:
                raise AssertionError(err)
            if avail == b"N":
                return seen


# ---- buffers ------------------------------------------------------------------------

def encode_rows(rows):
    """The bind-value buffer of rows of (letter, value) items."""
    out = bytearray()
    for row in rows:
        for letter, value in row:
            out += letter.encode()
            if letter == "N":
                continue
            if letter == "I":
                out += struct.pack(">i", value)
            elif letter == "L":
                out += struct.pack(">q", value)
            elif letter == "D":
                out += struct.pack(">d", value)
            else:
                raw = value if isinstance(value, bytes) else value.encode()
                out += struct.pack(">Q", len(raw)) + raw
        out += b"Z"
    return bytes(out + b"Z")


def decode_items(data, stop_at_z=True):
    """Items of a row or metadata buffer as (letter, value); stops at 'Z'."""
    items, p = [], 0
    while p < len(data):
        letter = chr(data[p])
        p += 1
        if letter == "Z":
            return items, p
        if letter in "NTF":
            items.append((letter, None))
        elif letter == "I":
            items.append((letter, struct.unpack_from(">i", data, p)[0]))
            p += 4
        elif letter == "L":
            items.append((letter, struct.unpack_from(">q", data, p)[0]))
            p += 8
        elif letter == "D":
            items.append((letter, struct.unpack_from(">d", data, p)[0]))
            p += 8
        else:
            n = struct.unpack_from(">Q", data, p)[0]
            p += 8
            raw = data[p:p + n]
            p += n
            items.append((letter, raw if letter == "B" else raw.decode()))
    raise AssertionError("buffer without 'Z': %r" % data)


def decode_row(data):
    items, used = decode_items(data)
    assert used == len(data), "the row buffer's 'Z' must be its last byte"
    return items


def decode_metadata(data):
    items, used = decode_items(data)
    assert used == len(data)
    cols = []
    for i in range(0, len(items), 7):
        name, tname, code, length, prec, scale, nullable = items[i:i + 7]
        cols.append((name[1], tname[1], code[1], length[1], prec[1], scale[1], nullable[0] == "T"))
    return cols


# ---- the test database ------------------------------------------------------------------

class TestDatabase:
    """quendral-testdb on free loopback ports, with one user."""

    def __init__(self, user, password, config=None, extra_args=()):
        exe = os.environ.get("QSQL_TESTDB", "")
        if not exe or not os.path.exists(exe):
            raise RuntimeError("QSQL_TESTDB does not name the quendral-testdb program: %r" % exe)
        args = [exe, "--user", "%s:%s" % (user, password)]
        self.config_file = None
        if config is not None:
            import json
            fd, self.config_file = tempfile.mkstemp(suffix=".json")
            with os.fdopen(fd, "w") as f:
                json.dump(config, f)
            args += ["--config", self.config_file]
        args += list(extra_args)
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening dbs="):
            self.stop()
            raise RuntimeError("quendral-testdb did not start: %r" % line)
        fields = dict(part.split("=") for part in line.split()[1:])
        self.dbs_port = int(fields["dbs"])
        self.https_port = int(fields["https"])
        self.user, self.password = user, password

    def params(self, **extra):
        import json
        p = {"host": "127.0.0.1", "dbs_port": str(self.dbs_port), "cop": "false", "sslmode": "DISABLE",
             "user": self.user, "password": self.password, "connect_timeout": "20000"}
        p.update(extra)
        return json.dumps(p)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc.stdout:
            self.proc.stdout.close()
        if self.config_file:
            os.unlink(self.config_file)
            self.config_file = None
