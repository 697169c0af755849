#!/usr/bin/python3
"""How well a differential table finds the simulator's differential editing
sites: precision and recall of its calls, false positives among unchanged
editing sites and among SNPs (all, and kept by corvex's editing evidence),
and the calibration of p on the unchanged sites.

usage: differential_check.py COHORT_TRUTH.tsv DIFFERENTIAL.tsv [--json OUT]

Sites are matched by chr, position and gene. A site counts as kept as
editing when the table's cohort call is 1."""
import argparse
import json
import sys
from typing import Any, Dict, List


def read_tsv(path):
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in f]


def share(part, whole):
    return part / whole if whole else float("nan")


def evaluate(truth_rows, table_rows):
    """The figures, as a dict (see the module's text)."""
    truth = {(r["chr"], r["pos"], r["gene"]): r for r in truth_rows}
    groups: Dict[str, List[Any]] = {"diff": [], "same": [], "snp": [], "snp_imbalanced": []}
    for row in table_rows:
        t = truth.get((row["chr"], row["coor"], row["gene"]))
        if t is None:
            continue
        hit = row["differential"] == "1"
        item = (hit, hit and row["call"] == "1", float(row["p"]))
        if t["variant"] == "editing":
            groups["diff" if t["differential"] == "1" else "same"].append(item)
        elif t["variant"] == "het_snp":
            groups["snp"].append(item)
            if t["imbalance"] == "1":
                groups["snp_imbalanced"].append(item)
    n_diff_truth = sum(1 for t in truth_rows if t["differential"] == "1")
    calls = [item for g in ("diff", "same", "snp") for item in groups[g]]
    calls += [(row["differential"] == "1", row["differential"] == "1" and row["call"] == "1", 0.0)
              for row in table_rows if (row["chr"], row["coor"], row["gene"]) not in truth]
    hits = sum(1 for h, _, _ in calls if h)
    kept = sum(1 for _, k, _ in calls if k)
    tp = sum(1 for h, _, _ in groups["diff"] if h)
    tp_kept = sum(1 for _, k, _ in groups["diff"] if k)
    null_p = [p for _, _, p in groups["same"]]
    return {
        "differential_sites": n_diff_truth,
        "differential_tested": len(groups["diff"]),
        "calls": hits,
        "precision": share(tp, hits),
        "recall_of_tested": share(tp, len(groups["diff"])),
        "recall": share(tp, n_diff_truth),
        "calls_kept_as_editing": kept,
        "precision_kept": share(tp_kept, kept),
        "recall_kept_of_tested": share(tp_kept, len(groups["diff"])),
        "unchanged_tested": len(groups["same"]),
        "fpr_unchanged": share(sum(1 for h, _, _ in groups["same"] if h), len(groups["same"])),
        "snps_tested": len(groups["snp"]),
        "fpr_snps": share(sum(1 for h, _, _ in groups["snp"] if h), len(groups["snp"])),
        "fpr_snps_kept": share(sum(1 for _, k, _ in groups["snp"] if k), len(groups["snp"])),
        "imbalanced_snps_tested": len(groups["snp_imbalanced"]),
        "fpr_imbalanced_snps": share(sum(1 for h, _, _ in groups["snp_imbalanced"] if h),
                                     len(groups["snp_imbalanced"])),
        "fpr_imbalanced_snps_kept": share(sum(1 for _, k, _ in groups["snp_imbalanced"] if k),
                                          len(groups["snp_imbalanced"])),
        "null_p_below_0.05": share(sum(1 for p in null_p if p < 0.05), len(null_p)),
        "null_p_below_0.01": share(sum(1 for p in null_p if p < 0.01), len(null_p)),
    }


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("truth")
    ap.add_argument("table")
    ap.add_argument("--json")
    args = ap.parse_args(argv)
    figures = evaluate(read_tsv(args.truth), read_tsv(args.table))
    for k, v in figures.items():
        print("%-28s %s" % (k, "%.4f" % v if isinstance(v, float) else v))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(figures, f, indent=1)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
