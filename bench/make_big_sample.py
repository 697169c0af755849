#!/usr/bin/python3
"""A large, plain sample for timing: two random chromosomes, a candidate site
every ~80 bp, and paired 2x100 reads (proper pairs, ~1% mismatches, an
alternative allele at a third of the sites), coordinate-sorted.

usage: make_big_sample.py OUTDIR [FRAGMENTS [CHROM_LENGTH]]
"""
import os
import subprocess
import sys

import numpy as np

out = sys.argv[1]
n_frag = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
clen = int(sys.argv[3]) if len(sys.argv) > 3 else 5_000_000
rng = np.random.default_rng(5)
os.makedirs(out, exist_ok=True)
names = ["chr1", "chr2"]
alphabet = np.frombuffer(b"ACGT", dtype=np.uint8)
refs = [alphabet[rng.integers(0, 4, clen)] for _ in names]
with open(os.path.join(out, "ref.fa"), "wb") as f:
    for n, s in zip(names, refs):
        f.write(b">" + n.encode() + b"\n")
        b = s.tobytes()
        for i in range(0, len(b), 60):
            f.write(b[i:i + 60] + b"\n")
subprocess.run(["samtools", "faidx", os.path.join(out, "ref.fa")], check=True)

alts = []
with open(os.path.join(out, "candidates.txt"), "w") as f:
    for c, n in enumerate(names):
        pos = np.unique(rng.integers(1, clen + 1, clen // 80))
        alt = np.zeros(clen, dtype=bool)
        alt[pos[rng.random(len(pos)) < 0.33] - 1] = True
        alts.append(alt)
        strands = rng.choice(np.array(list("+-#")), len(pos))
        flags = (rng.random(len(pos)) < 0.3).astype(int)
        for p, s, fl in zip(pos, strands, flags):
            f.write("%s\t%d\t%d\tg%d\t%d\t%s\n" % (n, p - 1, p, p // 20000, fl, s))

rlen = 100
chrom = rng.integers(0, 2, n_frag)
flen = np.clip(rng.normal(300, 50, n_frag).astype(int), rlen, 600)
start = rng.integers(0, clen - 700, n_frag)
fwd_first = rng.random(n_frag) < 0.5
qual = "I" * rlen
lines = []
for i in range(n_frag):
    c = chrom[i]
    p1, p2 = int(start[i]), int(start[i] + flen[i] - rlen)
    name = "SIMX:1:FC123ABXX:%d:%d:%d" % (i % 8 + 1, i // 8 % 30000, i)
    tl = int(flen[i])
    left, right = (0x40, 0x80) if fwd_first[i] else (0x80, 0x40)
    for mate, p, rev in ((left, p1, False), (right, p2, True)):
        seq = refs[c][p:p + rlen].copy()
        a = alts[c][p:p + rlen]
        if a.any():
            flip = a & (rng.random(rlen) < 0.5)
            seq[flip] = alphabet[(np.searchsorted(alphabet, seq[flip]) + 2) % 4]
        err = rng.random(rlen) < 0.01
        if err.any():
            seq[err] = alphabet[rng.integers(0, 4, int(err.sum()))]
        flag = 0x1 | 0x2 | mate | (0x10 if rev else 0) | (0x20 if not rev else 0)
        other = p2 if p == p1 else p1
        lines.append((c, p, "%s\t%d\t%s\t%d\t60\t%dM\t=\t%d\t%d\t%s\t%s\n" % (
            name, flag, names[c], p + 1, rlen, other + 1, tl if p == p1 else -tl, seq.tobytes().decode(), qual)))
lines.sort(key=lambda x: (x[0], x[1]))
sam = os.path.join(out, "big.sam")
with open(sam, "w") as f:
    f.write("@HD\tVN:1.6\tSO:coordinate\n")
    for n in names:
        f.write("@SQ\tSN:%s\tLN:%d\n" % (n, clen))
    for _, _, l in lines:
        f.write(l)
subprocess.run(["samtools", "view", "-@", "4", "-b", "-o", os.path.join(out, "big.bam"), sam], check=True)
os.remove(sam)
