#!/usr/bin/python3
"""The per-sample checks: hints read from the run's facts or, from an older
corvex, its log; which of them fail a sample; the checks table.

usage: test_sample_checks.py WORKFLOW_DIR
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

WORKFLOW = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", "..", "workflow"))
SCRIPT = os.path.join(WORKFLOW, "scripts", "sample_checks.py")

STRAND = ("-s 1 counts only 2.2% of the bases at +/- sites (-s 1: 936, -s 2: 42390): the library looks "
          "antisense-stranded; use -s 2")
PAIRING = "-p 1 (paired-end) is in effect, but none of the 9849 alignment records read is paired; use -p 0"
GOOD = {"background": {"mean": 0.5, "sd": 0.2, "pairs": 40}, "rows": 10, "sites_with_mi": 7,
        "reads": {"accepted": 100, "skipped": {"duplicate": 3, "unmapped": 2}}}


class SampleChecks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def check(self, facts, log="", allow=False):
        with open(self.path("stats.json"), "w") as f:
            f.write(facts if isinstance(facts, str) else json.dumps(facts))
        with open(self.path("log"), "w") as f:
            f.write(log)
        out = self.path("checks.json")
        if os.path.exists(out):
            os.unlink(out)
        r = subprocess.run([sys.executable, SCRIPT, "sample", "--name", "s1", "--strand", "1", "--paired", "1",
                            *(["--allow-mismatch"] if allow else []), self.path("stats.json"), self.path("log"), out],
                           capture_output=True, text=True)
        row = None
        if os.path.exists(out):
            with open(out) as f:
                row = json.load(f)
        return r, row

    def test_ctrl_c_ends_it_without_a_traceback(self):
        # facts that never come (a FIFO no one writes): stopped while it waits
        os.mkfifo(self.path("stats.json"))
        with open(self.path("log"), "w") as f:
            f.write("")
        p = subprocess.Popen([sys.executable, SCRIPT, "sample", "--name", "s1", "--strand", "1", "--paired", "1",
                              self.path("stats.json"), self.path("log"), self.path("checks.json")],
                             stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=20)
        self.assertEqual((p.returncode, err), (-signal.SIGINT, ""))
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["log", "stats.json"])

    def test_hints_and_verdicts(self):
        newer = dict(GOOD, checks={"strand_hint": "corvex: " + STRAND, "suggested_strand": 2, "pairing_hint": None,
                                   "filter_hint": None, "unscorable_variants": 0})
        cases = [  # (facts, log, status, strand hint, pairing hint, suggested, background, verdict with allow)
            (GOOD, "meanMI:0.5\tsdMI:0.2\n", 0, "", "", "", "ok", "ok"),
            (newer, "", 1, STRAND, "", "2", "ok", "warning"),  # the facts' checks
            (GOOD, "corvex: %s\nmeanMI:0.5\n" % STRAND, 1, STRAND, "", "2", "ok", "warning"),  # the log's lines
            (GOOD, "corvex: %s\n" % PAIRING, 1, "", PAIRING, "", "ok", "warning"),
            (dict(GOOD, background={"mean": None, "sd": None, "pairs": 0}), "", 0, "", "", "", "none", "warning"),
            (dict(GOOD, background={"mean": 0.5, "sd": 0.2, "pairs": 4, "state": "weak"}), "", 0, "", "", "",
             "weak", "warning"),
        ]
        for facts, log, status, strand, pairing, suggested, background, verdict in cases:
            with self.subTest((strand, pairing, background)):
                r, row = self.check(facts, log)
                self.assertEqual(r.returncode, status, r.stderr)
                if status:
                    self.assertIsNone(row)
                    self.assertIn("sample_checks.py: sample s1: ", r.stderr)
                    self.assertIn("sample s1 fails: correct its strand or paired column", r.stderr)
                r, row = self.check(facts, log, allow=True)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual((row["strand_hint"], row["pairing_hint"], row["suggested_strand"]),
                                 (strand, pairing, suggested))
                self.assertEqual((row["background"], row["verdict"]), (background, verdict))
                self.assertEqual((row["reads_accepted"], row["reads_skipped"], row["rows"]), (100, 5, 10))
                if status:
                    self.assertIn("sample s1 (warning): ", r.stderr)

    def test_bad_facts(self):
        for facts, words in (("{not json", "not a JSON object"), ("[1]", "not a JSON object")):
            with self.subTest(facts):
                r, row = self.check(facts)
                self.assertEqual(r.returncode, 1)
                self.assertRegex(r.stderr, r"^sample_checks.py: \S*stats.json: %s[^\n]*\n$" % words)
                self.assertIsNone(row)

    def test_table(self):
        rows = []
        for name in ("a", "b"):
            p = self.path(name + ".json")
            with open(p, "w") as f:
                json.dump({"sample": name, "strand": "2", "verdict": "ok", "strand_hint": "x\ty"}, f)
            rows.append(p)
        out = self.path("checks.tsv")
        r = subprocess.run([sys.executable, SCRIPT, "table", "-o", out, *rows], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out) as f:
            lines = f.read().split("\n")
        header = lines[0].split("\t")
        self.assertEqual(header[:4], ["sample", "strand", "paired", "strand_hint"])
        self.assertEqual(header[-1], "verdict")
        self.assertEqual([line.split("\t")[0] for line in lines[1:-1]], ["a", "b"])
        self.assertEqual(lines[1].split("\t")[3], "x y")  # a tab in a hint cannot split the row
        self.assertTrue(all(len(line.split("\t")) == len(header) for line in lines[1:-1]))


if __name__ == "__main__":
    unittest.main(verbosity=2)
