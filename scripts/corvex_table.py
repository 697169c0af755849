"""corvex's result table as the project's Python programs read it: its
columns, and a table opened as text whether corvex wrote it plain, gzip or
BGZF (-o NAME.gz).

    with open_table_text(path) as fh:
        header = fh.readline().rstrip("\\n").split("\\t")

Standard library only.
"""
import gzip
import os
from typing import IO, Optional, Tuple

# The columns of every row corvex writes, in order; the header line is these
# names joined by tabs.
TABLE_HEADER: Tuple[str, ...] = (
    "chr", "coor", "strand", "ifsnp", "gene", "refB", "upB", "downB", "majorB", "majorN", "totN", "majorR",
    "ifmi", "mi", "mip", "ar", "ifneg", "iflm", "lmp", "type", "A", "C", "G", "T")

# A BGZF file ends with this empty block; cut where a block ends, the gzip
# stream still ends cleanly and only the block's absence tells.
BGZF_EOF = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


class TableCutShort(Exception):
    """A BGZF table without its end-of-file block; the message names the file."""


def open_table_text(path: str, encoding: Optional[str] = None) -> IO[str]:
    """PATH opened as text (line ends kept as they are), decompressed when it
    is gzip or BGZF. A BGZF file without its end-of-file block raises
    TableCutShort; a file that cannot be opened, OSError."""
    with open(path, "rb") as fh:
        head = fh.read(16)
        compressed = head[:2] == b"\x1f\x8b"
        if compressed and len(head) >= 14 and head[3] & 4 and head[12:14] == b"BC":  # a BGZF block
            fh.seek(0, os.SEEK_END)
            fh.seek(max(fh.tell() - len(BGZF_EOF), 0))
            if fh.read() != BGZF_EOF:
                raise TableCutShort("%s: no BGZF end-of-file block: the table was cut short" % path)
    if compressed:
        return gzip.open(path, "rt", encoding=encoding, newline="")
    return open(path, "rt", encoding=encoding, newline="")
