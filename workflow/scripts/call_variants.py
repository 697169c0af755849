#!/usr/bin/python3
"""Variant calls for a candidate list: bcftools mpileup over alignment files,
then the allele-depth filter, as the README's route to a candidate list runs them.

usage: call_variants.py -f REF -o CALLS.vcf.gz --name NAME [--threads N] -- FILE...

All FILEs are one call set, one sample named NAME (bcftools -G assigns every
file's reads to it): the pooled cohort, or one sample given as several files.
A site is kept where at least 3 reads show its first alternative base.
Commands run without a shell; bcftools' messages go to standard error.
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
from typing import IO, cast

MPILEUP = ["mpileup", "-a", "FORMAT/AD,FORMAT/DP", "-d", "10000", "-q", "20", "-Q", "20"]
FILTER = ["view", "-i", "FMT/AD[0:1]>=3"]


def main(argv):
    ap = argparse.ArgumentParser(prog="call_variants.py", description=__doc__.split("\n")[0])
    ap.add_argument("-f", "--fasta-ref", required=True)
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--name", required=True)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("files", nargs="+")
    a = ap.parse_args(argv)
    with tempfile.NamedTemporaryFile("w", prefix=".read-groups.", dir=os.path.dirname(a.output) or ".",
                                     suffix=".txt") as groups:
        for f in a.files:
            if any(c.isspace() for c in f):
                print("call_variants.py: %s: bcftools cannot name a file with white space in its read-group list"
                      % f, file=sys.stderr)
                return 1
            groups.write("* %s %s\n" % (f, a.name))
        groups.flush()
        pileup = subprocess.Popen(["bcftools", *MPILEUP, "-G", groups.name, "-f", a.fasta_ref, "-Ou", "--", *a.files],
                                  stdout=subprocess.PIPE)
        view = subprocess.run(["bcftools", *FILTER, "--threads", str(max(0, a.threads - 1)), "-Oz",
                               "-o", a.output, "-"], stdin=pileup.stdout)
        cast(IO[bytes], pileup.stdout).close()
        status = pileup.wait()
    if status or view.returncode:
        print("call_variants.py: bcftools failed (mpileup status %d, view status %d); see above"
              % (status, view.returncode), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        # Ctrl-C: the read-group list is gone with its block; end by the
        # signal, as bcftools does, with no traceback.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
