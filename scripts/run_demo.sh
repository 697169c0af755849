#!/bin/sh
# Run corvex on the bundled demo sample, summarise the table and make the
# report (editing candidates, summary, figure, MultiQC content).
# usage: scripts/run_demo.sh [CORVEX] [OUT_DIR]
#   CORVEX   defaults to build/corvex; OUT_DIR to build/demo
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
corvex=${1:-$root/build/corvex}
out=${2:-$root/build/demo}
demo=$root/examples/demo
mkdir -p "$out"
# sample.bam is stranded paired-end with read 1 antisense to the transcript
"$corvex" -f "$demo/ref.fa" -l "$demo/candidates.txt" -s 2 -o "$out/demo.tsv" --stats "$out/demo.json" \
    "$demo/sample.bam" 2>"$out/demo.stderr" || {
    cat "$out/demo.stderr" >&2
    echo "corvex failed on the demo" >&2
    exit 1
}
/usr/bin/python3 "$root/scripts/summarize_table.py" "$out/demo.tsv" "$out/demo.stderr"
echo
/usr/bin/python3 "$root/scripts/corvex-report" "$out/demo.tsv" --stats "$out/demo.json" --prefix "$out/demo"
echo
echo "figure: $out/demo.png (and $out/demo.pdf)"
