"""The host interface as a host meets it: the built library loaded through
ctypes, run against the quendral-testdb program with a QN2 logon and a
password. Every returned block goes back through the library."""

import ctypes
import json
import os
import struct
import subprocess
import sys
import threading
import time
import unittest
from ctypes import byref, c_char, c_char_p, c_int32, c_uint64, c_void_p

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostlib as h  # noqa: E402

LIB = h.load_library()
USER, PASSWORD = "hostuser", "Host-Pass-42"


def be64(n):
    return struct.pack(">Q", n)


class Frame(unittest.TestCase):
    """Operations outside the handle tables."""

    def setUp(self):
        self.host = h.Host(LIB)

    def test_parse_params(self):
        self.assertEqual(self.host.parse_params('{"log": "9"}'), (None, 9))
        err, log = c_void_p(), c_uint64(77)
        LIB.goParseParams(b'{"no_such_key": "1"}', byref(err), byref(log))
        self.assertIn("no_such_key", self.host.take_error(err))
        self.assertEqual(log.value, 77)
        # The R form also tells whether the connection is immediate.
        text = c_char_p(b'{"immediate": "false", "log": "2"}')
        n, addr, log, imm = c_int32(-1), c_uint64(1), c_uint64(), c_int32(-1)
        LIB.rgoParseParams(byref(text), byref(n), byref(addr), byref(log), byref(imm))
        self.assertEqual((n.value, addr.value, log.value, imm.value), (0, 0, 2, 0))

    def test_combine_json(self):
        err, out = c_void_p(), c_void_p()
        LIB.goCombineJSON(b'{"user": "a", "log": "1"}', b'{"log": "3", "host": "h"}', byref(err), byref(out))
        self.assertIsNone(self.host.take_error(err))
        self.assertEqual(ctypes.string_at(out.value), b'{"host":"h","log":"3","user":"a"}')
        self.host.free(out.value)
        cases = [  # first, second, combined
            (b'{"a": 1, "b": {"x": 1}}', b'{"b": {"y": 2}}', b'{"a":1,"b":{"y":2}}'),
            (b'{"s": "<&>"}', b'{"n": 1e21, "m": 0.0000001, "k": 12345678}',
             b'{"k":12345678,"m":0.0000001,"n":1e21,"s":"\\u003c\\u0026\\u003e"}'),
            # Numbers keep their text: one beyond 2^53 stays exact.
            (b'{"big": 9007199254740993, "x": 1.50}', b'{}', b'{"big":9007199254740993,"x":1.50}'),
            (b'null', b'{"a": "b"}', b'{"a":"b"}'),
            # A null text counts as an empty object, the second as the first.
            (b'{"a": "b"}', b'null', b'{"a":"b"}'),
            (b'null', b'null', b'{}'),
        ]
        for first, second, want in cases:
            with self.subTest(first=first, second=second):
                err, out = c_void_p(), c_void_p()
                LIB.goCombineJSON(first, second, byref(err), byref(out))
                self.assertIsNone(self.host.take_error(err))
                self.assertEqual(ctypes.string_at(out.value), want)
                self.host.free(out.value)
        # Not JSON: an error, the combined output untouched; the R pair is (0, 0).
        err, out = c_void_p(), c_void_p(1234)
        LIB.goCombineJSON(b"not json", b"{}", byref(err), byref(out))
        self.assertTrue(self.host.take_error(err))
        self.assertEqual(out.value, 1234)
        a, b = c_char_p(b"not json"), c_char_p(b"{}")
        en, ep, cn, cp = c_int32(), c_uint64(), c_int32(-1), c_uint64(1)
        LIB.rgoCombineJSON(byref(a), byref(b), byref(en), byref(ep), byref(cn), byref(cp))
        self.assertEqual((cn.value, cp.value), (0, 0))
        self.assertGreater(en.value, 1)
        dest = ctypes.create_string_buffer(en.value)
        LIB.rgoFreeCharPointer(byref(c_uint64(0)), byref(en), byref(ep), byref(c_void_p(ctypes.addressof(dest))))
        self.assertEqual(len(dest.value) + 1, en.value)

    def test_random_bytes(self):
        for count in (0, 1, 32):
            with self.subTest(count=count):
                err, out = c_void_p(), c_void_p()
                LIB.goGetRandomBytes(0, count, byref(err), byref(out))
                self.assertIsNone(self.host.take_error(err))
                self.assertTrue(out.value)  # a zero-length block is still a valid address
                self.assertEqual(len(self.host.take_block(out, count)), count)
        err, out = c_void_p(), c_void_p()
        LIB.goGetRandomBytes(0, -1, byref(err), byref(out))
        self.assertIn("must be 0 or more", self.host.take_error(err))
        self.assertIsNone(out.value)
        # The R form: raw bytes copied out and freed in one step.
        n, en, ep, out = c_int32(16), c_int32(-1), c_uint64(1), c_void_p()
        LIB.rgoGetRandomBytes(byref(c_uint64(0)), byref(n), byref(en), byref(ep), byref(out))
        self.assertEqual((en.value, ep.value), (0, 0))
        dest = ctypes.create_string_buffer(16)
        LIB.rgoFreeRawPointer(byref(c_uint64(0)), byref(n), byref(c_uint64(out.value)), dest)
        # The pair (0, 0) of a missing string copies and frees nothing.
        LIB.rgoFreeCharPointer(byref(c_uint64(0)), byref(c_int32(0)), byref(c_uint64(0)), byref(c_void_p()))

    def test_unknown_handles(self):
        host = self.host
        self.assertEqual(host.close_connection(987654), "987654 is not a valid connection pool handle")
        LIB.goCloseConnection(0, 987654, None)  # a NULL error pointer is accepted
        self.assertEqual(host.cancel(987654), "987654 is not a valid connection pool handle")
        self.assertEqual(host.ping(987654), 0)
        # The unknown connection is reported before the (malformed) buffer is looked at.
        self.assertEqual(host.create_rows(987654, "SELECT 1", b"A"),
                         ("987654 is not a valid connection pool handle", 0))
        want = "876543 is not a valid rows handle"
        self.assertEqual(host.metadata(876543)[0], want)
        self.assertEqual(host.fetch(876543), (want, None))
        self.assertEqual(host.next_result(876543), (want, b"?"))
        self.assertEqual(host.close_rows(876543), want)
        err, posix = c_void_p(), c_int32(-5)
        LIB.goResultPOSIXlt(0, 876543, byref(err), byref(posix))
        self.assertEqual((host.take_error(err), posix.value), (want, -5))


