#!/usr/bin/python3
"""Recomputes the statistics columns of a corvex table independently.

From the alignment file (through pysam's pile-up) it rebuilds every read's
observations at the candidate sites and from them the joint counts of every
site pair, and compares them with the pair dump that corvex writes when
CORVEX_PAIR_DUMP names a file. From those counts and the A, C, G, T columns
of the table it recomputes, with the single-precision steps of the scoring,
each pair's mutual information, the background of known-polymorphism pairs,
every variant's average and p-value (through erfc, not through the rational
approximations corvex uses), and every gene's allelic ratio, and compares
them with the table and the "meanMI" line.

usage: stats_check.py --candidates C --bam B --table T --pairs D --stderr E
                      [--fasta F] [-m MIN_NUM] [-s STR] [-p PAIR] [--pairs-from-dump]
                      [--facts J] [--counts]

--counts also checks the A, C, G, T columns against the bases the pile-up
shows at each site (strand mode 0, where every variant takes every read).
--facts J also checks the run's facts (corvex --stats J): the background's
mean, sd and number of values, the table's rows and its variants with MI.

The rebuilt pairs match corvex's only where no position is deeper than the
pile-up's per-file depth limit; --pairs-from-dump takes the pairs from the
dump (still checking their ifsnp copies) for deeper samples.
Prints a short summary; exits 1 on the first kind of disagreement found.
"""
import argparse
import collections
import math
import sys
from typing import Any, Counter, DefaultDict, Dict, List, OrderedDict, Tuple

import numpy as np
import pysam

# (chr, coor, coor) -> strand -> the 16 joint counts
Pairs = OrderedDict[Tuple[str, int, int], OrderedDict[str, List[int]]]

f32 = np.float32
BASES = "ACGT"
# Fewer background values than this make a weak background.
WEAK_BELOW = 30


def fail(msg):
    print("MISMATCH: " + msg, file=sys.stderr)
    sys.exit(1)


def read_candidates(path):
    """Sites in first-appearance order, their variants, and genes."""
    # (chr, coor) -> {"ifsnp", "variants": OrderedDict strand -> gene}
    sites: OrderedDict[Tuple[str, int], Dict[str, Any]] = collections.OrderedDict()
    # name -> {"strand", "nsnp", "members": [(chr, coor)]}
    genes: OrderedDict[str, Dict[str, Any]] = collections.OrderedDict()
    opener = open
    with opener(path) as f:
        for line in f:
            t = line.split()
            if not t or t[0].startswith("#") or t[0] in ("track", "browser"):
                continue
            chrom, end, gene, flag, strand = t[0], int(t[2]), t[3], int(t[4]), t[5][0]
            s = sites.setdefault((chrom, end), {"ifsnp": flag, "variants": collections.OrderedDict()})
            s["variants"].setdefault(strand, gene)
            g = genes.setdefault(gene, {"strand": strand, "nsnp": 0, "members": []})
            g["nsnp"] += flag == 1
            g["members"].append((chrom, end))
    return sites, genes


def read_table(path):
    rows = collections.OrderedDict()
    with open(path) as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            rows[(r["chr"], int(r["coor"]), r["strand"])] = r
    return rows


