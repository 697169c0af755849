#!/usr/bin/python3
"""Merge the corvex tables of several samples into one cohort table.

usage: cohort_merge.py [--mip-threshold P] [--calls Z] -o COHORT.tsv \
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
              background has a positive, finite sd and whose facts do not
              say it is "none" (empty when k is 0).

With --calls Z, each sample also gets NAME.nonref, NAME.nonref_frac and
NAME.call (corvex-report's editing filter at its documented settings, with
the mip threshold), and the table ends with n_called (samples whose call is
1) and call (combined_z below Z at a variant with ifsnp 0 whose reads pass
the filter in one sample).

Rows follow the candidate-list order of the tables; a variant that first
appears in a later table goes right after the variant that precedes it there
(see merged_order). Tables in step (one candidate list) are read in one pass.
Any fault in an input ends the run with one line naming the file (and line),
status 1, and no table; an output that is one of the inputs is refused.
"""
import argparse
import itertools
import json
import math
import operator
import signal
import sys
import zlib
from typing import Any, Dict, List, Optional, Tuple

import shared_module
shared_module.put_on_path()
from corvex_files import OutputSet, refuse_over_inputs  # noqa: E402
from corvex_table import TABLE_HEADER, TableCutShort, open_table_text  # noqa: E402

PROG = "cohort_merge.py"

# Interrupted, the merge ends by the signal with no traceback; its output set
# removes the temporary first.
signal.signal(signal.SIGINT, signal.SIG_DFL)

KEY_COLUMNS = ("chr", "coor", "strand", "ifsnp", "gene")
SAMPLE_COLUMNS = ("totN", "majorR", "ifmi", "mi", "mip", "type")
COLUMN = {name: i for i, name in enumerate(TABLE_HEADER)}
Key = Tuple[str, ...]  # a variant: its KEY_COLUMNS fields


class InputError(Exception):
    """A fault in one input file; the message names the file (and line)."""


def open_table(path):
    """A result table (plain, gzip or BGZF) opened as text, its header read and
    checked."""
    try:
        f = open_table_text(path, "utf-8")
    except TableCutShort as e:
        raise InputError(str(e)) from None
    try:
        header = tuple(f.readline().rstrip("\n").split("\t"))
    except BaseException:
        f.close()
        raise
    if header != TABLE_HEADER:
        f.close()
        raise InputError("%s: line 1: not a corvex table header" % path)
    return f


def table_lines(path):
    """Yields (line number, line without its line feed) of a result table's rows,
    after checking its header."""
    try:
        with open_table(path) as f:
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


def read_background(path):
    """(mean, sd, rows, state) from a run's facts; mean and sd may be None (no
    background); state is the facts' background state ("ok", "weak", "none"),
    or None where the facts have none."""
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
    state = background.get("state")
    if state is not None and not isinstance(state, str):
        raise InputError("%s: background state must be a string" % path)
    rows = facts.get("rows")
    return mean, sd, rows if isinstance(rows, int) and not isinstance(rows, bool) else None, state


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
    nxt: Dict[Key, Optional[Key]] = {}  # a doubly linked list keeps every insertion O(1)
    prv: Dict[Key, Optional[Key]] = {}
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
        prev: Optional[Key] = None
        leading: List[Key] = []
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
        self.mean, self.sd, self.rows, self.state = read_background(stats)
        self.mean_given, self.sd_given = self.mean, self.sd
        # As corvex-report judges it: without a background mip means nothing,
        # and no row of the sample passes the editing filter.
        self.judged = self.state != "none" and all(v is not None and math.isfinite(v) for v in (self.mean, self.sd))
        # A run that found no background (state "none") gives no z, whatever
        # its mean and sd say.
        if self.state == "none" or z_of(0.0, self.mean, self.sd) is None:
            self.mean = self.sd = None

    def keys(self):
        """The table's keys in file order; at the end, compares their count with
        the facts' row count."""
        n = 0
        for key in table_keys(self.table):
            n += 1
            yield key
        self.check_count(n)

    def check_count(self, n):
        if self.rows is not None and n != self.rows:
            raise InputError("%s: %d rows, but %s counts %d" % (self.table, n, self.stats, self.rows))


# The editing filter of corvex-report at its documented settings: not a known
# polymorphism, at least 3 reads of a base other than refB, a non-reference
# share of totN in 5%-95% (both ends in), and mip computed and below the
# mip threshold.
MIN_NONREF = 3
MIN_SHARE, MAX_SHARE = (1, 20), (19, 20)  # 5% and 95% as fractions, compared exactly
BASE_COLUMN = {b: COLUMN[b.upper()] for b in "ACGTacgt"}
I_TOTN, I_REFB = COLUMN["totN"], COLUMN["refB"]