class Session(unittest.TestCase):
    """One test database for the class; each test opens its own connections."""

    @classmethod
    def setUpClass(cls):
        cls.db = h.TestDatabase(USER, PASSWORD, config={
            "rules": [{"action": "close", "kind": "Start", "text_contains": "DROP_THIS_SESSION"}]})

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()

    def setUp(self):
        self.host = h.Host(LIB)
        err, self.con = self.host.connect(self.db.params())
        self.assertIsNone(err)
        self.assertGreater(self.con, 0)

    def tearDown(self):
        if self.con:
            self.host.close_connection(self.con)

    def run_sql(self, text, bind=b"Z"):
        err, rows = self.host.create_rows(self.con, text, bind)
        self.assertIsNone(err, text)
        return rows

    def query(self, text, bind=b"Z"):
        rows = self.run_sql(text, bind)
        out = self.host.fetch_all(rows)
        self.assertIsNone(self.host.close_rows(rows))
        return out

    def test_handles_rise_and_a_wrong_password_issues_none(self):
        err, second = self.host.connect(self.db.params())
        self.assertIsNone(err)
        err, none = self.host.connect(json.dumps(dict(json.loads(self.db.params()), password="wrong")))
        self.assertIn("[Quendral", err)
        self.assertEqual(none, 0)
        err, third = self.host.connect(self.db.params())
        self.assertIsNone(err)
        self.assertEqual((second, third), (self.con + 1, self.con + 2))
        for handle in (second, third):
            self.assertIsNone(self.host.close_connection(handle))
            self.assertEqual(self.host.close_connection(handle),
                             "%d is not a valid connection pool handle" % handle)

    def test_bind_values_go_in_and_come_back(self):
        self.run_sql("CREATE TABLE typed_values (i INTEGER, l BIGINT, d FLOAT, s VARCHAR(32), "
                     "m DECIMAL(10,2), u DATE, x TIMESTAMP(0), b VARBYTE(16), n VARCHAR(5))")
        row = [("I", -7), ("L", 2 ** 40), ("D", 2.25), ("S", "text \u00e9"), ("M", "123.45"),
               ("U", "2024-02-29"), ("X", "2024-01-02 03:04:05"), ("B", b"\x00\xffab"), ("N", None)]
        err, rows = self.host.create_rows(self.con, "INSERT INTO typed_values VALUES (?,?,?,?,?,?,?,?,?)",
                                          h.encode_rows([row]))
        self.assertIsNone(err)
        self.assertIsNone(self.host.close_rows(rows))
        self.assertEqual(self.query("SELECT * FROM typed_values"), [row])

    def test_empty_byte_strings_stay_empty(self):
        """A byte string of no bytes is stored as one, not as NULL: VARBYTE and BLOB read back
        empty, BYTE(2) as its two padding bytes; NULL stays NULL."""
        self.run_sql("CREATE TABLE empty_bytes (k INTEGER, v VARBYTE(8), f BYTE(2), b BLOB)")
        buf = h.encode_rows([[("I", 1), ("B", b""), ("B", b""), ("B", b"")],
                             [("I", 2), ("N", None), ("N", None), ("N", None)]])
        self.assertIsNone(self.host.close_rows(self.run_sql("INSERT INTO empty_bytes VALUES (?, ?, ?, ?)",
                                                            buf)))
        self.assertIsNone(self.host.close_rows(self.run_sql("INSERT INTO empty_bytes VALUES (?, ?, ?, ?)",
                                                            h.encode_rows([[("I", 3), ("B", b""), ("B", b""),
                                                                            ("B", b"")]]))))
        self.assertEqual(self.query("SELECT k, v, f, b FROM empty_bytes ORDER BY k"),
                         [[("I", 1), ("B", b""), ("B", b"\0\0"), ("B", b"")],
                          [("I", 2), ("N", None), ("N", None), ("N", None)],
                          [("I", 3), ("B", b""), ("B", b"\0\0"), ("B", b"")]])
        self.assertEqual(self.query("SELECT COUNT(*) FROM empty_bytes WHERE v IS NULL"), [[("I", 1)]])

    def test_text_into_a_numeric_column_is_converted_or_refused_at_the_insert(self):
        """Text that reads as a number is stored in a numeric column as that number; other text
        fails the INSERT that sends it (2620), not the SELECT that reads it later."""
        self.run_sql("CREATE TABLE nums (i INTEGER, d DECIMAL(6,2), f FLOAT)")
        sql = "INSERT INTO nums VALUES (?, ?, ?)"
        self.assertIsNone(self.host.close_rows(self.run_sql(
            sql, h.encode_rows([[("S", "42"), ("S", " 1.25 "), ("S", "2.5e1")]]))))
        for row in ([("S", "abc"), ("N", None), ("N", None)],
                    [("N", None), ("S", "1,5"), ("N", None)],
                    [("N", None), ("N", None), ("S", "")]):
            with self.subTest(row=row):
                err, rows = self.host.create_rows(self.con, sql, h.encode_rows([row]))
                self.assertIn("2620", err or "")
                if rows:
                    self.host.close_rows(rows)
        self.assertEqual(self.query("SELECT i, d, f FROM nums"), [[("I", 42), ("M", "1.25"), ("D", 25.0)]])

    def test_batch_of_rows(self):
        self.run_sql("CREATE TABLE batch_rows (i INTEGER, s VARCHAR(10))")
        buf = h.encode_rows([[("I", k), ("S", "r%d" % k)] for k in range(1, 4)])
        err, rows = self.host.create_rows(self.con, "INSERT INTO batch_rows VALUES (?, ?)", buf)
        self.assertIsNone(err)
        self.assertNotEqual(rows, 0)
        self.assertIsNone(self.host.close_rows(rows))
        self.assertEqual(self.query("SELECT i, s FROM batch_rows ORDER BY i"),
                         [[("I", k), ("S", "r%d" % k)] for k in range(1, 4)])

    def test_metadata_buffer_bytes(self):
        self.run_sql("CREATE TABLE money (AMOUNT DECIMAL(10,2), NOTE VARCHAR(20))")
        rows = self.run_sql("SELECT AMOUNT, NOTE FROM money")
        err, count, data = self.host.metadata(rows)
        self.assertIsNone(err)
        want = (b"S" + be64(6) + b"AMOUNT" + b"S" + be64(7) + b"DECIMAL" + b"S" + be64(1) + b"m" +
                b"L" + be64(8) + b"L" + be64(10) + b"L" + be64(2) + b"T" +
                b"S" + be64(4) + b"NOTE" + b"S" + be64(7) + b"VARCHAR" + b"S" + be64(1) + b"s" +
                b"L" + be64(20) + b"NN" + b"T" + b"Z")
        self.assertEqual(data, want)
        self.assertEqual(count, 0)
        # At the end of the rows they are still described, as before it.
        self.assertEqual(self.host.fetch(rows), (None, None))
        self.assertEqual(self.host.metadata(rows), (None, 0, want))
        self.assertIsNone(self.host.close_rows(rows))

    def test_metadata_after_the_rows_of_every_result_set(self):
        # The same question gets the same answer for every result set once its rows are read:
        # the first (another follows) and the last (the rows ended), also after 'N'.
        rows = self.run_sql("SELECT 1 AS a; SELECT 'two' AS b")
        answers = []
        for _ in range(2):
            before = self.host.metadata(rows)
            self.host.fetch_all(rows)
            self.assertEqual(self.host.metadata(rows), before)
            answers.append(before)
            avail = self.host.next_result(rows)
        self.assertEqual(avail, (None, b"N"))
        self.assertEqual(self.host.metadata(rows), answers[1])
        self.assertEqual([(err, h.decode_metadata(data)[0][0]) for err, _, data in answers],
                         [(None, "a"), (None, "b")])
        self.assertIsNone(self.host.close_rows(rows))

    def test_row_buffer_encodings(self):
        self.run_sql("CREATE TABLE enc (i INTEGER, t BYTEINT, s VARCHAR(5), b VARBYTE(5), m DECIMAL(4,2))")
        self.run_sql("INSERT INTO enc VALUES (1, -1, '', X'', 0.5)")
        rows = self.run_sql("SELECT i FROM enc; SELECT t, s, b, m, NULL FROM enc")
        err, data = self.host.fetch(rows)
        self.assertEqual((err, data), (None, bytes.fromhex("49 00000001 5A")))
        self.assertEqual(self.host.fetch(rows), (None, None))
        self.assertEqual(self.host.next_result(rows), (None, b"Y"))
        err, data = self.host.fetch(rows)
        self.assertIsNone(err)
        self.assertEqual(data, b"I\xff\xff\xff\xff" + b"S" + be64(0) + b"B" + be64(0) + b"M" + be64(3) + b".50" +
                         b"N" + b"Z")
        self.assertEqual(self.host.fetch(rows), (None, None))
        self.assertEqual(self.host.next_result(rows), (None, b"N"))
        self.assertEqual(self.host.next_result(rows), (None, b"N"))
        self.assertEqual(self.host.fetch(rows), (None, None))
        self.assertIsNone(self.host.close_rows(rows))
        self.assertEqual(self.host.close_rows(rows), "%d is not a valid rows handle" % rows)

    def raw_rows(self, con, text, logs):
        """The row buffers of the query as they come, the fetch of row k with logs[k % len(logs)]
        as its log mask."""
        err, rows = self.host.create_rows(con, text)
        self.assertIsNone(err)
        out = []
        while True:
            self.host.log = logs[len(out) % len(logs)]
            err, data = self.host.fetch(rows)
            self.host.log = 0
            self.assertIsNone(err)
            if data is None:
                self.assertIsNone(self.host.close_rows(rows))
                return out
            out.append(data)

    def test_rows_with_and_without_debug_lines_are_the_same(self):
        """A fetch without DEBUG lines encodes each row straight from its record, one with them
        through the row's values; both give the same bytes, also when they alternate on one
        result and when rows cross message boundaries (replies of at most 1 KiB here)."""
        self.run_sql("CREATE TABLE kinds (i INTEGER, l BIGINT, n SMALLINT, y BYTEINT, f FLOAT, "
                     "m DECIMAL(10,2), c CHAR(4), s VARCHAR(40), b VARBYTE(8), d DATE, t TIMESTAMP(0))")
        self.run_sql("INSERT INTO kinds WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 "
                     "FROM c WHERE k < 120) SELECT k, k * 1000003, k - 60, k % 100, k / 8.0, k / 4.0, "
                     "'c', CASE WHEN k % 7 = 0 THEN NULL ELSE 'name-' || k END, X'0102', "
                     "'2024-01-31', '2024-01-31 12:34:56' FROM c")
        err, con = self.host.connect(self.db.params(max_message_body="1024"))
        self.assertIsNone(err)
        try:
            results = [self.raw_rows(con, "SELECT * FROM kinds ORDER BY i", logs)
                       for logs in ([0], [2], [0, 2], [2, 0, 0])]
        finally:
            self.assertIsNone(self.host.close_connection(con))
        self.assertEqual(len(results[0]), 120)
        self.assertEqual(h.decode_row(results[0][6])[7], ("N", None))
        for other in results[1:]:
            self.assertEqual(other, results[0])

    def test_native_values_are_text(self):
        self.run_sql("CREATE TABLE native (m DECIMAL(4,2), u DATE)")
        self.run_sql("INSERT INTO native VALUES (1.5, '2024-03-04')")
        self.assertEqual(self.query("SELECT m, u, 7 FROM native"), [[("M", "1.50"), ("U", "2024-03-04"), ("I", 7)]])
        typed = [[("M", "1.50"), ("U", "2024-03-04"), ("I", 7)]]
        text = [[("S", "1.50"), ("S", "2024-03-04"), ("I", 7)]]
        # A connection has typed values unless its parameters say "false"; null keeps the
        # default, and of a key given twice (in any letter case) the later value stands.
        cases = [
            ('"quendral_values": "false"', text),
            ('"quendral_values": null', typed),
            ('"quendral_values": "null"', typed),
            ('"quendral_values": "true"', typed),
            ('"QUENDRAL_VALUES": "false", "quendral_values": "true"', typed),
            ('"quendral_values": "true", "Quendral_Values": "false"', text),
            ('"quendral_values": "false", "QUENDRAL_VALUES": null', text),
        ]
        for members, want in cases:
            with self.subTest(members=members):
                params = self.db.params()[:-1] + ", " + members + "}"
                err, con = self.host.connect(params)
                self.assertIsNone(err)
                try:
                    err, rows = self.host.create_rows(con, "SELECT m, u, 7 FROM native")
                    self.assertIsNone(err)
                    self.assertEqual(self.host.fetch_all(rows), want)
                    self.host.close_rows(rows)
                finally:
                    self.host.close_connection(con)

    def test_a_version_text_that_is_not_utf8_is_replaced(self):
        # The host's version goes into every later error text, and those are UTF-8.
        cases = [(b"\xff\xfe", "\ufffd\ufffd"), (b"v\xc3(1", "v\ufffd(1"), (b"1.0-\xc3\xa9", "1.0-\u00e9")]
        try:
            for version, want in cases:
                with self.subTest(version=version):
                    err, con = self.host.connect(self.db.params(), version=version)
                    self.assertIsNone(err)
                    try:
                        perr, rows = c_void_p(), c_uint64(0)
                        self.host.lib.goCreateRows(self.host.log, con, b"SELECT * FROM no_such_table", 1,
                                                   ctypes.create_string_buffer(b"Z", 1), byref(perr), byref(rows))
                        self.assertTrue(perr.value)
                        raw = ctypes.string_at(perr.value)
                        self.host.free(perr.value)
                        text = raw.decode("utf-8")  # strict: raises on a byte that is not UTF-8
                        self.assertIn("[Version " + want + "]", text)
                    finally:
                        self.host.close_connection(con)
        finally:
            err, con = self.host.connect(self.db.params())
            self.assertIsNone(err)
            self.host.close_connection(con)

    def test_a_host_given_twice_connects_to_the_later_one(self):
        for members in ['"host": "", "HOST": "127.0.0.1"', '"Host": "", "HOST": "127.0.0.1"']:
            with self.subTest(members=members):
                params = json.loads(self.db.params())
                del params["host"]
                text = json.dumps(params)[:-1] + ", " + members + "}"
                err, con = self.host.connect(text)
                self.assertIsNone(err)
                self.assertIsNone(self.host.close_connection(con))

    def test_bad_bind_buffers(self):
        cases = [
            (bytes.fromhex("415A"), "Bind row 1 column 1 unrecognized bind type 65 at byte offset 0"),
            (bytes.fromhex("49000000015A515A5A"), "Bind row 2 column 1 unrecognized bind type 81 at byte offset 6"),
            (b"", "truncated"),
            (bytes.fromhex("4900005A"), "truncated"),
            (b"S" + be64(100) + b"abc", "truncated"),
            (b"S" + be64(2 ** 64 - 1) + b"abc", "truncated"),
        ]
        _, first = self.host.create_rows(self.con, "SELECT 1")
        self.host.close_rows(first)
        for buf, want in cases:
            with self.subTest(buf=buf.hex()):
                err, rows = self.host.create_rows(self.con, "SELECT ?", buf)
                self.assertIn(want, err or "")
                self.assertEqual(rows, 0)
        # No rows handle was used up by the refused buffers.
        _, last = self.host.create_rows(self.con, "SELECT 1")
        self.host.close_rows(last)
        self.assertEqual(last, first + 1)
        # A count too large for 31 bits is refused whole, before reading.
        err, rows = c_void_p(), c_uint64(0)
        LIB.goCreateRows(0, self.con, b"SELECT 1", 2 ** 31, ctypes.create_string_buffer(b"Z"), byref(err),
                         byref(rows))
        self.assertIn("2147483648", self.host.take_error(err))
        # Bytes after the final 'Z' are ignored.
        self.assertEqual(self.query("SELECT 1", bytes.fromhex("5A5858")), [[("I", 1)]])

    def test_several_result_sets(self):
        rows = self.run_sql("SELECT 1; SELECT 'two'; SELECT 3, 4")
        seen = self.host.fetch_result_sets(rows)
        self.assertEqual(seen, [[[("I", 1)]], [[("S", "two")]], [[("I", 3), ("I", 4)]]])
        self.assertIsNone(self.host.close_rows(rows))

    def test_cancel_from_another_thread_and_reuse(self):
        result = {}

        def long_request():
            result["create"] = self.host.create_rows(self.con, "SELECT sleep(150000)")

        t = threading.Thread(target=long_request)
        start = time.monotonic()
        t.start()
        time.sleep(0.5)
        # A cancel before the request is under way finds nothing to stop (a busy machine may
        # start the thread late): cancel again until the request has ended.
        while t.is_alive() and time.monotonic() - start < 120:
            self.assertIsNone(self.host.cancel(self.con))
            t.join(0.5)
        # loose (a busy machine), and far below the minutes the statement would run
        self.assertLess(time.monotonic() - start, 60)
        err, rows = result["create"]
        self.assertIn("[Error 530]", err)
        self.assertGreater(rows, 0)  # issued, but never filed
        self.assertEqual(self.host.close_rows(rows), "%d is not a valid rows handle" % rows)
        self.assertEqual(self.query("SELECT 5"), [[("I", 5)]])
        # A cancel with nothing running leaves the error output as it was.
        err = c_void_p(4321)
        LIB.goCancelRequest(0, self.con, byref(err))
        self.assertEqual(err.value, 4321)

    def test_cancel_is_not_a_clean_end_of_rows(self):
        rows = self.run_sql("WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c WHERE k < 5000) "
                            "SELECT k FROM c")
        err, data = self.host.fetch(rows)
        self.assertEqual((err, h.decode_row(data)), (None, [("I", 1)]))
        self.assertIsNone(self.host.cancel(self.con))
        time.sleep(0.5)
        for _ in range(2):
            err, data = self.host.fetch(rows)
            self.assertIsNone(data)
            self.assertIn("cancel", err or "")
        err, avail = self.host.next_result(rows)
        self.assertIn("cancel", err or "")
        self.assertIsNone(self.host.close_rows(rows))
        self.assertEqual(self.query("SELECT 6"), [[("I", 6)]])

    def test_ping_and_a_dropped_session(self):
        self.assertEqual(self.host.ping(self.con), 1)
        err, rows = self.host.create_rows(self.con, "SELECT 'DROP_THIS_SESSION'")
        self.assertTrue(err)
        self.assertEqual(self.host.ping(self.con), 0)

    def test_close_connection_closes_its_rows(self):
        first = self.run_sql("SELECT 1")
        second = self.run_sql("SELECT 2")
        self.assertIsNone(self.host.close_connection(self.con))
        for rows in (first, second):
            self.assertEqual(self.host.fetch(rows), ("%d is not a valid rows handle" % rows, None))
        self.assertEqual(self.host.create_rows(self.con, "SELECT 1"),
                         ("%d is not a valid connection pool handle" % self.con, 0))
        self.con = 0

    def test_concurrent_closes_close_once(self):
        errors = []
        barrier = threading.Barrier(4)

        def close():
            barrier.wait()
            errors.append(self.host.close_connection(self.con))

        threads = [threading.Thread(target=close) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors.count(None), 1)
        self.assertEqual(errors.count("%d is not a valid connection pool handle" % self.con), 3)
        self.con = 0

    def test_rows_handle_in_request_text_cannot_take_over(self):
        # The text names the next rows handle that another request will get.
        other = self.run_sql("SELECT 1")
        self.host.close_rows(other)
        err, rows = self.host.create_rows(self.con, "{fn quendral_rows_handle(%d)}SELECT 2" % (other + 2))
        self.assertIsNotNone(err)
        # The following request gets that handle and its own rows, not the others'.
        self.assertEqual(self.query("SELECT 3"), [[("I", 3)]])

    def test_jsgo_and_rgo_paths(self):
        lib, params = LIB, self.db.params().encode()
        # jsgo
        err, con = c_void_p(), c_uint64()
        lib.jsgoCreateConnection(0, b"js", params, byref(err), byref(con))
        self.assertIsNone(self.host.take_error(err))
        rows = c_uint64()
        bind = h.encode_rows([[("S", "js")]])
        lib.jsgoCreateRows(0, con, b"SELECT ?", len(bind), ctypes.create_string_buffer(bind, len(bind)),
                           byref(err), byref(rows))
        self.assertIsNone(self.host.take_error(err))
        count, n, md = c_uint64(), c_int32(), c_void_p()
        lib.jsgoResultMetaData(0, rows, byref(err), byref(count), byref(n), byref(md))
        self.assertIsNone(self.host.take_error(err))
        self.assertEqual(h.decode_metadata(self.host.take_block(md, n.value))[0][2], "s")
        buf = c_void_p()
        lib.jsgoFetchRow(0, rows, byref(err), byref(n), byref(buf))
        self.assertEqual(h.decode_row(ctypes.string_at(buf.value, n.value)), [("S", "js")])
        lib.jsgoFreePointer(0, buf)
        avail = c_char(b"?")
        lib.jsgoNextResult(0, rows, byref(err), byref(avail))
        self.assertEqual(avail.value, b"N")
        status = c_int32()
        lib.jsgoPingConnection(0, con, byref(status))
        self.assertEqual(status.value, 1)
        lib.jsgoCloseRows(0, rows, byref(err))
        self.assertIsNone(self.host.take_error(err))
        lib.jsgoCancelRequest(0, con, byref(err))
        lib.jsgoCloseConnection(0, con, byref(err))
        self.assertIsNone(self.host.take_error(err))
        # rgo
        log, en, ep = c_uint64(0), c_int32(-1), c_uint64(1)
        version, ptext = c_char_p(b"r"), c_char_p(params)
        rcon = c_uint64()
        lib.rgoCreateConnection(byref(log), byref(version), byref(ptext), byref(en), byref(ep), byref(rcon))
        self.assertEqual((en.value, ep.value), (0, 0))
        text, nbind = c_char_p(b"SELECT 41 + 1"), c_uint64(1)
        rrows = c_uint64()
        lib.rgoCreateRows(byref(log), byref(rcon), byref(text), byref(nbind), ctypes.create_string_buffer(b"Z"),
                          byref(en), byref(ep), byref(rrows))
        self.assertEqual((en.value, ep.value), (0, 0))
        posix = c_int32(-1)
        lib.rgoResultPOSIXlt(byref(log), byref(rrows), byref(en), byref(ep), byref(posix))
        self.assertEqual(posix.value, 0)
        n, buf = c_int32(), c_void_p()
        lib.rgoFetchRow(byref(log), byref(rrows), byref(en), byref(ep), byref(n), byref(buf))
        dest = ctypes.create_string_buffer(n.value)
        lib.rgoFreeRawPointer(byref(log), byref(n), byref(c_uint64(buf.value)), dest)
        self.assertEqual(h.decode_row(dest.raw), [("I", 42)])
        availbuf = ctypes.create_string_buffer(b"??")
        pavail = c_char_p(ctypes.addressof(availbuf))
        lib.rgoNextResult(byref(log), byref(rrows), byref(en), byref(ep), byref(pavail))
        self.assertEqual(availbuf.raw, b"N?\x00")  # only the first byte is written
        lib.rgoCloseRows(byref(log), byref(rrows), byref(en), byref(ep))
        lib.rgoCloseRows(byref(log), byref(rrows), byref(en), byref(ep))
        dest = ctypes.create_string_buffer(en.value)
        lib.rgoFreeCharPointer(byref(log), byref(en), byref(ep), byref(c_void_p(ctypes.addressof(dest))))
        self.assertEqual(dest.value.decode(), "%d is not a valid rows handle" % rrows.value)
        status = c_int32()
        lib.rgoPingConnection(byref(log), byref(rcon), byref(status))
        self.assertEqual(status.value, 1)
        lib.rgoCloseConnection(byref(log), byref(rcon), byref(en), byref(ep))
        self.assertEqual((en.value, ep.value), (0, 0))