def pileup_reads(bam_path, fasta_path, sites, pair_mode, tally=None):
    """Every read's (strand, chr, [(coor, base, chr)]) in order of creation, as
    the pile-up meets them: sites in coordinate order, entries in pile-up order.
    A read's chr is that of its first record, each observation keeps its own;
    tally, when given, gets each site's A, C, G, T counts under (chr, coor)."""
    bam = pysam.AlignmentFile(bam_path)
    fasta = pysam.FastaFile(fasta_path) if fasta_path else None
    tid = {name: i for i, name in enumerate(bam.references)}
    positions = sorted({(tid[c], coor) for c, coor in sites if c in tid})
    reads: OrderedDict[Any, Tuple[str, str, List[Tuple[int, str, str]]]] = collections.OrderedDict()
    for t, coor in positions:
        chrom = bam.references[t]
        ref = fasta.fetch(chrom, coor - 1, coor).upper() if fasta else "N"
        for col in bam.pileup(chrom, coor - 1, coor, truncate=True, stepper="nofilter", min_base_quality=0,
                              ignore_overlaps=False, max_depth=1 << 30, ignore_orphans=False):
            for pr in col.pileups:
                a = pr.alignment
                fl = a.flag
                if fl & 0x4 or fl & 1796 or (fl & 0x1 and not fl & 0x2):
                    continue
                if pr.is_del or pr.is_refskip or pr.indel != 0:
                    continue
                b = a.query_sequence[pr.query_position]
                if b in "Nn":
                    continue
                if b == "=":
                    b = ref
                b = b.upper()
                rev = bool(fl & 0x10)
                if pair_mode and not fl & 0x40:
                    rev = not rev
                strand = "-" if rev else "+"
                rec = reads.setdefault(a.query_name, (strand, chrom, []))
                rec[2].append((coor, b, chrom))
                if tally is not None:
                    tally.setdefault((chrom, coor), [0, 0, 0, 0])[BASES.index(b)] += 1
    return reads


def build_pairs(reads):
    """Pairs in order of first sight: key (chr, coor1, coor2) -> OrderedDict strand -> 16 counts.
    Two observations make a pair only on one chromosome (a read's supplementary
    alignment on another makes none)."""
    pairs: Pairs = collections.OrderedDict()
    for strand, _chrom, obs in reads.values():
        for i in range(len(obs)):
            for j in range(i + 1, len(obs)):
                p, q = obs[i], obs[j]
                if p[2] != q[2]:
                    continue
                lo, hi = (p, q) if p[0] < q[0] else (q, p)
                tables = pairs.setdefault((p[2], lo[0], hi[0]), collections.OrderedDict())
                cells = tables.setdefault(strand, [0] * 16)
                if lo[1] in BASES and hi[1] in BASES:
                    cells[BASES.index(lo[1]) * 4 + BASES.index(hi[1])] += 1
    return pairs


def read_dump(path):
    pairs: Pairs = collections.OrderedDict()
    flags = {}
    with open(path) as f:
        for line in f:
            t = line.rstrip("\n").split("\t")
            key = (t[0], int(t[1]), int(t[2]))
            flags[key] = (int(t[3]), int(t[4]))
            pairs.setdefault(key, collections.OrderedDict())[t[5]] = [int(x) for x in t[6:22]]
    return pairs, flags


def mode_strand(STR, s):
    if STR == 1:
        return "+" if s == "+" else "-"
    return "-" if s == "+" else "+"


def marginals(sites, counts, key, c):
    s = sites.get(key)
    if s is None:
        return [0, 0, 0, 0]
    if c in s["variants"]:
        return counts[(key[0], key[1], c)]
    if c == "#":
        out = [0, 0, 0, 0]
        for strand in s["variants"]:
            out = [x + y for x, y in zip(out, counts[(key[0], key[1], strand)])]
        return out
    return [0, 0, 0, 0]


def mutual_information(joint, m1, m2, min_num):
    t1, t2, tj = sum(m1), sum(m2), sum(joint)
    if t1 < min_num or t2 < min_num or tj < min_num:
        return None
    with np.errstate(invalid="ignore", divide="ignore"):
        p1 = [f32(x) / f32(t1) for x in m1]
        p2 = [f32(x) / f32(t2) for x in m2]
        mi = f32(0)
        for i in range(4):
            for j in range(4):
                pj = f32(joint[i * 4 + j]) / f32(tj)
                if pj != 0 and p1[i] != 0 and p2[j] != 0:
                    q = f32(f32(pj / p1[i]) / p2[j])
                    mi = f32(float(mi) + float(pj) * math.log(float(q)))
    return mi


def lower_tail(x, mean, sd, usable):
    """The p-value of x; NaN without a usable background (fewer than two
    values, or no spread)."""
    x, mean, sd = float(x), float(mean), float(sd)
    if not usable:
        return float("nan")
    if math.isnan(x):
        return 0.0
    return 0.5 * math.erfc(-((x - mean) / sd) / math.sqrt(2))


