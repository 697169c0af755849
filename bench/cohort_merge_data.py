#!/usr/bin/python3
"""Seeded corvex tables of one candidate list for the cohort merge's measurements.

    bench/cohort_merge_data.py DIR [--samples 5] [--rows 1200000] [--seed 1]

Writes DIR/sNAME.tsv and DIR/sNAME.json for each sample: the same variants in
the same order, a third of them unscored, as corvex prints its columns.
"""
import argparse
import json
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from corvex_table import TABLE_HEADER  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("--samples", type=int, default=5)
    ap.add_argument("--rows", type=int, default=1200000)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    header = "\t".join(TABLE_HEADER) + "\n"
    for s in range(a.samples):
        rng = random.Random(a.seed * 1000 + s)
        name = "s%d" % (s + 1)
        with open(os.path.join(a.dir, name + ".tsv"), "w") as f:
            f.write(header)
            for i in range(a.rows):
                chrom = "chr%d" % (1 + i * 22 // a.rows)
                coor = 1000 + 37 * i
                counts = [rng.randrange(40) for _ in range(4)]
                tot = sum(counts)
                if rng.random() < 0.33 or tot == 0:
                    ifmi, mi, mip = "-1", "-1.000000", "-1.000000e+00"
                else:
                    ifmi, mi, mip = str(rng.randrange(1, 9)), "%f" % rng.random(), "%e" % rng.random()
                f.write("\t".join([chrom, str(coor), "+-#"[i % 3], str(i % 2), "G%d" % (i // 50),
                                   "A", "C", "G", "A", str(max(counts)), str(tot),
                                   "%f" % (max(counts) / tot if tot else 0), ifmi, mi, mip,
                                   "0.500000", "0", "0", "0.000000", "AG", *map(str, counts)]) + "\n")
        with open(os.path.join(a.dir, name + ".json"), "w") as f:
            json.dump({"background": {"mean": 0.5, "sd": 0.2, "pairs": 100}, "rows": a.rows}, f)


if __name__ == "__main__":
    main()
