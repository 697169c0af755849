#!/bin/sh
# Long reads end to end: simulates ONT-like and HiFi-like reads of the demo's
# sample (the same genome, haplotypes and editing), aligns them with minimap2,
# and checks corvex's ROC AUC of mip, editing against unknown SNPs, on the
# simulated candidate list and on the list of the documented route, with the
# precision of corvex-report's passing rows.
# usage: longread_check.sh CORVEX CORVEX_CANDIDATES WORKDIR
# Needs minimap2, samtools, bcftools, python3-numpy and python3-pysam.
set -eu
corvex=$1 candidates=$2 work=$3
root=$(cd "$(dirname "$0")/../.." && pwd)
science=$root/tests/science
rm -rf "$work"
mkdir -p "$work"
/usr/bin/python3 "$root/scripts/simulate_sample.py" --out "$work/sample" --seed 1 --pairs 0 --single-end 0 \
    --genes 60 --max-depth 130 --no-jsam --long-reads 4000 --threads 2 >/dev/null
status=0
for reads in ont hifi; do
    case $reads in ont) s=0 ;; hifi) s=1 ;; esac
    echo "== $reads, the simulated list (-s $s -p 0)"
    /usr/bin/python3 "$science/science_check.py" "$corvex" "$work/sample" --bam "sample_$reads.bam" --strand $s \
        --floor 0.9 --keep "$work/$reads" -- -p 0 --max-depth-per-file 0 || status=1
    echo "== $reads, the documented route"
    /usr/bin/python3 "$science/route_check.py" "$corvex" "$candidates" "$root/scripts/corvex-report" "$work/sample" \
        --reads $reads --floor 0.9 --min-precision 0.8 --keep "$work/$reads-route" || status=1
done
exit $status
