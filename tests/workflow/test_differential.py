#!/usr/bin/python3
"""differential.py: its model against scipy's beta-binomial and the binomial
G-test, Benjamini-Hochberg on a hand-worked case, and the program on small
cohort tables (outputs, and one line and no outputs for each bad input).

usage: test_differential.py WORKFLOW_DIR"""
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np
from scipy import optimize, stats

WORKFLOW = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", "..", "workflow"))
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
import differential  # noqa: E402

PROGRAM = os.path.join(WORKFLOW, "scripts", "differential.py")
SAMPLES = ["a1", "a2", "a3", "b1", "b2", "b3"]


class Model(unittest.TestCase):
    def test_mean_and_likelihood_match_scipy(self):
        y = np.array([[3.0, 10, 0, 7]])
        n = np.array([[20.0, 30, 12, 25]])
        w = np.array([[1.0, 1, 1, 0]])      # the last sample does not enter
        for s in (2.0, 15.0, 400.0):
            mu, ll, _ = differential.fit_mean(y, n, w, np.array([[s]]))

            def minus_ll(m):
                return -stats.betabinom.logpmf(y[0, :3], n[0, :3], m * s, (1 - m) * s).sum()
            best = optimize.minimize_scalar(minus_ll, bounds=(1e-6, 1 - 1e-6), method="bounded",
                                            options={"xatol": 1e-10})
            self.assertAlmostEqual(mu[0, 0], best.x, places=5, msg=s)
            comb = sum(math.log(math.comb(int(a), int(b))) for a, b in zip(n[0, :3], y[0, :3]))
            self.assertAlmostEqual(ll[0, 0] + comb, -best.fun, places=6, msg=s)

    def test_binomial_limit_is_the_g_test(self):
        # at a huge precision the beta-binomial is binomial: the statistic is
        # the G-test of a 2 x 2 table of pooled reads
        y = np.array([[30.0, 20, 50, 45]])
        n = np.array([[100.0, 100, 100, 100]])
        in_b = np.array([False, False, True, True])
        s = np.array([[1e9]])
        ok = np.ones((1, 4), dtype=bool)
        _, ll0, _ = differential.fit_mean(y, n, ok.astype(float), s)
        _, lla, _ = differential.fit_mean(y, n, (ok & ~in_b).astype(float), s)
        _, llb, _ = differential.fit_mean(y, n, (ok & in_b).astype(float), s)
        table = [[50, 150], [95, 105]]     # A: 50 of 200, B: 95 of 200
        rows, cols, total = [200, 200], [145, 255], 400
        g = 2 * sum(table[i][j] * math.log(table[i][j] * total / (rows[i] * cols[j]))
                    for i in range(2) for j in range(2))
        self.assertAlmostEqual(2 * (lla + llb - ll0)[0, 0], g, places=3)

    def test_benjamini_hochberg_by_hand(self):
        p = np.array([0.01, 0.04, 0.03, 0.5])
        # ranks 1, 3, 2, 4: 0.01*4/1, 0.04*4/3, 0.03*4/2, 0.5*4/4, then the running minimum from the top
        want = [0.04, 0.04 * 4 / 3, 0.04 * 4 / 3, 0.5]
        np.testing.assert_allclose(differential.bh_adjust(p), want)

    def test_which_sites_are_tested(self):
        in_b = np.array([False, False, True, True])
        cases = [  # (y, n, tested)
            ([1, 2, 3, 4], [20, 20, 20, 20], True),
            ([1, 2, 3, 4], [20, 9, 20, 20], False),     # group A has one sample of 10 reads or more
            ([0, 0, 0, 0], [20, 20, 20, 20], False),    # no non-reference read
            ([0, 0, 0, 5], [20, 20, 20, 9], False),     # its only one is in a sample that does not enter
        ]
        r = differential.test_sites([c[0] for c in cases], [c[1] for c in cases], in_b, 10, 2)
        self.assertEqual(list(r.tested), [c[2] for c in cases])
        self.assertTrue(np.isnan(r.p[1]) and 0 <= r.p[0] <= 1)


class Settings(unittest.TestCase):
    def test_comparisons(self):
        import settings
        cases = [  # (value, pairs, or None where refused)
            ([], []), ("", []), (None, []),
            (["ctrl:treat"], [("ctrl", "treat")]),
            ("ctrl:treat ctrl:kd", [("ctrl", "treat"), ("ctrl", "kd")]),
            (["ctrl:ctrl"], None), (["ctrl:treat", "ctrl:treat"], None), (["ctrl"], None),
            (["ctrl:treat:kd"], None), (["ctrl:-x"], None), (["ctrl:a b"], None), ([1], None),
            ("ctrl:$(touch x)", None),
        ]
        for value, want in cases:
            if want is None:
                with self.assertRaises(settings.SettingError, msg=value):
                    settings.check_value("comparisons", value)
            else:
                self.assertEqual(settings.check_value("comparisons", value), want, value)

    def test_condition_column(self):
        from sample_sheet import SheetError, read_sample_sheet
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "samples.tsv")
            cases = [("ctrl", "ctrl"), ("", ""), ("treated-2", "treated-2"), ("a b", None), ("-x", None),
                     ("x;y", None)]
            for cell, want in cases:
                with open(path, "w") as f:
                    f.write("sample\talignments\tstrand\tpaired\tcondition\ns1\ta.bam\t2\t1\t%s\n" % cell)
                if want is None:
                    with self.assertRaises(SheetError, msg=cell) as e:
                        read_sample_sheet(path)
                    self.assertIn("line 2: condition", str(e.exception))
                else:
                    self.assertEqual(read_sample_sheet(path)[0].condition, want)


