#!/usr/bin/python3
"""The cohort merge on small hand-made tables whose cohort rows were worked out by hand.

usage: test_cohort_merge.py WORKFLOW_DIR
"""
import gzip
import io
import json
import os
import random
import signal
import subprocess
import sys
import tempfile
import time
import unittest

WORKFLOW = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", "..", "workflow"))
MERGE = os.path.join(WORKFLOW, "scripts", "cohort_merge.py")
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
import cohort_merge  # noqa: E402
from cohort_merge import merged_order  # noqa: E402
from corvex_table import BGZF_EOF, TABLE_HEADER  # noqa: E402 (put on the path by cohort_merge)

HEADER = "\t".join(TABLE_HEADER) + "\n"


def row(chr, coor, strand, ifsnp, gene, totN, majorR, ifmi, mi, mip, type):
    """One table row; the columns the merge does not read hold fixed values."""
    return "\t".join([chr, coor, strand, ifsnp, gene, "A", "C", "G", "A", "7", totN, majorR, ifmi, mi, mip,
                      "0.500000", "0", "0", "0.000000", type, "7", "0", "3", "0"]) + "\n"


UNSCORED = ("-1", "-1.000000", "-1.000000e+00")

# Background of A: mean 0.3, sd 0.1; of B: mean 0.5, sd 0.25. The z behind each
# mip is (mi - mean) / sd: A at chr1:100 (0.1 - 0.3) / 0.1 = -2, B there
# (0.25 - 0.5) / 0.25 = -1, and so on; each mip is the normal lower tail of its z.
TABLE_A = [
    row("chr1", "100", "+", "1", "G1", "40", "0.525000", "4", "0.100000", "2.275013e-02", "AG"),
    row("chr1", "200", "-", "0", "G2", "3", "1.000000", *UNSCORED, "TC"),
    row("chr1", "300", "+", "0", "G2", "22", "0.818182", "2", "0.400000", "8.413447e-01", "AG"),
    row("chr2", "50", "#", "0", "Inte", "0", "0.000000", *UNSCORED, ""),
]
TABLE_B = [
    row("chr1", "100", "+", "1", "G1", "18", "0.555556", "2", "0.250000", "1.586553e-01", "AG"),
    row("chr1", "200", "-", "0", "G2", "9", "0.777778", "1", "0.750000", "8.413447e-01", "TC"),
    row("chr1", "250", "+", "0", "G2", "12", "0.583333", "3", "0.000000", "2.275013e-02", "AG"),
    row("chr2", "50", "#", "0", "Inte", "0", "0.000000", *UNSCORED, ""),
]
STATS_A = {"version": "0.1.0", "background": {"mean": 0.3, "sd": 0.1, "pairs": 12}, "rows": 4, "extra": [1]}
STATS_B = {"background": {"mean": 0.5, "sd": 0.25, "pairs": 30}, "rows": 4}

# Worked by hand: n_scored counts ifmi > 0, n_low the mip below 0.05,
# combined_z = sum(z) / sqrt(k): at chr1:100 (-2 + -1) / sqrt(2) = -2.121320.
EXPECTED_AB = [
    "chr\tcoor\tstrand\tifsnp\tgene\t"
    "A.totN\tA.majorR\tA.ifmi\tA.mi\tA.mip\tA.type\t"
    "B.totN\tB.majorR\tB.ifmi\tB.mi\tB.mip\tB.type\tn_scored\tn_low\tcombined_z",
    "chr1\t100\t+\t1\tG1\t40\t0.525000\t4\t0.100000\t2.275013e-02\tAG\t"
    "18\t0.555556\t2\t0.250000\t1.586553e-01\tAG\t2\t1\t-2.121320",
    "chr1\t200\t-\t0\tG2\t3\t1.000000\t-1\t-1.000000\t-1.000000e+00\tTC\t"
    "9\t0.777778\t1\t0.750000\t8.413447e-01\tTC\t1\t0\t1.000000",
    "chr1\t250\t+\t0\tG2\t\t\t\t\t\t\t12\t0.583333\t3\t0.000000\t2.275013e-02\tAG\t1\t1\t-2.000000",
    "chr1\t300\t+\t0\tG2\t22\t0.818182\t2\t0.400000\t8.413447e-01\tAG\t\t\t\t\t\t\t1\t0\t1.000000",
    "chr2\t50\t#\t0\tInte\t0\t0.000000\t-1\t-1.000000\t-1.000000e+00\t\t"
    "0\t0.000000\t-1\t-1.000000\t-1.000000e+00\t\t0\t0\t",
]


class MergeRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.out = self.path("cohort.tsv")

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def sample(self, name, rows, stats, header=HEADER):
        table, facts = self.path(name + ".tsv"), self.path(name + ".json")
        with open(table, "w") as f:
            f.write(header + "".join(rows))
        with open(facts, "w") as f:
            f.write(stats if isinstance(stats, str) else json.dumps(stats))
        return ["--sample", name, table, facts]

    def merge(self, *args):
        return subprocess.run([sys.executable, MERGE, "-o", self.out, *args], capture_output=True, text=True,
                              preexec_fn=lambda: os.umask(0o022))

    def cohort(self):
        with open(self.out) as f:
            return f.read().split("\n")


class HandCheckedCohort(MergeRun):
    def test_two_samples(self):
        r = self.merge(*self.sample("A", TABLE_A, STATS_A), *self.sample("B", TABLE_B, STATS_B))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout + r.stderr, "")
        self.assertEqual(self.cohort(), EXPECTED_AB + [""])
        self.assertEqual(os.stat(self.out).st_mode & 0o777, 0o644)  # as open() under umask 022 makes it

    def test_threshold_is_strict_and_taken_from_the_option(self):
        r = self.merge("--mip-threshold", "2.275013e-02",
                       *self.sample("A", TABLE_A, STATS_A), *self.sample("B", TABLE_B, STATS_B))
        self.assertEqual(r.returncode, 0, r.stderr)
        n_low = [line.split("\t")[-2] for line in self.cohort()[1:-1]]
        self.assertEqual(n_low, ["0", "0", "0", "0", "0"])
        r = self.merge("--mip-threshold", "0.9",
                       *self.sample("A", TABLE_A, STATS_A), *self.sample("B", TABLE_B, STATS_B))
        n_low = [line.split("\t")[-2] for line in self.cohort()[1:-1]]
        self.assertEqual(n_low, ["2", "1", "1", "1", "0"])

    def test_sample_order_sets_column_order(self):
        r = self.merge(*self.sample("B", TABLE_B, STATS_B), *self.sample("A", TABLE_A, STATS_A))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = self.cohort()
        self.assertTrue(lines[0].startswith("chr\tcoor\tstrand\tifsnp\tgene\tB.totN\t"))
        # the sample columns swapped; chr1:300, new in A after chr1:200, now
        # goes before chr1:250, which B lists there
        swapped = []
        for i in (1, 2, 4, 3, 5):
            f = EXPECTED_AB[i].split("\t")
            swapped.append("\t".join(f[:5] + f[11:17] + f[5:11] + f[17:]))
        self.assertEqual(lines[1:-1], swapped)

    def test_a_sample_without_background_counts_but_adds_no_z(self):
        # No pair of known polymorphisms: mean and sd are null and every mip is 0;
        # an sd of 0 gives mip 0 or 1. Neither gives a z.
        # A run whose facts say it found none (state "none") gives none either,
        # whatever mean and sd it prints.
        for stats in ({"background": {"mean": None, "sd": None, "pairs": 0}},
                      {"background": {"mean": 0.2, "sd": 0.0, "pairs": 1}},
                      {"background": {"mean": 0.2, "sd": 0.1, "pairs": 0, "state": "none"}}):
            c = [row("chr1", "100", "+", "1", "G1", "5", "0.600000", "3", "0.200000", "0.000000e+00", "AG")]
            r = self.merge(*self.sample("A", TABLE_A, STATS_A), *self.sample("C", c, stats))
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("C: no usable background", r.stderr)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            first = self.cohort()[1].split("\t")
            self.assertEqual(first[-3:], ["2", "2", "-2.000000"], stats)
        # a corvex that prints mip nan without a background: scored, never low, no z
        c = [row("chr1", "100", "+", "1", "G1", "5", "0.600000", "3", "0.200000", "nan", "AG")]
        r = self.merge(*self.sample("A", TABLE_A, STATS_A),
                       *self.sample("C", c, {"background": {"mean": None, "sd": None, "pairs": 0, "state": "none"}}))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.cohort()[1].split("\t")[-3:], ["2", "1", "-2.000000"])


    def test_gzip_tables(self):
        args = self.sample("A", TABLE_A, STATS_A) + self.sample("B", TABLE_B, STATS_B)
        with open(args[2], "rb") as f, gzip.open(args[2] + ".gz", "wb") as g:
            g.write(f.read())
        args[2] += ".gz"
        r = self.merge(*args)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.cohort(), EXPECTED_AB + [""])
        with open(args[2], "rb") as f:
            data = f.read()
        with open(args[2], "wb") as f:
            f.write(data[:-12])  # a stream cut short
        r = self.merge(*args)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(r.stderr, r"^cohort_merge.py: \S*A.tsv.gz: .*end-of-stream marker.*\n$")

    def test_a_table_in_another_order_gives_the_same_rows(self):
        r = self.merge(*self.sample("A", TABLE_A, STATS_A), *self.sample("B", TABLE_B[::-1], STATS_B))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = self.cohort()
        self.assertEqual(lines[0], EXPECTED_AB[0])
        # A's order first; chr1:250, new in B after chr2:50, goes after it
        self.assertEqual(lines[1:-1], [EXPECTED_AB[i] for i in (1, 2, 4, 5, 3)])


