"""The host interface misused as a careless or hostile host would: handles closed twice,
stale, forged or zero, one handle closed from several threads at once, every operation
called from many threads, and NULL in each pointer argument of the 39 exports in turn. Each
call must end in an error text (or the documented neutral answer), never in a crash. Standard
library only; the built library and quendral-testdb come from QSQL_LIBRARY / QSQL_TESTDB."""

import ctypes
import os
import sys
import threading
import time
import unittest
from ctypes import byref, c_char, c_char_p, c_int32, c_uint64, c_void_p

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostlib as h  # noqa: E402

LIB = h.load_library()
USER, PASSWORD = "misuser", "Misuse-Pass-31"
INVALID_CON = "%d is not a valid connection pool handle"
INVALID_ROWS = "%d is not a valid rows handle"
# Numbers that were never issued (the counters start at 1 and only rise).
FORGED = [2 ** 64 - 1, 2 ** 63, 2 ** 32 + 7, 0xDEADBEEF]


def run_threads(count, target, timeout=60):
    """Runs target(i) on count threads released together; the exceptions they raised."""
    barrier = threading.Barrier(count)
    raised = []

    def body(i):
        try:
            barrier.wait()
            target(i)
        except Exception as e:  # noqa: BLE001 - reported by the test
            raised.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)
    alive = [t for t in threads if t.is_alive()]
    if alive:
        raised.append(AssertionError("%d threads still running after %d s" % (len(alive), timeout)))
    return raised


