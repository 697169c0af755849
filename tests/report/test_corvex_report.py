#!/usr/bin/python3
"""corvex-report: the editing filter on a hand-made table (every boundary),
its inputs and failures, and the bundled example against the simulator's truth,
with the figure and MultiQC.

usage: test_corvex_report.py CORVEX_BINARY SOURCE_DIR
"""
import csv
import gzip
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

CORVEX = SOURCE = None
HEADER = ("chr coor strand ifsnp gene refB upB downB majorB majorN totN majorR ifmi mi mip ar ifneg iflm lmp type "
          "A C G T").split()


def row(coor, strand, ifsnp, ref, counts, mip, typ):
    tot = sum(counts)
    major = max(range(4), key=lambda i: (counts[i], -i))
    scored = mip != "-1.000000e+00"
    return "\t".join(["chr1", str(coor), strand, str(ifsnp), "g", ref, "A", "C", "ACGT"[major] if tot else "N",
                      str(counts[major]), str(tot), "%f" % (counts[major] / tot if tot else 0),
                      "3" if scored else "-1", "0.100000" if scored else "-1.000000", mip, "0.5", "0", "0",
                      "0.000000", typ] + [str(c) for c in counts])


# coor -> (strand, ifsnp, refB, A C G T, mip, type, expected class, alt, alt_n)
CASES = {
    10: ("+", 0, "A", [17, 0, 3, 0], "1.000000e-02", "AG", "pass", "G", 3),    # exactly 3 reads
    20: ("+", 0, "A", [18, 0, 2, 0], "1.000000e-02", "AG", "fail", "G", 2),    # 2 reads
    30: ("+", 0, "A", [57, 0, 3, 0], "1.000000e-02", "AG", "pass", "G", 3),    # exactly 5%
    40: ("+", 0, "A", [58, 0, 3, 0], "1.000000e-02", "AG", "fail", "G", 3),    # 3/61, below 5%
    50: ("+", 0, "A", [3, 0, 57, 0], "1.000000e-02", "AG", "pass", "G", 57),   # exactly 95%
    60: ("+", 0, "A", [2, 0, 58, 0], "1.000000e-02", "AG", "fail", "G", 58),   # above 95%
    70: ("+", 0, "A", [10, 0, 10, 0], "-1.000000e+00", "AG", "fail", "G", 10),  # mip not computed
    80: ("+", 0, "A", [10, 0, 10, 0], "5.000000e-02", "AG", "above", "G", 10),  # mip at the threshold
    90: ("+", 0, "A", [10, 0, 10, 0], "4.999999e-02", "AG", "pass", "G", 10),
    100: ("+", 1, "A", [10, 0, 10, 0], "1.000000e-03", "AG", "known", "G", 10),
    110: ("+", 2, "A", [10, 0, 10, 0], "1.000000e-03", "AG", "known", "G", 10),  # any flag but 0
    120: ("+", 0, "N", [0, 0, 0, 0], "-1.000000e+00", "", "fail", "", 0),        # never reached: empty type
    130: ("#", 0, "N", [5, 5, 0, 0], "1.000000e-03", "NA", "fail", "", 0),       # no reference base
    140: ("-", 0, "T", [0, 5, 0, 15], "1.000000e-03", "AG", "pass", "G", 5),     # T>C on the genome
    150: ("+", 0, "A", [14, 3, 3, 0], "1.000000e-02", "AC", "pass", "C", 3),     # tie: the first base
    160: ("+", 0, "C", [0, 14, 0, 6], "1.000000e-02", "CT", "pass", "T", 6),
    170: ("+", 0, "A", [10, 0, 10, 0], "0.000000e+00", "AG", "pass", "G", 10),   # mip 0 (sd 0)
    180: ("+", 0, "A", [10, 0, 10, 0], "3.000000e-01", "AG", "above", "G", 10),
    190: ("+", 0, "G", [0, 0, 10, 10], "2.000000e-01", "GT", "above", "T", 10),
}


def hand_table():
    lines = ["\t".join(HEADER)]
    for coor, (strand, ifsnp, ref, counts, mip, typ, *_rest) in CASES.items():
        lines.append(row(coor, strand, ifsnp, ref, counts, mip, typ))
    return "\n".join(lines) + "\n"


def run_report(*args):
    return subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "corvex-report")] + list(args),
                          capture_output=True, text=True)


def slurp(path):
    with open(path) as fh:
        return fh.read()


def read_json(path):
    with open(path) as fh:
        return json.load(fh)


def read_tsv(path):
    with open(path, newline="") as fh:
        return list(csv.DictReader(fh, delimiter="\t"))


def png_size(path):
    with open(path, "rb") as fh:
        head = fh.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR", "not a PNG"
    return struct.unpack(">II", head[16:24])