class EditingColumns(MergeRun):
    """--calls Z: each sample's non-reference reads and share and the editing
    filter's verdict (ifsnp 0, >= 3 non-reference reads, a share in 5%-95%
    both ends in, mip computed and below the mip threshold); the cohort's call
    is combined_z below Z where a sample's reads pass and ifsnp is 0."""

    def test_hand_worked_rows(self):
        def counted(ref, a, g, ifsnp="0", mip="1.000000e-02", ifmi="2", mi="0.100000"):
            fields = row("chr1", "0", "+", ifsnp, "G1", str(a + g), "0.5", ifmi, mi, mip, "AG").split("\t")
            fields[5], fields[20], fields[22] = ref, str(a), str(g)
            return "\t".join(fields[:23]) + "\t0\n"

        # background mean 0.5, sd 0.1: mi 0.1 is z -4, mi 0.3 is z -2
        cases = [  # (row, nonref, nonref_frac, call, combined_z, cohort call at z < -2.5)
            (counted("A", 17, 3), "3", "0.150000", "1", "-4.000000", "1"),
            (counted("a", 17, 3), "3", "0.150000", "1", "-4.000000", "1"),  # refB in lower case
            (counted("A", 18, 2), "2", "0.100000", "0", "-4.000000", "0"),
            (counted("A", 57, 3), "3", "0.050000", "1", "-4.000000", "1"),   # 5% exactly is in
            (counted("A", 3, 57), "57", "0.950000", "1", "-4.000000", "1"),  # 95% exactly is in
            (counted("A", 2, 58), "58", "0.966667", "0", "-4.000000", "0"),
            (counted("A", 17, 3, ifsnp="1"), "3", "0.150000", "0", "-4.000000", "0"),
            (counted("A", 17, 3, mip="5.000000e-02"), "3", "0.150000", "0", "-4.000000", "1"),  # strict
            (counted("A", 17, 3, mi="0.300000"), "3", "0.150000", "1", "-2.000000", "0"),
            (counted("A", 17, 3, ifmi="-1", mi="-1.000000", mip="-1.000000e+00"), "3", "0.150000", "0", "", "0"),
            (counted("N", 17, 3), "", "", "0", "-4.000000", "0"),
            (counted("A", 0, 0), "0", "", "0", "-4.000000", "0"),
        ]
        for i, (line, *expected) in enumerate(cases):
            with self.subTest(i):
                r = self.merge("--calls", "-2.5", *self.sample("S", [line], {"background": {"mean": 0.5, "sd": 0.1}}))
                self.assertEqual(r.returncode, 0, r.stderr)
                header, got = [x.split("\t") for x in self.cohort()[:2]]
                self.assertEqual(header[5:], ["S.totN", "S.majorR", "S.ifmi", "S.mi", "S.mip", "S.type", "S.nonref",
                                              "S.nonref_frac", "S.call", "n_scored", "n_low", "combined_z",
                                              "n_called", "call"])
                nonref, frac, call, z, cohort_call = expected
                self.assertEqual(got[11:14] + got[16:], [nonref, frac, call, z, call, cohort_call])  # n_called: 0 or 1

    def test_no_row_passes_without_a_background(self):
        line = row("chr1", "5", "+", "0", "G1", "20", "0.5", "2", "0.100000", "0.000000e+00", "AG")
        for stats in ({"background": {"mean": None, "sd": None, "pairs": 0}},
                      {"background": {"mean": 0.5, "sd": 0.1, "pairs": 0, "state": "none"}}):
            r = self.merge("--calls", "-2.5", *self.sample("S", [line], stats))
            self.assertEqual(r.returncode, 0, r.stderr)
            got = self.cohort()[1].split("\t")
            self.assertEqual(got[11:], ["13", "0.650000", "0", "1", "1", "", "0", "0"], stats)

    def test_a_sample_without_the_row(self):
        a = [row("chr1", "5", "+", "0", "G1", "20", "0.5", "2", "0.100000", "1.000000e-02", "AG")]
        bg = {"background": STATS_A["background"]}
        r = self.merge("--calls", "-2.5", *self.sample("A", a, bg), *self.sample("B", TABLE_B[:1], bg))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = [x.split("\t") for x in self.cohort()[1:-1]]
        # A's row: B has none (nine empty cells); B's row: A has none
        self.assertEqual(lines[0][14:23], [""] * 9)
        self.assertEqual(lines[1][5:14], [""] * 9)


