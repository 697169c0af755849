#!/usr/bin/python3
"""Writes a small but realistic RNA-seq-like sample into a folder:

  ref.fa (+ .fai)      three random chromosomes with lower-case stretches, N and R
  candidates.txt       candidate sites (chr, start, end, gene, flag, strand)
  sample.bam (+ .bai)  coordinate-sorted paired-end reads over the sites
  part1.bam, part2.bam the same fragments split over two files

The reads carry mismatches, alternative alleles at some sites, N, '=' and
ambiguity codes, insertions, deletions, introns, soft clips, overlapping
mates, improper pairs, single-end reads, unmapped mates, duplicates,
secondary, supplementary and QC-failed records, mapping qualities from 0 to
60, and one spot deeper than the pile-up depth limit.

usage: make_sample.py OUTDIR [FRAGMENTS [SEED]]
"""
import os
import random
import subprocess
import sys
from typing import List, Tuple

import pysam

out = sys.argv[1]
n_frag = int(sys.argv[2]) if len(sys.argv) > 2 else 12000
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 11)
os.makedirs(out, exist_ok=True)

chroms = [("chrA", 30000), ("chrB", 20000), ("chrC", 5000)]
ref = {}
for name, length in chroms:
    s = [rng.choice("ACGT") for _ in range(length)]
    for _ in range(length // 3000):  # soft-masked stretches
        b = rng.randrange(length - 200)
        for i in range(b, b + 200):
            s[i] = s[i].lower()
    for i in rng.sample(range(length), 5):
        s[i] = "N"
    s[rng.randrange(length)] = "R"
    ref[name] = "".join(s)
with open(os.path.join(out, "ref.fa"), "w") as f:
    for name, _ in chroms:
        f.write(">%s\n" % name)
        seq = ref[name]
        for i in range(0, len(seq), 60):
            f.write(seq[i:i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))

# Candidate sites on chrA and chrB (chrC has reads but no candidates); some
# positions carry both strands, the first and last base of chrA are sites.
sites = {}
lines = []
for name, length in chroms[:2]:
    picks = set(rng.sample(range(1, length + 1), 150 if name == "chrA" else 80))
    if name == "chrA":
        picks |= {1, length, 5030}
    for pos in sorted(picks, key=lambda _: rng.random()):
        gene = "g%d" % (pos // 2000)
        flag = 1 if rng.random() < 0.3 else 0
        strands = rng.choice(["+", "-", "#", "+-"])
        for st in strands:
            lines.append("%s\t%d\t%d\t%s\t%d\t%s\n" % (name, pos - 1, pos, gene, flag, st))
        if rng.random() < 0.4:  # an alternative allele shown by some reads
            sites[(name, pos - 1)] = (rng.choice("ACGT"), rng.choice([0.1, 0.3, 0.5]))
with open(os.path.join(out, "candidates.txt"), "w") as f:
    f.writelines(lines)

header = {"HD": {"VN": "1.6", "SO": "unsorted"},
          "SQ": [{"SN": n, "LN": l} for n, l in chroms],
          "RG": [{"ID": "rg1", "SM": "sim"}]}
tid = {n: i for i, (n, _) in enumerate(chroms)}


def read_bases(chrom, pos, rlen):
    """Aligned bases and CIGAR of one read starting at 0-based pos."""
    seq = ref[chrom]
    ops, bases = [], []
    if rng.random() < 0.05:
        k = rng.randint(1, 8)
        ops.append((4, k))
        bases += [rng.choice("ACGT") for _ in range(k)]
    p, left = pos, rlen - len(bases)
    while left > 0 and p < len(seq):
        run = min(left, rng.randint(10, 80), len(seq) - p)
        for i in range(p, p + run):
            b = seq[i].upper()
            alt = sites.get((chrom, i))
            if alt and rng.random() < alt[1]:
                b = alt[0]
            r = rng.random()
            if r < 0.01:
                b = rng.choice("ACGT")
            elif r < 0.015:
                b = "N"
            elif r < 0.02:
                b = "="
            elif r < 0.022:
                b = rng.choice("RYKM")
            bases.append(b)
        ops.append((0, run))
        p += run
        left -= run
        if left <= 5 or p >= len(seq) - 5:
            continue
        r = rng.random()
        if r < 0.04:
            k = rng.randint(1, 3)
            ops.append((1, k))
            bases += [rng.choice("ACGT") for _ in range(k)]
            left -= k
        elif r < 0.08:
            k = rng.randint(1, 3)
            ops.append((2, k))
            p += k
        elif r < 0.12:
            k = min(rng.randint(100, 1500), len(seq) - p - 10)
            if k > 0:
                ops.append((3, k))
                p += k
    while ops and ops[-1][0] != 0:  # end on an aligned block
        op, k = ops.pop()
        if op == 1:
            del bases[-k:]
    merged: List[Tuple[int, int]] = []
    for op, k in ops:
        if merged and merged[-1][0] == op:
            merged[-1] = (op, merged[-1][1] + k)
        else:
            merged.append((op, k))
    return "".join(bases), merged, p


def segment(name, chrom, pos, rlen, flag, mapq):
    a = pysam.AlignedSegment()
    a.query_name = name
    seq, cigar, end = read_bases(chrom, pos, rlen)
    a.query_sequence = seq
    a.flag = flag
    a.reference_id = tid[chrom]
    a.reference_start = pos
    a.mapping_quality = mapq
    a.cigartuples = cigar
    a.query_qualities = pysam.qualitystring_to_array("".join(chr(33 + rng.randint(2, 40)) for _ in seq))
    a.set_tag("RG", "rg1")
    return a


records = []  # (fragment number, segment)
for i in range(n_frag):
    r = rng.random()
    chrom = chroms[0][0] if r < 0.55 else chroms[1][0] if r < 0.9 else chroms[2][0]
    length = dict(chroms)[chrom]
    rlen = rng.choice([75, 75, 75, 100, 50])
    flen = max(rlen - 20, min(500, int(rng.gauss(240, 70))))
    start = rng.randrange(0, length - flen - 1)
    if i < 400:  # a spot deeper than 250 reads
        chrom, start, flen = "chrA", 5000 + rng.randrange(20), rlen + rng.randrange(100)
    name = "SIM:1:FCX:%d:%d:%d" % (i % 4 + 1, rng.randrange(1, 30000), i)
    mapq = rng.choice([0, 1, 3, 20, 60, 60, 60, 60])
    extra = 0
    r = rng.random()
    if r < 0.02:
        extra |= 0x400
    elif r < 0.03:
        extra |= 0x200
    if rng.random() < 0.04:  # single-end read
        flag = (0x10 if rng.random() < 0.5 else 0) | extra | (0x2 if rng.random() < 0.3 else 0)
        records.append((i, segment(name, chrom, start, rlen, flag, mapq)))
        continue
    proper = 0x2 if rng.random() < 0.9 else 0
    fwd_first = rng.random() < 0.5
    mate_pos = start + flen - rlen
    r1 = 0x1 | 0x40 | proper | extra | (0 if fwd_first else 0x10) | (0x20 if fwd_first else 0)
    r2 = 0x1 | 0x80 | proper | extra | (0x10 if fwd_first else 0) | (0 if fwd_first else 0x20)
    p1, p2 = (start, mate_pos) if fwd_first else (mate_pos, start)
    if rng.random() < 0.01:  # second mate unmapped, placed at the first
        records.append((i, segment(name, chrom, p1, rlen, (r1 | 0x8) & ~0x2, mapq)))
        u = segment(name, chrom, p1, rlen, (r2 | 0x4) & ~0x2, 0)
        u.cigartuples = None
        records.append((i, u))
        continue
    records.append((i, segment(name, chrom, p1, rlen, r1, mapq)))
    records.append((i, segment(name, chrom, p2, rlen, r2, mapq)))
    r = rng.random()
    if r < 0.02:
        records.append((i, segment(name, chrom, rng.randrange(length - rlen), rlen, r1 | 0x100, 0)))
    elif r < 0.03:
        other = rng.choice(chroms)
        records.append((i, segment(name, other[0], rng.randrange(other[1] - rlen), rlen, r2 | 0x800, 30)))


def write_sorted(path, recs):
    raw = path + ".unsorted.bam"
    with pysam.AlignmentFile(raw, "wb", header=header) as f:
        for _, a in recs:
            f.write(a)
    subprocess.run(["samtools", "sort", "--no-PG", "-o", path, raw], check=True, stderr=subprocess.DEVNULL)
    os.remove(raw)
    subprocess.run(["samtools", "index", path], check=True)


write_sorted(os.path.join(out, "sample.bam"), records)
write_sorted(os.path.join(out, "part1.bam"), [x for x in records if x[0] % 3 != 0])
write_sorted(os.path.join(out, "part2.bam"), [x for x in records if x[0] % 3 == 0])
