#!/usr/bin/python3
"""Merge the corvex tables of several samples into one cohort table.

usage: cohort_merge.py [--mip-threshold P] -o COHORT.tsv \
           --sample NAME TABLE STATS [--sample NAME TABLE STATS ...]

TABLE is a sample's result table (plain or gzip), STATS the JSON object its run wrote with
--stats. The cohort table has one row per candidate variant (chr, coor,
strand, ifsnp, gene), then for every sample, in the order given, the columns
NAME.totN NAME.majorR NAME.ifmi NAME.mi NAME.mip NAME.type copied as that
sample's table prints them (empty where the sample has no such row), then

  n_scored    samples whose row has an MI value (ifmi > 0);
  n_low       of those, the samples whose mip is below the threshold;
  combined_z  the Stouffer combination sum(z) / sqrt(k) of the per-sample
              z = (mi - mean) / sd behind mip, mean and sd being that
              sample's background; k counts the scored samples whose
              background has a positive, finite sd (empty when k is 0).

Rows follow the candidate-list order of the tables; a variant that first
appears in a later table goes right after the variant that precedes it there
(see merged_order).
Any fault in an input ends the run with one line naming the file (and line),
status 1, and no table.
"""
import argparse
import gzip
import json
import math
import os
import sys
import tempfile
import zlib

TABLE_HEADER = ("chr\tcoor\tstrand\tifsnp\tgene\trefB\tupB\tdownB\tmajorB\tmajorN\ttotN\tmajorR\t"
                "ifmi\tmi\tmip\tar\tifneg\tiflm\tlmp\ttype\tA\tC\tG\tT").split("\t")
KEY_COLUMNS = ("chr", "coor", "strand", "ifsnp", "gene")
SAMPLE_COLUMNS = ("totN", "majorR", "ifmi", "mi", "mip", "type")
COLUMN = {name: i for i, name in enumerate(TABLE_HEADER)}


class InputError(Exception):
    """A fault in one input file; the message names the file (and line)."""


def table_lines(path):
    """Yields (line number, line without its line feed) of a result table's rows,
    after checking its header."""
    try:
        with open(path, "rb") as f:
            compressed = f.read(2) == b"\x1f\x8b"  # gzip or BGZF (corvex -o NAME.gz)
        with (gzip.open(path, "rt", encoding="utf-8", newline="") if compressed
              else open(path, encoding="utf-8", newline="")) as f:
            header = f.readline().rstrip("\n").split("\t")
            if header != TABLE_HEADER:
                raise InputError("%s: line 1: not a corvex table header" % path)
            for lineno, line in enumerate(f, start=2):
                if not line.endswith("\n"):
                    raise InputError("%s: line %d: truncated row" % (path, lineno))
                yield lineno, line[:-1]
    except (OSError, EOFError, zlib.error) as e:  # a gzip fault is an OSError without strerror
        raise InputError("%s: %s" % (path, getattr(e, "strerror", None) or e))
    except UnicodeDecodeError:
        raise InputError("%s: not a text table" % path)


def table_keys(path):
    """Yields the keys of a result table's rows in file order; a key seen twice
    raises InputError."""
    seen = set()
    width = len(KEY_COLUMNS)
    for lineno, line in table_lines(path):
        key = tuple(line.split("\t", width)[:width])
        if key in seen:
            raise InputError("%s: line %d: variant listed twice" % (path, lineno))
        seen.add(key)
        yield key


def table_rows(path):
    """Yields the rows of a result table in file order as (key, sample columns,
    ifmi, mi, mip); a malformed row raises InputError."""
    for lineno, line in table_lines(path):
        fields = line.split("\t")
        if len(fields) != len(TABLE_HEADER):
            raise InputError("%s: line %d: %d columns, expected %d"
                             % (path, lineno, len(fields), len(TABLE_HEADER)))
        try:
            ifmi = int(fields[COLUMN["ifmi"]])
            mi = float(fields[COLUMN["mi"]])
            mip = float(fields[COLUMN["mip"]])
        except ValueError:
            raise InputError("%s: line %d: ifmi, mi or mip is not a number" % (path, lineno))
        yield tuple(fields[:len(KEY_COLUMNS)]), [fields[COLUMN[c]] for c in SAMPLE_COLUMNS], ifmi, mi, mip


def read_background(path):
    """(mean, sd, rows) from a run's facts; mean and sd may be None (no background)."""
    try:
        with open(path, encoding="utf-8") as f:
            facts = json.load(f)
    except OSError as e:
        raise InputError("%s: %s" % (path, e.strerror))
    except (ValueError, UnicodeDecodeError) as e:
        raise InputError("%s: not a JSON object: %s" % (path, e))
    background = facts.get("background") if isinstance(facts, dict) else None
    if not isinstance(background, dict) or "mean" not in background or "sd" not in background:
        raise InputError("%s: no background mean and sd" % path)
    mean, sd = background["mean"], background["sd"]
    for v in (mean, sd):
        if v is not None and (isinstance(v, bool) or not isinstance(v, (int, float))):
            raise InputError("%s: background mean and sd must be numbers or null" % path)
    rows = facts.get("rows")
    return mean, sd, rows if isinstance(rows, int) and not isinstance(rows, bool) else None


def z_of(mi, mean, sd):
    """The z behind mip, or None where the background gives no finite z."""
    if mean is None or sd is None or not (math.isfinite(sd) and sd > 0) or not math.isfinite(mean):
        return None
    return (mi - mean) / sd