class LogLines(unittest.TestCase):
    """Log lines go to standard output: checked in a child process."""

    def test_trace_lines_nest_and_secrets_are_masked(self):
        db = h.TestDatabase(USER, PASSWORD)
        try:
            script = (
                "import ctypes, sys\n"
                "sys.path.insert(0, %r)\n"
                "import hostlib as h\n"
                "lib = h.load_library()\n"
                "err, con = ctypes.c_void_p(), ctypes.c_uint64()\n"
                "lib.jsgoCreateConnection(3, b'v1', %r, ctypes.byref(err), ctypes.byref(con))\n"
                "assert not err.value, ctypes.string_at(err.value)\n"
                "lib.goCloseConnection(0, con, None)\n"
            ) % (os.path.dirname(os.path.abspath(__file__)), db.params(log="3").encode())
            out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                                 env=os.environ)
            self.assertEqual(out.returncode, 0, out.stderr)
            lines = [l for l in out.stdout.splitlines() if "VRSIDE-" in l]
            texts = [l.split(" VRSIDE-TRACE ", 1)[1].split(" ", 1)[1] for l in lines if "VRSIDE-TRACE" in l]
            self.assertEqual(texts[0], "> enter jsgoCreateConnection")
            self.assertTrue(texts[1].startswith("> enter goCreateConnection G_sVersionNumber=v1 sConnectParams="))
            self.assertEqual(texts[-2:], ["< leave goCreateConnection", "< leave jsgoCreateConnection"])
            self.assertNotIn(PASSWORD, out.stdout)
            self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\d\.\d\d:\d\d:\d\d\.\d{3} \[.*\] VRSIDE-TRACE \S+\.cpp:\d+ ")
        finally:
            db.stop()


if __name__ == "__main__":
    unittest.main()