def same_e(a_text, b):
    """The table's "%e" text against an independent value: the same text, or
    within rounding of the last printed digit."""
    if a_text == "%e" % b:
        return True
    a = float(a_text)
    return abs(a - b) <= 1e-12 * max(abs(a), abs(b))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--candidates", required=True)
    ap.add_argument("--bam", required=True)
    ap.add_argument("--fasta")
    ap.add_argument("--table", required=True)
    ap.add_argument("--pairs", required=True)
    ap.add_argument("--stderr", required=True)
    ap.add_argument("-m", type=int, default=5)
    ap.add_argument("-s", type=int, default=0)
    ap.add_argument("-p", type=int, default=1)
    ap.add_argument("--pairs-from-dump", action="store_true")
    ap.add_argument("--facts")
    ap.add_argument("--counts", action="store_true")
    args = ap.parse_args()
    STR, MIN_NUM = args.s, args.m
    if args.counts and (STR != 0 or args.pairs_from_dump):
        ap.error("--counts needs -s 0 and the pile-up's pairs")

    sites, genes = read_candidates(args.candidates)
    table = read_table(args.table)
    counts = {k: [int(r[b]) for b in BASES] for k, r in table.items()}

    # 1. Pairs: pile-up of the alignment file against the dump.
    dumped, flags = read_dump(args.pairs)
    tally: Dict[Tuple[str, int], List[int]] = {}
    pairs = dumped if args.pairs_from_dump else build_pairs(pileup_reads(args.bam, args.fasta, sites, args.p, tally))
    if list(pairs) != list(dumped):
        missing = [k for k in pairs if k not in dumped][:3]
        extra = [k for k in dumped if k not in pairs][:3]
        fail("pair keys or their order differ (%d vs %d pairs; missing %s; extra %s)"
             % (len(pairs), len(dumped), missing, extra))
    for k, tables in pairs.items():
        if list(tables.items()) != list(dumped[k].items()):
            fail("joint counts of %s: pile-up %s, dump %s" % (k, dict(tables), dict(dumped[k])))
        want_flags = tuple(sites[(k[0], c)]["ifsnp"] if (k[0], c) in sites else 0 for c in k[1:])
        if flags[k] != want_flags:
            fail("ifsnp of %s: %s, dump %s" % (k, want_flags, flags[k]))

    if args.counts:
        for (chrom, coor, strand), r in table.items():
            want_counts = tally.get((chrom, coor), [0, 0, 0, 0])
            if counts[(chrom, coor, strand)] != want_counts:
                fail("%s:%d %s: A C G T %s, pile-up %s"
                     % (chrom, coor, strand, counts[(chrom, coor, strand)], want_counts))

    # 2. MI per pair, credits, background.
    mi_sum: DefaultDict[Any, Any] = collections.defaultdict(lambda: f32(0))
    ifmi: Counter[Any] = collections.Counter()
    total, count, background = f32(0), 0, []

    def credit(key, s, v):
        site = sites.get(key)
        if site is None:
            return
        if STR == 0:
            targets = list(site["variants"])
        elif "#" in site["variants"]:
            targets = ["#"]
        else:
            t = mode_strand(STR, s)
            targets = [t] if t in site["variants"] else []
        for t in targets:
            mi_sum[(key[0], key[1], t)] = f32(mi_sum[(key[0], key[1], t)] + v)
            ifmi[(key[0], key[1], t)] += 1

    for (chrom, c1, c2), tables in pairs.items():
        k1, k2 = (chrom, c1), (chrom, c2)
        if STR == 0:
            joint = [sum(t[i] for t in tables.values()) for i in range(16)]
            work = [("#", joint, "#")]
        else:
            work = [(s, t, mode_strand(STR, s)) for s, t in tables.items()]
        for s, joint, ms in work:
            v = mutual_information(joint, marginals(sites, counts, k1, ms), marginals(sites, counts, k2, ms), MIN_NUM)
            if v is None:
                continue
            if k1 in sites and k2 in sites and sites[k1]["ifsnp"] == 1 and sites[k2]["ifsnp"] == 1:
                total = f32(total + v)
                count += 1
                background.append(v)
            credit(k1, s, v)
            credit(k2, s, v)

    with np.errstate(invalid="ignore", divide="ignore"):
        mean = f32(total / f32(count))
        sq = f32(0)
        for v in background:
            d = f32(v - mean)
            sq = f32(sq + f32(d * d))
        sd = f32(math.sqrt(float(f32(sq / f32(len(background)))))) if background else f32("nan")
    usable = count >= 2 and float(sd) > 0
    state = "none" if not usable else "weak" if count < WEAK_BELOW else "ok"
    line = "meanMI:%f\tsdMI:%f" % (mean, sd)
    err_lines = open(args.stderr).read().split("\n")
    summary = [l for l in err_lines if "meanMI:" in l]
    if len(summary) != 1 or summary[0][summary[0].index("meanMI:"):].replace("-nan", "nan") != line:
        fail("summary line: expected %r, stderr has %r" % (line, summary))

    checked = 0
    for key, r in table.items():
        n = ifmi.get(key, 0)
        if n == 0:
            want_mi = ("-1", "-1.000000", None)
        else:
            avg = f32(mi_sum[key] / f32(n))
            want_mi = (str(n), "%f" % avg, lower_tail(avg, mean, sd, usable))
        if r["ifmi"] != want_mi[0] or r["mi"].replace("-nan", "nan") != want_mi[1]:
            fail("%s: ifmi/mi %s/%s, expected %s/%s" % (key, r["ifmi"], r["mi"], want_mi[0], want_mi[1]))
        if want_mi[2] is None:
            if r["mip"] != "-1.000000e+00":
                fail("%s: mip %s, expected -1" % (key, r["mip"]))
        elif not same_e(r["mip"], want_mi[2]):
            fail("%s: mip %s, expected %e" % (key, r["mip"], want_mi[2]))
        checked += n > 0

    # 3. Allelic ratios.
    majors = {k: (int(r["majorN"]), int(r["totN"])) for k, r in table.items()}
    ratio, neg = {}, {}
    for name, g in genes.items():
        if name == "Inte":
            ratio[name] = f32(f32(1) / f32(2))
            continue
        major = tot = 0
        for chrom, coor in g["members"]:
            site = sites[(chrom, coor)]
            if site["ifsnp"] != 1 or g["strand"] not in site["variants"]:
                continue
            if g["nsnp"] > 1 and name not in neg:
                neg[name] = (chrom, coor)
                continue
            mj, tt = majors[(chrom, coor, g["strand"])]
            major, tot = major + mj, tot + tt
        ratio[name] = f32(f32(f32(major) + f32(1)) / f32(f32(f32(tot) + f32(1)) + f32(1)))
    for (chrom, coor, strand), r in table.items():
        name = sites[(chrom, coor)]["variants"][strand]
        want_neg = int(neg.get(name) == (chrom, coor) and strand == genes[name]["strand"])
        if r["ar"] != "%f" % ratio[name] or int(r["ifneg"]) != want_neg:
            fail("%s: ar/ifneg %s/%s, expected %f/%d" % ((chrom, coor, strand), r["ar"], r["ifneg"], ratio[name], want_neg))

    if args.facts:
        import json
        facts = json.load(open(args.facts))
        bg = facts["background"]
        for name, want in (("mean", mean), ("sd", sd)):
            got = bg[name]
            if (got is None) != bool(np.isnan(want)) or (got is not None and "%f" % got != "%f" % want):
                fail("facts: background %s %r, expected %f" % (name, got, want))
        if bg.get("state") != state or bg.get("weak_below") != WEAK_BELOW:
            fail("facts: background state %r (weak below %r), expected %r" % (bg.get("state"), bg.get("weak_below"),
                                                                              state))
        for name, got, want_n in (("background pairs", bg["pairs"], count), ("rows", facts["rows"], len(table)),
                                  ("sites_with_mi", facts["sites_with_mi"], checked)):
            if got != want_n:
                fail("facts: %s %r, expected %d" % (name, got, want_n))

    print("ok: %d pairs, %d background values, %d variants with MI, %d rows, %d genes"
          % (len(pairs), count, checked, len(table), len(genes)))


if __name__ == "__main__":
    main()