def nonref_of(fields):
    """(non-reference reads, totN) of a row; reads None where refB is not a base."""
    tot = int(fields[I_TOTN])
    column = BASE_COLUMN.get(fields[I_REFB])
    if column is None:
        return None, tot
    return tot - int(fields[column]), tot


def reads_pass(nonref, tot):
    """The filter's read criteria; the share is compared exactly, in whole numbers."""
    return (nonref is not None and nonref >= MIN_NONREF and tot > 0
            and nonref * MIN_SHARE[1] >= MIN_SHARE[0] * tot and nonref * MAX_SHARE[1] <= MAX_SHARE[0] * tot)


class Cohort:
    """The cohort table's layout and the making of its lines: the samples'
    columns and the combined columns; with calls (the z threshold), also each
    sample's non-reference reads, share and filter verdict, and the cohort's call."""

    def __init__(self, samples, threshold, z_threshold=None):
        self.samples, self.threshold, self.z_threshold = samples, threshold, z_threshold
        self.calls = z_threshold is not None
        self.empty = "\t" * (len(SAMPLE_COLUMNS) + (3 if self.calls else 0) - 1)  # that many empty cells
        self.pick = operator.itemgetter(*(COLUMN[c] for c in SAMPLE_COLUMNS))
        self.backgrounds = [(s.mean, s.sd, s.judged) for s in samples]

    def header(self):
        names = list(SAMPLE_COLUMNS) + (["nonref", "nonref_frac", "call"] if self.calls else [])
        header = list(KEY_COLUMNS)
        for s in self.samples:
            header += ["%s.%s" % (s.name, c) for c in names]
        header += ["n_scored", "n_low", "combined_z"] + (["n_called", "call"] if self.calls else [])
        return "\t".join(header) + "\n"

    def line(self, key, hits):
        """The line of the variant KEY (its five key fields joined) from each
        sample's parsed row (fields, ifmi, mi), or None where it has none."""
        parts = [key]
        n_scored = n_low = n_called = 0
        reads_ok = False
        zs = []
        threshold, pick, calls = self.threshold, self.pick, self.calls
        for (mean, sd, judged), hit in zip(self.backgrounds, hits):
            if hit is None:
                parts.append(self.empty)
                continue
            fields, ifmi, mi, mip = hit
            parts.append("\t".join(pick(fields)))
            if ifmi > 0:
                n_scored += 1
                if mip < threshold:
                    n_low += 1
                if mean is not None:
                    zs.append((mi - mean) / sd)
            if calls:
                nonref, tot = nonref_of(fields)
                ok = reads_pass(nonref, tot)
                reads_ok = reads_ok or ok
                call = ok and judged and fields[3] == "0" and 0 <= mip < threshold  # ifsnp
                n_called += call
                parts.append("\t".join(["" if nonref is None else str(nonref),
                                        "%.6f" % (nonref / tot) if nonref is not None and tot > 0 else "",
                                        "1" if call else "0"]))
        combined = sum(zs) / math.sqrt(len(zs)) if zs else None
        parts += [str(n_scored), str(n_low), "" if combined is None else "%.6f" % combined]
        if self.calls:
            cohort_call = (combined is not None and combined < self.z_threshold and reads_ok
                           and key.split("\t", 4)[3] == "0")
            parts += [str(n_called), "1" if cohort_call else "0"]
        return "\t".join(parts) + "\n"


def parsed_row(path, lineno, line):
    """(fields, ifmi, mi, mip) of one table row; a malformed row raises InputError."""
    fields = line.split("\t")
    if len(fields) != len(TABLE_HEADER):
        raise InputError("%s: line %d: %d columns, expected %d"
                         % (path, lineno, len(fields), len(TABLE_HEADER)))
    try:
        return fields, int(fields[COLUMN["ifmi"]]), float(fields[COLUMN["mi"]]), float(fields[COLUMN["mip"]])
    except ValueError:
        raise InputError("%s: line %d: ifmi, mi or mip is not a number" % (path, lineno))


def merge_in_step(cohort, out):
    """Writes the cohort table to OUT in one pass over tables that list the same
    variants in the same order (one candidate list: the usual case), holding
    one row per table and a hash per variant. Returns False, having written
    part of it, at the first sign that they do not, or of any fault in a table;
    the caller starts again and finds the fault."""
    samples = cohort.samples
    handles = []
    try:
        for s in samples:
            handles.append(open_table(s.table))
        return _in_step(cohort, handles, out)
    except (InputError, OSError, EOFError, zlib.error, UnicodeDecodeError, ValueError):
        return False
    finally:
        for f in handles:
            f.close()


