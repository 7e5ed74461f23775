"""scripts/bench-table over a results folder that holds only some benchmarks' JSON (one
benchmark run alone, as the README shows for bench_ir): it prints the tables from what
there is, names what is missing on standard error and exits 0; with --all, as `make bench`
runs it, a missing result makes it exit 1. The source from QSQL_SOURCE_DIR."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("QSQL_SOURCE_DIR", "")


def bench_ir_result(name, ir, peak):
    return {"name": name + "/iterations:1", "run_name": name + "/iterations:1",
            "ir_per_row": ir, "peak_rss_mb": peak}


class BenchTable(unittest.TestCase):
    def setUp(self):
        if not SOURCE:
            raise RuntimeError("QSQL_SOURCE_DIR is not set")
        self.results = tempfile.mkdtemp(prefix="qsql_bench_table_")
        self.addCleanup(shutil.rmtree, self.results)
        runs = [bench_ir_result("BM_Fetch", 961.4, 13.9),
                bench_ir_result("BM_PgWhole", 1021, 20.0)]
        runs.append({"name": "BM_PgCopy/iterations:1", "run_name": "BM_PgCopy/iterations:1",
                     "error_occurred": True, "error_message": "skipped: no PostgreSQL"})
        with open(os.path.join(self.results, "bench_ir.json"), "w") as f:
            json.dump({"benchmarks": runs}, f)

    def run_table(self, *args, folder=None):
        return subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "bench-table"),
                               *args, folder or self.results],
                              capture_output=True, text=True, timeout=60)

    def test_prints_what_it_has_and_exits_0(self):
        out = self.run_table()
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertIn("| path vs baseline", out.stdout)
        fetch = [l for l in out.stdout.splitlines() if l.startswith("| fetch (goFetchRow) of")]
        self.assertEqual(len(fetch), 1, out.stdout)
        self.assertIn("| 961 ", fetch[0])
        self.assertIn("met", fetch[0])
        self.assertIn("whole result 1,021", fetch[0])
        self.assertIn("COPY FROM STDIN, text rows skipped", out.stdout)
        self.assertIn("no result", out.stdout)
        # What is missing is named, beside the tables.
        self.assertIn("bench_fetch", out.stderr)
        self.assertIn("bench_ir BM_BulkFill", out.stderr)
        self.assertNotIn("BM_PgCopy", out.stderr)

    def test_each_column_shows_what_it_adds_beside_its_aim(self):
        base = {"batch_insert": 700, "bulkfill": 690, "select": 870, "bulkdrain": 860}
        runs = [bench_ir_result(f"BM_Column_plain_{p}", ir, 17.0) for p, ir in base.items()]
        runs += [bench_ir_result(f"BM_Column_decimal_{p}", ir + plus, 17.0)
                 for (p, ir), plus in zip(base.items(), (300, 301, 150, 120))]
        runs += [bench_ir_result(f"BM_Column_date_{p}", ir + 100, 17.0) for p, ir in base.items()]
        with open(os.path.join(self.results, "bench_ir.json"), "w") as f:
            json.dump({"benchmarks": runs}, f)
        out = self.run_table()
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = {l.split("|")[1].strip(): [c.strip() for c in l.split("|")[2:-1]]
                 for l in out.stdout.splitlines() if ", Ir added a row" in l}
        # An aim met at its figure exactly; one over it named.
        self.assertEqual(lines["DECIMAL(12,2), Ir added a row"],
                         ["+300", "+301", "+150", "+120", "<= +300 / +150", "missed: BulkFill"])
        self.assertEqual(lines["DATE, Ir added a row"][-1], "met")
        self.assertEqual(lines["NUMBER, Ir added a row"][:4], ["no result"] * 4)
        self.assertIn("bench_ir BM_Column_number_select", out.stderr)

    def test_all_fails_on_a_missing_result(self):
        out = self.run_table("--all")
        self.assertEqual(out.returncode, 1, out.stderr)
        self.assertIn("| path vs baseline", out.stdout)

    def test_a_folder_that_is_not_there(self):
        out = self.run_table(folder=os.path.join(self.results, "not-there"))
        self.assertEqual(out.returncode, 2)
        self.assertIn("no results folder", out.stderr)


if __name__ == "__main__":
    unittest.main()
