#!/usr/bin/python3
"""From reads to a candidate list and through corvex, on a simulated sample.

Calls variants on SAMPLE_DIR/sample.bam with bcftools, builds the candidate
list with corvex-candidates (genes.gtf, known.vcf.gz, ref.fa), runs corvex
-s 2 on it and checks:
  - every line's gene and strand are those of the annotated genes that contain
    the site (recomputed here from genes.tsv), and at the simulated candidate
    positions the lines are exactly the truth's (gene, strand) pairs, with the
    truth's ifsnp;
  - the ROC AUC of mip, editing against unknown SNPs, is at least --floor.

With --stranded the list is made with corvex-candidates --stranded: a site
outside every gene must then be listed on + and on -, and every listed
editing site of an unannotated transcript must get an MI value.

With --routes it also measures what each documented calling route finds of
the truth (the figures of the README), and checks nothing.

usage: candidate_list_check.py CORVEX CORVEX_CANDIDATES SAMPLE_DIR [--floor 0.85] [--keep DIR] [--stranded]
       [--routes]
"""

import argparse
import collections
import os
import subprocess
import sys
import tempfile
from typing import IO, List, cast

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import science_check  # noqa: E402

MPILEUP = ["bcftools", "mpileup", "-a", "FORMAT/AD,FORMAT/DP", "-d", "10000"]
STRICT = ["-q", "20", "-Q", "20"]
# name -> (mpileup quality options, the stages after `bcftools mpileup ... -Ou`)
ROUTES = collections.OrderedDict([
    ("call -mv (defaults)", (STRICT, [["bcftools", "call", "-mv"]])),
    ("call -mv -P 0.1", (STRICT, [["bcftools", "call", "-mv", "-P", "0.1"]])),
    ("view -i 'FMT/AD[0:1]>=3'", (STRICT, [["bcftools", "view", "-i", "FMT/AD[0:1]>=3"]])),
    ("view -i 'FMT/AD[0:1]>=2'", (STRICT, [["bcftools", "view", "-i", "FMT/AD[0:1]>=2"]])),
    # what any read shows: the ceiling of every route
    ("-q 0 -Q 0, view -i 'FMT/AD[0:1]>=1'", (["-q", "0", "-Q", "0"], [["bcftools", "view", "-i", "FMT/AD[0:1]>=1"]])),
])
CHECKED_ROUTE = "view -i 'FMT/AD[0:1]>=3'"


def call_variants(sample, route, out_vcf, bam="sample.bam"):
    """bcftools mpileup | stages > out_vcf (bgzipped)."""
    quality, stages = route
    cmd = MPILEUP + quality + ["-f", os.path.join(sample, "ref.fa"), "-Ou", os.path.join(sample, bam)]
    procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)]
    for i, st in enumerate(stages):
        last = i == len(stages) - 1
        tail = ["-Oz", "-o", out_vcf] if last else ["-Ou"]
        procs.append(subprocess.Popen(st + tail, stdin=procs[-1].stdout,
                                      stdout=None if last else subprocess.PIPE, stderr=subprocess.DEVNULL))
        cast(IO[bytes], procs[-2].stdout).close()
    for p in procs:
        if p.wait() != 0:
            raise SystemExit("failed: %s" % " ".join(cast(List[str], p.args)))


def run(cmd, err_path):
    with open(err_path, "w") as fe:
        rc = subprocess.call(cmd, stdout=subprocess.DEVNULL, stderr=fe)
    if rc != 0:
        with open(err_path) as fe:
            sys.stderr.write(fe.read()[-2000:])
        raise SystemExit("exited with %d: %s" % (rc, " ".join(cmd)))


def read_list(path):
    """(chr, pos) -> set of (gene, strand), and (chr, pos) -> ifsnp values."""
    lines, flags = collections.defaultdict(set), collections.defaultdict(set)
    with open(path) as fh:
        for line in fh:
            if line.startswith("#"):
                continue
            c, start, end, gene, ifsnp, strand = line.rstrip("\n").split("\t")
            if int(end) != int(start) + 1:
                raise SystemExit("%s: not a one-base site: %s" % (path, line.strip()))
            lines[(c, int(end))].add((gene, strand))
            flags[(c, int(end))].add(int(ifsnp))
    return lines, flags


