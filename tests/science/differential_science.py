#!/usr/bin/python3
"""Differential editing against the simulator's truth.

usage: differential_science.py CORVEX WORKFLOW_DIR [--keep DIR]   (needs hisat2, snakemake, multiqc)

1. Counts drawn from the simulator's replicate model (3 vs 3 samples,
   unchanged and differential sites): p-values of unchanged sites are
   calibrated (the share under 0.05 near 5%), and the adjusted-p calls have
   the precision and recall of their floors.
2. The whole route on a small simulated cohort (simulate_sample.py --cohort,
   then the workflow with comparisons=ctrl:treat, one command): the calls
   kept as editing find the differential sites, and SNPs whose allele share
   moves between the conditions, which the test alone calls differential,
   are dropped by corvex's editing evidence.
Prints every figure; fails below a floor."""
import argparse
import math
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "scripts"))
sys.path.insert(0, HERE)
import differential_check  # noqa: E402
import simulate_sample  # noqa: E402

FAILURES = []


def floor(name, value, low=None, high=None):
    ok = (low is None or value >= low) and (high is None or value <= high)
    print("%-34s %.4f  (floor %s)%s" % (name, value, "%s-%s" % (low, high), "" if ok else "  FAIL"))
    if not ok:
        FAILURES.append(name)


def counts_check(differential):
    """The test on counts drawn from the replicate model."""
    rng = np.random.default_rng(20261225)
    in_b = np.array([False] * 3 + [True] * 3)
    same, changed = 3000, 300
    base = 0.05 + 0.75 * rng.beta(1.1, 1.8, same + changed)   # the simulator's editing levels
    other = base.copy()
    for i in range(same, same + changed):
        other[i] = simulate_sample.shifted(rng, base[i], 0.15, 0.35, 0.03, 0.95)
    levels = np.concatenate([simulate_sample.replicate_levels(rng, base, 0.02, 3),
                             simulate_sample.replicate_levels(rng, other, 0.02, 3)], axis=1)
    depth = rng.negative_binomial(4, 4 / (4 + 60.0), levels.shape)
    y = rng.binomial(depth, levels)
    r = differential.test_sites(y, depth, in_b, 10, 2)
    tested, hit = r.tested, r.tested & (r.padj < 0.05)
    truth = np.arange(same + changed) >= same
    p_null = r.p[tested & ~truth]
    print("counts: %d sites tested of %d; common dispersion %.4f (drawn 0.02)"
          % (tested.sum(), same + changed, r.common_rho))
    floor("null share of p < 0.05", float((p_null < 0.05).mean()), 0.03, 0.075)
    floor("null share of p < 0.01", float((p_null < 0.01).mean()), 0.002, 0.02)
    floor("precision (padj < 0.05)", float((hit & truth).sum() / max(1, hit.sum())), 0.85)
    floor("recall of tested", float((hit & truth).sum() / (tested & truth).sum()), 0.6)
    floor("false-positive rate, unchanged", float((hit & ~truth).sum() / (tested & ~truth).sum()), None, 0.01)
    within = (r.ci_low <= other - base) & (other - base <= r.ci_high)
    floor("95% interval holds the drawn diff", float(within[tested].mean()), 0.85)


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, **kw)


