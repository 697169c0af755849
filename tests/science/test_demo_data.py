#!/usr/bin/python3
"""The bundled sample holds what corvex's tests and demo rely on: a
well-formed sorted candidate list with its gzip copy, a truth row for every
line that agrees with the reference, and BAMs with the record kinds the
read filter must handle.

usage: test_demo_data.py [SAMPLE_DIR]   (default: examples/demo)
"""

import collections
import gzip
import os
import sys
import unittest
from typing import Counter

import pysam

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "examples", "demo")
COMP = str.maketrans("ACGT", "TGCA")


def lines(path):
    with open(path) as fh:
        return [line.rstrip("\n") for line in fh]


class CandidateList(unittest.TestCase):
    def setUp(self):
        self.fai = [line.split("\t") for line in lines(os.path.join(SAMPLE, "ref.fa.fai"))]
        self.cands = [line.split("\t") for line in lines(os.path.join(SAMPLE, "candidates.txt"))
                      if not line.startswith("#")]

    def test_fields(self):
        lengths = {f[0]: int(f[1]) for f in self.fai}
        for f in self.cands:
            with self.subTest(line=f):
                self.assertEqual(len(f), 6)
                chrom, start, end, gene, ifsnp, strand = f
                self.assertEqual(int(end), int(start) + 1)
                self.assertTrue(1 <= int(end) <= lengths[chrom])
                self.assertIn(ifsnp, ("0", "1"))
                self.assertIn(strand, ("+", "-", "#"))
                self.assertEqual(gene == "Inte", strand == "#")

    def test_sorted_in_fasta_order(self):
        order = {f[0]: i for i, f in enumerate(self.fai)}
        keys = [(order[f[0]], int(f[2])) for f in self.cands]
        self.assertEqual(keys, sorted(keys))

    def test_gzip_copy(self):
        with gzip.open(os.path.join(SAMPLE, "candidates.txt.gz"), "rt") as fh:
            self.assertEqual(fh.read().splitlines(), lines(os.path.join(SAMPLE, "candidates.txt")))

    def test_edge_cases_present(self):
        lengths = {f[0]: int(f[1]) for f in self.fai}
        ends = collections.Counter((f[0], int(f[2])) for f in self.cands)
        cases = [
            ("a chromosome name over 20 characters", any(len(f[0]) > 20 for f in self.cands)),
            ("a gene name over 29 characters", any(len(f[3]) > 29 for f in self.cands)),
            ("a site listed on both strands", any(n == 2 for n in ends.values())),
            ("the first base of a chromosome", any(int(f[2]) == 1 for f in self.cands)),
            ("the last base of a chromosome", any(int(f[2]) == lengths[f[0]] for f in self.cands)),
            ("both flags", {f[4] for f in self.cands} == {"0", "1"}),
            ("all three strands", {f[5] for f in self.cands} == {"+", "-", "#"}),
        ]
        for name, ok in cases:
            with self.subTest(case=name):
                self.assertTrue(ok)


class Truth(unittest.TestCase):
    def test_one_row_per_line_matching_the_reference(self):
        cands = [line.split("\t") for line in lines(os.path.join(SAMPLE, "candidates.txt"))
                 if not line.startswith("#")]
        head, *rows = [line.split("\t") for line in lines(os.path.join(SAMPLE, "truth.tsv"))]
        rows = [dict(zip(head, r)) for r in rows]
        self.assertEqual([(c[0], c[2], c[5], c[3], c[4]) for c in cands],
                         [(r["chr"], r["pos"], r["strand"], r["gene"], r["ifsnp"]) for r in rows])
        ref = pysam.FastaFile(os.path.join(SAMPLE, "ref.fa"))
        kinds = collections.Counter(r["kind"] for r in rows)
        for k in ("known_snp", "unknown_snp", "hom_snp", "editing", "noise", "inte"):
            self.assertGreater(kinds[k], 0, k)
        low = 0
        for r in rows:
            base = ref.fetch(r["chr"], int(r["pos"]) - 1, int(r["pos"]))
            low += base.islower()
            with self.subTest(site=(r["chr"], r["pos"], r["kind"])):
                self.assertEqual(base.upper(), r["ref"])
                if r["kind"] == "editing":
                    # A-to-I on the transcribed strand
                    self.assertEqual((r["ref"], r["alt"]), ("A", "G") if r["strand"] == "+" else ("T", "C"))
                    self.assertTrue(0.05 <= float(r["level"]) <= 0.8)
                if r["kind"] in ("known_snp", "unknown_snp"):
                    self.assertIn(r["phase"], ("A", "B"))
                    self.assertNotEqual(r["alt"], r["ref"])
        self.assertGreater(low, 0, "no candidate in soft-masked sequence")


class Reads(unittest.TestCase):
    def census(self, name):
        c: Counter[str] = collections.Counter()
        with pysam.AlignmentFile(os.path.join(SAMPLE, name)) as f:
            self.assertEqual(f.header.to_dict()["HD"]["SO"], "coordinate")
            for a in f:
                for bit, label in ((0x1, "paired"), (0x2, "proper"), (0x4, "unmapped"), (0x10, "reverse"),
                                   (0x100, "secondary"), (0x200, "qcfail"), (0x400, "duplicate")):
                    c[label] += bool(a.flag & bit)
                if a.cigartuples:
                    for op, label in ((1, "insertion"), (2, "deletion"), (3, "splice"), (4, "softclip")):
                        c[label] += any(o == op for o, _ in a.cigartuples)
                c["records"] += 1
        return c

    def test_paired_stranded(self):
        c = self.census("sample.bam")
        for label in ("proper", "unmapped", "secondary", "qcfail", "duplicate", "insertion", "deletion",
                      "splice", "softclip"):
            with self.subTest(kind=label):
                self.assertGreater(c[label], 0)
        self.assertEqual(c["paired"], c["records"])

    def test_single_end(self):
        c = self.census("sample_se.bam")
        self.assertEqual(c["paired"], 0)
        self.assertGreater(c["splice"], 0)
        self.assertGreater(c["reverse"], c["records"] // 3)

    def test_read_one_antisense(self):
        # in a + gene read 1 maps to the reverse strand (corvex -s 2)
        head, *rows = [line.split("\t") for line in lines(os.path.join(SAMPLE, "genes.tsv"))]
        plus = [dict(zip(head, r)) for r in rows if r[2] == "+" and r[7] == "1"]
        votes: Counter[bool] = collections.Counter()
        with pysam.AlignmentFile(os.path.join(SAMPLE, "sample.bam")) as f:
            for g in plus:
                for a in f.fetch(g["chr"], int(g["start"]), int(g["end"])):
                    if a.is_proper_pair and a.is_read1 and not a.is_secondary:
                        votes[a.is_reverse] += 1
        self.assertGreater(votes[True], 20 * votes[False])


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SAMPLE = os.path.abspath(sys.argv.pop(1))
    unittest.main()
