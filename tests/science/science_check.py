#!/usr/bin/python3
"""Does corvex tell RNA editing from genomic SNPs on a simulated sample?

Runs corvex on SAMPLE_DIR/sample.bam (stranded, -s 2), joins the table with
SAMPLE_DIR/truth.tsv, and among the candidates listed with ifsnp 0 that got
an MI value (ifmi > 0, mip >= 0) computes the ROC AUC of mip with the true
editing sites as positives and the unknown heterozygous SNPs as negatives.
Editing sites are independent of the haplotype, so they should get the lower
mip; the AUC is the probability that a random editing site has a lower mip
than a random unknown SNP, ties counting one half.

Exits 1 when the AUC is below --floor or when fewer than --min-sites sites of
either class have a value (a pipeline that computes no MI must not pass).

usage: science_check.py CORVEX SAMPLE_DIR [--floor 0.85] [--keep DIR] [-- CORVEX OPTIONS]
       science_check.py --table OUT.tsv SAMPLE_DIR   (judge an existing table)
"""

import argparse
import os
import subprocess
import sys
import tempfile
from typing import Dict, List, Tuple

def roc_auc(positives, negatives):
    """AUC for scores where LOWER means more likely positive; ties count 1/2.

    Mann-Whitney U over the pooled ranks, O(n log n)."""
    n_pos, n_neg = len(positives), len(negatives)
    if n_pos == 0 or n_neg == 0:
        return float("nan")
    pooled = sorted([(v, 1) for v in positives] + [(v, 0) for v in negatives])
    rank_sum_neg = 0.0
    i = 0
    while i < len(pooled):
        j = i
        while j < len(pooled) and pooled[j][0] == pooled[i][0]:
            j += 1
        mid_rank = (i + 1 + j) / 2.0  # ranks i+1 .. j share their mean
        rank_sum_neg += mid_rank * sum(1 for k in range(i, j) if pooled[k][1] == 0)
        i = j
    # U counts (pos, neg) pairs with neg above pos
    u = rank_sum_neg - n_neg * (n_neg + 1) / 2.0
    return u / (n_pos * n_neg)


def read_table(path):
    rows = []
    with open(path) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        missing = [c for c in ("chr", "coor", "strand", "ifsnp", "ifmi", "mip") if c not in header]
        if missing:
            raise ValueError("%s: no column %s" % (path, ", ".join(missing)))
        for line in fh:
            if line.strip():
                rows.append(dict(zip(header, line.rstrip("\n").split("\t"))))
    return rows


def read_truth(path):
    by_site: Dict[Tuple[str, str, str], Dict[str, str]] = {}
    by_pos: Dict[Tuple[str, str], List[Dict[str, str]]] = {}
    with open(path) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        for line in fh:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            by_site[(r["chr"], r["pos"], r["strand"])] = r
            by_pos.setdefault((r["chr"], r["pos"]), []).append(r)
    return by_site, by_pos


def classify(rows, truth):
    """mip of the ifsnp-0 rows with an MI value, split by true kind."""
    by_site, by_pos = truth
    out: Dict[str, List[float]] = {"editing": [], "unknown_snp": []}
    other = unmatched = 0
    for r in rows:
        try:
            ifsnp, ifmi, mip = int(r["ifsnp"]), float(r["ifmi"]), float(r["mip"])
        except ValueError:
            continue
        if ifsnp != 0 or not ifmi > 0 or not mip >= 0:  # mip is nan without a background
            continue
        t = by_site.get((r["chr"], r["coor"], r["strand"]))
        if t is None:
            same = by_pos.get((r["chr"], r["coor"]), [])
            t = same[0] if len(same) == 1 else None
        if t is None:
            unmatched += 1
        elif t["kind"] in out:
            out[t["kind"]].append(mip)
        else:
            other += 1
    return out, other, unmatched


def run_corvex(corvex, sample, bam, strand, workdir, extra):
    out = os.path.join(workdir, "corvex.tsv")
    err = os.path.join(workdir, "corvex.stderr")
    cmd = [corvex, "-f", os.path.join(sample, "ref.fa"), "-l", os.path.join(sample, "candidates.txt"),
           "-o", out, "-s", str(strand)] + extra + [os.path.join(sample, bam)]
    if os.path.exists(out):
        os.remove(out)  # never judge the table of an earlier run
    with open(err, "w") as fe:
        rc = subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=fe)
    if rc != 0:
        with open(err) as fe:
            sys.stderr.write(fe.read()[-2000:])
        raise SystemExit("corvex exited with %d: %s" % (rc, " ".join(cmd)))
    if not os.path.exists(out):
        raise SystemExit("corvex exited with 0 but wrote no table: %s" % " ".join(cmd))
    with open(err) as fe:
        for line in fe:
            if line.startswith("meanMI:"):
                print("corvex background: " + line.strip())
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corvex", nargs="?", help="corvex binary (omit with --table)")
    ap.add_argument("sample", help="directory with ref.fa, candidates.txt, truth.tsv, sample.bam")
    ap.add_argument("--floor", type=float, default=0.85)
    ap.add_argument("--min-sites", type=int, default=10)
    ap.add_argument("--bam", default="sample.bam")
    ap.add_argument("--strand", default="2", help="corvex -s value for the BAM (sample.bam: 2)")
    ap.add_argument("--table", help="judge this corvex table instead of running corvex")
    ap.add_argument("--keep", help="directory to keep corvex's table and stderr in")
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:  # science_check.py ... -- MORE CORVEX OPTIONS
        extra = argv[argv.index("--") + 1:]
        argv = argv[:argv.index("--")]
    args = ap.parse_args(argv)
    if args.table:
        table = args.table
    else:
        if not args.corvex:
            ap.error("give the corvex binary or --table")
        workdir = args.keep or tempfile.mkdtemp(prefix="corvex-science.")
        os.makedirs(workdir, exist_ok=True)
        table = run_corvex(args.corvex, args.sample, args.bam, args.strand, workdir, extra)
    try:
        rows = read_table(table)
    except (OSError, ValueError) as e:
        raise SystemExit("cannot read the table: %s" % e)
    mips, other, unmatched = classify(rows, read_truth(os.path.join(args.sample, "truth.tsv")))
    ed, sn = mips["editing"], mips["unknown_snp"]
    auc = roc_auc(ed, sn)

    def below(v):
        return sum(1 for x in v if x < 0.05)

    print("rows %d; ifsnp 0 with an MI value: editing %d, unknown SNP %d, other %d, not in truth %d" % (
        len(rows), len(ed), len(sn), other, unmatched))
    print("mip < 0.05: editing %d/%d, unknown SNP %d/%d" % (below(ed), len(ed), below(sn), len(sn)))
    print("ROC AUC of mip, editing vs unknown SNP: %.3f (floor %.2f)" % (auc, args.floor))
    if unmatched:
        print("FAIL: %d table rows match no candidate of the truth table" % unmatched)
        return 1
    if len(ed) < args.min_sites or len(sn) < args.min_sites:
        print("FAIL: fewer than %d sites of a class have an MI value" % args.min_sites)
        return 1
    if not auc >= args.floor:
        print("FAIL: AUC below the floor")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