def genes_containing(sample):
    """A function (chr, pos) -> set of (gene, strand) from genes.tsv."""
    genes = collections.defaultdict(list)
    with open(os.path.join(sample, "genes.tsv")) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        for line in fh:
            g = dict(zip(header, line.rstrip("\n").split("\t")))
            if g["annotated"] == "1":
                genes[g["chr"]].append((int(g["start"]), int(g["end"]), g["gene"], g["strand"]))

    def at(c, pos):
        found = {(name, strand) for s, e, name, strand in genes[c] if s <= pos <= e}
        return found or {("Inte", "#")}
    return at


def truth_by_position(sample):
    out = collections.defaultdict(list)
    with open(os.path.join(sample, "truth.tsv")) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        for line in fh:
            r = dict(zip(header, line.rstrip("\n").split("\t")))
            out[(r["chr"], int(r["pos"]))].append(r)
    return out


def check_list(list_path, sample, stranded=False):
    """Failures of the list against genes.tsv and truth.tsv; stranded: a site
    outside genes is listed on both strands."""
    lines, flags = read_list(list_path)
    outside = {("Inte", "#")}

    def both_strands(pairs):
        return {("Inte", "+"), ("Inte", "-")} if stranded and pairs == outside else pairs
    at = genes_containing(sample)

    def expect(c, pos):
        return both_strands(at(c, pos))
    truth = truth_by_position(sample)
    bad = []
    for site, got in sorted(lines.items()):
        if got != expect(*site):
            bad.append("%s:%d genes %s, annotation says %s" % (site[0], site[1], sorted(got), sorted(expect(*site))))
        if site in truth:
            want = both_strands({(r["gene"], r["strand"]) for r in truth[site]})
            want_flag = {int(r["ifsnp"]) for r in truth[site]}
            if got != want:
                bad.append("%s:%d genes %s, truth says %s" % (site[0], site[1], sorted(got), sorted(want)))
            if flags[site] != want_flag:
                bad.append("%s:%d ifsnp %s, truth says %s" % (site[0], site[1], sorted(flags[site]), sorted(want_flag)))
    in_truth = sum(1 for s in lines if s in truth)
    print("list: %d sites, %d lines; %d sites are simulated candidates, %d are not" % (
        len(lines), sum(len(v) for v in lines.values()), in_truth, len(lines) - in_truth))
    return bad