def _in_step(cohort, handles, out):
    width, columns = len(KEY_COLUMNS), len(TABLE_HEADER)
    i_ifmi, i_mi, i_mip = COLUMN["ifmi"], COLUMN["mi"], COLUMN["mip"]
    line_of = cohort.line
    seen = set()
    out.write(cohort.header())
    n = 0
    batch = []
    for group in itertools.zip_longest(*handles):
        if None in group:  # one table is longer
            return False
        rows = [line.split("\t") for line in group]
        first = rows[0]
        key = "\t".join(first[:width])
        prefix = key + "\t"
        hits = []
        for line, fields in zip(group, rows):
            # a short row, a truncated last row or another variant: not in step
            if len(fields) != columns or line[-1] != "\n" or not line.startswith(prefix):
                return False
            hits.append((fields, int(fields[i_ifmi]), float(fields[i_mi]), float(fields[i_mip])))
        h = hash(key)
        if h in seen:  # a variant listed twice, or (rarely) two that share a hash
            return False
        seen.add(h)
        n += 1
        batch.append(line_of(key, hits))
        if len(batch) == 4096:
            out.write("".join(batch))
            batch = []
    out.write("".join(batch))
    for s in cohort.samples:
        s.check_count(n)
    return True


def merge_by_order(cohort, out):
    """Writes the cohort table of tables in any orders. Tables are read twice:
    their keys for the row order, then row by row side by side; only a table
    whose order disagrees with the others' is held in memory. A malformed row
    raises InputError when it is reached."""
    samples = cohort.samples
    order, follows = merged_order(s.keys() for s in samples)
    sources: List[Tuple[Any, Optional[list]]] = []  # per sample: (row iterator, [its next row]), or (rows by key, None)
    width = len(KEY_COLUMNS)
    for s, in_order in zip(samples, follows):
        rows = ((tuple(r[0][:width]), r) for r in
                (parsed_row(s.table, lineno, line) for lineno, line in table_lines(s.table)))
        if in_order:
            sources.append((rows, [next(rows, None)]))
        else:
            sources.append((dict(rows), None))
    out.write(cohort.header())
    for key in order:
        hits = []
        for source, current in sources:
            if current is None:
                hits.append(source.get(key))
            elif current[0] is not None and current[0][0] == key:
                hits.append(current[0][1])
                current[0] = next(source, None)
            else:
                hits.append(None)
        out.write(cohort.line("\t".join(key), hits))
    for s, (_, current) in zip(samples, sources):
        if current is not None and current[0] is not None:
            raise InputError("%s: changed while it was read" % s.table)


def merge(cohort, out):
    """Writes the cohort table to the text file OUT (seekable)."""
    if not merge_in_step(cohort, out):
        out.seek(0)
        out.truncate()
        merge_by_order(cohort, out)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        """A fault in the arguments: one line, not the usage."""
        sys.stderr.write("%s: %s (see --help)\n" % (self.prog, message))
        sys.exit(2)


def number(option, text):
    """A finite number, or None after printing one line."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not math.isfinite(value):
        print("%s: %s wants a number, not '%s'" % (PROG, option, text), file=sys.stderr)
        return None
    return value


def main(argv):
    parser = Parser(prog=PROG, description=__doc__.split("\n")[0])
    parser.add_argument("-o", "--output", required=True, help="the cohort table")
    parser.add_argument("--mip-threshold", default="0.05",
                        help="mip below this counts in n_low [0.05]")
    parser.add_argument("--calls", metavar="Z",
                        help="add the editing filter's columns and the cohort's call at combined_z below Z")
    parser.add_argument("--sample", nargs=3, action="append", required=True,
                        metavar=("NAME", "TABLE", "STATS"), help="one sample; repeat for each")
    args = parser.parse_args(argv)
    calls = args.calls
    args.mip_threshold = number("--mip-threshold", args.mip_threshold)
    args.calls = None if calls is None else number("--calls", calls)
    if args.mip_threshold is None or (calls is not None and args.calls is None):
        return 1
    names = [s[0] for s in args.sample]
    for name in names:
        if not name or any(c in name for c in "\t\n"):
            parser.error("sample name %r cannot be a column name" % name)
        if names.count(name) > 1:
            parser.error("sample %s given twice" % name)
    refuse_over_inputs(PROG, [args.output], [p for s in args.sample for p in s[1:]])
    try:
        samples = [Sample(*s) for s in args.sample]
        for s in samples:
            if s.mean is None:
                print("%s: %s: no usable background (state %s, mean %s, sd %s); its z values are left"
                      " out of combined_z" % (PROG, s.name, s.state or "not given", s.mean_given, s.sd_given),
                      file=sys.stderr)
        with OutputSet(PROG) as outs:
            out = outs.open(args.output)
            merge(Cohort(samples, args.mip_threshold, args.calls), out)
            outs.commit()
    except InputError as e:
        print("%s: %s" % (PROG, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
