#!/usr/bin/python3
"""Check that a simulated sample has the structure the MI method relies on,
independently of corvex.

Reads the BAM with pysam (the alignments the pile-up path keeps), takes the
base each fragment shows at every candidate site, and for every two sites
seen on one fragment computes their mutual information (nats). Asserts that

  * pairs of heterozygous SNPs are linked: nearly all fragments show the two
    alleles in the simulated phase, and their MI is high;
  * editing sites are independent of neighbouring SNPs: their MI is low;
  * the method, recomputed here, separates editing from unknown SNPs: each
    site's MI averaged over all its partner sites, tested against the MI of
    pairs of two ifsnp-1 candidates (normal, lower tail), gives an ROC AUC of
    mip (editing positive, unknown SNPs negative) of at least --floor.

The recomputation takes each site's base frequencies from all its reads and
the joint frequencies from the fragments covering both sites, and needs
--min-joint of them. It is the figure a faithful corvex run should come near.

--min-phase sets the share of fragments that must show the simulated phase
(sequencing errors at either site break it: ONT-like reads need a lower one).

usage: sample_structure.py SAMPLE_DIR [--bam sample.bam] [--min-joint 5] [--floor 0.85] [--min-phase 0.95]
"""

import argparse
import collections
import math
import os
import sys
from typing import Counter, DefaultDict, Dict, List, Tuple

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from science_check import roc_auc  # noqa: E402

SKIP = 0x4 | 0x100 | 0x200 | 0x400


def read_truth(path):
    sites: Dict[Tuple[str, int], Dict[str, str]] = {}
    with open(path) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        for line in fh:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            sites.setdefault((r["chr"], int(r["pos"])), r)  # two-strand sites: one entry
    return sites


def observe(bam, sites):
    """Base counts per site over reads, and {fragment: {site: base}}."""
    by_chrom = collections.defaultdict(set)
    for c, p in sites:
        by_chrom[c].add(p - 1)
    counts: DefaultDict[Tuple[str, int], Counter[str]] = collections.defaultdict(collections.Counter)
    frags: DefaultDict[str, Dict[Tuple[str, int], str]] = collections.defaultdict(dict)
    with pysam.AlignmentFile(bam) as f:
        for c, ps in by_chrom.items():
            for aln in f.fetch(c, min(ps), max(ps) + 1):
                if aln.flag & SKIP or (aln.flag & 1 and not aln.flag & 2):
                    continue
                seq = aln.query_sequence
                for q, r in aln.get_aligned_pairs(matches_only=True):
                    if r in ps and seq[q] != "N":
                        counts[(c, r + 1)][seq[q]] += 1
                        frags[aln.query_name].setdefault((c, r + 1), seq[q])
    return counts, frags


def mutual_information(table, m1=None, m2=None):
    """MI in nats of a joint table; marginals from the table unless given."""
    n = sum(table.values())
    if m1 is None:
        m1, m2 = collections.Counter(), collections.Counter()
        for (x, y), k in table.items():
            m1[x] += k
            m2[y] += k
    n1, n2 = sum(m1.values()), sum(m2.values())
    mi = 0.0
    for (x, y), k in table.items():
        if m1[x] and m2[y]:
            mi += k / n * math.log((k / n) / (m1[x] / n1 * m2[y] / n2))
    return mi


def mean(v):
    return sum(v) / len(v) if v else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("sample")
    ap.add_argument("--bam", default="sample.bam")
    ap.add_argument("--min-joint", type=int, default=5)
    ap.add_argument("--floor", type=float, default=0.85)
    ap.add_argument("--min-phase", type=float, default=0.95)
    args = ap.parse_args()
    sites = read_truth(os.path.join(args.sample, "truth.tsv"))
    counts, frags = observe(os.path.join(args.sample, args.bam), sites)
    joint: DefaultDict[Tuple[Tuple[str, int], Tuple[str, int]], Counter[Tuple[str, str]]] = \
        collections.defaultdict(collections.Counter)
    for alleles in frags.values():
        keys = sorted(alleles)
        for i in range(len(keys)):
            for j in range(i + 1, len(keys)):
                joint[(keys[i], keys[j])][(alleles[keys[i]], alleles[keys[j]])] += 1

    snp_snp, edit_snp, in_phase, background = [], [], [], []
    partners = collections.defaultdict(list)
    for (a, b), table in joint.items():
        if sum(table.values()) < args.min_joint:
            continue
        ra, rb = sites[a], sites[b]
        if sum(counts[a].values()) < args.min_joint or sum(counts[b].values()) < args.min_joint:
            continue
        mi_site = mutual_information(table, counts[a], counts[b])
        partners[a].append(mi_site)
        partners[b].append(mi_site)
        if ra["ifsnp"] == rb["ifsnp"] == "1":
            background.append(mi_site)
        kinds = {ra["variant"], rb["variant"]}
        if kinds == {"het_snp"}:
            snp_snp.append(mutual_information(table))
            same = ra["phase"] == rb["phase"]
            good = bad = 0
            for (x, y), k in table.items():
                if x in (ra["ref"], ra["alt"]) and y in (rb["ref"], rb["alt"]):
                    if ((x == ra["alt"]) == (y == rb["alt"])) == same:
                        good += k
                    else:
                        bad += k
            if good + bad:
                in_phase.append(good / (good + bad))
        elif kinds == {"het_snp", "editing"}:
            edit_snp.append(mutual_information(table))

    bg_mean = mean(background)
    bg_sd = math.sqrt(mean([(x - bg_mean) ** 2 for x in background])) if background else float("nan")

    def mip(v):
        return 0.5 * math.erfc(-(v - bg_mean) / (bg_sd * math.sqrt(2.0)))

    scores: Dict[str, List[float]] = {"editing": [], "unknown_snp": []}
    for s, mis in partners.items():
        if sites[s]["kind"] in scores and sites[s]["ifsnp"] == "0":
            scores[sites[s]["kind"]].append(mip(mean(mis)))
    ed, sn = scores["editing"], scores["unknown_snp"]
    auc = roc_auc(ed, sn)
    print("fragments with a candidate site: %d" % len(frags))
    print("SNP-SNP pairs: %d, mean MI %.3f, alleles in phase %.3f" % (len(snp_snp), mean(snp_snp), mean(in_phase)))
    print("editing-SNP pairs: %d, mean MI %.4f" % (len(edit_snp), mean(edit_snp)))
    print("recomputed background: %d pairs of ifsnp-1 sites, mean %.3f, sd %.3f" % (
        len(background), bg_mean, bg_sd))
    print("recomputed mip < 0.05: editing %d/%d, unknown SNP %d/%d; ROC AUC %.3f" % (
        sum(p < 0.05 for p in ed), len(ed), sum(p < 0.05 for p in sn), len(sn), auc))
    checks = [
        ("at least 20 SNP-SNP and 20 editing-SNP pairs", len(snp_snp) >= 20 and len(edit_snp) >= 20),
        ("SNP alleles in phase on %g%% of fragments" % (100 * args.min_phase), mean(in_phase) > args.min_phase),
        ("SNP-SNP MI over 5 times editing-SNP MI", mean(snp_snp) > 5 * mean(edit_snp)),
        ("recomputed AUC at least %.2f" % args.floor, auc >= args.floor),
    ]
    failed = [name for name, ok in checks if not ok]
    for name in failed:
        print("FAIL: " + name)
    if not failed:
        print("structure OK")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
