#!/bin/sh
# Remake the bundled demo sample (byte-identical to examples/demo).
# usage: examples/regenerate_demo.sh [OUT_DIR]   (default: examples/demo)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/demo}
exec /usr/bin/python3 "$here/../scripts/simulate_sample.py" --out "$out" --seed 1 \
    --pairs 40000 --single-end 10000 --max-depth 130 --no-jsam
