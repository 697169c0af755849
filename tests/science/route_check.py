#!/usr/bin/python3
"""The documented route from reads to editing candidates, judged by the
simulator's truth, for short and long reads.

For one read type (--reads) runs on SAMPLE_DIR:
  bcftools mpileup | bcftools view -i 'FMT/AD[0:1]>=3'    (the calls)
  corvex-candidates -v calls -a genes.gtf -k known.vcf.gz  (the list)
  corvex ... --stats                                       (the table)
  corvex-report --no-figure                                (the passing rows)
with the settings of READS (those of the README's routes), and prints the list's size, the ROC AUC of mip
(editing against unknown SNPs, as science_check.py computes it), and the
precision and recall of corvex-report's passing rows: the share of them that
are simulated editing sites, and the share of the simulated editing sites
among them. Exits 1 when a figure is below its floor, or when a line of the
list disagrees with the annotation or the truth (gene, strand, ifsnp; as
candidate_list_check.py checks it).

usage: route_check.py CORVEX CORVEX_CANDIDATES CORVEX_REPORT SAMPLE_DIR --reads short|ont|hifi
                      [--floor AUC] [--min-precision P] [--min-recall R] [--keep DIR]
"""

import argparse
import os
import sys
import tempfile
from typing import Any, Dict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import candidate_list_check  # noqa: E402
import science_check  # noqa: E402

AD3 = [["bcftools", "view", "-i", "FMT/AD[0:1]>=3"]]
# read type -> the BAM, the mpileup options beyond MPILEUP, and the options of
# corvex-candidates, corvex and corvex-report. Long reads: bcftools' platform
# profile, an allele-fraction filter against their sequencing errors, one
# read per molecule (-p 0), no depth limit (a long read is held over its whole
# span); ONT's errors also need a higher non-reference share in the report.
# HiFi reads are oriented (-s 1), so sites outside genes go on both strands.
READS: Dict[str, Dict[str, Any]] = {
    "short": {"bam": "sample.bam", "mpileup": candidate_list_check.STRICT, "candidates": [],
              "corvex": ["-s", "2"], "report": []},
    "ont": {"bam": "sample_ont.bam", "mpileup": ["-X", "ont", "-q", "20"], "candidates": ["--min-alt-frac", "0.08"],
            "corvex": ["-s", "0", "-p", "0", "--max-depth-per-file", "0", "--min-mapping-quality", "1"],
            "report": ["--min-nonref-frac", "0.15"]},
    "hifi": {"bam": "sample_hifi.bam", "mpileup": ["-X", "pacbio-ccs", "-q", "20"],
             "candidates": ["--min-alt-frac", "0.08", "--stranded"],
             "corvex": ["-s", "1", "-p", "0", "--max-depth-per-file", "0", "--min-mapping-quality", "1"],
             "report": []},
}


def editing_sites(sample):
    """(chr, pos) of every simulated editing site."""
    sites = set()
    for rows in candidate_list_check.truth_by_position(sample).values():
        for r in rows:
            if r["variant"] == "editing":
                sites.add((r["chr"], int(r["pos"])))
    return sites


def data_lines(path):
    """Lines of a file that are not comments."""
    with open(path) as fh:
        return sum(1 for line in fh if not line.startswith("#"))


def passing_rows(path):
    with open(path) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        return [dict(zip(header, line.rstrip("\n").split("\t"))) for line in fh if line.strip()]