def route_figures(sample, workdir, corvex, candidates):
    """What each route finds of the truth, per kind, what it adds, and the
    ROC AUC of mip that corvex -s 2 reaches on its list."""
    truth = truth_by_position(sample)
    kinds = {}
    for site, rows in truth.items():
        r = rows[0]
        kinds[site] = ("inte_" + r["variant"]) if r["kind"] == "inte" else r["kind"]
    order = ["editing", "known_snp", "unknown_snp", "hom_snp", "inte_editing", "inte_het_snp", "inte_hom_snp",
             "noise", "inte_none"]
    total = collections.Counter(kinds.values())
    print("| route | " + " | ".join("%s (%d)" % (k, total[k]) for k in order) + " | other sites | AUC |")
    print("|---|" + "---|" * (len(order) + 2))
    for name, route in ROUTES.items():
        vcf = os.path.join(workdir, "route.vcf.gz")
        call_variants(sample, route, vcf)
        lst = os.path.join(workdir, "route.list")
        run([candidates, "-v", vcf, "-a", os.path.join(sample, "genes.gtf"), "-k", os.path.join(sample, "known.vcf.gz"),
             "-f", os.path.join(sample, "ref.fa"), "-o", lst], os.path.join(workdir, "route.stderr"))
        found = set(read_list(lst)[0])
        hit = collections.Counter(kinds[s] for s in found if s in kinds)
        table = os.path.join(workdir, "route.tsv")
        run([corvex, "-f", os.path.join(sample, "ref.fa"), "-l", lst, "-s", "2", "-o", table,
             os.path.join(sample, "sample.bam")], os.path.join(workdir, "route.corvex.stderr"))
        mips = science_check.classify(science_check.read_table(table),
                                      science_check.read_truth(os.path.join(sample, "truth.tsv")))[0]
        print("| `%s` | " % name + " | ".join("%d" % hit[k] for k in order) +
              " | %d | %.3f |" % (sum(1 for s in found if s not in kinds),
                                  science_check.roc_auc(mips["editing"], mips["unknown_snp"])))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("corvex")
    ap.add_argument("candidates", help="the corvex-candidates binary")
    ap.add_argument("sample", help="directory with ref.fa, genes.gtf, genes.tsv, known.vcf.gz, truth.tsv, sample.bam")
    ap.add_argument("--floor", type=float, default=0.85)
    ap.add_argument("--min-sites", type=int, default=10)
    ap.add_argument("--keep", help="directory to keep the calls, the list and the table in")
    ap.add_argument("--stranded", action="store_true", help="make the list with corvex-candidates --stranded")
    ap.add_argument("--routes", action="store_true", help="measure every calling route instead")
    args = ap.parse_args()
    workdir = args.keep or tempfile.mkdtemp(prefix="corvex-candidates.")
    os.makedirs(workdir, exist_ok=True)
    if args.routes:
        route_figures(args.sample, workdir, args.corvex, args.candidates)
        return 0

    s = args.sample
    vcf, lst, table = (os.path.join(workdir, n) for n in ("calls.vcf.gz", "candidates.list", "corvex.tsv"))
    for f in (vcf, lst, table):
        if os.path.exists(f):
            os.remove(f)  # never judge the output of an earlier run
    call_variants(s, ROUTES[CHECKED_ROUTE], vcf)
    run([args.candidates, "-v", vcf, "-a", os.path.join(s, "genes.gtf"), "-k", os.path.join(s, "known.vcf.gz"),
         "-f", os.path.join(s, "ref.fa"), "-o", lst] + (["--stranded"] if args.stranded else []),
        os.path.join(workdir, "candidates.stderr"))
    run([args.corvex, "-f", os.path.join(s, "ref.fa"), "-l", lst, "-s", "2", "-o", table, os.path.join(s, "sample.bam")],
        os.path.join(workdir, "corvex.stderr"))

    status = 0
    bad = check_list(lst, s, args.stranded)
    for b in bad[:20]:
        print("FAIL: " + b)
    if bad:
        status = 1
    rows = science_check.read_table(table)
    mips, other, unmatched = science_check.classify(rows, science_check.read_truth(os.path.join(s, "truth.tsv")))
    ed, sn = mips["editing"], mips["unknown_snp"]
    auc = science_check.roc_auc(ed, sn)
    print("table: %d rows; ifsnp 0 with an MI value: editing %d, unknown SNP %d, other %d, not simulated %d" % (
        len(rows), len(ed), len(sn), other, unmatched))
    print("ROC AUC of mip, editing vs unknown SNP: %.3f (floor %.2f)" % (auc, args.floor))
    # Editing sites of unannotated transcripts: listed, and with an MI value on a row.
    truth = truth_by_position(s)
    unannotated = {site for site, rs in truth.items() if rs[0]["kind"] == "inte" and rs[0]["variant"] == "editing"}
    listed = unannotated & set(read_list(lst)[0])
    with_mi = {(r["chr"], int(r["coor"])) for r in rows if float(r["ifmi"]) > 0} & listed
    print("editing sites of unannotated transcripts: %d, listed %d, with an MI value %d" % (
        len(unannotated), len(listed), len(with_mi)))
    if args.stranded and (not listed or with_mi != listed):
        print("FAIL: under --stranded every listed unannotated editing site must get an MI value")
        status = 1
    if len(ed) < args.min_sites or len(sn) < args.min_sites:
        print("FAIL: fewer than %d sites of a class have an MI value" % args.min_sites)
        status = 1
    if not auc >= args.floor:
        print("FAIL: AUC below the floor")
        status = 1
    print("PASS" if status == 0 else "FAILED")
    return status


if __name__ == "__main__":
    sys.exit(main())