class HandMadeTable(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.table = os.path.join(self.dir, "t.tsv")
        with open(self.table, "w") as fh:
            fh.write(hand_table())

    def tearDown(self):
        shutil.rmtree(self.dir)

    def report(self, *extra, table=None):
        prefix = os.path.join(self.dir, "r")
        r = run_report(table or self.table, "--prefix", prefix, "--no-figure", *extra)
        self.assertEqual(0, r.returncode, r.stderr)
        return prefix, r

    def test_every_boundary(self):
        prefix, r = self.report()
        got = read_tsv(prefix + ".candidates.tsv")
        want = [c for c, case in CASES.items() if case[6] == "pass"]
        self.assertEqual(want, [int(g["coor"]) for g in got])
        for g in got:
            case = CASES[int(g["coor"])]
            self.assertEqual((case[7], str(case[8])), (g["alt"], g["alt_n"]), g["coor"])
            self.assertEqual("%.6f" % (case[8] / sum(case[3])), g["alt_frac"])
            self.assertEqual(g["type"][1], g["alt"])  # the tool's type agrees on the alt base
        summary = slurp(prefix + ".summary.txt")
        self.assertEqual(summary, r.stdout)
        for text in ("rows:                 19\n", "passing:              8\n", "AG 6, AC 1, CT 1\n",
                     "(passing):  75.0% (6 of 8)\n", "(mip >= 0.05):    66.7% (2 of 3)\n",
                     "would pass:   2 of 2 scored", "non-reference reads >= 3, non-reference share 0.05-0.95",
                     "0 <= mip < 0.05", "background MI:        not known"):
            self.assertIn(text, summary)
        general = read_json(prefix + "_mqc.json")
        self.assertEqual({"sites_scored": 17, "candidates_passing": 8, "ag_share": 75.0}, general["data"]["r"])
        types = read_json(prefix + "_types_mqc.json")["data"]["r"]
        self.assertEqual((6, 1, 1, 0), (types["A>G"], types["A>C"], types["C>T"], types["T>C"]))

    def test_thresholds_are_flags(self):
        cases = [
            (["--min-nonref", "2"], {20}),
            (["--max-mip", "0.06"], {80}),
            (["--min-nonref-frac", "0.04"], {40}),
            (["--max-nonref-frac", "1"], {60}),
            (["--flag", "1"], None),  # only the ifsnp-1 row is considered
        ]
        base = {c for c, case in CASES.items() if case[6] == "pass"}
        for args, added in cases:
            prefix, r = self.report(*args)
            got = {int(g["coor"]) for g in read_tsv(prefix + ".candidates.tsv")}
            self.assertEqual({100} if added is None else base | added, got, args)
            self.assertIn(args[1] if args[0] != "--flag" else "ifsnp 1", r.stdout)

    def test_compressed_tables_read_as_plain(self):
        plain_prefix, plain = self.report()
        plain_rows = slurp(plain_prefix + ".candidates.tsv")
        gz = os.path.join(self.dir, "t.tsv.gz")
        with gzip.open(gz, "wt") as fh:
            fh.write(hand_table())
        bgz = os.path.join(self.dir, "b.tsv.gz")
        subprocess.run("bgzip -c %s > %s" % (self.table, bgz), shell=True, check=True)
        for path in (gz, bgz):
            prefix, r = self.report(table=path)
            self.assertEqual(plain_rows, slurp(prefix + ".candidates.tsv"), path)
            self.assertEqual(plain.stdout.replace(self.table, path), r.stdout)

    def test_bad_inputs_fail_with_one_line_and_write_nothing(self):
        def write(name, text):
            path = os.path.join(self.dir, name)
            with open(path, "w") as fh:
                fh.write(text)
            return path
        table = hand_table()
        cut = write("cut.tsv", table.rsplit("\t", 3)[0] + "\n")
        bad_number = write("num.tsv", table.replace("\t17\t0\t3\t0", "\t17\tx\t3\t0"))
        no_header = write("nohead.tsv", "\n".join(table.split("\n")[1:]))
        stats = write("stats.json", "{not json")
        cases = [
            ([os.path.join(self.dir, "missing.tsv")], "cannot open " + os.path.join(self.dir, "missing.tsv")),
            ([cut], cut + " line 20: 21 fields, the header has 24"),
            ([bad_number], bad_number + " line 2: "),
            ([no_header], no_header + " line 1: not a corvex table"),
            ([self.table, "--stats", stats], stats + ": not a JSON object of run facts"),
            ([self.table, "--stats", os.path.join(self.dir, "none.json")], "cannot open "),
        ]
        for args, message in cases:
            prefix = os.path.join(self.dir, "bad")
            r = run_report(*args, "--prefix", prefix)
            self.assertEqual(1, r.returncode, args)
            self.assertEqual("", r.stdout)
            self.assertTrue(r.stderr.startswith("corvex-report: " + message), r.stderr)
            self.assertEqual(1, r.stderr.count("\n"), r.stderr)
            self.assertFalse([f for f in os.listdir(self.dir) if f.startswith("bad")], args)


class BundledExample(unittest.TestCase):
    """The demo through corvex and corvex-report, judged by the simulator's truth."""

    @classmethod
    def setUpClass(cls):
        cls.demo = os.path.join(SOURCE, "examples", "demo")
        cls.dir = tempfile.mkdtemp()
        d = cls.demo
        cls.table, cls.stats = os.path.join(cls.dir, "demo.tsv"), os.path.join(cls.dir, "demo.json")
        subprocess.run([CORVEX, "-f", d + "/ref.fa", "-l", d + "/candidates.txt", "-s", "2", "-o", cls.table,
                        "--stats", cls.stats, d + "/sample.bam"], check=True, stderr=subprocess.DEVNULL)
        cls.prefix = os.path.join(cls.dir, "out", "demo")
        os.mkdir(os.path.dirname(cls.prefix))
        cls.result = run_report(cls.table, "--stats", cls.stats, "--prefix", cls.prefix)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_passing_rows_are_mostly_editing_sites(self):
        self.assertEqual(0, self.result.returncode, self.result.stderr)
        truth = {(t["chr"], t["pos"], t["strand"]): t for t in read_tsv(self.demo + "/truth.tsv")}
        got = read_tsv(self.prefix + ".candidates.tsv")
        editing = sum(1 for g in got if truth[(g["chr"], g["coor"], g["strand"])]["variant"] == "editing")
        ag = sum(1 for g in got if g["type"] == "AG")
        # measured: 163 rows, 148 editing sites (0.908), 150 of type AG (0.920)
        self.assertGreaterEqual(len(got), 120)
        self.assertGreaterEqual(editing / len(got), 0.85)
        self.assertGreaterEqual(ag / len(got), 0.85)
        self.assertIn("%.1f%% (%d of %d)" % (100.0 * ag / len(got), ag, len(got)), self.result.stdout)
        # the passing rows are the table's own rows, whole
        table_lines = set(slurp(self.table).split("\n"))
        for line in slurp(self.prefix + ".candidates.tsv").split("\n")[1:-1]:
            self.assertIn(line.rsplit("\t", 3)[0], table_lines)

    def test_summary_carries_the_run_facts(self):
        facts = read_json(self.stats)
        bg = facts["background"]
        self.assertIn("mean %.6f nats, sd %.6f nats, %d pairs" % (bg["mean"], bg["sd"], bg["pairs"]), self.result.stdout)
        self.assertIn("rows:                 %d\n" % facts["rows"], self.result.stdout)
        self.assertIn("sites with MI:        %d " % facts["sites_with_mi"], self.result.stdout)

    def test_figure_is_a_png_and_a_pdf(self):
        self.assertEqual((1200, 900), png_size(self.prefix + ".png"))
        self.assertGreater(os.path.getsize(self.prefix + ".png"), 20000)  # not a blank canvas
        with open(self.prefix + ".pdf", "rb") as fh:
            self.assertEqual(b"%PDF", fh.read(4))

    def test_multiqc_lists_corvex(self):
        if shutil.which("multiqc") is None:
            self.skipTest("multiqc is not installed")
        out = os.path.join(self.dir, "mqc")
        r = subprocess.run(["multiqc", "--no-ansi", "-f", "-o", out, os.path.dirname(self.prefix)],
                           capture_output=True, text=True)
        self.assertEqual(0, r.returncode, r.stderr)
        data = os.path.join(out, "multiqc_data")
        general = read_tsv(os.path.join(data, "multiqc_general_stats.txt"))
        self.assertEqual(["demo"], [g["Sample"] for g in general])
        mine = read_json(self.prefix + "_mqc.json")["data"]["demo"]
        for key, value in mine.items():
            col = [c for c in general[0] if c.endswith("-corvex-" + key)]
            self.assertEqual(1, len(col), (key, list(general[0])))
            self.assertAlmostEqual(float(value), float(general[0][col[0]]), places=2)
        types = read_tsv(os.path.join(data, "multiqc_corvex_types_plot.txt"))
        passing = read_tsv(self.prefix + ".candidates.tsv")
        self.assertEqual(str(sum(1 for p in passing if p["type"] == "AG")), types[0]["A>G"])
        self.assertIn("corvex: editing candidates by change type", slurp(os.path.join(out, "multiqc_report.html")))


if __name__ == "__main__":
    CORVEX, SOURCE = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
