"""The cohort's sample sheet: a TSV file with a header line and the columns

  sample       the sample's name: letters, digits, ".", "_" and "-"
  alignments   its alignment files (SAM, BAM or CRAM), separated by ","
  strand       corvex -s: 0 unstranded, 1 read 1 sense, 2 read 1 antisense
  paired       corvex -p: 1 paired-end, 0 single-end
  candidates   (optional column; may be empty) the sample's own candidate list
  merge_lanes  (optional; 1 or 0, empty 0) merge the files into one first, so
               that the sample gets one depth limit instead of one per file
  min_reads, min_mapping_quality, min_base_quality, max_depth_per_file,
  skip_supplementary, min_partner_alt
               (optional; empty: the config's value) this sample's own setting

Other columns are ignored; blank lines and lines starting with "#" are skipped;
a byte-order mark at the start is ignored.
"""
import csv
import re
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from settings import SAMPLE_OVERRIDES, SettingError, check_value, path_fault

REQUIRED = ("sample", "alignments", "strand", "paired")
NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")
# Names the workflow gives its own files in results/; a sample of that name
# would write its directory over one of them.
RESERVED = ("cohort.tsv", "checks.tsv", "multiqc_report.html", "multiqc_data", "calls", "lists")


class SheetError(Exception):
    """A fault in the sheet; the message names the file and the line."""


@dataclass
class SheetSample:
    """One sample of the sheet. The reader sets the sheet's fields; the
    workflow then resolves candidates (the config's list, or one it makes)
    and sets the last three."""
    sample: str
    alignments: List[str]
    strand: int
    paired: int
    candidates: str             # "" when not given
    merge_lanes: bool
    overrides: Dict[str, Any]   # the sample's own settings, typed, by config key
    condition: str              # "" when not given
    settings: Dict[str, Any] = field(default_factory=dict)  # the config with the overrides
    reads: List[str] = field(default_factory=list)          # what corvex reads: the files, or their merge
    calls_group: Optional[str] = None                       # the call set that makes its candidate list


def checked_path(text: str, what: str) -> str:
    """TEXT as a file name, or ValueError saying why it cannot be one."""
    fault = path_fault(text)
    if fault:
        raise ValueError("%s %r %s" % (what, text, fault))
    return text


def read_sample_sheet(path: str) -> List[SheetSample]:
    """The samples of the sheet at PATH in sheet order."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            lines = [(n, line) for n, line in enumerate(f.read().splitlines(), start=1)
                     if line.strip() and not line.startswith("#")]
    except OSError as e:
        raise SheetError("%s: %s" % (path, e.strerror))
    except UnicodeDecodeError:
        raise SheetError("%s: not a text file" % path)
    if not lines:
        raise SheetError("%s: no header line" % path)
    header_line, header = lines[0][0], next(csv.reader([lines[0][1]], delimiter="\t"))
    header = [h.strip() for h in header]
    missing = [c for c in REQUIRED if c not in header]
    if missing:
        raise SheetError("%s: line %d: the header lacks the column(s) %s"
                         % (path, header_line, ", ".join(missing)))
    samples: List[SheetSample] = []
    seen: Dict[str, int] = {}
    for lineno, line in lines[1:]:
        fields = [x.strip() for x in next(csv.reader([line], delimiter="\t"))]
        if len(fields) > len(header):
            raise SheetError("%s: line %d: more columns than the header" % (path, lineno))
        row = dict(zip(header, fields + [""] * (len(header) - len(fields))))

        def bad(what):
            return SheetError("%s: line %d: %s" % (path, lineno, what))

        name = row["sample"]
        if not NAME.match(name):
            raise bad("sample name %r: use letters, digits, '.', '_' and '-'" % name)
        if name in RESERVED:
            raise bad("sample name %s is the name of a cohort result" % name)
        if name in seen:
            raise bad("sample %s already named at line %d" % (name, seen[name]))
        seen[name] = lineno
        files = [p.strip() for p in row["alignments"].split(",")]
        if not row["alignments"] or any(not p for p in files):
            raise bad("alignments must name one or more files, separated by ','")
        candidates = row.get("candidates", "")
        try:
            for p in files:
                checked_path(p, "alignment file")
            if candidates:
                checked_path(candidates, "candidate list")
        except ValueError as e:
            raise bad(str(e))
        if row["strand"] not in ("0", "1", "2"):
            raise bad("strand must be 0, 1 or 2, not %r" % row["strand"])
        if row["paired"] not in ("0", "1"):
            raise bad("paired must be 0 or 1, not %r" % row["paired"])
        if row.get("merge_lanes", "") not in ("", "0", "1"):
            raise bad("merge_lanes must be 0 or 1, not %r" % row["merge_lanes"])
        condition = row.get("condition", "")
        if condition and not NAME.match(condition):
            raise bad("condition %r: use letters, digits, '.', '_' and '-'" % condition)
        overrides = {}
        for key in SAMPLE_OVERRIDES:
            if row.get(key, ""):
                try:
                    overrides[key] = check_value(key, row[key])
                except SettingError as e:
                    raise bad(str(e))
        samples.append(SheetSample(sample=name, alignments=files, strand=int(row["strand"]),
                                   paired=int(row["paired"]), candidates=candidates,
                                   merge_lanes=row.get("merge_lanes", "") == "1", overrides=overrides,
                                   condition=condition))
    if not samples:
        raise SheetError("%s: no samples" % path)
    return samples
