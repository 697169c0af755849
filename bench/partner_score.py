#!/usr/bin/python3
"""mip with and without --min-partner-alt on simulated samples against their
truth: the ROC AUC of mip (editing sites against unknown heterozygous SNPs,
as tests/science/science_check.py computes it) and the rows that
corvex-report's editing filter passes, with the share of true editing sites
among them (precision) and how many of the sample's editing rows they are
(recall).

usage: partner_score.py CORVEX SAMPLE_DIR BAM [--values 0,1,2,3] [-- CORVEX OPTIONS]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "science"))
import science_check  # noqa: E402


def main():
    argv = sys.argv[1:]
    extra = []
    if "--" in argv:
        extra, argv = argv[argv.index("--") + 1:], argv[:argv.index("--")]
    ap = argparse.ArgumentParser()
    ap.add_argument("corvex")
    ap.add_argument("sample")
    ap.add_argument("bam")
    ap.add_argument("--values", default="0,1,2,3")
    a = ap.parse_args(argv)
    truth = science_check.read_truth(os.path.join(a.sample, "truth.tsv"))
    by_site, by_pos = truth
    work = tempfile.mkdtemp()
    print("min_partner_alt\tAUC\tediting\tunknown_snp\tpassing\tediting_passing\tprecision\trecall\tbackground")
    for n in [int(x) for x in a.values.split(",")]:
        table, facts = os.path.join(work, "t.tsv"), os.path.join(work, "f.json")
        subprocess.run([a.corvex, "-f", os.path.join(a.sample, "ref.fa"), "-l", os.path.join(a.sample, "candidates.txt"),
                        "-o", table, "--stats", facts, "--min-partner-alt", str(n)] + extra
                       + [os.path.join(a.sample, a.bam)], check=True, capture_output=True)
        rows = science_check.read_table(table)
        cls = science_check.classify(rows, truth)[0]
        auc = science_check.roc_auc(cls["editing"], cls["unknown_snp"])
        prefix = os.path.join(work, "r")
        subprocess.run(["/usr/bin/python3", os.path.join(here, "..", "scripts", "corvex-report"), table, "--stats",
                        facts, "--prefix", prefix, "--no-figure"], check=True, capture_output=True)
        with open(prefix + ".candidates.tsv") as f:
            header = f.readline().rstrip("\n").split("\t")
            passing = [dict(zip(header, l.rstrip("\n").split("\t"))) for l in f if l.strip()]

        def kind(r):
            t = by_site.get((r["chr"], r["coor"], r["strand"]))
            if t is None:
                same = by_pos.get((r["chr"], r["coor"]), [])
                t = same[0] if len(same) == 1 else None
            return t["kind"] if t else None

        editing_rows = sum(1 for r in rows if kind(r) == "editing")
        hits = sum(1 for r in passing if kind(r) == "editing")
        bg = json.load(open(facts))["background"]
        print("%d\t%.3f\t%d\t%d\t%d\t%d\t%.3f\t%.3f\t%d (%s)" % (
            n, auc, len(cls["editing"]), len(cls["unknown_snp"]), len(passing), hits,
            hits / len(passing) if passing else float("nan"), hits / editing_rows if editing_rows else float("nan"),
            bg["pairs"], bg.get("state")))


if __name__ == "__main__":
    main()
