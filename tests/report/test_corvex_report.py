#!/usr/bin/python3
"""corvex-report: the editing filter on a hand-made table (every boundary),
its inputs and failures, and the bundled example against the simulator's truth,
with the figure and MultiQC.

usage: test_corvex_report.py CORVEX_BINARY SOURCE_DIR
"""
import csv
import gzip
import importlib.machinery
import io
import importlib.util
import json
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Any

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from corvex_table import TABLE_HEADER as HEADER  # noqa: E402

CORVEX: Any = None  # given on the command line
SOURCE: Any = None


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


def run_report(*args, **kw):
    return subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "corvex-report")] + list(args),
                          capture_output=True, text=True, **kw)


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


def write_file(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as fh:
        fh.write(text)
    return path


def snapshot(folder):
    """Every file under folder (links as links) and its bytes."""
    found = {}
    for base, dirs, files in os.walk(folder):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(base, d))]:
            path = os.path.join(base, name)
            rel = os.path.relpath(path, folder)
            if os.path.islink(path):
                found[rel] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as fh:
                    found[rel] = fh.read()
    return found


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".corvex-" in n)


def load_report():
    """corvex-report as a module, for the figure's own objects."""
    path = os.path.join(SOURCE, "scripts", "corvex-report")
    loader = importlib.machinery.SourceFileLoader("corvex_report", path)
    spec = importlib.util.spec_from_loader("corvex_report", loader)
    assert spec is not None
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def nan_table(text, mip):
    """The table text with every computed mip replaced by mip."""
    out = []
    for line in text.split("\n"):
        cells = line.split("\t")
        if len(cells) == len(HEADER) and cells[HEADER.index("ifmi")] not in ("ifmi", "-1"):
            cells[HEADER.index("mip")] = mip
        out.append("\t".join(cells))
    return "\n".join(out)