def route_check(corvex, workflow, work):
    """The whole route on six simulated samples: one workflow command on the
    simulator's sheet, which has a condition column."""
    run(["/usr/bin/python3", os.path.join(REPO, "scripts", "simulate_sample.py"), "--out", work, "--seed", "11",
         "--pairs", "40000", "--genes", "30", "--threads", "2", "--cohort", "ctrl:3,treat:3", "--no-jsam"])
    snakemake = ["snakemake", "-s", os.path.join(workflow, "Snakefile"), "-c", "2", "--config",
                 "corvex=" + corvex, "candidates=candidates.txt", "reference=ref.fa"]
    # a comparison naming a condition the sheet lacks stops the workflow with one line
    r = subprocess.run(snakemake + ["comparisons=ctrl:knockdown"], cwd=work, capture_output=True, text=True)
    want = ("corvex workflow: comparison ctrl:knockdown: condition knockdown has 0 sample(s) in the sheet's "
            "condition column; it needs differential_min_samples (2)")
    ours = [line for line in r.stderr.splitlines() if "corvex workflow" in line or "Traceback" in line]
    if r.returncode != 1 or ours != [want] or os.path.exists(os.path.join(work, "results")):
        FAILURES.append("the refusal of an unknown condition")
        print("unknown condition: status %d, %r" % (r.returncode, r.stderr))
    # two comparisons that would write one file
    with open(os.path.join(work, "samples.tsv")) as f, open(os.path.join(work, "clash.tsv"), "w") as g:
        rows = f.read().splitlines()
        conditions = ["x", "x_vs_y", "y_vs_z", "z", "z", "z"]
        g.write("\n".join([rows[0]] + [r.rsplit("\t", 1)[0] + "\t" + c for r, c in zip(rows[1:], conditions)]))
    r = subprocess.run(snakemake + ["samples=clash.tsv", "comparisons=x_vs_y:z x:y_vs_z", "differential_min_samples=1"],
                       cwd=work, capture_output=True, text=True)
    if r.returncode != 1 or not r.stderr.rstrip().endswith(
            "corvex workflow: comparisons: x:y_vs_z and another comparison both name "
            "results/differential_x_vs_y_vs_z"):
        FAILURES.append("the refusal of two comparisons of one name")
        print("one name: status %d, %r" % (r.returncode, r.stderr))
    run(snakemake + ["comparisons=ctrl:treat"], cwd=work, stderr=subprocess.DEVNULL)
    prefix = os.path.join(work, "results", "differential_ctrl_vs_treat")
    for ext in (".volcano.png", ".volcano.pdf", ".levels.png", ".levels.pdf", "_mqc.json"):
        if not os.path.getsize(prefix + ext):
            FAILURES.append("an empty " + prefix + ext)
    with open(os.path.join(work, "results", "multiqc_report.html"), encoding="utf-8") as f:
        if "corvex: differential editing, treat vs ctrl" not in f.read():
            FAILURES.append("the MultiQC section")
    # under the SLURM profile the comparison is a batch job sized from the cohort table
    r = subprocess.run(snakemake + ["comparisons=ctrl:treat", "--dry-run", "--forcerun", "differential",
                                    "--profile", os.path.join(workflow, "profiles", "slurm")],
                       cwd=work, capture_output=True, text=True)
    block = [b for b in r.stdout.split("\n\n") if "\nrule differential:" in "\n" + b]
    size_mb = os.path.getsize(os.path.join(work, "results", "cohort.tsv")) / 2**20
    want = "mem_mb=%d" % math.ceil(300 + 3 * size_mb)
    if r.returncode != 0 or len(block) != 1 or want not in block[0] or "runtime=" not in block[0]:
        FAILURES.append("the SLURM dry run of the comparison")
        print("SLURM dry run: status %d, %s" % (r.returncode, block or r.stdout[-2000:]))
    figures = differential_check.evaluate(differential_check.read_tsv(os.path.join(work, "cohort_truth.tsv")),
                                          differential_check.read_tsv(prefix + ".tsv"))
    print("route: %d differential sites, %d tested; %d calls, %d kept as editing; %d unchanged editing sites, "
          "%d SNPs (%d imbalanced) tested"
          % tuple(figures[k] for k in ("differential_sites", "differential_tested", "calls", "calls_kept_as_editing",
                                       "unchanged_tested", "snps_tested", "imbalanced_snps_tested")))
    floor("precision, kept as editing", figures["precision_kept"], 0.65)
    floor("recall of tested, kept as editing", figures["recall_kept_of_tested"], 0.45)
    floor("false-positive rate, unchanged", figures["fpr_unchanged"], None, 0.08)
    floor("null share of p < 0.05, route", figures["null_p_below_0.05"], None, 0.15)
    # the imbalance is there and the test alone takes it for a change
    floor("imbalanced SNPs called, test alone", figures["fpr_imbalanced_snps"], 0.2)
    floor("imbalanced SNPs called, kept as editing", figures["fpr_imbalanced_snps_kept"], None, 0.08)
    floor("SNPs called, kept as editing", figures["fpr_snps_kept"], None, 0.04)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("corvex")
    ap.add_argument("workflow")
    ap.add_argument("--keep", help="keep the simulated cohort here (emptied first)")
    args = ap.parse_args(argv)
    sys.path.insert(0, os.path.join(args.workflow, "scripts"))
    import differential
    counts_check(differential)
    if args.keep:
        shutil.rmtree(args.keep, ignore_errors=True)  # a fresh cohort: nothing of an earlier run
        os.makedirs(args.keep)
        route_check(os.path.abspath(args.corvex), os.path.abspath(args.workflow), os.path.abspath(args.keep))
    else:
        with tempfile.TemporaryDirectory() as work:
            route_check(os.path.abspath(args.corvex), os.path.abspath(args.workflow), work)
    if FAILURES:
        print("below the floor: %s" % ", ".join(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