def merged_order(tables):
    """Every key of the tables (iterables of keys, read one table at a time)
    once, each table's order kept where they agree; returns the order and, per
    table, whether its keys come in that order.

    A key new to the order goes right after the key that precedes it in its
    table; new keys at the head of a table go before that table's first known
    key, or at the end when the table has none. Later tables only add keys, so
    whether a table follows the order is settled once it has been added."""
    nxt, prv = {}, {}     # a doubly linked list keeps every insertion O(1)
    head = tail = None

    def insert_after(anchor, key):
        nonlocal head, tail
        follower = nxt[anchor] if anchor is not None else head
        nxt[key], prv[key] = follower, anchor
        if anchor is None:
            head = key
        else:
            nxt[anchor] = key
        if follower is None:
            tail = key
        else:
            prv[follower] = key

    def walk():
        key = head
        while key is not None:
            yield key
            key = nxt[key]

    position, follows = {}, []
    for keys in tables:
        keys = list(keys)
        size = len(nxt)
        prev, leading = None, []
        for key in keys:
            if key in nxt:
                if leading:
                    anchor = prv[key]
                    for k in leading:
                        insert_after(anchor, k)
                        anchor = k
                    leading = []
            elif prev is None or leading:
                leading.append(key)
                continue
            else:
                insert_after(prev, key)
            prev = key
        anchor = tail
        for k in leading:
            insert_after(anchor, k)
            anchor = k
        if len(nxt) != size:  # positions move only where keys were added
            position = {key: i for i, key in enumerate(walk())}
        follows.append(all(position[a] < position[b] for a, b in zip(keys, keys[1:])))
    return list(walk()), follows


class Sample:
    """One sample: its name, table and facts, and its background from the facts."""

    def __init__(self, name, table, stats):
        self.name, self.table, self.stats = name, table, stats
        self.mean, self.sd, self.rows = read_background(stats)

    def keys(self):
        """The table's keys in file order; at the end, compares their count with
        the facts' row count."""
        n = 0
        for key in table_keys(self.table):
            n += 1
            yield key
        if self.rows is not None and n != self.rows:
            raise InputError("%s: %d rows, but %s counts %d" % (self.table, n, self.stats, self.rows))


def merge(samples, threshold):
    """Yields the cohort table's lines, header first. Tables are read twice:
    their keys for the row order, then row by row side by side; only a table
    whose order disagrees with the others' is held in memory. A malformed row
    raises InputError when it is reached."""
    order, follows = merged_order(s.keys() for s in samples)
    sources = []  # per sample: (row iterator, [its next row]), or (rows by key, None)
    for s, in_order in zip(samples, follows):
        rows = table_rows(s.table)
        if in_order:
            sources.append((rows, [next(rows, None)]))
        else:
            sources.append(({key: rest for key, *rest in rows}, None))

    header = list(KEY_COLUMNS)
    for s in samples:
        header += ["%s.%s" % (s.name, c) for c in SAMPLE_COLUMNS]
    yield "\t".join(header + ["n_scored", "n_low", "combined_z"])
    for key in order:
        fields = list(key)
        n_scored = n_low = 0
        zs = []
        for s, (rows, current) in zip(samples, sources):
            if current is None:
                hit = rows.get(key)
            elif current[0] is not None and current[0][0] == key:
                hit = current[0][1:]
                current[0] = next(rows, None)
            else:
                hit = None
            if hit is None:
                fields += [""] * len(SAMPLE_COLUMNS)
                continue
            values, ifmi, mi, mip = hit
            fields += values
            if ifmi > 0:
                n_scored += 1
                if mip < threshold:
                    n_low += 1
                z = z_of(mi, s.mean, s.sd)
                if z is not None:
                    zs.append(z)
        combined = "%.6f" % (sum(zs) / math.sqrt(len(zs))) if zs else ""
        fields += [str(n_scored), str(n_low), combined]
        yield "\t".join(fields)
    for s, (_, current) in zip(samples, sources):
        if current is not None and current[0] is not None:
            raise InputError("%s: changed while it was read" % s.table)


def write_atomically(path, lines):
    """Writes the lines to a temporary beside PATH and renames it over PATH."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".cohort.", dir=directory)
    try:
        umask = os.umask(0)
        os.umask(umask)
        os.fchmod(fd, 0o666 & ~umask)  # the mode of a file made by open()
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            for line in lines:
                f.write(line + "\n")
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    parser = argparse.ArgumentParser(prog="cohort_merge.py", description=__doc__.split("\n")[0])
    parser.add_argument("-o", "--output", required=True, help="the cohort table")
    parser.add_argument("--mip-threshold", type=float, default=0.05,
                        help="mip below this counts in n_low [0.05]")
    parser.add_argument("--sample", nargs=3, action="append", required=True,
                        metavar=("NAME", "TABLE", "STATS"), help="one sample; repeat for each")
    args = parser.parse_args(argv)
    names = [s[0] for s in args.sample]
    for name in names:
        if not name or any(c in name for c in "\t\n"):
            parser.error("sample name %r cannot be a column name" % name)
        if names.count(name) > 1:
            parser.error("sample %s given twice" % name)
    try:
        samples = [Sample(*s) for s in args.sample]
        for s in samples:
            if z_of(0.0, s.mean, s.sd) is None:
                print("cohort_merge.py: %s: no usable background (mean %s, sd %s); its z values are left"
                      " out of combined_z" % (s.name, s.mean, s.sd), file=sys.stderr)
        write_atomically(args.output, merge(samples, args.mip_threshold))
    except InputError as e:
        print("cohort_merge.py: %s" % e, file=sys.stderr)
        return 1
    except OSError as e:
        print("cohort_merge.py: %s: %s" % (args.output, e.strerror), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
