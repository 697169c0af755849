#!/usr/bin/python3
"""Write the alignments of a SAM, BAM or CRAM file as jsam lines.

Usage:
    bam_to_jsam.py [-T ref.fa] IN.bam [OUT.jsam]

Only the alignments that corvex's pile-up path accepts are written: records
flagged unmapped (0x4), secondary (0x100), QC-failed (0x200) or duplicate
(0x400) are passed over, and so are paired records (0x1) that are not
properly paired (0x2). Supplementary alignments are written like primary ones.
Records come out in file order, one line each, with twenty tab-separated
fields:

     1  query name with "/1" (flag 0x40, or a single-end read) or "/2" (0x80)
     2  strand flag: 16 for the reverse strand, else 0
     3  chromosome name
   4-9  placeholders: 1-based leftmost position, MAPQ, CIGAR, "*", "0", "0"
    10  the aligned bases, block after block: soft-clipped and inserted bases
        are left out; bases are written as the file stores them
    11  placeholder "*"
    12  the aligned blocks as first:last (1-based, inclusive), comma-separated;
        a deletion or a reference skip (intron) ends a block, an insertion
        does not
 13-20  placeholders "*"

A record without a stored sequence, or without any aligned base, is left out
with a message on standard error. Needs pysam (Debian: python3-pysam).
"""

import argparse
import sys

import pysam

SKIP_FLAGS = 0x4 | 0x100 | 0x200 | 0x400

# CIGAR operations: which consume the reference, which the query.
M, I, D, N, S, H, P, EQ, X = range(9)
ALIGNED = (M, EQ, X)


def accepted(read):
    """True when the pile-up path would take this record."""
    if read.flag & SKIP_FLAGS or read.reference_id < 0:
        return False
    if read.flag & 0x1 and not read.flag & 0x2:
        return False
    return True


def blocks_and_bases(read):
    """The aligned blocks [(first, last), ...] 1-based inclusive, and their bases."""
    seq = read.query_sequence
    blocks, bases = [], []
    ref = read.reference_start + 1  # 1-based position of the next reference base
    qpos = 0
    open_first = None
    for op, length in read.cigartuples:
        if op in ALIGNED:
            if open_first is None:
                open_first = ref
            bases.append(seq[qpos:qpos + length])
            ref += length
            qpos += length
        elif op in (D, N):
            if open_first is not None:
                blocks.append((open_first, ref - 1))
                open_first = None
            ref += length
        elif op in (I, S):
            qpos += length
        # H and P consume neither
    if open_first is not None:
        blocks.append((open_first, ref - 1))
    return blocks, "".join(bases)


def jsam_line(read, blocks, bases):
    mate = "2" if read.flag & 0x80 and not read.flag & 0x40 else "1"
    fields = [
        read.query_name + "/" + mate,
        "16" if read.flag & 0x10 else "0",
        read.reference_name,
        str(read.reference_start + 1),
        str(read.mapping_quality),
        read.cigarstring,
        "*",
        "0",
        "0",
        bases,
        "*",
        ",".join("%d:%d" % b for b in blocks),
    ] + ["*"] * 8
    return "\t".join(fields) + "\n"


def convert(inp, out):
    """Writes every accepted record of inp to out; returns (written, left out)."""
    written = left_out = 0
    for read in inp:
        if not accepted(read):
            continue
        if read.query_sequence is None or not read.cigartuples:
            print("bam_to_jsam: %s has no stored sequence or CIGAR; left out" % read.query_name, file=sys.stderr)
            left_out += 1
            continue
        blocks, bases = blocks_and_bases(read)
        if not blocks:
            print("bam_to_jsam: %s has no aligned base; left out" % read.query_name, file=sys.stderr)
            left_out += 1
            continue
        out.write(jsam_line(read, blocks, bases))
        written += 1
    return written, left_out


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("input", help="SAM, BAM or CRAM file")
    parser.add_argument("output", nargs="?", help="jsam file to write [standard output]")
    parser.add_argument("-T", "--reference", help="reference FASTA (needed for CRAM)")
    args = parser.parse_args(argv)
    # htslib complains about a missing index that reading in file order never needs.
    verbosity = pysam.set_verbosity(0)
    try:
        inp = pysam.AlignmentFile(args.input, reference_filename=args.reference, check_sq=False)
    except (OSError, ValueError) as e:
        print("bam_to_jsam: cannot open %s: %s" % (args.input, e), file=sys.stderr)
        return 1
    finally:
        pysam.set_verbosity(verbosity)
    with inp:
        out = open(args.output, "w") if args.output else sys.stdout
        try:
            convert(inp, out)
        except OSError as e:
            print("bam_to_jsam: failed reading %s: %s" % (args.input, e), file=sys.stderr)
            return 1
        finally:
            if args.output:
                out.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