class HandMadeTable(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.table = write_file(self.dir, "t.tsv", hand_table())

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


class Promises(unittest.TestCase):
    """What corvex promises of its outputs holds for the report's: no input
    is written over, a run's outputs change all together or not at all, and
    inputs that do not add up fail with one line."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.table = self.write("t.tsv", hand_table())
        self.stats = self.write("t.json", json.dumps({"rows": len(CASES)}))
        self.prefix = os.path.join(self.dir, "r")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        return write_file(self.dir, name, text)

    def assert_fails(self, args, message, **kw):
        before = snapshot(self.dir)
        r = run_report(*args, **kw)
        self.assertEqual((1, ""), (r.returncode, r.stdout), r.stderr)
        self.assertEqual("corvex-report: " + message + "\n", r.stderr)
        self.assertEqual(before, snapshot(self.dir), "files changed")
        self.assertEqual([], leftovers(self.dir))

    def test_refuses_to_write_over_an_input(self):
        # re-filtering a report's own candidates under the same prefix
        own = self.write("r.candidates.tsv", hand_table())
        os.symlink(self.stats, self.prefix + "_mqc.json")
        os.link(self.table, os.path.join(self.dir, "s.summary.txt"))
        p = self.prefix
        cases = [
            ([own, "--prefix", p], "the output %s is the input %s" % (own, own)),
            ([self.table, "--stats", self.stats, "--prefix", p, "--no-figure"],
             "the output %s_mqc.json is the input %s" % (p, self.stats)),
            ([self.table, "--prefix", os.path.join(self.dir, "s")],
             "the output %s/s.summary.txt is the input %s" % (self.dir, self.table)),
        ]
        for args, message in cases:
            self.assert_fails(args, message + "; refusing to write over it")

    def test_outputs_change_all_together_or_not_at_all(self):
        r = run_report(self.table, "--prefix", self.prefix)
        self.assertEqual(0, r.returncode, r.stderr)
        os.unlink(self.prefix + "_types_mqc.json")
        os.mkdir(self.prefix + "_types_mqc.json")

        def small_files():  # writes past 8 KB fail as on a full disk, with EFBIG
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

        # a later output that is a folder; a full disk at the figure
        self.assert_fails([self.table, "--prefix", self.prefix, "--max-mip", "0.5"],
                          "cannot write %s_types_mqc.json: Is a directory" % self.prefix)
        os.rmdir(self.prefix + "_types_mqc.json")
        self.assert_fails([self.table, "--prefix", self.prefix, "--max-mip", "0.5"],
                          "cannot write %s.png: File too large" % self.prefix, preexec_fn=small_files)

    def test_bad_facts_and_prefixes_fail_with_one_line(self):
        cut = self.write("cut.tsv", "".join(hand_table().splitlines(True)[:-2]))
        unended = self.write("unended.tsv", hand_table().rstrip("\n"))
        bg = {"mean": 0.5, "sd": 0.2, "pairs": 10}
        cases = [
            ({"rows": "19"}, 'rows is a string ("19"), not a count of rows'),
            ({"rows": [19]}, "rows is a list, not a count of rows"),
            ({"rows": 19.5}, "rows is 19.5, not a count of rows"),
            ({"background": [1]}, "background is a list, not an object"),
            ({"background": dict(bg, mean="0.5")}, 'background.mean is a string ("0.5"), not a number or null'),
            ({"background": dict(bg, sd=[0.2])}, "background.sd is a list, not a number or null"),
            ({"background": dict(bg, pairs=True)}, "background.pairs is true or false, not a count or null"),
            ({"background": dict(bg, state="good")},
             'background.state is a string ("good"), not one of "ok", "weak" and "none"'),
        ]
        for facts, message in cases:
            stats = self.write("bad.json", json.dumps(facts))
            self.assert_fails([self.table, "--stats", stats, "--prefix", self.prefix], stats + ": " + message)
        stats = self.write("bad.json", json.dumps({"rows": 19}))
        self.assert_fails([cut, "--stats", stats, "--prefix", self.prefix],
                          "%s has 17 rows, but %s counts 19: a table cut short, or the facts of another run"
                          % (cut, stats))
        self.assert_fails([unended, "--prefix", self.prefix],
                          "%s line 20: the last line has no line end: the table was cut short" % unended)
        bgzf = os.path.join(self.dir, "t.tsv.gz")
        subprocess.run(["bgzip", "-k", self.table], check=True)
        os.truncate(bgzf, os.path.getsize(bgzf) - 28)  # its end-of-file block
        self.assert_fails([bgzf, "--prefix", self.prefix],
                          "%s: no BGZF end-of-file block: the table was cut short" % bgzf)
        for prefix in (self.dir + "/", ".", self.dir + "/.."):
            self.assert_fails([self.table, "--prefix", prefix],
                              "--prefix %s has no file name part: give one, as in %s"
                              % (prefix, os.path.join(prefix, "sample")))

    def test_a_failed_standard_output_leaves_the_old_outputs(self):
        r = run_report(self.table, "--prefix", self.prefix, "--no-figure")
        self.assertEqual(0, r.returncode, r.stderr)
        before = snapshot(self.dir)
        with open("/dev/full", "w") as full:
            r = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "corvex-report"), self.table,
                                "--prefix", self.prefix, "--no-figure", "--max-mip", "0.5"],
                               stdout=full, stderr=subprocess.PIPE, text=True)
        self.assertEqual((1, "corvex-report: cannot write standard output: No space left on device\n"),
                         (r.returncode, r.stderr))
        self.assertEqual(before, snapshot(self.dir), "files changed")
        self.assertEqual([], leftovers(self.dir))

    def test_bad_arguments_and_a_missing_numpy_get_one_line(self):
        dash = self.write("-t.tsv", hand_table())
        cases = [  # (arguments, status, message)
            ([self.table, "--prefix", self.prefix, "--flag", "x"], 2,
             "argument --flag: invalid int value: 'x' (see --help)"),
            ([os.path.basename(dash), "--prefix", self.prefix], 2,
             "the following arguments are required: TABLE (see --help)"),
            ([self.table, "--prefix"], 2, "argument --prefix: expected one argument (see --help)"),
        ]
        for args, status, message in cases:
            before = snapshot(self.dir)
            r = run_report(*args, cwd=self.dir)
            self.assertEqual((status, "", "corvex-report: " + message + "\n"), (r.returncode, r.stdout, r.stderr))
            self.assertEqual(before, snapshot(self.dir), "files changed")
        # an interpreter without numpy (the script's own is /usr/bin/python3)
        shadow = os.path.join(self.dir, "shadow")
        os.makedirs(os.path.join(shadow, "numpy"))
        self.write("shadow/numpy/__init__.py", "raise ImportError(\"No module named 'numpy'\")\n")
        self.assert_fails([self.table, "--prefix", self.prefix, "--no-figure"],
                          "No module named 'numpy': it needs numpy and matplotlib "
                          "(Debian: python3-numpy, python3-matplotlib)",
                          env=dict(os.environ, PYTHONPATH=shadow, PYTHONDONTWRITEBYTECODE="1"))

    def test_the_prefix_folder_is_made(self):
        prefix = os.path.join(self.dir, "out", "sub", "s")
        r = run_report(self.table, "--prefix", prefix, "--no-figure")
        self.assertEqual(0, r.returncode, r.stderr)
        self.assertTrue(os.path.isfile(prefix + ".summary.txt"))

    def test_nothing_passes_without_a_background(self):
        mip0 = self.write("zero.tsv", nan_table(hand_table(), "0.000000e+00"))
        nan = self.write("nan.tsv", nan_table(hand_table(), "nan"))
        none = self.write("none.json", json.dumps({"rows": 19, "background": {
            "mean": None, "sd": None, "pairs": 1, "state": "none", "weak_below": 30}}))
        old_none = self.write("old.json", json.dumps({"rows": 19, "background": {"mean": None, "sd": None, "pairs": 0}}))
        ok_state = self.write("ok.json", json.dumps({"background": {"mean": 0.5, "sd": 0.2, "pairs": 40, "state": "ok"}}))
        cases = [  # table, facts, what the summary says of the background, rows that meet the read criteria
            (mip0, none, "none: no usable pair of known polymorphisms was scored (1 pairs)", 11),
            (self.table, none, "none: no usable pair of known polymorphisms was scored (1 pairs)", 8),
            (mip0, old_none, "none: no usable pair of known polymorphisms was scored (0 pairs)", 11),
            (nan, None, "none: mip is nan in the table", 11),
            (nan, old_none, "none: no usable pair", 11),
        ]
        for table, facts, said, reads_ok in cases:
            args = [table, "--prefix", self.prefix, "--no-figure"] + (["--stats", facts] if facts else [])
            r = run_report(*args)
            self.assertEqual((0, ""), (r.returncode, r.stderr), args)
            self.assertEqual([], read_tsv(self.prefix + ".candidates.tsv"), args)
            self.assertIn("background MI:        " + said, r.stdout)
            self.assertIn("nothing passes", r.stdout)
            self.assertIn("passing:              0 (no background: %d rows meet the read criteria" % reads_ok, r.stdout)
            self.assertEqual(0, read_json(self.prefix + "_mqc.json")["data"]["r"]["candidates_passing"])
        # the run's own word holds: "ok" with numbers passes as usual, "weak" is said
        weak = self.write("weak.json", json.dumps({"background": {"mean": 0.5, "sd": 0.2, "pairs": 5,
                                                                  "state": "weak", "weak_below": 30}}))
        for facts in (ok_state, weak):
            r = run_report(self.table, "--stats", facts, "--prefix", self.prefix, "--no-figure")
            self.assertEqual(8, len(read_tsv(self.prefix + ".candidates.tsv")), facts)
            self.assertEqual(facts == weak, "weak: fewer than 30 pairs;" in r.stdout, r.stdout)


class Figure(unittest.TestCase):
    dir: str
    table: str  # the hand-made table
    nan: str    # the same with every computed mip nan
    empty: str  # a header alone
    """The figure reads without the README, hides nothing behind its legends
    and says when nothing can pass; making it prints nothing."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.table = write_file(cls.dir, "t.tsv", hand_table())
        cls.nan = write_file(cls.dir, "nan.tsv", nan_table(hand_table(), "nan"))
        cls.empty = write_file(cls.dir, "empty.tsv", "\t".join(HEADER) + "\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def figure(self, table, stats=None):
        report = load_report()
        args = report.parse_args([table, "--prefix", os.path.join(self.dir, "f")])
        th = report.Thresholds(args)
        t = report.read_table(table, th, True, io.StringIO())
        state = report.background_state(stats, t)
        fig = report.draw_figure(t, stats, state, th, "title")
        fig.canvas.draw()
        return fig

    def test_axes_speak_words_with_the_columns_in_brackets(self):
        fig = self.figure(self.table)
        labels = [ax.get_xlabel() for ax in fig.axes]
        for label, column in zip(labels, ("[mip]", "[type]", "[mi]", "[totN]")):
            self.assertTrue(label.endswith(" " + column), label)
            self.assertGreater(len(label.split()), 3, label)
        self.assertIn("p-value of the site's mean linkage (MI) against known SNP pairs", labels[0])

    def test_legends_hide_no_note_and_no_bar(self):
        stats = {"background": {"mean": 0.1, "sd": 0.05, "pairs": 40}}
        for table, facts in ((self.table, None), (self.table, stats), (self.nan, None), (self.empty, None)):
            fig = self.figure(table, facts)
            renderer = fig.canvas.get_renderer()
            for ax in fig.axes:
                legend = ax.get_legend()
                if legend is None:
                    continue
                box = legend.get_window_extent(renderer)
                for text in ax.texts:
                    self.assertFalse(box.overlaps(text.get_window_extent(renderer)), (table, text.get_text()))
                for patch in ax.patches:  # bars and the corners of step histograms
                    xy = patch.get_transform().transform(patch.get_path().vertices)
                    covered = [p for p in xy if box.contains(*p) and p[1] > ax.transData.transform((0, 0))[1] + 1]
                    self.assertEqual([], covered, (table, ax.get_title()))

    def test_the_figure_says_when_nothing_can_pass(self):
        fig = self.figure(self.nan)
        notes = [ax.get_legend().get_title().get_text() for ax in fig.axes if ax.get_legend()]
        self.assertTrue(any("no background" in n for n in notes), notes)
        weak = {"background": {"mean": 0.1, "sd": 0.05, "pairs": 4, "state": "weak"}}
        notes = [ax.get_legend().get_title().get_text() for ax in self.figure(self.table, weak).axes if ax.get_legend()]
        self.assertTrue(any("weak background" in n for n in notes), notes)
        r = run_report(self.nan, "--prefix", os.path.join(self.dir, "n"))
        self.assertEqual(0, r.returncode, r.stderr)

    def test_nothing_on_standard_error(self):
        env = dict(os.environ, MPLCONFIGDIR="/dev/null/unwritable")
        for table in (self.table, self.nan, self.empty):
            r = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "corvex-report"), table,
                                "--prefix", os.path.join(self.dir, "q")], capture_output=True, text=True, env=env)
            self.assertEqual((0, ""), (r.returncode, r.stderr), table)


