"""The workflow tests' small vocabulary: running a command, reading a TSV file."""
import os
import subprocess


def run(cmd, cwd=None, check=True):
    """The finished command; a failure (with check) raises with its output."""
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def read_tsv(path):
    """The rows of a TSV file that ends with a line feed, each a list of cells."""
    with open(path) as f:
        lines = f.read().split("\n")
    assert lines[-1] == "", path
    return [line.split("\t") for line in lines[:-1]]


def demo_halves(work, demo):
    """A seeded half of the demo's BAM (mates stay together) in WORK/data/half.bam,
    and the same reads split by name into data/part1.bam and data/part2.bam."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    half = os.path.join(data, "half.bam")
    run(["samtools", "view", "-b", "-s", "15.5", "-o", half, os.path.join(demo, "sample.bam")])
    run(["samtools", "view", "-b", "-s", "7.5", "-U", os.path.join(data, "part2.bam"),
         "-o", os.path.join(data, "part1.bam"), half])
    return half
