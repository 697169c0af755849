#!/usr/bin/python3
"""Convert a coordinate-sorted BAM/SAM/CRAM into corvex's jsam text alignments.

One line per alignment, 20 tab-separated fields:
   1 read name + "/1" or "/2" (single-end reads: "/1")
   2 strand flag: 0 forward, 16 reverse
   3 chromosome
   4 leftmost 1-based position   5 MAPQ   6 CIGAR   7 SAM flag
   8 NH tag or "."   9 mate 1-based position or "."
  10 aligned read bases only, block after block (no soft-clipped or inserted
     bases)
  11 their base qualities (Phred+33) or "."
  12 aligned blocks as comma-separated first:last, 1-based inclusive reference
     coordinates; deletions and N-skips split blocks, insertions do not
  13-20 "."
Fields 4-9, 11 and 13-20 are informational; corvex does not read them.

Only alignments the BAM path would use are written: unmapped, secondary,
QC-failed and duplicate records are skipped, as are paired reads that are not
in a proper pair. Supplementary alignments are kept.

usage: bam_to_jsam.py IN.bam OUT.jsam [-T REF.fa for CRAM]
"""

import argparse
import sys

import pysam

SKIP = 0x4 | 0x100 | 0x200 | 0x400
TAIL = "\t".join(["."] * 8)


def blocks_and_bases(aln):
    """Merged aligned blocks (0-based half-open) and the bases they hold."""
    seq = aln.query_sequence
    qual = aln.query_qualities
    blocks = []
    bases = []
    quals = []
    rpos = aln.reference_start
    qpos = 0
    for op, ln in aln.cigartuples:
        if op in (0, 7, 8):  # M = X
            if blocks and blocks[-1][1] == rpos:
                blocks[-1][1] = rpos + ln
            else:
                blocks.append([rpos, rpos + ln])
            bases.append(seq[qpos:qpos + ln])
            if qual is not None:
                quals.append(qual[qpos:qpos + ln])
            rpos += ln
            qpos += ln
        elif op in (1, 4):  # I S
            qpos += ln
        elif op in (2, 3):  # D N
            rpos += ln
        # H P consume nothing
    q = "."
    if qual is not None and quals:
        q = "".join(chr(33 + x) for part in quals for x in part)
    return blocks, "".join(bases), q


def convert(src, dst):
    kept = skipped = 0
    for aln in src:
        flag = aln.flag
        if flag & SKIP or (flag & 0x1 and not flag & 0x2) or aln.query_sequence is None:
            skipped += 1
            continue
        blocks, bases, qual = blocks_and_bases(aln)
        if not blocks:
            skipped += 1
            continue
        mate = "/2" if (flag & 0x1 and flag & 0x80) else "/1"
        nh = str(aln.get_tag("NH")) if aln.has_tag("NH") else "."
        mpos = str(aln.next_reference_start + 1) if flag & 0x1 and aln.next_reference_start >= 0 else "."
        dst.write("%s%s\t%d\t%s\t%d\t%d\t%s\t%d\t%s\t%s\t%s\t%s\t%s\t%s\n" % (
            aln.query_name, mate, 16 if flag & 0x10 else 0, aln.reference_name,
            aln.reference_start + 1, aln.mapping_quality, aln.cigarstring, flag, nh, mpos,
            bases.upper(), qual, ",".join("%d:%d" % (s + 1, e) for s, e in blocks), TAIL))
        kept += 1
    return kept, skipped


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("bam")
    ap.add_argument("out", help="output jsam file, - for standard output")
    ap.add_argument("-T", "--reference", help="reference FASTA (CRAM input)")
    args = ap.parse_args()
    src = pysam.AlignmentFile(args.bam, reference_filename=args.reference)
    dst = sys.stdout if args.out == "-" else open(args.out, "w")
    kept, skipped = convert(src, dst)
    if dst is not sys.stdout:
        dst.close()
    print("%s: %d alignments written, %d skipped" % (args.out, kept, skipped), file=sys.stderr)


if __name__ == "__main__":
    main()
