#!/usr/bin/python3
"""The cohort workflow end to end: two samples made from the bundled demo
(the demo BAM, and a seeded half of it split into two files), run with
`snakemake -c 2`, against separate corvex runs on the same files.

usage: test_workflow.py WORKFLOW_DIR CORVEX DEMO_DIR

Needs snakemake and samtools on PATH.
"""
import json
import math
import os
import shutil
import sys
import tempfile
import time
import unittest
from typing import Any, Dict, List, Set, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import demo_halves, read_tsv, run  # noqa: E402

WORKFLOW, CORVEX, DEMO = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
SNAKEFILE = os.path.join(WORKFLOW, "Snakefile")
SAMPLE_COLUMNS = ("totN", "majorR", "ifmi", "mi", "mip", "type")


def snakemake(workdir, *args, config=()):
    settings = ["corvex=" + CORVEX, "candidates=" + os.path.join(DEMO, "candidates.txt"),
                "reference=" + os.path.join(DEMO, "ref.fa"), *config]
    return run(["snakemake", "-s", SNAKEFILE, "-d", workdir, *args, "--config", *settings], check=False)


def lower_tail(z):
    return 0.5 * math.erfc(-z / math.sqrt(2))


def write_sheet(path, rows):
    with open(path, "w") as f:
        f.write("sample\talignments\tstrand\tpaired\n")
        for r in rows:
            f.write("\t".join(r) + "\n")


