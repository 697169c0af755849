#!/bin/sh
# The bundled demo is exactly what the simulator makes from its documented
# command. Needs hisat2, samtools, python3-numpy and python3-pysam.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/examples/regenerate_demo.sh" "$tmp/demo" >/dev/null
status=0
for f in "$root"/examples/demo/*; do
    name=$(basename "$f")
    if ! cmp -s "$f" "$tmp/demo/$name"; then
        echo "differs: examples/demo/$name"
        status=1
    fi
done
for f in "$tmp"/demo/*; do
    [ -e "$root/examples/demo/$(basename "$f")" ] || { echo "not bundled: $(basename "$f")"; status=1; }
done
[ $status -eq 0 ] && echo "demo reproduced byte for byte"
exit $status