HEADER = ["chr", "coor", "strand", "ifsnp", "gene"]
for _s in SAMPLES:
    HEADER += ["%s.%s" % (_s, c) for c in ("totN", "majorR", "ifmi", "mi", "mip", "type", "nonref",
                                            "nonref_frac", "call")]
HEADER += ["n_scored", "n_low", "combined_z", "n_called", "call"]


def cohort_line(key, reads, types, evidence):
    """A cohort row: reads is [(nonref, totN)] per sample (None: the sample lacks the row)."""
    fields = list(key)
    for r, t in zip(reads, types):
        if r is None:
            fields += [""] * 9
        else:
            fields += [str(r[1]), "0.5", "0", "-1", "-1", t, str(r[0]), "%.6f" % (r[0] / r[1]), "0"]
    return "\t".join(fields + ["0", "0"] + evidence) + "\n"


def cohort_text():
    rows = [cohort_line(("chr1", "100", "+", "0", "G1"), [(5, 100), (6, 100), (4, 100), (60, 100), (55, 100),
                                                         (62, 100)], ["AG"] * 6, ["-4.0", "6", "1"]),
            cohort_line(("chr1", "200", "+", "1", "G1"), [(50, 100), (48, 100), (52, 100), (49, 100), (51, 100),
                                                         (50, 100)], ["CT"] * 6, ["3.0", "0", "0"]),
            cohort_line(("chr1", "300", "-", "0", "G2"), [(1, 5), None, (2, 6), (3, 8), (1, 4), (0, 9)],
                        ["AG"] * 6, ["", "0", "0"])]
    return "\t".join(HEADER) + "\n" + "".join(rows)


class Program(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.prefix = os.path.join(self.dir, "out", "differential_a_vs_b")

    def tearDown(self):
        self.tmp.cleanup()

    def run_on(self, text, *extra):
        path = os.path.join(self.dir, "cohort.tsv")
        with open(path, "w") as f:
            f.write(text)
        cmd = ["/usr/bin/python3", PROGRAM, "--cohort", path, "--group", "a", "a1,a2,a3", "--group", "b",
               "b1,b2,b3", "--prefix", self.prefix] + list(extra)
        return subprocess.run(cmd, capture_output=True, text=True)

    def test_outputs(self):
        r = self.run_on(cohort_text())
        self.assertEqual(r.returncode, 0, r.stderr)
        for ext in (".tsv", ".volcano.png", ".volcano.pdf", ".levels.png", ".levels.pdf", "_mqc.json"):
            self.assertTrue(os.path.getsize(self.prefix + ext) > 0, ext)
        with open(self.prefix + ".tsv") as f:
            header = f.readline().rstrip("\n").split("\t")
            rows = [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]
        self.assertEqual(header, list(differential.OUT_COLUMNS))
        # the third variant has too few reads in every sample: not tested
        self.assertEqual([r["coor"] for r in rows], ["100", "200"])
        up, same = rows
        self.assertEqual((up["n_A"], up["n_B"], up["type"], up["differential"], up["call"]), ("3", "3", "AG", "1", "1"))
        self.assertAlmostEqual(float(up["level_A"]), 0.05, delta=0.01)
        self.assertAlmostEqual(float(up["level_B"]), 0.59, delta=0.01)
        self.assertLess(float(up["ci_low"]), float(up["diff"]))
        self.assertLess(float(up["diff"]), float(up["ci_high"]))
        self.assertEqual(same["differential"], "0")
        self.assertGreater(float(same["p"]), 0.5)
        with open(self.prefix + "_mqc.json") as f:
            mqc = json.load(f)
        self.assertEqual(mqc["data"], {"A>G": {"higher in b": 1, "lower in b": 0}})

    def test_bad_inputs(self):
        good = cohort_text()
        lines = good.split("\n")
        no_calls = "\n".join("\t".join(c for c in l.split("\t")) for l in lines).replace("a2.nonref", "a2.other")
        cases = [
            ("no column a2.nonref", no_calls),
            ("line 3: 4", lines[0] + "\n" + lines[1] + "\nchr1\t1\t+\t0\n"),
            ("line 2: truncated row", lines[0] + "\n" + lines[1]),
            ("line 2: a totN or nonref value", good.replace("\t100\t0.5", "\tmany\t0.5", 1)),
            ("line 2: nonref must lie between 0 and totN", good.replace("\t5\t0.050000", "\t500\t0.050000", 1)),
            ("not a cohort table header", "sample\tx\n"),
        ]
        for want, text in cases:
            r = self.run_on(text)
            self.assertEqual(r.returncode, 1, want)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            self.assertIn(want, r.stderr)
            self.assertTrue(r.stderr.startswith("differential.py: ") and "cohort.tsv" in r.stderr, r.stderr)
            self.assertFalse(os.path.exists(self.prefix + ".tsv"), want)

    def test_bad_groups(self):
        path = os.path.join(self.dir, "cohort.tsv")
        with open(path, "w") as f:
            f.write(cohort_text())
        cases = [
            (["--group", "a", "a1,a2"], "exactly twice"),
            (["--group", "a", "a1,a2", "--group", "a", "b1"], "one name"),
            (["--group", "a", "a1,a2", "--group", "b", "a2,b1"], "given twice"),
            (["--group", "a", "a1,,a2", "--group", "b", "b1"], "empty sample name"),
        ]
        for args, want in cases:
            r = subprocess.run(["/usr/bin/python3", PROGRAM, "--cohort", path, "--prefix", self.prefix] + args,
                               capture_output=True, text=True)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn(want, r.stderr)
            self.assertNotIn("Traceback", r.stderr)


if __name__ == "__main__":
    unittest.main()
