#!/usr/bin/python3
"""Print a short readable summary of a corvex output table.

usage: summarize_table.py TABLE [STDERR_FILE]

STDERR_FILE is corvex's standard error; its "meanMI:...\tsdMI:..." line gives
the background (MI of pairs of known SNPs). Uses only the standard library.
"""

import collections
import re
import sys
from typing import Counter


def summarize(table_path, stderr_path=None, out=sys.stdout):
    rows = 0
    with_mi = 0
    below: Counter[str] = collections.Counter()
    with_mi_by: Counter[str] = collections.Counter()
    types: Counter[str] = collections.Counter()
    with open(table_path) as fh:
        header = fh.readline().rstrip("\n").split("\t")
        col = {name: i for i, name in enumerate(header)}
        for need in ("ifsnp", "ifmi", "mip"):
            if need not in col:
                raise SystemExit("%s: no column %r in the header" % (table_path, need))
        for line in fh:
            if not line.strip():
                continue
            f = line.rstrip("\n").split("\t")
            rows += 1
            if "type" in col:
                types[f[col["type"]]] += 1
            try:
                ifmi, mip = float(f[col["ifmi"]]), float(f[col["mip"]])
            except ValueError:
                continue
            if ifmi == -1 or mip < 0:
                continue
            flag = f[col["ifsnp"]]
            with_mi += 1
            with_mi_by[flag] += 1
            if mip < 0.05:
                below[flag] += 1
    print("table: %s" % table_path, file=out)
    print("  rows (variants):          %d" % rows, file=out)
    print("  sites with an MI value:   %d  (known SNPs %d, other candidates %d)" % (
        with_mi, with_mi_by["1"], with_mi - with_mi_by["1"]), file=out)
    if stderr_path:
        text = open(stderr_path, errors="replace").read()
        m = re.search(r"meanMI:\s*(\S+)\s+sdMI:\s*(\S+)", text)
        if m:
            print("  background MI:            mean %s, sd %s" % (m.group(1), m.group(2)), file=out)
        else:
            print("  background MI:            (no meanMI line in %s)" % stderr_path, file=out)
    print("  candidates with mip<0.05: %d  (flagged 0: %d, flagged 1: %d)" % (
        sum(below.values()), sum(v for k, v in below.items() if k != "1"), below["1"]), file=out)
    if types:
        print("  types: " + ", ".join("%s %d" % (k or "(none)", v) for k, v in sorted(types.items())), file=out)


def main():
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(__doc__.strip())
        return
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip())
    try:
        summarize(sys.argv[1], sys.argv[2] if len(sys.argv) == 3 else None)
    except OSError as e:
        sys.exit("summarize_table.py: cannot read %s: %s" % (e.filename, e.strerror or e))


if __name__ == "__main__":
    main()
