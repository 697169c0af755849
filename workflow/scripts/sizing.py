"""What a corvex job will need, estimated before it runs: from the size of its
alignment files and from its candidate list (the sites it holds, and the
pairs of sites close enough for one fragment to cover both)."""
import bisect
import functools
import gzip
import math
import os
from typing import Dict, Set


def list_shape(path, span):
    """(lines, pairs) of a candidate list: its data lines (one a variant), and
    the pairs of distinct sites on one chromosome at most SPAN bases apart.
    (0, 0) for a list that cannot be read yet (one a job will make: Snakemake
    asks again when the job is ready to run)."""
    try:
        st = os.stat(path)
    except OSError:
        return 0, 0
    return _list_shape(path, span, st.st_mtime_ns, st.st_size)


@functools.lru_cache(maxsize=None)
def _list_shape(path, span, mtime, size):
    positions: Dict[bytes, Set[int]] = {}
    lines = 0
    try:
        with open(path, "rb") as f:
            compressed = f.read(2) == b"\x1f\x8b"
        with (gzip.open(path, "rb") if compressed else open(path, "rb")) as f:
            for line in f:
                fields = line.split(None, 3)
                if len(fields) < 3 or fields[0].startswith(b"#") or not fields[2].isdigit():
                    continue
                lines += 1
                positions.setdefault(fields[0], set()).add(int(fields[2]))
    except (OSError, EOFError, ValueError):
        return 0, 0
    pairs = 0
    for chrom_positions in positions.values():
        coords = sorted(chrom_positions)
        for i, c in enumerate(coords):
            pairs += bisect.bisect_right(coords, c + span, lo=i + 1) - i - 1
    return lines, pairs


def records_estimate(paths, bytes_per_record):
    """Alignment records in PATHS, estimated from their size (files not there yet count 0)."""
    return sum(os.path.getsize(p) for p in paths if os.path.exists(p)) / bytes_per_record


def corvex_mem_mb(settings, alignments, candidates, attempt):
    """Memory of one corvex job in MB: a base, a share per alignment record, per
    candidate-list line and per expected pair; times the attempt on a retry."""
    lines, pairs = list_shape(candidates, settings["pair_span"])
    records = records_estimate(alignments, settings["bytes_per_record"])
    extra = (records * settings["mem_bytes_per_record"] + lines * settings["mem_bytes_per_site"]
             + pairs * settings["mem_bytes_per_pair"])
    return math.ceil((settings["mem_mb_base"] + extra / 2**20) * attempt)


def corvex_runtime(settings, alignments, attempt):
    """Run time of one corvex job in minutes."""
    records = records_estimate(alignments, settings["bytes_per_record"])
    minutes = settings["runtime_min_base"] + records / 1e6 * settings["runtime_min_per_million_records"]
    return math.ceil(minutes * attempt)


def merge_mem_mb(tables, attempt):
    """Memory of the cohort merge in MB. Tables in step are read a row at a
    time, keeping a hash per variant (about 80 bytes; a row is about 100
    bytes); a table out of step with the others is held, at about 4 times its size."""
    largest = max((os.path.getsize(t) for t in tables if os.path.exists(t)), default=0)
    return math.ceil((200 + (largest / 100 * 80 + largest * 4) / 2**20) * attempt)


def merge_runtime(tables, attempt):
    """Run time of the cohort merge in minutes: 15 s per 500 MB of tables, with room."""
    total = sum(os.path.getsize(t) for t in tables if os.path.exists(t))
    return math.ceil((10 + total / 2**30 * 5) * attempt)


def report_mem_mb(table, attempt):
    """Memory of corvex-report in MB: measured at 132 MB for a table of 1.2
    million rows (131 MB); asks for 300 MB + twice the table."""
    size = os.path.getsize(table) if os.path.exists(table) else 0
    return math.ceil((300 + 2 * size / 2**20) * attempt)


def report_runtime(table, attempt):
    """Run time of corvex-report in minutes: measured at 7.3 s for 1.2 million rows."""
    size = os.path.getsize(table) if os.path.exists(table) else 0
    return math.ceil((10 + size / 2**30 * 10) * attempt)


def differential_mem_mb(cohort, attempt):
    """Memory of one differential comparison in MB: it holds every row's key,
    type and evidence and two counts per sample (measured: 20 samples x 100,000
    sites, a 112 MB cohort table, peaked at 198 MB), with room."""
    size = os.path.getsize(cohort) if os.path.exists(cohort) else 0
    return math.ceil((300 + size * 3 / 2**20) * attempt)


def differential_runtime(cohort, attempt):
    """Run time of one differential comparison in minutes (measured: 1.9
    minutes on a 112 MB cohort table), with room."""
    size = os.path.getsize(cohort) if os.path.exists(cohort) else 0
    return math.ceil((10 + size / 2**20 / 100 * 6) * attempt)
