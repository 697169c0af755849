#!/usr/bin/python3
"""scripts/bam_to_jsam.py on a chromosome longer than 2^32: positions, mate
positions and blocks at and past 2^31 and 2^32 are written whole, never
wrapped at 32 bits (SAM text keeps 64-bit positions; BAM cannot hold them).

usage: test_bam_to_jsam.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest
from typing import Any

SOURCE: Any = None
P31, P32 = 2 ** 31, 2 ** 32
HEADER = "@HD\tVN:1.6\n@SQ\tSN:big\tLN:6000000000\n"
# name, flag, 1-based pos, cigar, mate's pos (0: none), expected (pos, mate pos, blocks)
CASES = [
    ("last31", 0, P31 - 1, "4M", 0, ("2147483647", ".", "2147483647:2147483650")),
    ("at31", 0, P31 + 1, "4M", 0, ("2147483649", ".", "2147483649:2147483652")),
    ("across32", 16, P32 - 1, "2M3D2M", 0, ("4294967295", ".", "4294967295:4294967296,4294967300:4294967301")),
    ("at3e9", 0, 3000000000, "1S3M", 0, ("3000000000", ".", "3000000000:3000000002")),
    ("past32", 0x1 | 0x2 | 0x40, P32 + 1000, "2M100N2M", P32 + 5000,
     ("4294968296", "4294972296", "4294968296:4294968297,4294968398:4294968399")),
    ("mate_past32", 0x1 | 0x2 | 0x80, 1000, "4M", P32 + 1000, ("1000", "4294968296", "1000:1003")),
]


class LongChromosome(unittest.TestCase):
    def test_positions_are_not_wrapped(self):
        with tempfile.TemporaryDirectory() as d:
            sam = os.path.join(d, "big.sam")
            with open(sam, "w") as fh:
                fh.write(HEADER)
                for name, flag, pos, cigar, mate, _ in CASES:
                    fh.write("\t".join([name, str(flag), "big", str(pos), "60", cigar, "=" if mate else "*",
                                        str(mate), "0", "ACGT", "IIII"]) + "\n")
            r = subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "bam_to_jsam.py"), sam],
                               capture_output=True, text=True)
            self.assertEqual(0, r.returncode, r.stderr)
        lines = [line.split("\t") for line in r.stdout.splitlines()]
        self.assertEqual(len(CASES), len(lines), r.stdout)
        for (name, _flag, _pos, _cigar, _mate, want), got in zip(CASES, lines):
            self.assertEqual(want, (got[3], got[8], got[11]), name)


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
