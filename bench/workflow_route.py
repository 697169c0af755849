#!/usr/bin/python3
"""The cohort workflow's measured choices, on the bundled demo.

    bench/workflow_route.py [--corvex build/corvex] [--candidates build/corvex-candidates] [--work DIR]

1. combined_z threshold: the demo's reads split in two disjoint halves make a
   cohort of two; the route runs on two such splits (seeds 1 and 2). The
   threshold with the best F1 (editing sites against the rest, the
   simulator's truth) is chosen on split 1 and its precision and recall are
   measured on split 2. A call is combined_z below the threshold at a
   variant with ifsnp 0 whose reads pass the editing filter in one sample.
2. pooled against per-sample calls, on split 1: wall time, and per sample the
   editing sites of its candidate list and those it calls.
3. lanes: split 1's halves given as two files of one sample against the
   merged file, at corvex's depth limits of 250 and 20 per file.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DEMO = os.path.join(ROOT, "examples", "demo")


def run(cmd, cwd=None):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_tsv(path):
    with open(path) as f:
        rows = [line.rstrip("\n").split("\t") for line in f]
    return rows[0], rows[1:]


def editing_truth():
    header, rows = read_tsv(os.path.join(DEMO, "truth.tsv"))
    kind = header.index("variant")
    return {(r[0], r[1]) for r in rows if r[kind] == "editing"}


def workflow(work, samples, corvex, candidates, *config):
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "samples.tsv"), "w") as f:
        f.write("sample\talignments\tstrand\tpaired\n")
        for name, files in samples:
            f.write("%s\t%s\t2\t1\n" % (name, ",".join(files)))
    t0 = time.monotonic()
    run(["snakemake", "-s", os.path.join(ROOT, "workflow", "Snakefile"), "-c", "4", "-d", work, "--config",
         "corvex=" + corvex, "corvex_candidates=" + candidates, "reference=" + os.path.join(DEMO, "ref.fa"),
         "annotation=" + os.path.join(DEMO, "genes.gtf"), "known=" + os.path.join(DEMO, "known.vcf.gz"), *config])
    return time.monotonic() - t0


def scored_rows(cohort, names):
    """(site, combined_z, whether it can be called) of the cohort's rows with a combined_z."""
    header, rows = read_tsv(cohort)
    at = {c: i for i, c in enumerate(header)}
    out = []
    for r in rows:
        if r[at["combined_z"]] == "":
            continue
        reads_ok = False
        for n in names:
            nonref, tot = r[at[n + ".nonref"]], r[at[n + ".totN"]]
            if nonref not in ("",) and tot not in ("", "0"):
                k, t = int(nonref), int(tot)
                reads_ok = reads_ok or (k >= 3 and 20 * k >= t and 20 * k <= 19 * t)
        out.append(((r[0], r[1]), float(r[at["combined_z"]]), reads_ok and r[3] == "0"))
    return out


def precision_recall(rows, truth, threshold):
    called = {site for site, z, ok in rows if ok and z < threshold}
    positives = {site for site, _, _ in rows} & truth
    tp = len(called & truth)
    return tp, len(called), len(positives)


def halves(work, seed):
    a, b = os.path.join(work, "a%d.bam" % seed), os.path.join(work, "b%d.bam" % seed)
    run(["samtools", "view", "-b", "-s", "%d.5" % seed, "-U", b, "-o", a, os.path.join(DEMO, "sample.bam")])
    return a, b


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corvex", default=os.path.join(ROOT, "build", "corvex"))
    ap.add_argument("--candidates", default=os.path.join(ROOT, "build", "corvex-candidates"))
    ap.add_argument("--work")
    a = ap.parse_args()
    corvex, candidates = os.path.abspath(a.corvex), os.path.abspath(a.candidates)
    work = a.work or tempfile.mkdtemp(prefix="corvex-route-bench-")
    os.makedirs(work, exist_ok=True)
    truth = editing_truth()
    splits = {}
    for seed in (1, 2):
        ha, hb = halves(work, seed)
        wall = workflow(os.path.join(work, "pooled%d" % seed), [("A", [ha]), ("B", [hb])], corvex, candidates)
        splits[seed] = (scored_rows(os.path.join(work, "pooled%d" % seed, "results", "cohort.tsv"), "AB"), wall)
    print("1. combined_z threshold (two disjoint halves of the demo; positives: editing sites with a combined_z)")
    best = (0.0, -1.0)  # (threshold, F1): every F1 beats it
    for t in [x / 4 for x in range(-16, 5)]:
        tp, called, pos = precision_recall(splits[1][0], truth, t)
        f1 = 2 * tp / (called + pos) if called + pos else 0
        print("   split 1, z < %5.2f: %3d called, %3d editing of %d: precision %.3f recall %.3f F1 %.3f"
              % (t, called, tp, pos, tp / called if called else 0, tp / pos if pos else 0, f1))
        if f1 > best[1]:
            best = (t, f1)
    tp, called, pos = precision_recall(splits[2][0], truth, best[0])
    print("   chosen on split 1: z < %.2f; on split 2: %d called, %d editing of %d: precision %.3f, recall %.3f"
          % (best[0], called, tp, pos, tp / called, tp / pos))

    print("2. calls pooled against per sample (split 1)")
    ha, hb = os.path.join(work, "a1.bam"), os.path.join(work, "b1.bam")
    wall = workflow(os.path.join(work, "per1"), [("A", [ha]), ("B", [hb])], corvex, candidates, "calls=per_sample")
    for mode, d, w in (("pooled", "pooled1", splits[1][1]), ("per_sample", "per1", wall)):
        parts = []
        for name in "AB":
            header, rows = read_tsv(os.path.join(work, d, "results", name, "corvex.tsv"))
            listed = {(r[0], r[1]) for r in rows} & truth
            call = os.path.join(work, d, "results", name, "report", name + ".candidates.tsv")
            passing = {(r[0], r[1]) for r in read_tsv(call)[1]}
            parts.append("%s: %d rows, %d editing sites listed, %d passing of which %d editing"
                         % (name, len(rows), len(listed), len(passing), len(passing & truth)))
        print("   %-10s %.1f s wall; %s" % (mode, w, "; ".join(parts)))

    print("3. lanes: two files of one sample against the merged file")
    merged = os.path.join(work, "merged1.bam")
    run(["samtools", "merge", "-f", "-o", merged, ha, hb])
    for depth in ("250", "20"):
        tables = []
        for name, files in (("two", [ha, hb]), ("merged", [merged])):
            out = os.path.join(work, "lanes-%s-%s.tsv" % (name, depth))
            run([corvex, "-f", os.path.join(DEMO, "ref.fa"), "-l", os.path.join(DEMO, "candidates.txt"), "-s", "2",
                 "--max-depth-per-file", depth, "-o", out, *files])
            tables.append(read_tsv(out)[1])
        tot = 10  # totN
        differ = sum(1 for x, y in zip(*tables) if x[tot] != y[tot])
        more = sum(int(x[tot]) - int(y[tot]) for x, y in zip(*tables))
        print("   depth limit %s per file: %d of %d rows differ in totN; the two files count %d reads more in all"
              % (depth, differ, len(tables[0]), more))
    print("work folder: %s" % work)


if __name__ == "__main__":
    sys.exit(main())