class Paths(MergeRun):
    """The one pass over tables in step and the reference path that orders the
    variants first write the same table, wherever the tables part."""

    def both(self, tables):
        samples = []
        for i, rows in enumerate(tables):
            args = self.sample("S%d" % i, rows, {"background": {"mean": 0.3, "sd": 0.1}})
            samples.append(cohort_merge.Sample(*args[1:]))
        outputs = []
        for write in (cohort_merge.merge, cohort_merge.merge_by_order):
            for calls in (None, -1.0):
                out = io.StringIO()
                out.write("junk that a restart must drop\n" * (write is cohort_merge.merge))
                out.seek(0)
                write(cohort_merge.Cohort(samples, 0.05, calls), out)
                outputs.append(out.getvalue())
        return outputs

    def test_in_step_equals_reference(self):
        extra = row("chr3", "9", "+", "0", "G9", "5", "1.000000", *UNSCORED, "")
        cases = {
            "same order": [TABLE_A, TABLE_A],
            "one table longer": [TABLE_A, TABLE_A + [extra]],
            "one table shorter": [TABLE_A + [extra], TABLE_A],
            "parting at the last row": [TABLE_A, TABLE_A[:-1] + [extra]],
            "parting at the first row": [TABLE_A, TABLE_A[::-1]],
            "an empty table": [TABLE_A, []],
        }
        for name, tables in cases.items():
            with self.subTest(name):
                step, step_calls, reference, reference_calls = self.both(tables)
                self.assertEqual(step, reference)
                self.assertEqual(step_calls, reference_calls)
                self.assertNotIn("junk", step)