class OnTestDatabase(unittest.TestCase):
    """One test database for the class; each test's connections are closed after it."""

    @classmethod
    def setUpClass(cls):
        cls.db = h.TestDatabase(USER, PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()

    def setUp(self):
        self.host = h.Host(LIB)
        self.opened = []

    def tearDown(self):
        for con in self.opened:
            self.host.close_connection(con)  # an error for those the test closed itself

    def connect(self):
        err, con = self.host.connect(self.db.params())
        self.assertIsNone(err)
        self.assertGreater(con, 0)
        self.opened.append(con)
        return con

    def rows_of(self, con, text="SELECT 1 AS a UNION ALL SELECT 2"):
        err, rows = self.host.create_rows(con, text)
        self.assertIsNone(err, text)
        self.assertGreater(rows, 0)
        return rows


class Misuse(OnTestDatabase):
    def assert_every_call_refuses(self, con, rows):
        """Every operation on the connection handle con and the rows handle rows reports the
        unknown handle and writes no result."""
        host = self.host
        self.assertEqual(host.close_connection(con), INVALID_CON % con)
        LIB.goCloseConnection(0, con, None)
        self.assertEqual(host.cancel(con), INVALID_CON % con)
        self.assertEqual(host.ping(con), 0)
        self.assertEqual(host.create_rows(con, "SELECT 1"), (INVALID_CON % con, 0))
        self.assertEqual(host.metadata(rows), (INVALID_ROWS % rows, 0, None))
        self.assertEqual(host.fetch(rows), (INVALID_ROWS % rows, None))
        self.assertEqual(host.next_result(rows), (INVALID_ROWS % rows, b"?"))
        self.assertEqual(host.close_rows(rows), INVALID_ROWS % rows)
        err, posix = c_void_p(), c_int32(-5)
        LIB.goResultPOSIXlt(0, rows, byref(err), byref(posix))
        self.assertEqual((host.take_error(err), posix.value), (INVALID_ROWS % rows, -5))
        # the jsgo and rgo forms take the same way
        err = c_void_p()
        LIB.jsgoCloseConnection(0, con, byref(err))
        self.assertEqual(host.take_error(err), INVALID_CON % con)
        status = c_int32(-1)
        LIB.rgoPingConnection(byref(c_uint64(0)), byref(c_uint64(con)), byref(status))
        self.assertEqual(status.value, 0)
        n, addr = c_int32(-1), c_uint64(0)
        LIB.rgoCloseRows(byref(c_uint64(0)), byref(c_uint64(rows)), byref(n), byref(addr))
        dest = ctypes.create_string_buffer(max(n.value, 1))
        LIB.rgoFreeCharPointer(byref(c_uint64(0)), byref(n), byref(addr), byref(c_void_p(ctypes.addressof(dest))))
        self.assertEqual(dest.value.decode(), INVALID_ROWS % rows)
        out_n, buf = c_int32(-1), c_void_p()
        err = c_void_p()
        LIB.jsgoFetchRow(0, rows, byref(err), byref(out_n), byref(buf))
        self.assertEqual((host.take_error(err), buf.value, out_n.value), (INVALID_ROWS % rows, None, -1))

    def test_zero_and_forged_handles(self):
        for handle in [0] + FORGED:
            with self.subTest(handle=handle):
                self.assert_every_call_refuses(handle, handle)

    def test_double_close_and_stale_handles(self):
        con = self.connect()
        rows = self.rows_of(con)
        self.assertIsNone(self.host.close_rows(rows))
        self.assertEqual(self.host.close_rows(rows), INVALID_ROWS % rows)
        open_rows = self.rows_of(con)
        self.assertIsNone(self.host.close_connection(con))
        # the connection's rows went with it; nothing of either handle works any more
        self.assert_every_call_refuses(con, open_rows)
        self.assert_every_call_refuses(con, rows)
        # a handle is not reused: the next connection gets a new number
        other = self.connect()
        self.assertGreater(other, con)
        self.assertEqual(self.host.close_rows(rows), INVALID_ROWS % rows)

    def test_handle_of_the_other_table(self):
        # A rows handle given as a connection handle and the other way round: the tables are
        # apart, so whatever the number names there is what the call reaches, never a crash.
        con = self.connect()
        rows = self.rows_of(con)
        unknown_con = max(rows, con) + 10 ** 6
        self.assertEqual(self.host.close_connection(unknown_con), INVALID_CON % unknown_con)
        self.assertEqual(self.host.fetch(con + 10 ** 6), (INVALID_ROWS % (con + 10 ** 6), None))
        self.assertEqual(len(self.host.fetch_all(rows)), 2)
        self.assertIsNone(self.host.close_rows(rows))

    def test_concurrent_closes_of_one_rows_handle_and_one_connection(self):
        for _ in range(5):
            con = self.connect()
            rows = self.rows_of(con)
            results = []
            raised = run_threads(8, lambda i: results.append(
                ("rows", self.host.close_rows(rows)) if i % 2 else ("con", self.host.close_connection(con))))
            self.assertEqual(raised, [])
            con_results = [r for kind, r in results if kind == "con"]
            rows_results = [r for kind, r in results if kind == "rows"]
            self.assertEqual(con_results.count(None), 1, con_results)
            self.assertEqual(con_results.count(INVALID_CON % con), 3, con_results)
            # the rows close either wins once or loses to the connection's close
            self.assertLessEqual(rows_results.count(None), 1, rows_results)
            self.assertEqual(rows_results.count(INVALID_ROWS % rows) + rows_results.count(None), 4, rows_results)

    def test_closes_racing_requests_on_one_connection(self):
        # One connection used from several threads while another closes it: every call ends
        # with a result or an error text.
        for _ in range(3):
            con = self.connect()
            errors = []

            def worker(i):
                if i == 0:
                    time.sleep(0.05)
                    errors.append(self.host.close_connection(con))
                    return
                for _ in range(5):
                    err, rows = self.host.create_rows(con, "SELECT %d AS n" % i)
                    if err:
                        errors.append(err)
                        continue
                    while True:
                        ferr, data = self.host.fetch(rows)
                        if ferr or data is None:
                            break
                    self.host.next_result(rows)
                    self.host.close_rows(rows)
                    self.host.ping(con)
                    self.host.cancel(con)

            self.assertEqual(run_threads(6, worker), [])
            for e in errors:
                self.assertIsInstance(e, (str, type(None)))
            self.assertEqual(self.host.close_connection(con), INVALID_CON % con)

    def test_cancels_and_closes_racing_a_fetch(self):
        con = self.connect()
        rows = self.rows_of(con, "WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 20000) "
                                 "SELECT k, printf('%0100d', k) FROM c")
        outcome = {}

        def worker(i):
            if i == 0:
                n = 0
                while True:
                    err, data = self.host.fetch(rows)
                    if err or data is None:
                        outcome["fetch"] = (err, n)
                        return
                    n += 1
            elif i == 1:
                time.sleep(0.02)
                outcome["cancel"] = self.host.cancel(con)
            else:
                time.sleep(0.04)
                outcome["close"] = self.host.close_rows(rows)

        self.assertEqual(run_threads(3, worker), [])
        err, fetched = outcome["fetch"]
        self.assertTrue(err is None or isinstance(err, str))
        # A cancel that comes while the close sends its CANCEL ends that too: the close then
        # answers the interruption (the rows are closed all the same); the SELECT, its own
        # transaction, had ended on the database, so the cancel stopped the reading alone.
        close = outcome["close"]
        self.assertTrue(close in (None, INVALID_ROWS % rows, "context canceled") or
                        "[Error 530]" in close.splitlines()[0], close)
        self.assertEqual(self.host.close_rows(rows), INVALID_ROWS % rows)
        # the connection is still usable or reports an error; it closes either way
        err, again = self.host.create_rows(con, "SELECT 7")
        if not err:
            self.host.close_rows(again)

    def test_many_threads_with_connections_of_their_own(self):
        counts = []

        def worker(i):
            err, con = self.host.connect(self.db.params())
            if err:
                raise AssertionError(err)
            try:
                for k in range(3):
                    err, rows = self.host.create_rows(con, "SELECT %d AS n; SELECT 'x' AS s" % (i * 10 + k))
                    if err:
                        raise AssertionError(err)
                    got = self.host.fetch_all(rows)
                    self.assertEqual(got, [[("I", i * 10 + k)]])
                    self.assertEqual(self.host.next_result(rows), (None, b"Y"))
                    self.host.fetch_all(rows)
                    self.assertIsNone(self.host.close_rows(rows))
                counts.append(i)
            finally:
                self.assertIsNone(self.host.close_connection(con))

        self.assertEqual(run_threads(12, worker, timeout=120), [])
        self.assertEqual(sorted(counts), list(range(12)))

    def test_many_threads_on_one_connection(self):
        # One session serves one request at a time; the other threads wait or get an error.
        con = self.connect()
        results = []

        def worker(i):
            for k in range(4):
                err, rows = self.host.create_rows(con, "SELECT %d AS n" % (i * 100 + k))
                if err:
                    results.append(("error", err))
                    continue
                got = self.host.fetch_all(rows)
                results.append(("rows", got, i * 100 + k))
                self.host.close_rows(rows)

        self.assertEqual(run_threads(8, worker, timeout=120), [])
        for r in results:
            if r[0] == "rows":
                self.assertEqual(r[1], [[("I", r[2])]])
            else:
                self.assertIsInstance(r[1], str)
        self.assertIsNone(self.host.close_connection(con))
        self.opened.remove(con)

    def test_null_where_allowed(self):
        con = self.connect()
        # error outputs of the connection close may be NULL
        LIB.goCloseConnection(0, 10 ** 9, None)
        LIB.jsgoCloseConnection(0, 10 ** 9, None)
        # byte-count outputs of metadata and rows may be NULL
        rows = self.rows_of(con)
        err, count, buf = c_void_p(), c_uint64(0), c_void_p()
        LIB.goResultMetaData(0, rows, byref(err), byref(count), None, byref(buf))
        self.assertIsNone(self.host.take_error(err))
        self.assertTrue(buf.value)
        self.host.free(buf.value)
        for _ in range(3):  # two rows, then the end
            err, buf = c_void_p(), c_void_p()
            LIB.goFetchRow(0, rows, byref(err), None, byref(buf))
            self.assertIsNone(self.host.take_error(err))
            self.host.free(buf.value)
        self.assertIsNone(buf.value)
        self.assertIsNone(self.host.close_rows(rows))
        # the immediate output of rgoParseParams may be NULL
        text = c_char_p(b'{"log": "0"}')
        n, addr, log = c_int32(-1), c_uint64(1), c_uint64(5)
        LIB.rgoParseParams(byref(text), byref(n), byref(addr), byref(log), None)
        self.assertEqual((n.value, addr.value, log.value), (0, 0, 0))
        # NULL input texts count as empty ones
        err, log = c_void_p(), c_uint64(3)
        LIB.goParseParams(None, byref(err), byref(log))
        self.host.take_error(err)
        err, out = c_void_p(), c_void_p()
        LIB.goCombineJSON(None, None, byref(err), byref(out))
        self.host.take_error(err)
        self.host.free(out.value)
        err, handle = c_void_p(), c_uint64(0)
        LIB.goCreateConnection(0, None, None, byref(err), byref(handle))
        self.assertTrue(self.host.take_error(err))
        self.assertEqual(handle.value, 0)
        err, rows = c_void_p(), c_uint64(0)
        LIB.goCreateRows(0, con, None, 1, c_char_p(b"Z"), byref(err), byref(rows))
        error = self.host.take_error(err)
        if error is None:
            self.assertIsNone(self.host.close_rows(rows.value))
        # no bind values at all: refused, or taken as none
        err, rows = c_void_p(), c_uint64(0)
        LIB.goCreateRows(0, con, b"SELECT 1", 0, None, byref(err), byref(rows))
        error = self.host.take_error(err)
        if error is None:
            self.host.fetch_all(rows.value)
            self.assertIsNone(self.host.close_rows(rows.value))
        # freeing NULL does nothing
        LIB.goFreePointer(0, None)
        LIB.jsgoFreePointer(0, None)
        LIB.rgoFreeCharPointer(byref(c_uint64(0)), byref(c_int32(0)), byref(c_uint64(0)), byref(c_void_p()))
        LIB.rgoFreeRawPointer(byref(c_uint64(0)), byref(c_int32(0)), byref(c_uint64(0)), None)
        # the session is still sound
        rows = self.rows_of(con, "SELECT 9")
        self.assertEqual(self.host.fetch_all(rows), [[("I", 9)]])
        self.assertIsNone(self.host.close_rows(rows))

    def test_bad_bind_buffers_and_counts(self):
        con = self.connect()
        cases = [
            b"",  # no 'Z' at all
            b"S" + b"\xff" * 8 + b"abc",  # a length far beyond the buffer
            b"I\x00\x00",  # a value cut short
            b"Q" + b"Z",  # an unknown letter
            b"B" + (2 ** 63).to_bytes(8, "big") + b"ZZ",
            b"S\x00\x00\x00\x00\x00\x00\x00\x02\xff\xfeZZ",  # text that is not UTF-8
        ]
        for buf in cases:
            with self.subTest(buf=buf):
                err, rows = self.host.create_rows(con, "SELECT ? AS v", buf)
                if err is None:
                    self.host.close_rows(rows)
                else:
                    self.assertIsInstance(err, str)
        # a byte count larger than the buffer the host passes is the host's own fault and is
        # not tried; a count of 0 with a buffer reads nothing
        err, rows = c_void_p(), c_uint64(0)
        LIB.goCreateRows(0, con, b"SELECT 2", 0, c_char_p(b"ZZZZ"), byref(err), byref(rows))
        error = self.host.take_error(err)
        if error is None:
            self.host.fetch_all(rows.value)
            self.host.close_rows(rows.value)
        rows = self.rows_of(con, "SELECT 3")
        self.assertEqual(self.host.fetch_all(rows), [[("I", 3)]])
        self.host.close_rows(rows)


# ---- NULL pointers, export by export --------------------------------------------------------

# Every argument of the 39 exports by its name in the header and its part in a call:
#   V     a value (or the placeholder of one: CON, ROWS, PARAMS, BLOCK)
#   TEXT  a text or buffer the call reads; NULL is allowed there (tested above)
#   IN    a pointer to an input the call reads (the rgo family): never NULL
#   ERR   the error output of the go and jsgo forms, E_N / E_P the rgo error pair
#   OUT   an output the call writes: never NULL
#   OPT   an output (or destination) that may be NULL
# A NULL where the table says IN or OUT ends the call with the error "NAME must not be NULL"
# and no other effect; a NULL error output (or half of the pair) ends it with no effect at all.
V, TEXT, IN, ERR, E_N, E_P, OUT, OPT = "V", "TEXT", "IN", "ERR", "E_N", "E_P", "OUT", "OPT"
CON, ROWS, PARAMS, BLOCK = "<con>", "<rows>", "<params>", "<block>"
INSERT = b"INSERT INTO null_calls VALUES (1)"
PTR = 0x5A5A0
ALL_SAME_AS = {"jsgoParseParams": "goParseParams", "jsgoCreateConnection": "goCreateConnection",
               "jsgoCloseConnection": "goCloseConnection", "jsgoPingConnection": "goPingConnection",
               "jsgoCancelRequest": "goCancelRequest", "jsgoCreateRows": "goCreateRows",
               "jsgoResultMetaData": "goResultMetaData", "jsgoFetchRow": "goFetchRow",
               "jsgoNextResult": "goNextResult", "jsgoCloseRows": "goCloseRows",
               "jsgoFreePointer": "goFreePointer"}
NULL_TABLE = {
    "goGetRandomBytes": [("uLog", V, 0), ("nRandomByteCount", V, 4), ("ppcError", ERR),
                         ("ppcRandom", OUT, c_void_p, PTR)],
    "rgoGetRandomBytes": [("puLog", IN, c_uint64, 0), ("pnRandomByteCount", IN, c_int32, 4),
                          ("pnErrorByteCount", E_N), ("puErrorPtr", E_P), ("ppcRandom", OUT, c_void_p, PTR)],
    "goCombineJSON": [("pcConnectParams", TEXT, b'{"a":"1"}'), ("pcConnectArgs", TEXT, b'{"b":"2"}'),
                      ("ppcError", ERR), ("ppcCombined", OUT, c_void_p, PTR)],
    "rgoCombineJSON": [("ppcConnectParams", IN, c_char_p, b'{"a":"1"}'), ("ppcConnectArgs", IN, c_char_p, b"{}"),
                       ("pnErrorByteCount", E_N), ("puErrorPtr", E_P), ("pnCombinedByteCount", OUT, c_int32, -7),
                       ("puCombinedPtr", OUT, c_uint64, PTR)],
    "goParseParams": [("pcConnectParams", TEXT, b'{"log":"0"}'), ("ppcError", ERR), ("puLog", OUT, c_uint64, 77)],
    "rgoParseParams": [("ppcConnectParams", IN, c_char_p, b'{"log":"0"}'), ("pnErrorByteCount", E_N),
                       ("puErrorPtr", E_P), ("puLog", OUT, c_uint64, 77), ("pnImmediate", OPT, c_int32, -7)],
    "goCreateConnection": [("uLog", V, 0), ("pcVersionNumber", TEXT, b"nulls"), ("pcConnectParams", TEXT, PARAMS),
                           ("ppcError", ERR), ("puConnHandle", OUT, c_uint64, 77)],
    "rgoCreateConnection": [("puLog", IN, c_uint64, 0), ("ppcVersionNumber", IN, c_char_p, b"nulls"),
                            ("ppcConnectParams", IN, c_char_p, PARAMS), ("pnErrorByteCount", E_N),
                            ("puErrorPtr", E_P), ("puConnHandle", OUT, c_uint64, 77)],
    "goCloseConnection": [("uLog", V, 0), ("uConnHandle", V, CON), ("ppcError", OPT, c_void_p, None)],
    "rgoCloseConnection": [("puLog", IN, c_uint64, 0), ("puConnHandle", IN, c_uint64, CON),
                           ("pnErrorByteCount", E_N), ("puErrorPtr", E_P)],
    "goPingConnection": [("uLog", V, 0), ("uConnHandle", V, CON), ("pnStatus", OUT, c_int32, -7)],
    "rgoPingConnection": [("puLog", IN, c_uint64, 0), ("puConnHandle", IN, c_uint64, CON),
                          ("pnStatus", OUT, c_int32, -7)],
    "goCancelRequest": [("uLog", V, 0), ("uConnHandle", V, CON), ("ppcError", ERR)],
    "goCreateRows": [("uLog", V, 0), ("uConnHandle", V, CON), ("pcRequestText", TEXT, INSERT),
                     ("uBindValuesByteCount", V, 1), ("pcBindValues", TEXT, b"Z"), ("ppcError", ERR),
                     ("puRowsHandle", OUT, c_uint64, 77)],
    "rgoCreateRows": [("puLog", IN, c_uint64, 0), ("puConnHandle", IN, c_uint64, CON),
                      ("ppcRequestText", IN, c_char_p, INSERT), ("puBindValuesByteCount", IN, c_uint64, 1),
                      ("pcBindValues", TEXT, b"Z"), ("pnErrorByteCount", E_N), ("puErrorPtr", E_P),
                      ("puRowsHandle", OUT, c_uint64, 77)],
    "goResultMetaData": [("uLog", V, 0), ("uRowsHandle", V, ROWS), ("ppcError", ERR),
                         ("puActivityCount", OUT, c_uint64, 77), ("pnColumnMetaDataByteCount", OPT, c_int32, -7),
                         ("ppcColumnMetaData", OUT, c_void_p, PTR)],
    "rgoResultMetaData": [("puLog", IN, c_uint64, 0), ("puRowsHandle", IN, c_uint64, ROWS),
                          ("pnErrorByteCount", E_N), ("puErrorPtr", E_P), ("puActivityCount", OUT, c_uint64, 77),
                          ("pnColumnMetaDataByteCount", OPT, c_int32, -7),
                          ("ppcColumnMetaData", OUT, c_void_p, PTR)],
    "goResultPOSIXlt": [("uLog", V, 0), ("uRowsHandle", V, ROWS), ("ppcError", ERR),
                        ("pnPOSIXlt", OUT, c_int32, -7)],
    "rgoResultPOSIXlt": [("puLog", IN, c_uint64, 0), ("puRowsHandle", IN, c_uint64, ROWS),
                         ("pnErrorByteCount", E_N), ("puErrorPtr", E_P), ("pnPOSIXlt", OUT, c_int32, -7)],
    "goFetchRow": [("uLog", V, 0), ("uRowsHandle", V, ROWS), ("ppcError", ERR),
                   ("pnColumnValuesByteCount", OPT, c_int32, -7), ("ppcColumnValues", OUT, c_void_p, PTR)],
    "rgoFetchRow": [("puLog", IN, c_uint64, 0), ("puRowsHandle", IN, c_uint64, ROWS), ("pnErrorByteCount", E_N),
                    ("puErrorPtr", E_P), ("pnColumnValuesByteCount", OPT, c_int32, -7),
                    ("ppcColumnValues", OUT, c_void_p, PTR)],
    "goNextResult": [("uLog", V, 0), ("uRowsHandle", V, ROWS), ("ppcError", ERR), ("pcAvail", OUT, c_char, b"?")],
    "rgoNextResult": [("puLog", IN, c_uint64, 0), ("puRowsHandle", IN, c_uint64, ROWS), ("pnErrorByteCount", E_N),
                      ("puErrorPtr", E_P), ("ppcAvail", IN, c_char_p, b"?")],
    "goCloseRows": [("uLog", V, 0), ("uRowsHandle", V, ROWS), ("ppcError", ERR)],
    "rgoCloseRows": [("puLog", IN, c_uint64, 0), ("puRowsHandle", IN, c_uint64, ROWS), ("pnErrorByteCount", E_N),
                     ("puErrorPtr", E_P)],
    "goFreePointer": [("uLog", V, 0), ("p", OPT, c_void_p, None)],
    "rgoFreeCharPointer": [("puLog", IN, c_uint64, 0), ("pnByteCount", IN, c_int32, 8),
                           ("puSourcePtr", IN, c_uint64, BLOCK), ("ppDest", OPT, c_void_p, None)],
    "rgoFreeRawPointer": [("puLog", IN, c_uint64, 0), ("pnByteCount", IN, c_int32, 8),
                          ("puSourcePtr", IN, c_uint64, BLOCK), ("pDest", OPT, c_void_p, None)],
}
for _js, _go in ALL_SAME_AS.items():
    NULL_TABLE[_js] = NULL_TABLE[_go]
# What a call without an error output answers when an input is missing.
NEUTRAL = {("rgoPingConnection", "pnStatus"): 0}


class NullPointers(OnTestDatabase):
    """Each pointer of each export set to NULL in turn, on live handles: the call ends as
    the table above says and leaves the connection, its rows and both handle counters as
    they were."""

    def setUp(self):
        super().setUp()
        self.con = self.last_con = self.connect()

    def fresh_rows(self):
        return self.rows_of(self.con, "SELECT 1 AS a UNION ALL SELECT 2; SELECT 3 AS b")

    def arguments(self, entries, rows, block):
        """(ctypes arguments, {name: (output object, the value it started with)})."""
        subst = {CON: self.con, ROWS: rows, PARAMS: self.db.params().encode(), BLOCK: block}
        args, outputs, keep = [], {}, []
        for name, part, *rest in entries:
            if part in (V, TEXT):
                value = rest[0]
                args.append(subst.get(value, value) if isinstance(value, str) else value)
            elif part in (ERR, E_N, E_P):
                obj = {ERR: c_void_p, E_N: lambda: c_int32(-1), E_P: lambda: c_uint64(PTR)}[part]()
                outputs[name] = (obj, obj.value)
                args.append(byref(obj))
            else:
                ctype, value = rest
                value = subst.get(value, value) if isinstance(value, str) else value
                if ctype is c_char_p and name == "ppcAvail":  # points at the host's byte
                    cell = ctypes.create_string_buffer(value)
                    keep.append(cell)
                    obj = c_char_p(ctypes.addressof(cell))
                    outputs["*ppcAvail"] = (cell, cell.raw)
                elif name in ("ppDest", "pDest"):  # where the free functions copy to
                    cell = ctypes.create_string_buffer(8)
                    keep.append(cell)
                    obj = c_void_p(ctypes.addressof(cell))
                    outputs["*" + name] = (cell, cell.raw)
                else:
                    obj = ctype(value)
                if part in (OUT, OPT):
                    outputs[name] = (obj, obj.value)
                args.append(obj if name == "pDest" else byref(obj))
        return args, outputs, keep

    def error_of(self, outputs):
        """The error a call left in its error output (go form or rgo pair), freed."""
        if "ppcError" in outputs:
            return self.host.take_error(outputs["ppcError"][0])
        if "puErrorPtr" in outputs:
            n, addr = outputs["pnErrorByteCount"][0].value, outputs["puErrorPtr"][0].value
            if (n, addr) in ((-1, PTR), (0, 0)):
                return None
            text = ctypes.string_at(addr, n - 1).decode()
            self.host.free(addr)
            return text
        return None

    def check_nothing_changed(self, rows):
        """The rows still hold both result sets from the first row, the session answers and
        neither handle counter moved."""
        self.assertEqual(self.host.fetch_all(rows), [[("I", 1)], [("I", 2)]])
        self.assertEqual(self.host.next_result(rows), (None, b"Y"))
        self.assertEqual(self.host.fetch_all(rows), [[("I", 3)]])
        self.assertIsNone(self.host.close_rows(rows))
        self.assertEqual(self.host.ping(self.con), 1)
        following = self.fresh_rows()
        self.assertEqual(following, rows + 1, "a rows handle was taken")
        return following

    def check_no_connection_taken(self):
        err, con = self.host.connect(self.db.params())
        self.assertIsNone(err)
        self.assertEqual(con, self.last_con + 1, "a connection handle was taken")
        self.last_con = con
        self.assertIsNone(self.host.close_connection(con))

    def test_the_table_covers_every_export(self):
        self.assertEqual(sorted(NULL_TABLE), sorted(h.SIGNATURES))
        for name, entries in NULL_TABLE.items():
            self.assertEqual(len(entries), len(h.SIGNATURES[name]), name)

    def test_each_pointer_null_in_turn(self):
        self.assertIsNone(self.host.close_rows(self.rows_of(self.con, "CREATE TABLE null_calls (k INTEGER)")))
        rows = self.fresh_rows()
        for export, entries in sorted(NULL_TABLE.items()):
            fn = getattr(LIB, export)
            for index, (name, part, *_rest) in enumerate(entries):
                if part not in (IN, OUT, ERR, E_N, E_P):
                    continue
                with self.subTest(export=export, null=name):
                    block = c_void_p()
                    LIB.goGetRandomBytes(0, 8, byref(c_void_p()), byref(block))
                    args, outputs, _keep = self.arguments(entries, rows, block.value)
                    args[index] = None
                    outputs.pop(name, None)
                    fn(*args)
                    reports = part in (IN, OUT) and ("ppcError" in outputs or "puErrorPtr" in outputs)
                    if reports:
                        self.assertEqual(self.error_of(outputs), "%s must not be NULL" % name)
                    for out, (obj, before) in outputs.items():
                        if reports and out in ("ppcError", "pnErrorByteCount", "puErrorPtr"):
                            continue
                        after = obj.raw if hasattr(obj, "raw") else obj.value
                        self.assertEqual(after, NEUTRAL.get((export, out), before), out)
                    self.host.free(block.value)  # still the caller's: the call freed nothing
                    rows = self.check_nothing_changed(rows)
                    if "CreateConnection" in export:
                        self.check_no_connection_taken()
        self.assertIsNone(self.host.close_rows(rows))
        self.assertEqual(self.host.fetch_all(self.rows_of(self.con, "SELECT COUNT(*) FROM null_calls")), [[("I", 0)]])


if __name__ == "__main__":
    unittest.main()
