#!/usr/bin/python3
"""How many background values does mip need? Keeps a random share of the known
polymorphisms of a sample (the others get flag 0), runs corvex on each such
list a number of times, and prints, by the number of background values the
runs had, how far mip of the flag-0 rows lies from the run with every known
polymorphism (median and 90th percentile of the absolute difference, medians
over runs), the share of those rows whose call at mip < 0.05 flips, and the
ROC AUC (editing against unknown SNPs, by tests/science/science_check.py's
rule).

usage: background_subsample.py CORVEX SAMPLE_DIR [--keep 2,4,8,...] [--repeats 10] [--seed 1] [--bins 0,2,5,...]
                               [OPTIONS...]  (corvex options; -s 2 unless given)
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
    ap.add_argument("--bins", default="0,2,5,10,20,30,50,100,200", help="background values: edges of the bins")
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
    print("known sites: %d; rows of flag 0 with MI: %d" % (len(known), len(full)))
    runs = []  # (background values, |mip - full| per row, share of rows whose mip < 0.05 call flips, AUC)
    for k in [int(x) for x in a.keep.split(",")]:
        for _ in range(a.repeats):
            kept = set(rng.sample(known, min(k, len(known))))
            n, rows = run(a.corvex, a.sample, with_known(kept), options, work)
            m = mips(rows)
            dist = sorted(abs(v - full[key]) for key, v in m.items() if key in full and v == v)
            flips = sum(1 for key, v in m.items() if key in full and v == v and (v < 0.05) != (full[key] < 0.05))
            cls = science_check.classify(rows, truth)[0]
            runs.append((n, dist, flips / len(full), science_check.roc_auc(cls["editing"], cls["unknown_snp"])))
    print("values\truns\t|mip-full| median\t|mip-full| p90\tcalls flipped (mip<0.05), median (max)\tAUC median (min-max)")
    edges = [int(x) for x in a.bins.split(",")]
    for lo, hi in zip(edges, edges[1:] + [1 << 30]):
        sel = [r for r in runs if lo <= r[0] < hi]
        if not sel:
            continue
        usable = [r for r in sel if r[1]]
        if not usable:
            print("%d-%d\t%d\tno mip" % (lo, hi - 1, len(sel)))
            continue
        med = statistics.median(statistics.median(r[1]) for r in usable)
        p90 = statistics.median(r[1][int(0.9 * (len(r[1]) - 1))] for r in usable)
        flip_shares = [r[2] for r in usable]
        aucs = [r[3] for r in usable if r[3] == r[3]]
        print("%d-%s\t%d\t%.4f\t%.4f\t%.3f (%.3f)\t%.3f (%.3f-%.3f)" % (
            lo, hi - 1 if hi < (1 << 30) else "", len(sel), med, p90, statistics.median(flip_shares), max(flip_shares),
            statistics.median(aucs), min(aucs), max(aucs)))


if __name__ == "__main__":
    main()
