#!/bin/sh
# Long reads end to end: simulates ONT-like and HiFi-like reads of the demo's
# sample (the same genome, haplotypes and editing), aligns them with minimap2,
# checks that the reads carry linked SNPs and independent editing
# (sample_structure.py), checks corvex's base counts, pairs and statistics against their
# recomputation from pysam's pile-up (tests/stats_check.py), and its ROC AUC
# of mip, editing against unknown SNPs, on the simulated candidate list and on
# the list of the documented route, with the precision of corvex-report's
# passing rows.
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
    # ONT's errors break the phase of two SNPs on about 5% of the reads
    case $reads in ont) s=0 phase=0.9 ;; hifi) s=1 phase=0.95 ;; esac
    echo "== $reads, the reads' structure"
    /usr/bin/python3 "$science/sample_structure.py" "$work/sample" --bam "sample_$reads.bam" --min-phase $phase \
        --floor 0.95 || status=1
    echo "== $reads, against the pile-up (-s 0 -p 0)"
    d=$work/$reads-stats
    mkdir -p "$d"
    if CORVEX_PAIR_DUMP="$d/pairs.tsv" "$corvex" -f "$work/sample/ref.fa" -l "$work/sample/candidates.txt" -s 0 -p 0 \
        --max-depth-per-file 0 -o "$d/table.tsv" --stats "$d/facts.json" "$work/sample/sample_$reads.bam" \
        2>"$d/stderr"; then
        /usr/bin/python3 "$root/tests/stats_check.py" --candidates "$work/sample/candidates.txt" \
            --fasta "$work/sample/ref.fa" --bam "$work/sample/sample_$reads.bam" --table "$d/table.tsv" \
            --pairs "$d/pairs.tsv" --stderr "$d/stderr" --facts "$d/facts.json" -s 0 -p 0 --counts || status=1
    else
        cat "$d/stderr"
        status=1
    fi
    echo "== $reads, the simulated list (-s $s -p 0)"
    /usr/bin/python3 "$science/science_check.py" "$corvex" "$work/sample" --bam "sample_$reads.bam" --strand $s \
        --floor 0.95 --keep "$work/$reads" -- -p 0 --max-depth-per-file 0 || status=1
    echo "== $reads, the documented route"
    /usr/bin/python3 "$science/route_check.py" "$corvex" "$candidates" "$root/scripts/corvex-report" "$work/sample" \
        --reads $reads --floor 0.95 --min-precision 0.8 --keep "$work/$reads-route" || status=1
done
exit $status