class Cohort(unittest.TestCase):
    """One workflow run, checked from every side; the rerun checks come last."""
    work: str
    half: Any
    samples: Dict[str, List[str]]
    first: Any  # the first run
    wall: float
    separate: Dict[str, Tuple[List[List[str]], Any]]  # per sample: corvex's own table and facts

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="corvex-workflow-")
        demo_bam = os.path.join(DEMO, "sample.bam")
        cls.half = demo_halves(cls.work, DEMO)
        cls.samples = {"demo": [demo_bam], "half": ["data/part1.bam", "data/part2.bam"]}
        write_sheet(os.path.join(cls.work, "samples.tsv"),
                    [(name, ",".join(files), "2", "1") for name, files in cls.samples.items()])
        t0 = time.monotonic()
        cls.first = snakemake(cls.work, "-c", "2")
        cls.wall = time.monotonic() - t0
        print("two-sample run (snakemake -c 2): %.2f s wall" % cls.wall, file=sys.stderr)
        # the same runs, one corvex call each, beside the workflow
        cls.separate = {}
        for name, files in cls.samples.items():
            out = os.path.join(cls.work, "separate", name)
            os.makedirs(out)
            run([CORVEX, "-f", os.path.join(DEMO, "ref.fa"), "-l", os.path.join(DEMO, "candidates.txt"),
                 "-s", "2", "-p", "1", "-m", "5", "-@", "0", "-o", os.path.join(out, "corvex.tsv"),
                 "--stats", os.path.join(out, "stats.json"), *files], cwd=cls.work)
            with open(os.path.join(out, "stats.json")) as f:
                stats = json.load(f)
            cls.separate[name] = (read_tsv(os.path.join(out, "corvex.tsv")), stats)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def result(self, *parts):
        return os.path.join(self.work, "results", *parts)

    def test_1_run_completes(self):
        self.assertEqual(self.first.returncode, 0, self.first.stdout + self.first.stderr)
        for name in self.samples:
            for f in ("corvex.tsv", "stats.json"):
                self.assertTrue(os.path.exists(self.result(name, f)))
            self.assertTrue(os.path.exists(os.path.join(self.work, "logs", name + ".corvex.log")))

    def test_2_sample_tables_and_facts_equal_separate_runs(self):
        for name, files in self.samples.items():
            table, stats = self.separate[name]
            self.assertEqual(read_tsv(self.result(name, "corvex.tsv")), table, name)
            with open(self.result(name, "stats.json")) as f:
                mine = json.load(f)
            self.assertEqual(mine["background"], stats["background"], name)
            self.assertEqual(mine["rows"], len(table) - 1)
            self.assertEqual(mine["sites_with_mi"], sum(1 for r in table[1:] if int(r[12]) > 0))
            # each sample gets its own files, all of them
            self.assertEqual(mine["inputs"]["alignments"], files, name)
            with open(os.path.join(self.work, "logs", name + ".corvex.log")) as f:
                log = f.read()
            b = mine["background"]
            self.assertIn("meanMI:%f\tsdMI:%f\n" % (b["mean"], b["sd"]), log)

    def test_3_cohort_sample_columns_equal_separate_runs(self):
        cohort = read_tsv(self.result("cohort.tsv"))
        header = cohort[0]
        self.assertEqual(header[:5], ["chr", "coor", "strand", "ifsnp", "gene"])
        self.assertEqual(header[-5:], ["n_scored", "n_low", "combined_z", "n_called", "call"])
        demo_table = self.separate["demo"][0]
        self.assertEqual(len(cohort), len(demo_table))  # one candidate list: the same rows, in its order
        for name in self.samples:
            table = self.separate[name][0]
            columns = [table[0].index(c) for c in SAMPLE_COLUMNS]
            mine = [header.index("%s.%s" % (name, c)) for c in SAMPLE_COLUMNS]
            for crow, srow in zip(cohort[1:], table[1:]):
                self.assertEqual(crow[:5], srow[:5])
                self.assertEqual([crow[i] for i in mine], [srow[i] for i in columns], (name, srow[:3]))

    def test_3b_the_merge_of_separate_runs_is_the_cohort(self):
        """The separate runs merged by hand, one table written by corvex as BGZF,
        give the workflow's cohort.tsv byte for byte."""
        sep = os.path.join(self.work, "separate")
        demo_gz = os.path.join(sep, "demo", "corvex.tsv.gz")
        run([CORVEX, "-f", os.path.join(DEMO, "ref.fa"), "-l", os.path.join(DEMO, "candidates.txt"),
             "-s", "2", "-o", demo_gz, os.path.join(DEMO, "sample.bam")])
        out = os.path.join(self.work, "by-hand.tsv")
        run([sys.executable, os.path.join(WORKFLOW, "scripts", "cohort_merge.py"), "-o", out, "--calls", "-2.5",
             "--sample", "demo", demo_gz, os.path.join(sep, "demo", "stats.json"),
             "--sample", "half", os.path.join(sep, "half", "corvex.tsv"), os.path.join(sep, "half", "stats.json")])
        with open(out, "rb") as a, open(self.result("cohort.tsv"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_4_combined_columns(self):
        """n_scored and n_low counted from the separate tables; each sample's
        z = (mi - mean) / sd, from its facts, is the z behind its mip."""
        cohort = read_tsv(self.result("cohort.tsv"))
        at = {name: cohort[0].index(name) for name in ("n_scored", "n_low", "combined_z")}
        checked = 0
        for i, full in enumerate(cohort[1:], start=1):
            crow = [full[at["n_scored"]], full[at["n_low"]], full[at["combined_z"]]]
            zs, n_low = [], 0
            for name in self.samples:
                table, stats = self.separate[name]
                r = table[i]
                if int(r[12]) <= 0:
                    continue
                mi, mip = float(r[13]), float(r[14])
                n_low += mip < 0.05
                z = (mi - stats["background"]["mean"]) / stats["background"]["sd"]
                if 1e-300 < mip:
                    self.assertAlmostEqual(lower_tail(z), mip, delta=2e-6 + 1e-4 * mip, msg=(name, r[:3]))
                    checked += 1
                zs.append(z)
            self.assertEqual(crow[-3], str(len(zs)), full[:3])
            self.assertEqual(crow[-2], str(n_low), full[:3])
            if zs:
                self.assertAlmostEqual(float(crow[-1]), sum(zs) / math.sqrt(len(zs)), delta=1e-6)
            else:
                self.assertEqual(crow[-1], "")
        self.assertGreater(checked, 200)
        self.assertTrue(any(c[at["n_scored"]] == "2" for c in cohort[1:])
                        and any(c[at["n_low"]] != "0" for c in cohort[1:]))

    def test_5_two_files_count_as_one_sample(self):
        """The half given as two files counts what the half as one file counts."""
        out = os.path.join(self.work, "one-file.tsv")
        run([CORVEX, "-f", os.path.join(DEMO, "ref.fa"), "-l", os.path.join(DEMO, "candidates.txt"),
             "-s", "2", "-o", out, self.half])
        one = read_tsv(out)
        two = self.separate["half"][0]
        differs = 0
        for a, b in zip(one[1:], two[1:]):
            self.assertEqual(a[:14] + a[15:], b[:14] + b[15:])  # all but mip
            # the background sums in the order pairs are found, which the two files change
            self.assertAlmostEqual(float(a[14]), float(b[14]), delta=1e-5 * float(a[14]) + 1e-300)
            differs += a != b
        self.assertLess(differs, len(one) // 10)
        self.assertNotEqual(one, self.separate["demo"][0])

    def test_6_rerun_does_nothing(self):
        outputs = [self.result("cohort.tsv")] + [self.result(n, f) for n in self.samples
                                                  for f in ("corvex.tsv", "stats.json")]
        before = [os.stat(p).st_mtime_ns for p in outputs]
        r = snakemake(self.work, "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Nothing to be done", r.stdout + r.stderr)
        r = snakemake(self.work, "-c", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Nothing to be done", r.stdout + r.stderr)
        self.assertEqual([os.stat(p).st_mtime_ns for p in outputs], before)

    def test_7_a_changed_input_reruns_its_sample_only(self):
        os.utime(os.path.join(self.work, "data", "part2.bam"))
        r = snakemake(self.work, "-n")
        self.assertEqual(r.returncode, 0, r.stderr)
        jobs = {line.split()[1] for line in r.stdout.splitlines() if line.strip().startswith("wildcards:")}
        self.assertEqual(jobs, {"sample=half"})
        self.assertEqual(r.stdout.count("rule corvex:"), 1)
        self.assertIn("rule cohort:", r.stdout)


class Checks(unittest.TestCase):
    """Checks that run no corvex."""

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="corvex-workflow-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def test_slurm_profile(self):
        bam = os.path.join(DEMO, "sample.bam")
        shutil.copy(bam, os.path.join(self.work, "copy.bam"))
        shutil.copy(os.path.join(DEMO, "candidates.txt"), os.path.join(self.work, "own.txt"))
        with open(os.path.join(self.work, "samples.tsv"), "w") as f:
            f.write("sample\talignments\tstrand\tpaired\tcandidates\tmax_depth_per_file\tmin_reads\n"
                    "a\t%s\t2\t1\t\t\t\nb\t%s,copy.bam\t0\t0\town.txt\t0\t3\n" % (bam, bam))
        # a dry run caps threads at its --cores (1 unless given); a cluster run does not
        r = snakemake(self.work, "--dry-run", "--cores", "8", "--profile", os.path.join(WORKFLOW, "profiles", "slurm"),
                      config=["threads=3", "min_reads=7", "min_mapping_quality=20", "regions=chr1 chr2:5-900"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        out = r.stdout
        self.assertEqual(out.count("rule corvex:"), 2)
        # each sample's own settings and files reach its command line (the profile prints it)
        commands = {line.split(" -o results/")[1].split("/")[0]: line for line in out.splitlines()
                    if line.startswith(CORVEX + " ")}
        # the cohort's settings, and b's own depth limit and -m from its sheet columns
        cohort = " --min-mapping-quality 20 -r chr1 -r chr2:5-900 -@ 2 "
        self.assertIn(" -l %s -s 2 -p 1 -m 7%s" % (os.path.join(DEMO, "candidates.txt"), cohort), commands["a"])
        self.assertTrue(commands["a"].endswith(" -- %s 2> logs/a.corvex.log" % bam), commands["a"])
        self.assertIn(" -l own.txt -s 0 -p 0 -m 3 --min-mapping-quality 20 --max-depth-per-file 0 -r chr1"
                      " -r chr2:5-900 -@ 2 ", commands["b"])
        self.assertTrue(commands["b"].endswith(" -- %s copy.bam 2> logs/b.corvex.log" % bam), commands["b"])
        # resources follow the input size: b reads twice the bytes of a
        mem = {}
        for block in out.split("rule corvex:")[1:]:
            sample = block.split("wildcards: sample=")[1].split()[0]
            self.assertIn("threads: 3", block)
            resources = block.split("resources: ")[1].split("\n")[0]
            mem[sample] = int(resources.split("mem_mb=")[1].split(",")[0])
            self.assertIn("runtime=", resources)
        # 200 MB (mem_mb_base of workflow/config.yaml), 100 bytes per record of
        # 25 bytes of BAM, 80 bytes per list line and 40 per pair of sites at
        # most 500 bases apart
        sites: Dict[str, Set[int]] = {}
        lines = 0
        with open(os.path.join(DEMO, "candidates.txt")) as f:
            for line in f:
                if not line.startswith("#"):
                    chrom, _, end = line.split()[:3]
                    sites.setdefault(chrom, set()).add(int(end))
                    lines += 1
        pairs = sum(1 for c in sites.values() for x in c for y in c if x < y <= x + 500)
        one = os.path.getsize(bam) / 25 * 100
        site_term = lines * 80 + pairs * 40
        self.assertAlmostEqual(mem["a"], 200 + (one + site_term) / 2**20, delta=1, msg=mem)
        self.assertAlmostEqual(mem["b"], 200 + (2 * one + site_term) / 2**20, delta=1, msg=mem)

    def test_bad_settings_stop_before_any_job(self):
        head = "sample\talignments\tstrand\tpaired\n"
        cases = [  # (sheet, config, words on standard error)
            (head + "a\tx.bam\t4\t1\n", [], "samples.tsv: line 2: strand must be 0, 1 or 2"),
            (head + "a\tx.bam\t2\t1\n", ["candidates="], "sample a: no candidate list"),
            (head + "a\tx.bam\t2\t1\n", ["candidates=", "annotation=" + os.path.join(DEMO, "genes.gtf"), "reference="],
             "corvex workflow: the candidate-list step needs the config key reference"),
            (head + "a\t-ovictim.txt\t2\t1\n", [], "samples.tsv: line 2: alignment file '-ovictim.txt' starts with '-'"),
            (None, [], "samples.tsv: No such file or directory"),
            (head + "a\tx.bam\t2\t1\n", [], "corvex workflow: sample sheet: samples.tsv: sample a: x.bam does not exist"),
            (head + "a\t%s\t2\t1\n" % os.path.join(DEMO, "sample.bam"), ["reference=nothere.fa"],
             "corvex workflow: config: reference: nothere.fa does not exist"),
        ]
        for sheet, config, words in cases:
            with self.subTest(words):
                path = os.path.join(self.work, "samples.tsv")
                if os.path.exists(path):
                    os.unlink(path)
                if sheet is not None:
                    with open(path, "w") as f:
                        f.write(sheet)
                r = snakemake(self.work, "-n", config=config)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(words, r.stdout + r.stderr)

    def test_inputs_among_its_own_outputs_are_refused(self):
        # a run's table given back as a candidate list or alignments: the job
        # that remakes it would fail on it, and Snakemake would delete it
        bam = os.path.join(DEMO, "sample.bam")
        for folder in ("results/a", "logs"):
            os.makedirs(os.path.join(self.work, folder))
        for name in ("results/cohort.tsv", "results/a/corvex.tsv", "logs/a.corvex.log"):
            with open(os.path.join(self.work, name), "w") as f:
                f.write("kept\n")
        os.symlink("results/cohort.tsv", os.path.join(self.work, "link.txt"))
        os.link(os.path.join(self.work, "results/a/corvex.tsv"), os.path.join(self.work, "hard.txt"))
        os.symlink("results", os.path.join(self.work, "out"))
        where = "is in results/ or logs/, where the workflow writes: copy it elsewhere"
        cases = [  # (alignments, candidates column, config, the line on standard error)
            (bam, "", ["candidates=results/cohort.tsv"], "config: candidates: results/cohort.tsv " + where),
            (bam, "", ["candidates=link.txt"], "config: candidates: link.txt " + where),
            (bam, "", ["candidates=hard.txt"], "config: candidates: hard.txt " + where),
            (bam, "", ["reference=out/a/corvex.tsv"], "config: reference: out/a/corvex.tsv " + where),
            (bam, "logs/a.corvex.log", [], "sample sheet: samples.tsv: sample a: logs/a.corvex.log " + where),
            ("results/a/corvex.tsv", "", [], "sample sheet: samples.tsv: sample a: results/a/corvex.tsv " + where),
            (bam + ",./hard.txt", "", [], "sample sheet: samples.tsv: sample a: ./hard.txt " + where),
        ]
        for alignments, candidates, config, words in cases:
            with self.subTest(words):
                with open(os.path.join(self.work, "samples.tsv"), "w") as f:
                    f.write("sample\talignments\tstrand\tpaired\tcandidates\na\t%s\t2\t1\t%s\n"
                            % (alignments, candidates))
                r = snakemake(self.work, "-c", "1", config=config)
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = [l for l in r.stderr.splitlines() if not l.startswith("Config file ")]
                self.assertEqual(lines, ["corvex workflow: " + words])
                for name in ("results/cohort.tsv", "results/a/corvex.tsv", "logs/a.corvex.log"):
                    with open(os.path.join(self.work, name)) as f:
                        self.assertEqual(f.read(), "kept\n", name)
                self.assertEqual(sorted(os.listdir(os.path.join(self.work, "results"))), ["a", "cohort.tsv"])
        # a list an earlier run's candidate-list step made is an input like any other when none is made
        os.makedirs(os.path.join(self.work, "results", "lists"))
        shutil.copy(os.path.join(DEMO, "candidates.txt"), os.path.join(self.work, "results", "lists", "old.txt"))
        write_sheet(os.path.join(self.work, "samples.tsv"), [("a", bam, "2", "1")])
        r = snakemake(self.work, "-n", config=["candidates=results/lists/old.txt"])
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_call_threshold_of_any_form_reaches_the_merge(self):
        # -1e-05 as a separate argument would read as an option
        write_sheet(os.path.join(self.work, "samples.tsv"), [("a", os.path.join(DEMO, "sample_se.bam"), "0", "0")])
        r = snakemake(self.work, "-c", "1", config=["z_threshold=-0.00001", "mip_threshold=0.00001"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.work, "results", "cohort.tsv")))

    def test_a_sample_whose_hints_disagree_fails_unless_allowed(self):
        write_sheet(os.path.join(self.work, "samples.tsv"),
                    [("wrong", os.path.join(DEMO, "sample.bam"), "1", "1"),
                     ("right", os.path.join(DEMO, "sample_se.bam"), "0", "0")])
        r = snakemake(self.work, "-c", "2", "--keep-going")
        self.assertNotEqual(r.returncode, 0)
        # on the terminal, not only in a log
        self.assertRegex(r.stderr, r"sample_checks.py: sample wrong: -s 1 counts only .*use -s 2\n")
        self.assertIn("sample_checks.py: sample wrong fails: correct its strand or paired column", r.stderr)
        results = os.path.join(self.work, "results")
        self.assertFalse(os.path.exists(os.path.join(results, "wrong", "checks.json")))
        self.assertTrue(os.path.exists(os.path.join(results, "right", "checks.json")))
        for f in ("cohort.tsv", "checks.tsv", "multiqc_report.html"):
            self.assertFalse(os.path.exists(os.path.join(results, f)), f)
        r = snakemake(self.work, "-c", "2", config=["allow_hint_mismatch=true"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("sample_checks.py: sample wrong (warning): -s 1 counts only", r.stderr)
        rows = read_tsv(os.path.join(results, "checks.tsv"))
        got = {row[0]: dict(zip(rows[0], row)) for row in rows[1:]}
        self.assertEqual((got["wrong"]["verdict"], got["wrong"]["suggested_strand"]), ("warning", "2"))
        self.assertIn("antisense", got["wrong"]["strand_hint"])
        right = got["right"]
        self.assertEqual((right["strand_hint"], right["pairing_hint"]), ("", ""))
        self.assertEqual(right["verdict"], "ok" if right["background"] == "ok" else "warning")  # weak: a warning

    def test_a_sample_of_its_own_settings(self):
        """A sheet column sets one sample's corvex option for real: the long-read
        style sample skips supplementary alignments, the other does not."""
        with open(os.path.join(self.work, "samples.tsv"), "w") as f:
            f.write("sample\talignments\tstrand\tpaired\tskip_supplementary\tmin_partner_alt\n"
                    "own\t%s\t0\t0\ttrue\t2\ncohort_default\t%s\t0\t0\t\t\n"
                    % ((os.path.join(DEMO, "sample_se.bam"),) * 2))
        r = snakemake(self.work, "-c", "2", "results/own/stats.json", "results/cohort_default/stats.json")
        self.assertEqual(r.returncode, 0, r.stderr)
        for name, given in (("own", True), ("cohort_default", False)):
            with open(os.path.join(self.work, "results", name, "stats.json")) as f:
                command = json.load(f)["command"]
            self.assertEqual("--skip-supplementary" in command, given, name)
            self.assertEqual("--min-partner-alt" in command, given, name)

    def test_a_sample_without_background_is_named_and_left_out(self):
        """A sample whose list marks no known polymorphism has no background:
        its facts say so, the merge names it and leaves its z out, and neither
        its report nor the cohort's call columns pass any of its rows."""
        unknown = os.path.join(self.work, "no-known.txt")
        with open(os.path.join(DEMO, "candidates.txt")) as f, open(unknown, "w") as g:
            for line in f:
                cells = line.split("\t")
                if not line.startswith("#"):
                    cells[4] = "0"
                g.write("\t".join(cells))
        with open(os.path.join(self.work, "samples.tsv"), "w") as f:
            f.write("sample\talignments\tstrand\tpaired\tcandidates\n"
                    "with\t%s\t2\t1\t\nwithout\t%s\t2\t1\t%s\n" % ((os.path.join(DEMO, "sample.bam"),) * 2 + (unknown,)))
        r = snakemake(self.work, "-c", "2")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.work, "results", "without", "stats.json")) as f:
            self.assertEqual(json.load(f)["background"].get("state", "none"), "none")
        with open(os.path.join(self.work, "logs", "cohort.log")) as f:
            self.assertIn("cohort_merge.py: without: no usable background", f.read())
        cohort = read_tsv(os.path.join(self.work, "results", "cohort.tsv"))
        at = {c: i for i, c in enumerate(cohort[0])}
        # where both samples have the variant, combined_z is with's z alone
        both = [row for row in cohort[1:] if row[at["without.ifmi"]] != "" and row[at["with.ifmi"]] != ""]
        self.assertGreater(len(both), 100)
        for row in both:
            self.assertEqual(row[at["combined_z"]] == "", int(row[at["with.ifmi"]]) <= 0, row[:3])
        self.assertEqual({row[at["without.call"]] for row in cohort[1:] if row[at["without.call"]]}, {"0"})
        self.assertEqual(len(read_tsv(os.path.join(self.work, "results", "without", "report",
                                                   "without.candidates.tsv"))), 1)  # the header alone

    def test_config_values_are_checked_before_any_job(self):
        write_sheet(os.path.join(self.work, "samples.tsv"), [("a", os.path.join(DEMO, "sample.bam"), "2", "1")])
        cases = [  # (setting, the line on standard error)
            ("threads=0", "threads must be a whole number from 1 to 1024, not 0"),
            ("threads=abc", "threads must be a whole number from 1 to 1024, not 'abc'"),
            ("bytes_per_record=0", "bytes_per_record must be a number > 0"),
            ("min_reads=$(touch PWNED)5", "min_reads must be a whole number >= 0, not '$(touch PWNED)5'"),
            ("mip_threshold=2", "mip_threshold must be a number >= 0 and <= 1"),
            ("skip_supplementary=maybe", "skip_supplementary must be true or false"),
            ("reference=-x.fa", "reference must be empty, or a file name not starting with '-'"),
            ("regions=chr1:1-5x", "regions must be a list of regions"),
            ("calls=all", "calls must be one of pooled, per_sample"),
            ("colour=red", "unknown setting colour"),
        ]
        for setting, words in cases:
            with self.subTest(setting):
                r = snakemake(self.work, "-c", "1", config=[setting])
                self.assertNotEqual(r.returncode, 0)
                lines = [l for l in r.stderr.splitlines() if not l.startswith("Config file ")]
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("corvex workflow: config: "), lines)
                self.assertIn(words, lines[0])
                self.assertFalse(os.path.exists(os.path.join(self.work, "PWNED")))
                self.assertFalse(os.path.exists(os.path.join(self.work, "results")))

    def test_a_failed_sample_fails_the_run_and_makes_no_cohort(self):
        with open(os.path.join(DEMO, "sample.bam"), "rb") as f:
            head = f.read(200000)
        with open(os.path.join(self.work, "cut.bam"), "wb") as f:
            f.write(head)
        write_sheet(os.path.join(self.work, "samples.tsv"),
                    [("good", os.path.join(DEMO, "sample_se.bam"), "0", "0"), ("cut", "cut.bam", "2", "1")])
        r = snakemake(self.work, "-c", "2", "--keep-going")
        self.assertNotEqual(r.returncode, 0)
        results = os.path.join(self.work, "results")
        self.assertTrue(os.path.exists(os.path.join(results, "good", "corvex.tsv")))
        self.assertFalse(os.path.exists(os.path.join(results, "cut", "corvex.tsv")))
        self.assertFalse(os.path.exists(os.path.join(results, "cohort.tsv")))
        with open(os.path.join(self.work, "logs", "cut.corvex.log")) as f:
            self.assertIn("cut.bam", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