class Interrupted(unittest.TestCase):
    """Stopped at random moments, a run leaves the previous outputs or the
    whole new set, never a mix, and no temporary."""

    def test_old_set_or_new_set(self):
        # bench/interrupt_soak.py does the same to corvex's table
        d = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, d)
        table = write_file(d, "t.tsv", hand_table())
        out = os.path.join(d, "out")
        os.mkdir(out)
        args = [sys.executable, os.path.join(SOURCE, "scripts", "corvex-report"), table, "--prefix",
                os.path.join(out, "r")]
        t0 = time.time()
        subprocess.run(args, check=True, capture_output=True)
        full = time.time() - t0
        new = snapshot(out)
        self.assertEqual(6, len(new))
        rng = random.Random(7)
        outcome = {"old": 0, "new": 0}
        for i in range(12):
            old = {}
            for name in new:
                old[name] = b"old %d %s\n" % (i, name.encode())
                with open(os.path.join(out, name), "wb") as fh:
                    fh.write(old[name])
            p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, full * 1.1))
            p.send_signal(signal.SIGINT)
            p.wait()
            now = snapshot(out)
            kind = "old" if now == old else "new" if now == new else "a mix"
            self.assertIn(kind, outcome, "run %d: %s" % (i, sorted(k for k in now if now[k] != new[k])))
            self.assertEqual([], leftovers(out), i)
            outcome[kind] += 1


class BundledExample(unittest.TestCase):
    """The demo through corvex and corvex-report, judged by the simulator's truth."""
    demo: str
    dir: str
    table: str
    stats: str
    prefix: str
    result: "subprocess.CompletedProcess[str]"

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

    def test_the_tables_columns_are_the_shared_header(self):
        # the Python programs read corvex's table by the one definition of its columns
        with open(self.table) as fh:
            self.assertEqual("\t".join(HEADER) + "\n", fh.readline())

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
    CORVEX, SOURCE = sys.argv[1], os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