def route(tools, sample, reads, workdir, bam=None):
    """Runs the route; returns its figures as a dict."""
    corvex, candidates, report = tools
    r = READS[reads]
    bam = bam or r["bam"]
    vcf, lst, table, stats = (os.path.join(workdir, n) for n in ("calls.vcf.gz", "candidates.list", "corvex.tsv",
                                                                 "corvex.json"))
    prefix = os.path.join(workdir, "report")
    for f in (vcf, lst, table, stats, prefix + ".candidates.tsv"):
        if os.path.exists(f):
            os.remove(f)  # never judge the output of an earlier run
    candidate_list_check.call_variants(sample, (r["mpileup"], AD3), vcf, bam)
    candidate_list_check.run([candidates, "-v", vcf, "-a", os.path.join(sample, "genes.gtf"),
                              "-k", os.path.join(sample, "known.vcf.gz"), "-f", os.path.join(sample, "ref.fa"),
                              "-o", lst] + r["candidates"], os.path.join(workdir, "candidates.stderr"))
    candidate_list_check.run([corvex, "-f", os.path.join(sample, "ref.fa"), "-l", lst, "-o", table, "--stats", stats]
                             + r["corvex"] + [os.path.join(sample, bam)], os.path.join(workdir, "corvex.stderr"))
    candidate_list_check.run(["/usr/bin/python3", report, table, "--stats", stats, "--prefix", prefix, "--no-figure"]
                             + r["report"],
                             os.path.join(workdir, "report.stderr"))
    lines = data_lines(lst)
    wrong = candidate_list_check.check_list(lst, sample, stranded="--stranded" in r["candidates"])
    mips = science_check.classify(science_check.read_table(table),
                                  science_check.read_truth(os.path.join(sample, "truth.tsv")))[0]
    truth = editing_sites(sample)
    passed = passing_rows(prefix + ".candidates.tsv")
    hits = [(p["chr"], int(p["coor"])) in truth for p in passed]
    found = {(p["chr"], int(p["coor"])) for p in passed} & truth
    return {"lines": lines, "wrong": wrong, "editing": len(mips["editing"]), "unknown_snp": len(mips["unknown_snp"]),
            "auc": science_check.roc_auc(mips["editing"], mips["unknown_snp"]),
            "passing": len(passed), "true": sum(hits), "precision": sum(hits) / len(passed) if passed else 0.0,
            "found": len(found), "sites": len(truth), "recall": len(found) / len(truth) if truth else 0.0}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corvex")
    ap.add_argument("candidates", help="the corvex-candidates binary")
    ap.add_argument("report", help="the corvex-report script")
    ap.add_argument("sample", help="a directory the simulator made")
    ap.add_argument("--reads", choices=sorted(READS), required=True)
    ap.add_argument("--bam", help="the alignments [by --reads: %s]" % ", ".join(
        "%s %s" % (k, v["bam"]) for k, v in sorted(READS.items())))
    ap.add_argument("--floor", type=float, default=0.0, help="lowest ROC AUC of mip that passes")
    ap.add_argument("--min-precision", type=float, default=0.0)
    ap.add_argument("--min-recall", type=float, default=0.0)
    ap.add_argument("--min-sites", type=int, default=10)
    ap.add_argument("--keep", help="directory to keep the calls, the list, the table and the report in")
    args = ap.parse_args()
    workdir = args.keep or tempfile.mkdtemp(prefix="corvex-route.")
    os.makedirs(workdir, exist_ok=True)
    f = route((args.corvex, args.candidates, args.report), args.sample, args.reads, workdir, args.bam)
    print("%s: list %d lines; ifsnp 0 with an MI value: editing %d, unknown SNP %d; ROC AUC of mip %.3f" % (
        args.reads, f["lines"], f["editing"], f["unknown_snp"], f["auc"]))
    print("%s: corvex-report passes %d rows, %d editing: precision %.3f; recall %d/%d = %.3f" % (
        args.reads, f["passing"], f["true"], f["precision"], f["found"], f["sites"], f["recall"]))
    failed = f["wrong"][:20]
    if f["editing"] < args.min_sites or f["unknown_snp"] < args.min_sites:
        failed.append("fewer than %d sites of a class have an MI value" % args.min_sites)
    for name, value, floor in (("AUC", f["auc"], args.floor), ("precision", f["precision"], args.min_precision),
                               ("recall", f["recall"], args.min_recall)):
        if not value >= floor:
            failed.append("%s %.3f below %.3f" % (name, value, floor))
    for line in failed:
        print("FAIL: " + line)
    print("PASS" if not failed else "FAILED")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
