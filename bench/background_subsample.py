#!/usr/bin/python3
"""How many background values does mip need? Keeps a random share of the known
polymorphisms of a sample (the others get flag 0), runs corvex on each such
list a number of times, and prints, for each number of known sites kept, the
background values the runs had, the spread of mip over the repeats (per row
with an MI value, the standard deviation of mip across repeats; median and
90th percentile over rows), how far mip lies from the run with every known
site (median absolute difference) and the ROC AUC (editing against unknown
SNPs, by tests/science/science_check.py's rule).

usage: background_subsample.py CORVEX SAMPLE_DIR [--keep 2,4,8,...] [--repeats 10] [--seed 1] [-- OPTIONS]
"""
import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "science"))
import science_check  # noqa: E402


def run(corvex, sample, lines, options, work):
    path = os.path.join(work, "c.txt")
    with open(path, "w") as f:
        f.writelines(lines)
    out, facts = os.path.join(work, "t.tsv"), os.path.join(work, "f.json")
    subprocess.run([corvex, "-f", os.path.join(sample, "ref.fa"), "-l", path, "-o", out, "--stats", facts] + options
                   + [os.path.join(sample, "sample.bam")], capture_output=True, check=True)
    with open(facts) as f:
        pairs = json.load(f)["background"]["pairs"]
    return pairs, science_check.read_table(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("corvex")
    ap.add_argument("sample")
    ap.add_argument("--keep", default="1,2,3,4,6,8,12,16,24,32,64")
    ap.add_argument("--repeats", type=int, default=10)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("options", nargs="*")
    a = ap.parse_args()
    options = a.options or ["-s", "2"]
    truth = science_check.read_truth(os.path.join(a.sample, "truth.tsv"))
    lines = [l for l in open(os.path.join(a.sample, "candidates.txt")) if l.strip() and not l.startswith("#")]
    known = sorted({(l.split()[0], l.split()[2]) for l in lines if l.split()[4] == "1"})
    rng = random.Random(a.seed)
    work = tempfile.mkdtemp()

    def with_known(kept):
        out = []
        for l in lines:
            t = l.split()
            if t[4] == "1" and (t[0], t[2]) not in kept:
                t[4] = "0"
            out.append("\t".join(t) + "\n")
        return out

    def mips(rows):
        return {(r["chr"], r["coor"], r["strand"]): float(r["mip"]) for r in rows
                if r["ifsnp"] == "0" and int(r["ifmi"]) > 0}

    _, full_rows = run(a.corvex, a.sample, lines, options, work)
    full = mips(full_rows)
    print("known sites: %d; rows with MI: %d" % (len(known), len(full)))
    print("kept\tpairs(median,min-max)\tmip sd median\tmip sd p90\t|mip-full| median\tAUC median (min-max)")
    for k in [int(x) for x in a.keep.split(",")]:
        if k > len(known):
            continue
        per_row, pairs, aucs, dist = {}, [], [], []
        for _ in range(a.repeats):
            kept = set(rng.sample(known, k))
            n, rows = run(a.corvex, a.sample, with_known(kept), options, work)
            m = mips(rows)
            for key, v in m.items():
                per_row.setdefault(key, []).append(v)
                if key in full and v == v:
                    dist.append(abs(v - full[key]))
            cls = science_check.classify(rows, truth)[0]
            aucs.append(science_check.roc_auc(cls["editing"], cls["unknown_snp"]))
            pairs.append(n)
        sds = sorted(statistics.pstdev(v) for v in per_row.values() if len(v) == a.repeats and all(x == x for x in v))
        if not sds:
            print("%d\t-\tno mip" % k)
            continue
        aucs = [x for x in aucs if x == x]
        print("%d\t%d (%d-%d)\t%.4f\t%.4f\t%.4f\t%.3f (%.3f-%.3f)" % (
            k, statistics.median(pairs), min(pairs), max(pairs), statistics.median(sds), sds[int(0.9 * (len(sds) - 1))], statistics.median(dist) if dist else float("nan"),
            statistics.median(aucs) if aucs else float("nan"), min(aucs, default=float("nan")),
            max(aucs, default=float("nan"))))


if __name__ == "__main__":
    main()
