"""Bulk exports through the host interface against the quendral-testdb
program: a SELECT that requires BulkDrain returns the rows of a plain SELECT,
in the same order, over several data sessions, with and without spool; a
request of several SELECT statements gives one result set per statement; the
CSV variant writes the files a plain CSV export writes; and the columns the
job cannot export (a BLOB, a byte string into a CSV file) stop it before the
export begins."""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import hostlib as h  # noqa: E402

LIB = h.load_library()
USER, PASSWORD = "drainuser", "Drain-Pass-19"
ROWS = 100000
SELECT = "SELECT a, b FROM drained ORDER BY a"


class Export(unittest.TestCase):
    """One database per mode (spool and no-spool), the table loaded once."""

    NO_SPOOL = 0

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="qsql_drain_")
        cls.journal = os.path.join(cls.dir, "journal")
        cls.db = h.TestDatabase(USER, PASSWORD, config={
            "config": {"BulkDrainNoSpoolSupport": cls.NO_SPOOL, "AMPCount": 4},
            "drain_block_rows": 7000, "drain_dealing": "sessions"}, extra_args=["--journal", cls.journal])
        host = h.Host(LIB)
        err, con = host.connect(cls.db.params())
        assert err is None, err
        for text in ("CREATE TABLE drained (a INTEGER, b VARCHAR(20))",
                     "INSERT INTO drained WITH RECURSIVE c(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM c "
                     "WHERE k < %d) SELECT k, 'v' || (k * 7 %% 1000) FROM c" % ROWS,
                     "CREATE TABLE with_bytes (a INTEGER, v VARBYTE(8), b BLOB)",
                     "INSERT INTO with_bytes VALUES (1, '6162'xb, '6364'xb)",
                     "INSERT INTO with_bytes VALUES (2, '65'xb, NULL)"):
            err, rows = host.create_rows(con, text)
            assert err is None, err
            host.close_rows(rows)
        host.close_connection(con)

    @classmethod
    def tearDownClass(cls):
        cls.db.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.host = h.Host(LIB)
        err, self.con = self.host.connect(self.db.params())
        self.assertIsNone(err)

    def tearDown(self):
        self.assertIsNone(self.host.close_connection(self.con))

    def run_sql(self, text):
        err, rows = self.host.create_rows(self.con, text)
        self.assertIsNone(err, text)
        return rows

    def result_sets(self, text):
        rows = self.run_sql(text)
        seen = self.host.fetch_result_sets(rows)
        self.assertIsNone(self.host.close_rows(rows))
        return seen

    def blocks(self):
        """(mode, statement, block) of every block the data sessions were served, and their sessions."""
        served, sessions = [], set()
        with open(self.journal) as f:
            for line in f:
                j = json.loads(line)
                if j.get("kind") == "Block" and "block" in j:
                    served.append((j["mode"], j["statement"], j["block"]))
                    sessions.add(j["conn"])
        return served, sessions

    def test_export_returns_the_rows_of_a_plain_select(self):
        plain = self.result_sets(SELECT)
        self.assertEqual(len(plain[0]), ROWS)
        open(self.journal, "w").close()
        drained = self.result_sets("{fn quendral_require_bulkdrain}" + SELECT)
        self.assertEqual(drained, plain)
        served, sessions = self.blocks()
        mode = "no_spool" if self.NO_SPOOL else "spool"
        self.assertEqual(sorted(b for m, s, b in served if m == mode and s == 1), list(range(1, 16)))
        self.assertEqual(len(sessions), 4)
        # The job is gone with its rows: the next run exports again.
        self.assertEqual(self.result_sets("{fn quendral_require_bulkdrain}" + SELECT), plain)

    def test_several_statements_are_result_sets_of_their_own(self):
        text = ("SELECT a FROM drained WHERE a <= 15000 ORDER BY a; "
                "SELECT b, a FROM drained WHERE a > 99990 ORDER BY a; "
                "SELECT a FROM drained WHERE a < 0")
        plain = self.result_sets(text)
        self.assertEqual([len(r) for r in plain], [15000, 10, 0])
        self.assertEqual(self.result_sets("{fn quendral_require_bulkdrain}" + text), plain)
        # The column names follow the statement.
        rows = self.run_sql("{fn quendral_require_bulkdrain}" + text)
        self.host.fetch_all(rows)
        self.assertIsNone(self.host.next_result(rows)[0])
        err, _, data = self.host.metadata(rows)
        self.assertIsNone(err)
        self.assertEqual([c[0] for c in h.decode_metadata(data)], ["b", "a"])
        self.assertIsNone(self.host.close_rows(rows))

    def test_csv_export_writes_the_files_of_a_plain_export(self):
        text = "SELECT a, b FROM drained WHERE a <= 30000 ORDER BY a; SELECT b FROM drained WHERE a > 99000 ORDER BY a"
        plain = os.path.join(self.dir, "plain.csv")
        drained = os.path.join(self.dir, "drained.csv")
        self.result_sets("{fn quendral_write_csv(%s)}%s" % (plain, text))
        self.result_sets("{fn quendral_require_bulkdrain}{fn quendral_write_csv(%s)}%s" % (drained, text))
        for a, b in ((plain, drained), (plain.replace(".csv", "_1.csv"), drained.replace(".csv", "_1.csv"))):
            with open(a, "rb") as f:
                want = f.read()
            with open(b, "rb") as f:
                got = f.read()
            self.assertGreater(len(want), 100)
            self.assertEqual(got, want)


    def begun_exports(self):
        with open(self.journal) as f:
            return sum("BEGIN BULKDRAIN" in json.loads(line).get("text", "") for line in f)

    def test_a_lob_column_is_refused_by_the_job_before_any_export(self):
        """The prepared SELECT describes its columns, so the job sees the BLOB column: the
        require form fails with 533, the try form warns with 535 and runs the plain SELECT."""
        text = "SELECT a, b FROM with_bytes ORDER BY a"
        plain = self.result_sets(text)
        self.assertEqual(plain, [[[("I", 1), ("B", b"cd")], [("I", 2), ("N", None)]]])
        open(self.journal, "w").close()
        err, rows = self.host.create_rows(self.con, "{fn quendral_require_bulkdrain}" + text)
        self.assertIn("[Error 533] Cannot BulkDrain because a data type of BLOB (400) in column 2 "
                      "of the selected table DBC.with_bytes is not supported", err or "")
        if rows:
            self.host.close_rows(rows)
        self.assertEqual(self.result_sets("{fn quendral_try_bulkdrain}" + text), plain)
        warnings = self.result_sets("{fn quendral_nativesql}{fn quendral_get_warnings}" + text)
        self.assertIn("[Warning 535] Cannot BulkDrain because a data type of BLOB (400)", warnings[0][0][0][1])
        self.assertEqual(self.begun_exports(), 0)

    def test_a_csv_export_of_a_byte_string_column_fails_in_both_forms(self):
        path = os.path.join(self.dir, "bytes.csv")
        for form in ("require", "try"):
            with self.subTest(form=form):
                err, rows = self.host.create_rows(
                    self.con, "{fn quendral_%s_bulkdrain}{fn quendral_write_csv(%s)}"
                    "SELECT a, v FROM with_bytes ORDER BY a" % (form, path))
                self.assertIn("[Error 533] Cannot BulkDrain because a data type of VARBYTE (688) in column 2 "
                              "of the selected table DBC.with_bytes is not supported when exporting to a csv "
                              "file", err or "")
                if rows:
                    self.host.close_rows(rows)
                # The refused export made no file.
                self.assertFalse(os.path.exists(path))

class NoSpoolExport(Export):
    NO_SPOOL = 1


if __name__ == "__main__":
    unittest.main()
