#!/usr/bin/python3
"""What a corvex run says about its sample, so that no warning stays in a log.

usage: sample_checks.py sample --name NAME --strand S --paired P [--allow-mismatch] STATS LOG OUT.json
       sample_checks.py table -o CHECKS.tsv SAMPLE.json...

`sample` reads a run's facts (corvex --stats) and its standard error: the
strand and pairing hints (the facts' checks, else the log's lines that begin
"corvex: -s " and "corvex: -p "), the background's state and pairs, and the
counts. A strand or pairing hint ends it with status 1 and the hint on
standard error, unless --allow-mismatch, which writes OUT.json all the same
and prints the hint as a warning. `table` writes the samples' checks as one
TSV table, which the workflow prints at its end.
"""
import argparse
import json
import signal
import sys

import shared_module
shared_module.put_on_path()
from corvex_files import OutputSet, fail  # noqa: E402

PROG = "sample_checks.py"

# Interrupted, it ends by the signal with no traceback; its output set removes
# the temporary first.
signal.signal(signal.SIGINT, signal.SIG_DFL)
COLUMNS = ("sample", "strand", "paired", "strand_hint", "suggested_strand", "pairing_hint", "filter_hint",
           "background", "background_pairs", "rows", "sites_with_mi", "unscorable_variants", "reads_accepted",
           "reads_skipped", "verdict")


def read_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except OSError as e:
        fail(PROG, "%s: %s" % (path, e.strerror))
    except (ValueError, UnicodeDecodeError) as e:
        fail(PROG, "%s: not a JSON object: %s" % (path, e))
    if not isinstance(value, dict):
        fail(PROG, "%s: not a JSON object" % path)
    return value


def log_hints(path):
    """The strand and pairing hint lines of a corvex log (None where absent)."""
    strand = pairing = None
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("corvex: -s ") and strand is None:
                    strand = line[len("corvex: "):].rstrip("\n")
                elif line.startswith("corvex: -p ") and pairing is None:
                    pairing = line[len("corvex: "):].rstrip("\n")
    except OSError as e:
        fail(PROG, "%s: %s" % (path, e.strerror))
    return strand, pairing


def bare(hint):
    """A hint of the facts as the log's line gives it after "corvex: ", one line."""
    if not isinstance(hint, str):
        return None
    hint = " ".join(hint.split())
    return hint[len("corvex: "):] if hint.startswith("corvex: ") else hint


def suggested_of(hint):
    """The strand mode a hint line suggests ("... use -s 2"), or None."""
    if hint and "use -s " in hint:
        tail = hint.rsplit("use -s ", 1)[1][:1]
        return int(tail) if tail in "012" and tail else None
    return None


def background_state(facts):
    """ok, weak or none: the facts' own state where they give one; else none
    without a mean and sd, ok otherwise."""
    b = facts.get("background") if isinstance(facts.get("background"), dict) else {}
    state = b.get("state")
    if isinstance(state, str):
        return state
    sd = b.get("sd")
    return "ok" if isinstance(sd, (int, float)) and not isinstance(sd, bool) and sd > 0 else "none"


def sample_checks(name, strand, paired, stats, log):
    """The checks of one sample as a dict of the table's columns (verdict not set)."""
    facts = read_json(stats)
    checks = facts.get("checks") if isinstance(facts.get("checks"), dict) else None
    if checks is not None:
        strand_hint, pairing_hint = bare(checks.get("strand_hint")), bare(checks.get("pairing_hint"))
        suggested = checks.get("suggested_strand")
    else:
        strand_hint, pairing_hint = log_hints(log)
        suggested = suggested_of(strand_hint)
        checks = {}
    b = facts.get("background") if isinstance(facts.get("background"), dict) else {}
    reads = facts.get("reads") if isinstance(facts.get("reads"), dict) else {}
    skipped = reads.get("skipped") if isinstance(reads.get("skipped"), dict) else {}
    return {
        "sample": name, "strand": strand, "paired": paired,
        "strand_hint": strand_hint or "", "suggested_strand": "" if suggested is None else str(suggested),
        "pairing_hint": pairing_hint or "", "filter_hint": bare(checks.get("filter_hint")) or "",
        "background": background_state(facts),
        "background_pairs": b.get("pairs", ""), "rows": facts.get("rows", ""),
        "sites_with_mi": facts.get("sites_with_mi", ""),
        "unscorable_variants": checks.get("unscorable_variants", ""), "reads_accepted": reads.get("accepted", ""),
        "reads_skipped": sum(v for v in skipped.values() if isinstance(v, int)),
    }


def run_sample(a):
    row = sample_checks(a.name, a.strand, a.paired, a.stats, a.log)
    hints = [h for h in (row["strand_hint"], row["pairing_hint"]) if h]
    if row["background"] != "ok":
        print("%s: sample %s: background %s (%s pairs of known polymorphisms): its mip values are weak or missing"
              % (PROG, a.name, row["background"], row["background_pairs"]), file=sys.stderr)
    if hints and not a.allow_mismatch:
        for h in hints:
            print("%s: sample %s: %s" % (PROG, a.name, h), file=sys.stderr)
        print("%s: sample %s fails: correct its strand or paired column in the sheet, or set "
              "allow_hint_mismatch: true to keep it with the warning" % (PROG, a.name), file=sys.stderr)
        return 1
    for h in hints:
        print("%s: sample %s (warning): %s" % (PROG, a.name, h), file=sys.stderr)
    row["verdict"] = "warning" if hints or row["background"] != "ok" else "ok"
    with OutputSet(PROG) as outs:
        json.dump(row, outs.open(a.output), indent=1)
        outs.commit()
    return 0


def table_text(rows):
    return "".join("\t".join(str(r.get(c, "")).replace("\t", " ") for c in COLUMNS) + "\n"
                   for r in [dict(zip(COLUMNS, COLUMNS))] + rows)


def run_table(a):
    rows = [read_json(p) for p in a.samples]
    text = table_text(rows)
    with OutputSet(PROG) as outs:
        outs.open(a.output).write(text)
        outs.commit()
    return 0


def main(argv):
    ap = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    s = sub.add_parser("sample")
    s.add_argument("--name", required=True)
    s.add_argument("--strand", required=True)
    s.add_argument("--paired", required=True)
    s.add_argument("--allow-mismatch", action="store_true")
    s.add_argument("stats")
    s.add_argument("log")
    s.add_argument("output")
    t = sub.add_parser("table")
    t.add_argument("-o", "--output", required=True)
    t.add_argument("samples", nargs="+")
    a = ap.parse_args(argv)
    return run_sample(a) if a.command == "sample" else run_table(a)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
