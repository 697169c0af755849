#!/usr/bin/python3
"""Tests of the science check itself, with a stand-in for corvex that writes
tables of known quality for the bundled demo sample.

usage: test_science_check.py [SAMPLE_DIR]   (default: examples/demo)
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "scripts"))
import science_check  # noqa: E402
import summarize_table  # noqa: E402
from corvex_table import TABLE_HEADER  # noqa: E402

SAMPLE = os.path.join(ROOT, "examples", "demo")

# Stand-in for corvex: one row per candidate line with mip set from the truth
# table by FAKE_MODE, the way a good, a broken or a lazy tool would.
FAKE = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, sys
    a = sys.argv[1:]
    lst, out = a[a.index("-l") + 1], a[a.index("-o") + 1]
    mode = os.environ["FAKE_MODE"]
    if mode == "crash":
        sys.exit(3)
    if mode == "silent":
        sys.exit(0)
    kinds = {}
    with open(os.path.join(os.path.dirname(lst), "truth.tsv")) as fh:
        head = fh.readline().rstrip("\\n").split("\\t")
        for line in fh:
            r = dict(zip(head, line.rstrip("\\n").split("\\t")))
            kinds[(r["chr"], r["pos"], r["strand"])] = r["kind"]
    cols = COLUMNS
    with open(lst) as fh, open(out, "w") as fo:
        fo.write("\\t".join(cols) + "\\n")
        for i, line in enumerate(fh):
            if line.startswith("#"):
                continue
            c, s, e, g, f, st = line.split()
            k = kinds[(c, e, st)]
            good = {"editing": 0.001 + (i % 7) / 1000, "unknown_snp": 0.4 + (i % 5) / 10}.get(k, 0.3)
            mip = {"good": good, "reversed": 1 - good, "ties": 0.5, "none": -1, "half": good,
                   "nobackground": float("nan")}[mode]
            ifmi = -1 if mip < 0 else 3
            if mode == "half" and k == "unknown_snp" and i % 2:
                mip = 0.0001
            row = [c, e, st, f, g, "A", "C", "G", "A", "50", "60", "0.83", str(ifmi), "0.1", str(mip),
                   "0.5", "0", "0", "-1", "nonsyn", "50", "0", "10", "0"]
            fo.write("\\t".join(row) + "\\n")
    sys.stderr.write("meanMI:0.812000\\tsdMI:0.150000\\n")
    """).replace("COLUMNS", repr(list(TABLE_HEADER)))


class RocAuc(unittest.TestCase):
    CASES = [
        # positives, negatives (lower score = positive), expected AUC
        ([0.1, 0.2], [0.3, 0.4], 1.0),
        ([0.3, 0.4], [0.1, 0.2], 0.0),
        ([0.5, 0.5], [0.5], 0.5),
        ([1, 2], [2, 3], 0.875),
        ([1, 3, 5], [2, 4], 0.5),
        ([0.0], [0.0, 1.0], 0.75),
    ]

    def test_table(self):
        for pos, neg, want in self.CASES:
            with self.subTest(pos=pos, neg=neg):
                self.assertAlmostEqual(science_check.roc_auc(pos, neg), want)

    def test_against_pair_count(self):
        import random
        rnd = random.Random(5)
        pos = [rnd.choice([0.1, 0.2, 0.3, 0.5]) for _ in range(40)]
        neg = [rnd.choice([0.2, 0.3, 0.6, 0.9]) for _ in range(30)]
        brute = sum(1.0 if p < n else 0.5 if p == n else 0.0 for p in pos for n in neg) / (len(pos) * len(neg))
        self.assertAlmostEqual(science_check.roc_auc(pos, neg), brute)

    def test_empty_class(self):
        self.assertNotEqual(science_check.roc_auc([], [1.0]), science_check.roc_auc([], [1.0]))  # nan


class EndToEnd(unittest.TestCase):
    tmp: str   # the folder of the stand-in and of the checks' outputs
    fake: str  # the stand-in for corvex

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="science-test.")
        cls.fake = os.path.join(cls.tmp, "corvex")
        with open(cls.fake, "w") as fh:
            fh.write(FAKE)
        os.chmod(cls.fake, 0o755)

    def run_check(self, mode, *extra):
        env = dict(os.environ, FAKE_MODE=mode)
        keep = os.path.join(self.tmp, mode)
        p = subprocess.run([sys.executable, os.path.join(HERE, "science_check.py"), self.fake, SAMPLE,
                            "--keep", keep] + list(extra), env=env, capture_output=True, text=True)
        return p.returncode, p.stdout + p.stderr, keep

    def test_modes(self):
        # mode, expected exit code, text the report must hold
        cases = [
            ("good", 0, "AUC of mip, editing vs unknown SNP: 1.000"),
            ("reversed", 1, "AUC of mip, editing vs unknown SNP: 0.000"),
            ("ties", 1, "0.500"),
            ("none", 1, "fewer than 10 sites"),
            ("nobackground", 1, "fewer than 10 sites"),  # mip nan in every row: no value, and no endless loop
            ("half", 1, "AUC below the floor"),
            ("crash", 1, "corvex exited with 3"),
            ("silent", 1, "wrote no table"),
        ]
        for mode, rc, text in cases:
            with self.subTest(mode=mode):
                got, out, _ = self.run_check(mode)
                self.assertEqual(got, rc, out)
                self.assertIn(text, out)

    def test_floor_option(self):
        got, out, _ = self.run_check("half", "--floor", "0.4")
        self.assertEqual(got, 0, out)

    def test_summary_help_and_a_missing_table(self):
        script = os.path.join(ROOT, "scripts", "summarize_table.py")
        r = subprocess.run([sys.executable, script, "--help"], capture_output=True, text=True)
        self.assertEqual((0, ""), (r.returncode, r.stderr))
        self.assertTrue(r.stdout.startswith("Print a short readable summary"), r.stdout)
        with tempfile.TemporaryDirectory() as d:
            missing = os.path.join(d, "missing.tsv")
            r = subprocess.run([sys.executable, script, missing], capture_output=True, text=True)
            self.assertEqual((1, "", "summarize_table.py: cannot read %s: No such file or directory\n" % missing),
                             (r.returncode, r.stdout, r.stderr))

    def test_summary_of_fake_table(self):
        _, _, keep = self.run_check("good")
        from io import StringIO
        buf = StringIO()
        summarize_table.summarize(os.path.join(keep, "corvex.tsv"), os.path.join(keep, "corvex.stderr"), buf)
        text = buf.getvalue()
        with open(os.path.join(SAMPLE, "candidates.txt")) as fh:
            n_lines = sum(1 for line in fh if not line.startswith("#"))
        self.assertIn("rows (variants):          %d" % n_lines, text)
        self.assertIn("mean 0.812000, sd 0.150000", text)
        with open(os.path.join(SAMPLE, "truth.tsv")) as fh:
            n_edit = sum(1 for line in fh if line.split("\t")[2] == "editing")
        self.assertIn("candidates with mip<0.05: %d " % n_edit, text)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SAMPLE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
