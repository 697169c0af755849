#!/bin/sh
# Runs corvex on the bundled example and summarises the table.
set -eu
BIN=${1:-build/corvex}
DEMO=examples/demo
OUT=${TMPDIR:-/tmp}/corvex-demo
mkdir -p "$OUT"
"$BIN" -f "$DEMO/ref.fa" -l "$DEMO/candidates.txt" -o "$OUT/table.tsv" "$DEMO/sample.bam" 2>"$OUT/stderr.txt" || {
  cat "$OUT/stderr.txt" >&2
  exit 1
}
head -n 15 "$OUT/table.tsv" | cut -f 1-16
echo "..."
echo "table: $OUT/table.tsv  messages: $OUT/stderr.txt"
/usr/bin/python3 scripts/summarize_table.py "$OUT/table.tsv" "$OUT/stderr.txt"
