#!/usr/bin/env python3
"""The bench's own arithmetic: the goal verdicts and the README table read
back from a results file. Run by scripts/bench before it measures."""

import os
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_bench as rb  # noqa: E402


def measure(part, tool, seconds, peak_mib=2.0):
    m = rb.Measure(part, tool)
    for s in seconds:
        m.add(s, int(peak_mib * 1024))
    return (part, tool), m


MEASURES = dict([
    measure("W3", "trovask", [3.0, 3.2, 9.0], peak_mib=29.0),  # median 3.2
    measure("W3", "cp -r", [5.0, 4.0, 4.0]),  # median 4.0: 0.8, not met on 8+
    measure("W3@2", "trovask", [4.0], peak_mib=31.0),
    measure("W3@2", "cp -r", [4.0]),  # 1.0: met on two CPUs
    measure("W3-restore", "restore", [4.0], peak_mib=20.0),
    measure("W3-restore", "cp -r", [4.0]),
    measure("mem", "restore", [2.0], peak_mib=40.0),  # the largest restore: not met
    measure("mem", "beside-bak", [1.0], peak_mib=30.0),
    measure("win", "wine-workers", [100.0]),
    measure("win", "wine-1cpu", [450.0]),  # 4.5 times faster: met
])
RATES = {"BM_Memcpy": [10e9, 10e9, 10e9], "BM_FileRecoder": [3e9, 3.6e9, 4e9]}


def goal_row(rows, label_start):
    (row,) = [r for r in rows if r[0].startswith(label_start)]
    return row


class GoalRowsTest(unittest.TestCase):
    def test_each_kind_of_goal_on_every_cpu_and_on_two(self):
        rows = rb.build_goal_rows(MEASURES, RATES, "ext4", cpus=15)
        cases = [  # label, now, met, on two CPUs, met there
            ("W3 100,000", 0.8, "not met", 1.0, "met"),
            ("restore of W3", 1.0, "met", None, "not measured"),
            ("line engine", 0.36, "met", None, ""),
            ("peak memory: a run", 29.0, "met", 31.0, "met"),
            ("peak memory: a restore", 40.0, "not met", None, "not measured"),
            ("peak memory: a 300 MB file beside", 30.0, "met", None, "not measured"),
            ("Windows build", 4.5, "met", None, "not measured"),
            ("W2 20,000", None, "not measured", None, "not measured"),
        ]
        for label, now, met, two, met_two in cases:
            with self.subTest(label):
                row = goal_row(rows, label)
                for got, want in ((row[1], now), (row[4], two)):
                    if want is None:
                        self.assertIsNone(got)
                    else:
                        self.assertAlmostEqual(got, want)
                self.assertEqual((row[3], row[6]), (met, met_two))

    def test_goals_for_many_cpus_are_not_judged_on_few(self):
        rows = rb.build_goal_rows(MEASURES, RATES, "ext4", cpus=4)
        self.assertEqual(goal_row(rows, "W3 100,000")[3:7:3], ["n/a", "met"])
        self.assertEqual(goal_row(rows, "peak memory: a restore")[3], "not met")
        ratio = [r for r in rb.build_rows(MEASURES, RATES, cpus=4) if r[0] == "W3 trovask/cp -r"]
        self.assertEqual(ratio[0][7:9], ["<= 0.7", "n/a"])


class MarkdownTest(unittest.TestCase):
    def test_the_table_read_back_from_a_results_file(self):
        context = {"commit": "abc1234", "date": "2026-01-01T00:00Z", "cpus": 15, "two_cpus": "0,1",
                   "filesystem": "ext4", "reps": 3}
        rows = rb.build_rows(MEASURES, RATES, cpus=15)
        goal_rows = rb.build_goal_rows(MEASURES, RATES, "ext4", cpus=15)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "latest.tsv")
            rb.write_tsv(path, rows, goal_rows, context)
            read_context, read_rows, read_goals = rb.read_sections(path)
            self.assertEqual(rb.read_tsv(path)["W3 trovask"], 3.2)
            table = rb.markdown(read_context, read_goals).splitlines()
        self.assertIn("on 15 cores (ext4, commit abc1234", table[0])
        self.assertEqual(table[2], "| workload | 15 cores | 2 cores | goal, 8+ cores / 2 cores | met, 8+ / 2 |")
        expected = [
            "| W3 100,000 files of 1 KB on ext4, vs `cp -r` | 0.80× | 1.00× | ≤ 0.7× / ≤ 1.2× | no / yes |",
            "| line engine on the mix (`BM_FileRecoder`), vs memcpy, one thread | 36 % | (one thread) "
            "| ≥ 35 % | yes |",
            "| peak memory: a restore (the largest: a 300 MB file, W2, W3) | 40.0 MiB | – "
            "| ≤ 32 MiB / ≤ 32 MiB | no / – |",
        ]
        for line in expected:
            self.assertIn(line, table)
        # The goals only, in their order; the side rows stay in the file.
        self.assertEqual(len(table), 4 + len(rb.GOALS))


if __name__ == "__main__":
    unittest.main()
