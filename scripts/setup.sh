#!/bin/sh
# Installs the Debian packages that building, testing and the demo need.
# Idempotent: installs only what is missing. As root it runs apt-get itself;
# otherwise it prints the exact command to run and fails.
set -eu
PACKAGES="g++ make cmake pkg-config libhts-dev zlib1g-dev libgtest-dev samtools python3 python3-pysam python3-numpy hisat2 minimap2 bcftools tabix time clang libclang-rt-14-dev clang-tidy clang-format python3-matplotlib python3-scipy multiqc snakemake chromium pyflakes3 mypy"
[ $# -gt 0 ] && PACKAGES="$PACKAGES $*"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
else
  echo "setup: missing Debian packages; run:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
  exit 1
fi
