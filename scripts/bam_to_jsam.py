#!/usr/bin/python3
"""Write the alignments of a SAM, BAM or CRAM file as corvex jsam lines.

usage: bam_to_jsam.py [-T REF.fa] IN.bam [OUT.jsam]   (OUT "-" or absent: standard output)

Only the alignments that corvex's pile-up path accepts are written: records
flagged unmapped (0x4), secondary (0x100), QC-failed (0x200) or duplicate
(0x400) are passed over, and so are paired records (0x1) that are not
properly paired (0x2). Supplementary alignments are written like primary
ones. Records come out in file order, one line each, with 20 tab-separated
fields, none of them empty:

   1  query name + "/1" or "/2": "/2" for a paired record without flag 0x40
      (a second mate, as the pile-up path counts it), "/1" for the others,
      single-end reads included
   2  strand flag: 16 for the reverse strand, else 0
   3  chromosome
   4  leftmost 1-based position   5  MAPQ   6  CIGAR   7  SAM flag
   8  NH tag or "."   9  mate's 1-based position or "."
  10  the aligned bases, block after block: soft-clipped and inserted bases
      are left out; bases are written as the file stores them ("=" stays "=")
  11  their base qualities (Phred+33) or "."
  12  the aligned blocks as first:last, 1-based inclusive, comma-separated;
      a deletion or a reference skip (intron) ends a block, an insertion
      does not
  13-20  "."

corvex reads fields 1, 2, 3, 10 and 12, and of field 7 the supplementary bit
(0x800, for --skip-supplementary and --stats); the others are for people. A record
without a stored sequence or without any aligned base is left out. A summary
line goes to standard error. Needs pysam (Debian: python3-pysam).
"""

import argparse
import sys
from typing import Any, List

import pysam

SKIP_FLAGS = 0x4 | 0x100 | 0x200 | 0x400
ALIGNED = (0, 7, 8)   # M = X: consume query and reference
QUERY_ONLY = (1, 4)   # I S
REF_ONLY = (2, 3)     # D N; H and P consume neither
TAIL = ["."] * 8


def accepted(aln):
    """True when the pile-up path would take this record."""
    flag = aln.flag
    if flag & SKIP_FLAGS or aln.reference_id < 0:
        return False
    return not (flag & 0x1 and not flag & 0x2)


def positions(aln):
    """The record's 1-based position and its mate's (0: none), as the SAM text
    has them: pysam's reference_start and next_reference_start wrap at 2^31."""
    fields = aln.tostring().split("\t", 8)
    return int(fields[3]), int(fields[7])


def blocks_and_bases(aln, pos):
    """The aligned blocks [(first, last), ...] 1-based inclusive from the
    1-based position pos, their bases and qualities."""
    seq, qual = aln.query_sequence, aln.query_qualities
    blocks: List[List[int]] = []
    bases: List[str] = []
    quals: List[Any] = []
    ref = pos  # 1-based position of the next reference base
    qpos = 0
    for op, length in aln.cigartuples:
        if op in ALIGNED:
            if blocks and blocks[-1][1] == ref - 1:
                blocks[-1][1] = ref + length - 1
            else:
                blocks.append([ref, ref + length - 1])
            bases.append(seq[qpos:qpos + length])
            if qual is not None:
                quals.append(qual[qpos:qpos + length])
            ref += length
            qpos += length
        elif op in QUERY_ONLY:
            qpos += length
        elif op in REF_ONLY:
            ref += length
    q = "".join(chr(33 + x) for part in quals for x in part) if qual is not None and quals else "."
    return blocks, "".join(bases), q


def jsam_line(aln, pos, mate_pos, blocks, bases, qual):
    flag = aln.flag
    mate = "2" if flag & 0x1 and not flag & 0x40 else "1"
    nh = str(aln.get_tag("NH")) if aln.has_tag("NH") else "."
    mpos = str(mate_pos) if flag & 0x1 and aln.next_reference_id >= 0 and mate_pos > 0 else "."
    fields = [
        aln.query_name + "/" + mate, "16" if flag & 0x10 else "0", aln.reference_name,
        str(pos), str(aln.mapping_quality), aln.cigarstring, str(flag), nh, mpos,
        bases, qual, ",".join("%d:%d" % (a, b) for a, b in blocks),
    ] + TAIL
    return "\t".join(fields) + "\n"


def convert(src, dst):
    """Writes every accepted record of src to dst; returns (written, passed over, left out)."""
    written = passed = left_out = 0
    for aln in src:
        if not accepted(aln):
            passed += 1
            continue
        if aln.query_sequence is None or not aln.cigartuples:
            left_out += 1
            continue
        pos, mate_pos = positions(aln)
        blocks, bases, qual = blocks_and_bases(aln, pos)
        if not blocks:
            left_out += 1
            continue
        dst.write(jsam_line(aln, pos, mate_pos, blocks, bases, qual))
        written += 1
    return written, passed, left_out


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("input", help="SAM, BAM or CRAM file")
    ap.add_argument("output", nargs="?", default="-", help="jsam file to write; - for standard output [-]")
    ap.add_argument("-T", "--reference", help="reference FASTA (CRAM input)")
    args = ap.parse_args(argv)
    # htslib complains about a missing index, which reading in file order never needs.
    verbosity = pysam.set_verbosity(0)
    try:
        src = pysam.AlignmentFile(args.input, reference_filename=args.reference, check_sq=False)
    except (OSError, ValueError) as e:
        print("bam_to_jsam: cannot open %s: %s" % (args.input, e), file=sys.stderr)
        return 1
    finally:
        pysam.set_verbosity(verbosity)
    with src:
        dst = sys.stdout if args.output == "-" else open(args.output, "w")
        try:
            written, passed, left_out = convert(src, dst)
        except OSError as e:
            print("bam_to_jsam: failed reading %s: %s" % (args.input, e), file=sys.stderr)
            return 1
        finally:
            if dst is not sys.stdout:
                dst.close()
    print("%s: %d alignments written, %d passed over, %d without sequence or aligned bases left out"
          % (args.output, written, passed, left_out), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