class WritingOver(MergeRun):
    def test_refuses_to_write_over_an_input(self):
        a, b = self.sample("A", TABLE_A, STATS_A), self.sample("B", TABLE_B, STATS_B)
        os.symlink(a[2], self.path("link.tsv"))
        os.link(b[3], self.path("hard.json"))
        cases = [  # the -o name, the input it is
            (a[2], a[2]), (b[3], b[3]), (self.path("link.tsv"), a[2]), (self.path("hard.json"), b[3]),
        ]
        def contents():
            found = {}
            for p in (a[2], a[3], b[2], b[3]):
                with open(p, "rb") as f:
                    found[p] = f.read()
            return found

        before = contents()
        for out, same in cases:
            with self.subTest(out):
                r = subprocess.run([sys.executable, MERGE, "-o", out, *a, *b], capture_output=True, text=True)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "cohort_merge.py: the output %s is the input %s; refusing to write"
                                 " over it\n" % (out, same))
                self.assertEqual(contents(), before)
                self.assertEqual([n for n in os.listdir(self.dir.name) if n.startswith(".")], [])


class Interrupted(MergeRun):
    """Stopped at random moments, the merge leaves the old table or the whole
    new one, never a part; a signal it can catch leaves no temporary."""

    def test_stopped_at_random_moments(self):
        rng = random.Random(7)
        tables = []
        for name in ("A", "B", "C"):
            rows = [row("chr%d" % (1 + i // 20000), str(10 * i), "+", "0", "G", "9", "0.5", str(1 + i % 3),
                        "%.6f" % rng.random(), "%.6e" % rng.random(), "AG") for i in range(60000)]
            tables += self.sample(name, rows, {"background": {"mean": 0.4, "sd": 0.2}})
        self.merge(*tables)
        with open(self.out, "rb") as f:
            whole = f.read()
        t0 = time.monotonic()
        self.merge(*tables)
        full = time.monotonic() - t0
        seen = {"old": 0, "new": 0}
        stops = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL)
        for i in range(16):
            old = b"old %d\n" % i
            with open(self.out, "wb") as f:
                f.write(old)
            p = subprocess.Popen([sys.executable, MERGE, "-o", self.out, *tables],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            time.sleep(rng.uniform(0, full * 1.1))
            sig = stops[i % len(stops)]
            p.send_signal(sig)
            _, err = p.communicate()
            self.assertNotIn("Traceback", err, "run %d, signal %d" % (i, sig))
            with open(self.out, "rb") as f:
                now = f.read()
            self.assertIn(now, (old, whole), "run %d, signal %d: %d bytes" % (i, sig, len(now)))
            seen["old" if now == old else "new"] += 1
            left = [n for n in os.listdir(self.dir.name) if n.startswith(".")]
            if sig != signal.SIGKILL:
                self.assertEqual(left, [], "run %d, signal %d" % (i, sig))
            for n in left:
                os.unlink(self.path(n))
        print("interrupted merges: %s (full run %.2f s)" % (seen, full), file=sys.stderr)


class Order(unittest.TestCase):
    def test_each_table_order_is_kept(self):
        cases = [  # tables (one letter a key) -> merged order, whether each table follows it
            (["abc", "ac"], "abc", [True, True]),
            (["ac", "abc"], "abc", [True, True]),
            (["bc", "ab"], "abc", [True, True]),
            (["a", "b"], "ab", [True, True]),
            (["abc", "xbyz"], "axbyzc", [True, True]),
            (["ab", "cd", "be"], "abecd", [True, True, True]),
            (["abc", "cba"], "abc", [True, False]),  # orders that disagree: the first table wins
            (["abc", "ac", "ca", "dc"], "abdc", [True, True, False, True]),
            (["", "ab"], "ab", [True, True]),
        ]
        for tables, expected, follows in cases:
            order, ok = merged_order(iter(t) for t in tables)
            self.assertEqual("".join(order), expected, tables)
            self.assertEqual(ok, follows, tables)


class BadInput(MergeRun):
    """Every fault ends the run with status 1, one line naming the file, and no table."""

    def test_faults(self):
        good = TABLE_A[:1]
        short = "\t".join(TABLE_A[1].split("\t")[:23]) + "\n"
        bg = {"background": STATS_A["background"]}  # facts without a row count
        cases = [  # (name, table rows, stats, header, words in the message)
            ("header", good, bg, HEADER.replace("mip", "p"), "line 1: not a corvex table header"),
            ("columns", good + [short], bg, HEADER, "line 3: 23 columns, expected 24"),
            ("truncated", good + [TABLE_A[1][:-1]], bg, HEADER, "line 3: truncated row"),
            ("number", [good[0].replace("0.100000", "0.1x")], bg, HEADER, "line 2: ifmi, mi or mip"),
            ("twice", good + good, bg, HEADER, "line 3: variant listed twice"),
            ("json", good, "{not json", HEADER, "not a JSON object"),
            ("nobackground", good, {"rows": 1}, HEADER, "no background mean and sd"),
            ("stringmean", good, {"background": {"mean": "0.3", "sd": 0.1}}, HEADER, "numbers or null"),
            ("rows", good, STATS_A, HEADER, "1 rows, but"),
        ]
        for name, rows, stats, header, words in cases:
            with self.subTest(name):
                args = self.sample(name, rows, stats, header)
                r = self.merge(*self.sample("B", TABLE_B, STATS_B), *args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn(name, r.stderr)
                self.assertIn(words, r.stderr)
                self.assertFalse(os.path.exists(self.out))
                self.assertEqual(os.listdir(self.dir.name).count("cohort.tsv"), 0)

    def test_options_that_are_not_numbers(self):
        a = self.sample("A", TABLE_A, STATS_A)
        for option, value in (("--mip-threshold", "nan"), ("--mip-threshold", "x"), ("--calls", "nan"),
                              ("--calls", "inf"), ("--calls", "-inf")):
            with self.subTest(option + " " + value):
                r = self.merge(*a, option + "=" + value)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "cohort_merge.py: %s wants a number, not '%s'\n" % (option, value))
                self.assertFalse(os.path.exists(self.out))

    def test_bgzf_table_cut_at_a_block_boundary(self):
        # corvex -o NAME.gz writes BGZF: cut where a block ends, the gzip
        # stream still ends cleanly; only the missing end-of-file block tells.
        a = self.sample("A", TABLE_A, STATS_A)
        table = self.path("A.tsv.gz")
        with open(a[2], "rb") as f:
            text = f.read()
        subprocess.run(["bgzip", "-f", a[2]], check=True)
        with open(table, "rb") as f:
            whole = f.read()
        self.assertTrue(whole.endswith(BGZF_EOF))
        with open(self.out, "w") as f:
            f.write("old\n")
        with open(table, "wb") as f:
            f.write(whole[:-len(BGZF_EOF)])
        r = self.merge("--sample", "A", table, a[3])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "cohort_merge.py: %s: no BGZF end-of-file block: the table was cut short\n"
                         % table)
        self.assertEqual(self.cohort(), ["old", ""])
        with open(table, "wb") as f:
            f.write(whole)
        r = self.merge("--sample", "A", table, a[3])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(gzip.decompress(whole), text)

    def test_missing_file_and_kept_old_table(self):
        with open(self.out, "w") as f:
            f.write("old\n")
        a = self.sample("A", TABLE_A, STATS_A)
        for table, stats, words in ((self.path("absent.tsv"), a[3], "absent.tsv: No such file or directory"),
                                    (a[2], self.path("absent.json"), "absent.json: No such file or directory")):
            r = self.merge("--sample", "A", table, stats)
            self.assertEqual(r.returncode, 1)
            self.assertIn(words, r.stderr)
            self.assertEqual(self.cohort(), ["old", ""])
            self.assertEqual(sorted(os.listdir(self.dir.name)), ["A.json", "A.tsv", "cohort.tsv"])  # no temporary

    def test_sample_names(self):
        a = self.sample("A", TABLE_A, STATS_A)
        for args in (a + a, ["--sample", "x\ty", a[2], a[3]], a[:3], ["--sample", "A", "-A.tsv", a[3]]):
            r = self.merge(*args)
            self.assertNotEqual(r.returncode, 0)
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)  # one line, not the usage
            self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
