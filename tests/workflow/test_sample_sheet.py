#!/usr/bin/python3
"""The sample sheet reader: what it accepts, and the line it names for each fault.

usage: test_sample_sheet.py WORKFLOW_DIR
"""
import os
import sys
import tempfile
import unittest
from typing import Any, Dict

WORKFLOW = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), "..", "..", "workflow"))
sys.path.insert(0, os.path.join(WORKFLOW, "scripts"))
from sample_sheet import SheetError, SheetSample, read_sample_sheet  # noqa: E402
from settings import SettingError, check_value, corvex_options  # noqa: E402


class Sheet(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
            f.write(text)
        self.addCleanup(os.unlink, f.name)
        return f.name, read_sample_sheet(f.name)

    def test_accepted(self):
        _, samples = self.read(
            "# a cohort\n"
            "sample\talignments\tstrand\tpaired\tcandidates\tnote\n"
            "\n"
            "s1\ta.bam\t2\t1\t\tignored\n"
            "s-2.x\t b.bam , c.cram \t0\t0\tmine.txt\n"
            "s3\td.bam\t1\t1\n")  # a short row: candidates empty
        plain: Dict[str, Any] = {"merge_lanes": False, "overrides": {}, "condition": ""}
        self.assertEqual(samples, [
            SheetSample(sample="s1", alignments=["a.bam"], strand=2, paired=1, candidates="", **plain),
            SheetSample(sample="s-2.x", alignments=["b.bam", "c.cram"], strand=0, paired=0,
                        candidates="mine.txt", **plain),
            SheetSample(sample="s3", alignments=["d.bam"], strand=1, paired=1, candidates="", **plain),
        ])
        _, samples = self.read("paired\tstrand\talignments\tsample\n1\t0\tx.bam\tonly\n")  # any column order
        self.assertEqual(samples[0].sample, "only")
        self.assertEqual(samples[0].candidates, "")

    def test_byte_order_mark_is_the_same_sheet(self):
        text = "sample\talignments\tstrand\tpaired\ns1\ta.bam\t2\t1\n"
        self.assertEqual(self.read("\ufeff" + text)[1], self.read(text)[1])

    def test_own_settings_and_lanes(self):
        _, samples = self.read(
            "sample\talignments\tstrand\tpaired\tmerge_lanes\tmin_mapping_quality\tskip_supplementary\n"
            "long\tl.bam\t0\t0\t\t5\ttrue\n"
            "short\ta.bam,b.bam\t2\t1\t1\t\t\n")
        self.assertEqual(samples[0].overrides, {"min_mapping_quality": 5, "skip_supplementary": True})
        self.assertEqual((samples[0].merge_lanes, samples[1].merge_lanes), (False, True))
        self.assertEqual(samples[1].overrides, {})

    def test_faults_name_the_line(self):
        head = "sample\talignments\tstrand\tpaired\n"
        cases = [  # (sheet, words of the message)
            ("", "no header line"),
            ("sample\talignments\tstrand\n", "line 1: the header lacks the column(s) paired"),
            (head, "no samples"),
            (head + "s1\ta.bam\t3\t1\n", "line 2: strand must be 0, 1 or 2"),
            (head + "s1\ta.bam\t2\tyes\n", "line 2: paired must be 0 or 1"),
            (head + "s1\t\t2\t1\n", "line 2: alignments must name"),
            (head + "s1\ta.bam,,b.bam\t2\t1\n", "line 2: alignments must name"),
            (head + "s1\ta.bam\t2\t1\n\ns1\tb.bam\t2\t1\n", "line 4: sample s1 already named at line 2"),
            (head + "s/1\ta.bam\t2\t1\n", "line 2: sample name 's/1'"),
            (head + "\ta.bam\t2\t1\n", "line 2: sample name ''"),
            (head + "s1\ta.bam\t2\t1\textra\n", "line 2: more columns than the header"),
            # a file name that corvex would read as an option, or Snakemake as a wildcard
            (head + "s1\ta.bam,-ovictim.txt\t2\t1\n", "line 2: alignment file '-ovictim.txt' starts with '-'"),
            (head + "s1\tbam/{sample}.bam\t2\t1\n", "line 2: alignment file 'bam/{sample}.bam' holds '{'"),
            ("sample\talignments\tstrand\tpaired\tcandidates\ns1\ta.bam\t2\t1\t-\n",
             "line 2: candidate list '-' starts with '-'"),
            # a sample whose results would land on the cohort's
            (head + "cohort.tsv\ta.bam\t2\t1\n", "line 2: sample name cohort.tsv is the name of a cohort result"),
            (head + "checks.tsv\ta.bam\t2\t1\n", "line 2: sample name checks.tsv is the name"),
            ("sample\talignments\tstrand\tpaired\tmerge_lanes\ns1\ta.bam\t2\t1\tyes\n",
             "line 2: merge_lanes must be 0 or 1"),
            ("sample\talignments\tstrand\tpaired\tmin_reads\ns1\ta.bam\t2\t1\t$(touch x)\n",
             "line 2: min_reads must be a whole number >= 0, not '$(touch x)'"),
            ("sample\talignments\tstrand\tpaired\tmax_depth_per_file\ns1\ta.bam\t2\t1\t-5\n",
             "line 2: max_depth_per_file must be a whole number >= 0"),
        ]
        for text, words in cases:
            with self.subTest(text=text):
                with self.assertRaises(SheetError) as e:
                    self.read(text)
                self.assertIn(".tsv: ", str(e.exception))
                self.assertIn(words, str(e.exception))
        with self.assertRaises(SheetError) as e:
            read_sample_sheet("/nonexistent/samples.tsv")
        self.assertIn("/nonexistent/samples.tsv: No such file or directory", str(e.exception))


class Settings(unittest.TestCase):
    def test_values_and_their_types(self):
        accepted = [  # (key, value as config or sheet gives it, typed value)
            ("threads", 4, 4), ("threads", "4", 4), ("min_reads", 0, 0),
            ("min_mapping_quality", "255", 255), ("mip_threshold", 0, 0.0), ("mip_threshold", "1", 1.0),
            ("z_threshold", -2.5, -2.5), ("skip_supplementary", "yes", True), ("skip_supplementary", False, False),
            ("min_partner_alt", "", None), ("min_partner_alt", "2", 2), ("reference", "", ""),
            ("reference", "./-odd.fa", "./-odd.fa"), ("regions", "chr1 chr2:5-900", ["chr1", "chr2:5-900"]),
            ("regions", ["chrX:1,000-2,000"], ["chrX:1,000-2,000"]), ("calls", "per_sample", "per_sample"),
        ]
        for key, value, typed in accepted:
            with self.subTest((key, value)):
                self.assertEqual(check_value(key, value), typed)
        refused = [("threads", True), ("threads", 1025), ("threads", "2.5"), ("min_reads", -1), ("min_reads", " 5;"),
                   ("mip_threshold", "nan"), ("mip_threshold", "inf"), ("bytes_per_record", 0),
                   ("skip_supplementary", 2), ("samples", ""), ("samples", "a\tb.tsv"), ("reference", "{x}.fa"),
                   ("regions", "chr1:5-x"), ("regions", "-chr1"), ("calls", "pooled "), ("corvex", 5)]
        for key, value in refused:
            with self.subTest((key, value)):
                with self.assertRaises(SettingError) as e:
                    check_value(key, value)
                self.assertTrue(str(e.exception).startswith(key + " must be "), str(e.exception))

    def test_corvex_options_leave_out_the_defaults(self):
        base: Dict[str, Any] = {"min_reads": 5, "min_mapping_quality": 0, "min_base_quality": 0,
                                "max_depth_per_file": 250, "skip_supplementary": False, "min_partner_alt": None,
                                "regions": []}
        self.assertEqual(corvex_options(base), ["-m", "5"])
        every = dict(base, min_mapping_quality=20, min_base_quality=13, max_depth_per_file=0,
                     skip_supplementary=True, min_partner_alt=2, regions=["chr1", "chr2:1-9"])
        self.assertEqual(corvex_options(every), ["-m", "5", "--min-mapping-quality", "20", "--min-base-quality", "13",
                                                 "--max-depth-per-file", "0", "--skip-supplementary",
                                                 "--min-partner-alt", "2", "-r", "chr1", "-r", "chr2:1-9"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
