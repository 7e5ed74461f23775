"""The host interface misused as a careless or hostile host would: handles closed twice,
stale, forged or zero, one handle closed from several threads at once, every operation
called from many threads, and NULL where an output or input may be NULL. Each call must
end in an error text (or the documented neutral answer), never in a crash. Standard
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


class Misuse(unittest.TestCase):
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
        self.assertIn(outcome["close"], (None, INVALID_ROWS % rows))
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


if __name__ == "__main__":
    unittest.main()
