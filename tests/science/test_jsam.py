#!/usr/bin/python3
"""Tests of scripts/bam_to_jsam.py: hand-made alignments against expected
lines, and base counts at every candidate site of the demo sample against
samtools mpileup on the same BAM.

usage: test_jsam.py [SAMPLE_DIR]   (default: examples/demo)
"""

import collections
import os
import subprocess
import sys
import tempfile
import unittest
from typing import Any, Counter, DefaultDict

import pysam

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "bam_to_jsam.py")
SAMPLE = os.path.join(ROOT, "examples", "demo")

HEADER = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:1000\n"
# name, flag, pos, cigar, seq, expected (name, strand, bases, blocks) or None
CASES = [
    ("plain", 0, 11, "5M", "ACGTA", ("plain/1", "0", "ACGTA", "11:15")),
    ("clipped", 16, 21, "2S4M1S", "GGACGTT", ("clipped/1", "16", "ACGT", "21:24")),
    ("ins", 0, 31, "3M2I3M", "ACGTTGCA", ("ins/1", "0", "ACGGCA", "31:36")),
    ("del", 0, 41, "3M2D3M", "ACGGCA", ("del/1", "0", "ACGGCA", "41:43,46:48")),
    ("splice", 0, 51, "2M100N3M", "ACGTA", ("splice/1", "0", "ACGTA", "51:52,153:155")),
    ("eqx", 0, 61, "2=1X2=", "ACGTA", ("eqx/1", "0", "ACGTA", "61:65")),
    ("hard", 0, 71, "3H2M1I2M", "acgta", ("hard/1", "0", "ACTA", "71:74")),
    ("mate1", 0x1 | 0x2 | 0x40 | 0x20, 81, "3M", "ACG", ("mate1/1", "0", "ACG", "81:83")),
    ("mate2", 0x1 | 0x2 | 0x80 | 0x10, 91, "3M", "ACG", ("mate2/2", "16", "ACG", "91:93")),
    ("suppl", 0x800, 95, "3M", "ACG", ("suppl/1", "0", "ACG", "95:97")),
    ("unmapped", 0x4, 100, "*", "ACG", None),
    ("secondary", 0x100, 101, "3M", "ACG", None),
    ("qcfail", 0x200, 102, "3M", "ACG", None),
    ("dup", 0x400, 103, "3M", "ACG", None),
    ("improper", 0x1 | 0x40, 104, "3M", "ACG", None),
]


def jsam_lines(sam_text, tmp):
    sam = os.path.join(tmp, "in.sam")
    with open(sam, "w") as fh:
        fh.write(sam_text)
    out = os.path.join(tmp, "out.jsam")
    subprocess.run([sys.executable, SCRIPT, sam, out], check=True, capture_output=True)
    with open(out) as fh:
        return [line.rstrip("\n").split("\t") for line in fh]


class Cases(unittest.TestCase):
    def test_table(self):
        body = ""
        for name, flag, pos, cigar, seq, _ in CASES:
            rnext, pnext = ("=", pos) if flag & 1 else ("*", 0)
            body += "\t".join([name, str(flag), "c1", str(pos), "60", cigar, rnext, str(pnext), "0", seq,
                               "I" * len(seq)]) + "\n"
        with tempfile.TemporaryDirectory() as tmp:
            got = {f[0]: f for f in jsam_lines(HEADER + body, tmp)}
        want = {e[0]: e for *_, e in CASES if e}
        self.assertEqual(sorted(got), sorted(want))
        for key, (name, strand, bases, blocks) in want.items():
            f = got[key]
            with self.subTest(read=key):
                self.assertEqual(len(f), 20)
                self.assertTrue(all(f) and not any(" " in x for x in f))
                self.assertEqual((f[1], f[2], f[9], f[11]), (strand, "c1", bases, blocks))
                # block lengths add up to the bases
                span = sum(int(b.split(":")[1]) - int(b.split(":")[0]) + 1 for b in f[11].split(","))
                self.assertEqual(span, len(f[9]))


def mpileup_counts(sample, bam):
    sites = os.path.join(tempfile.mkdtemp(prefix="jsam-test."), "sites.bed")
    with open(os.path.join(sample, "candidates.txt")) as src, open(sites, "w") as dst:
        for line in src:
            if not line.startswith("#"):
                dst.write("\t".join(line.split("\t")[:3]) + "\n")
    out = subprocess.run(["samtools", "mpileup", "-B", "-Q", "0", "-q", "0", "-d", "1000000",
                          "--ff", "UNMAP,SECONDARY,QCFAIL,DUP", "-l", sites,
                          "-f", os.path.join(sample, "ref.fa"), bam],
                         check=True, capture_output=True, text=True).stdout
    counts = {}
    for line in out.splitlines():
        c, p, ref, _, bases = line.split("\t")[:5]
        k: Counter[str] = collections.Counter()
        i = 0
        while i < len(bases):
            ch = bases[i]
            if ch == "^":
                i += 2
                continue
            if ch in "+-":
                j = i + 1
                while bases[j].isdigit():
                    j += 1
                i = j + int(bases[i + 1:j])
                continue
            if ch in ".,":
                k[ref.upper()] += 1
            elif ch.upper() in "ACGT":
                k[ch.upper()] += 1
            i += 1
        counts[(c, int(p))] = k
    return counts


def jsam_counts(jsam, wanted):
    counts: DefaultDict[Any, Counter[str]] = collections.defaultdict(collections.Counter)
    with open(jsam) as fh:
        for line in fh:
            f = line.split("\t")
            c = f[2]
            bases = f[9]
            off = 0
            for blk in f[11].split(","):
                a, b = map(int, blk.split(":"))
                for p in range(a, b + 1):
                    if (c, p) in wanted and bases[off + p - a] in "ACGT":
                        counts[(c, p)][bases[off + p - a]] += 1
                off += b - a + 1
    return counts


class AgainstPileup(unittest.TestCase):
    def test_demo_bam(self):
        bam = os.path.join(SAMPLE, "sample.bam")
        with tempfile.TemporaryDirectory() as tmp:
            jsam = os.path.join(tmp, "s.jsam")
            subprocess.run([sys.executable, SCRIPT, bam, jsam], check=True, capture_output=True)
            pile = mpileup_counts(SAMPLE, bam)
            got = jsam_counts(jsam, set(pile))
        covered = [k for k, v in pile.items() if sum(v.values())]
        self.assertGreater(len(covered), 200)
        diff = [(k, dict(pile[k]), dict(got.get(k, {}))) for k in pile if pile[k] != got.get(k, collections.Counter())]
        self.assertEqual(diff[:5], [])

    def test_record_count(self):
        bam = os.path.join(SAMPLE, "sample.bam")
        n = int(subprocess.run(["samtools", "view", "-c", "-F", "0xF04", "-f", "0x2", bam],
                               check=True, capture_output=True, text=True).stdout)
        with tempfile.TemporaryDirectory() as tmp:
            jsam = os.path.join(tmp, "s.jsam")
            subprocess.run([sys.executable, SCRIPT, bam, jsam], check=True, capture_output=True)
            with open(jsam) as fh:
                self.assertEqual(sum(1 for _ in fh), n)


if __name__ == "__main__":
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        SAMPLE = os.path.abspath(sys.argv.pop(1))
    pysam  # the converter's own dependency: fail early when it is missing
    unittest.main()
