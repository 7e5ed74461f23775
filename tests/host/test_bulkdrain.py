"""Bulk exports through the host interface against the quendral-testdb
program: a SELECT that requires BulkDrain returns the rows of a plain SELECT,
in the same order, over several data sessions, with and without spool; a
request of several SELECT statements gives one result set per statement; and
the CSV variant writes the files a plain CSV export writes."""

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
                     "WHERE k < %d) SELECT k, 'v' || (k * 7 %% 1000) FROM c" % ROWS):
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


class NoSpoolExport(Export):
    NO_SPOOL = 1


if __name__ == "__main__":
    unittest.main()
