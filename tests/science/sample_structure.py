#!/usr/bin/python3
"""Check that a simulated sample has the structure the MI method relies on,
independently of corvex: read the BAM with pysam, collect the base each
fragment shows at every true heterozygous SNP and editing site, and compute
the mutual information of every two sites covered by the same fragment.

Asserts that
  * pairs of heterozygous SNPs are linked: most fragments show the two
    alleles in the simulated phase, and their MI is high;
  * editing sites are independent of neighbouring SNPs: their MI is low;
and reports the ROC AUC that a plain mean-MI-with-known-SNPs score reaches
for editing (positive) against unknown SNPs, the figure corvex should come
close to.

usage: sample_structure.py SAMPLE_DIR [--bam sample.bam] [--min-joint 10]
"""

import argparse
import collections
import math
import os
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from science_check import roc_auc  # noqa: E402

SKIP = 0x4 | 0x100 | 0x200 | 0x400


def read_truth(path):
    sites = {}
    with open(path) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        for line in fh:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            if r["variant"] not in ("het_snp", "editing"):
                continue
            key = (r["chr"], int(r["pos"]) - 1)
            sites.setdefault(key, r)  # sites listed on both strands: one entry
    return sites


def fragment_alleles(bam, sites):
    """{fragment name: {site: base}} for the sites of each chromosome."""
    by_chrom = collections.defaultdict(set)
    for c, p in sites:
        by_chrom[c].add(p)
    frags = collections.defaultdict(dict)
    with pysam.AlignmentFile(bam) as f:
        for c, ps in by_chrom.items():
            lo, hi = min(ps), max(ps) + 1
            for aln in f.fetch(c, lo, hi):
                if aln.flag & SKIP or (aln.flag & 1 and not aln.flag & 2):
                    continue
                seq = aln.query_sequence
                key = aln.query_name
                for q, r in aln.get_aligned_pairs(matches_only=True):
                    if r in ps:
                        frags[key][(c, r)] = seq[q]
    return frags


def mutual_information(table):
    n = sum(table.values())
    px = collections.Counter()
    py = collections.Counter()
    for (x, y), k in table.items():
        px[x] += k
        py[y] += k
    mi = 0.0
    for (x, y), k in table.items():
        mi += k / n * math.log2(k * n / (px[x] * py[y]))
    return mi


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sample")
    ap.add_argument("--bam", default="sample.bam")
    ap.add_argument("--min-joint", type=int, default=10)
    args = ap.parse_args()
    sites = read_truth(os.path.join(args.sample, "truth.tsv"))
    frags = fragment_alleles(os.path.join(args.sample, args.bam), sites)
    joint = collections.defaultdict(collections.Counter)
    for alleles in frags.values():
        keys = sorted(alleles)
        for i in range(len(keys)):
            for j in range(i + 1, len(keys)):
                joint[(keys[i], keys[j])][(alleles[keys[i]], alleles[keys[j]])] += 1

    snp_snp, edit_snp, in_phase = [], [], []
    partners = collections.defaultdict(list)
    any_partner = collections.defaultdict(list)
    for (a, b), table in joint.items():
        if sum(table.values()) < args.min_joint:
            continue
        ra, rb = sites[a], sites[b]
        mi = mutual_information(table)
        va, vb = ra["variant"], rb["variant"]
        if va == vb == "het_snp":
            snp_snp.append(mi)
            # alleles in the simulated phase: ref-ref/alt-alt when both alts
            # are on the same haplotype
            same = ra["phase"] == rb["phase"]
            good = bad = 0
            for (x, y), k in table.items():
                xa, ya = x == ra["alt"], y == rb["alt"]
                xr, yr = x == ra["ref"], y == rb["ref"]
                if (xa or xr) and (ya or yr):
                    if (xa == ya) == same:
                        good += k
                    else:
                        bad += k
            if good + bad:
                in_phase.append(good / (good + bad))
        elif "het_snp" in (va, vb) and "editing" in (va, vb):
            edit_snp.append(mi)
        for x, y in ((a, b), (b, a)):
            any_partner[x].append(mi)
            if sites[y]["variant"] == "het_snp" and sites[y]["ifsnp"] == "1":
                partners[x].append(mi)

    def mean(v):
        return sum(v) / len(v) if v else float("nan")

    scores = {"editing": [], "unknown_snp": []}
    for s, mis in partners.items():
        kind = sites[s]["kind"]
        if kind in scores and sites[s]["ifsnp"] == "0":
            scores[kind].append(mean(mis))
    auc = roc_auc(scores["editing"], scores["unknown_snp"])
    loose = {"editing": [], "unknown_snp": []}
    for s, mis in any_partner.items():
        kind = sites[s]["kind"]
        if kind in loose and sites[s]["ifsnp"] == "0":
            loose[kind].append(mean(mis))
    auc_any = roc_auc(loose["editing"], loose["unknown_snp"])
    print("fragments with a site: %d" % len(frags))
    print("SNP-SNP pairs: %d  mean MI %.3f  alleles in phase %.3f" % (len(snp_snp), mean(snp_snp), mean(in_phase)))
    print("editing-SNP pairs: %d  mean MI %.4f" % (len(edit_snp), mean(edit_snp)))
    print("with a known-SNP partner: editing %d, unknown SNP %d; AUC of mean MI (low = editing) %.3f" % (
        len(scores["editing"]), len(scores["unknown_snp"]), auc))
    print("with any partner site: editing %d, unknown SNP %d; AUC of mean MI %.3f" % (
        len(loose["editing"]), len(loose["unknown_snp"]), auc_any))
    ok = (len(snp_snp) >= 20 and len(edit_snp) >= 20 and mean(in_phase) > 0.95
          and mean(snp_snp) > 5 * mean(edit_snp) and auc > 0.85)
    print("structure OK" if ok else "structure NOT as expected")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
