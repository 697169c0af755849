#!/usr/bin/python3
"""Interrupt corvex runs at random moments and check the -o file each leaves.

    bench/interrupt_soak.py [--runs 50] [--seed 1] [--corvex build/corvex] -- CORVEX_ARGS...

The first run completes and gives the expected table and facts (--stats).
Every later run writes over two files holding old texts and is sent SIGINT at
a random moment within the first run's wall time; afterwards the files must
hold either both old texts or the whole new table and facts (never one of
each), and no temporary may be left beside them. Prints the counts and exits
non-zero on any other outcome.
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--corvex", default=os.path.join(HERE, "..", "build", "corvex"))
    ap.add_argument("args", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    args = a.args[1:] if a.args[:1] == ["--"] else a.args
    rng = random.Random(a.seed)
    with tempfile.TemporaryDirectory() as d:
        target = os.path.join(d, "table.tsv")
        facts = os.path.join(d, "facts.json")
        outputs = ["-o", target, "--stats", facts]
        t0 = time.time()
        subprocess.run([a.corvex] + args + outputs, check=True, stderr=subprocess.DEVNULL)
        full = time.time() - t0
        new = (read(target), read(facts))
        outcome = {"old": 0, "new": 0, "bad": 0}
        for i in range(a.runs):
            old = (b"old %d\n" % i, b"old facts %d\n" % i)
            for path, text in zip((target, facts), old):
                with open(path, "wb") as f:
                    f.write(text)
            p = subprocess.Popen([a.corvex] + args + outputs, stderr=subprocess.DEVNULL)
            time.sleep(rng.uniform(0, full * 1.1))
            p.send_signal(signal.SIGINT)
            p.wait()
            now = (read(target), read(facts))
            left = [n for n in os.listdir(d) if ".corvex-" in n]
            kind = "old" if now == old else "new" if now == new else "bad"
            if left:
                kind = "bad"
            outcome[kind] += 1
            if kind == "bad":
                print("run %d: %d and %d bytes, leftovers %s" % (i, len(now[0]), len(now[1]), left), file=sys.stderr)
    print("full run %.2f s; %d runs: %d left the old files, %d the whole new table and facts, %d anything else"
          % (full, a.runs, outcome["old"], outcome["new"], outcome["bad"]))
    return 1 if outcome["bad"] else 0


if __name__ == "__main__":
    sys.exit(main())
