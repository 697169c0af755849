#!/usr/bin/python3
"""Differential editing on a larger simulated cohort, through the workflow.

    bench/differential_cohort.py DIR CORVEX [--samples 5] [--pairs 200000]
                                 [--genes 100] [--seed 21] [--cores 4]

Simulates SAMPLES vs SAMPLES samples (scripts/simulate_sample.py --cohort),
runs the workflow with comparisons=ctrl:treat under /usr/bin/time, and prints
the figures of tests/science/differential_check.py for the table, with the
differential step's time and peak memory from its log-free rerun.
"""
import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "science"))
import differential_check  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("dir")
    ap.add_argument("corvex")
    ap.add_argument("--samples", type=int, default=5)
    ap.add_argument("--pairs", type=int, default=200000)
    ap.add_argument("--genes", type=int, default=100)
    ap.add_argument("--seed", type=int, default=21)
    ap.add_argument("--cores", type=int, default=4)
    a = ap.parse_args()
    work = os.path.abspath(a.dir)
    if not os.path.exists(os.path.join(work, "samples.tsv")):
        subprocess.run(["/usr/bin/python3", os.path.join(REPO, "scripts", "simulate_sample.py"), "--out", work,
                        "--seed", str(a.seed), "--pairs", str(a.pairs), "--genes", str(a.genes),
                        "--threads", str(a.cores), "--cohort", "ctrl:%d,treat:%d" % (a.samples, a.samples),
                        "--no-jsam"], check=True)
    subprocess.run(["snakemake", "-s", os.path.join(REPO, "workflow", "Snakefile"), "-c", str(a.cores), "-q",
                    "--config", "corvex=" + os.path.abspath(a.corvex), "candidates=candidates.txt",
                    "reference=ref.fa", "comparisons=ctrl:treat"], cwd=work, check=True)
    names = ["ctrl%d" % (i + 1) for i in range(a.samples)], ["treat%d" % (i + 1) for i in range(a.samples)]
    timing = os.path.join(work, "differential.time")
    with open(timing, "w") as err:
        subprocess.run(["/usr/bin/time", "-v", "/usr/bin/python3",
                        os.path.join(REPO, "workflow", "scripts", "differential.py"), "--cohort",
                        "results/cohort.tsv", "--group", "ctrl", ",".join(names[0]), "--group", "treat",
                        ",".join(names[1]), "--prefix", "bench/differential_ctrl_vs_treat"],
                       cwd=work, check=True, stderr=err)
    with open(timing) as f:
        for line in f:
            if "Elapsed" in line or "Maximum resident" in line or line.startswith("differential.py"):
                print(line.strip())
    figures = differential_check.evaluate(
        differential_check.read_tsv(os.path.join(work, "cohort_truth.tsv")),
        differential_check.read_tsv(os.path.join(work, "results", "differential_ctrl_vs_treat.tsv")))
    for k, v in figures.items():
        print("%-28s %s" % (k, "%.4f" % v if isinstance(v, float) else v))


if __name__ == "__main__":
    main()
