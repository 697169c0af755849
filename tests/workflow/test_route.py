#!/usr/bin/python3
"""The whole route of the cohort workflow: BAMs, a reference, a GTF and a
known-SNP VCF in; every sample's table, checks, report and figure, the cohort
table, the checks table and the MultiQC report out. Three samples of the
bundled demo: stranded paired-end, unstranded single-end, and a seeded half
given as two files (and once more with its lanes merged first).

usage: test_route.py WORKFLOW_DIR CORVEX CORVEX_CANDIDATES DEMO_DIR

Needs snakemake, samtools, bcftools, multiqc and chromium on PATH.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from typing import Any, Dict, List, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from support import demo_halves, read_tsv, run  # noqa: E402

WORKFLOW, CORVEX, CANDIDATES, DEMO = (os.path.abspath(a) for a in sys.argv[1:5])
del sys.argv[1:5]
SNAKEFILE = os.path.join(WORKFLOW, "Snakefile")
REPORT_FILES = ("candidates.tsv", "summary.txt", "png", "pdf")
# The bar colour of the first series (A>G) in MultiQC's flat bar plots, and
# the background of its "Loading report.." banner.
BAR_BLUE = (124, 181, 236)
BANNER = (252, 248, 227)


def snakemake(workdir, *args, config=()):
    settings = ["corvex=" + CORVEX, "corvex_candidates=" + CANDIDATES, "reference=" + os.path.join(DEMO, "ref.fa"),
                "annotation=" + os.path.join(DEMO, "genes.gtf"), "known=" + os.path.join(DEMO, "known.vcf.gz"),
                *config]
    return run(["snakemake", "-s", SNAKEFILE, "-d", workdir, *args, "--config", *settings], check=False)


def pixels_near(png, colour, tolerance=6):
    """How many pixels of the PNG lie within TOLERANCE of the RGB colour."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.image
    import numpy
    image = matplotlib.image.imread(png)[:, :, :3] * 255.0
    return int((numpy.abs(image - numpy.array(colour)).max(axis=2) <= tolerance).sum())


class Route(unittest.TestCase):
    work: str
    half: Any
    samples: Dict[str, Tuple[List[str], str, str, str]]
    first: Any  # the first run

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="corvex-route-")
        cls.half = demo_halves(cls.work, DEMO)
        cls.samples = {  # name: (files, strand, paired, merge_lanes)
            "pe": ([os.path.join(DEMO, "sample.bam")], "2", "1", ""),
            "se": ([os.path.join(DEMO, "sample_se.bam")], "0", "0", ""),
            "half": (["data/part1.bam", "data/part2.bam"], "2", "1", ""),
            "lanes": (["data/part1.bam", "data/part2.bam"], "2", "1", "1"),
        }
        with open(os.path.join(cls.work, "samples.tsv"), "w") as f:
            f.write("sample\talignments\tstrand\tpaired\tmerge_lanes\n")
            for name, (files, strand, paired, lanes) in cls.samples.items():
                f.write("\t".join([name, ",".join(files), strand, paired, lanes]) + "\n")
        t0 = time.monotonic()
        cls.first = snakemake(cls.work, "-c", "4")
        print("route of four samples (snakemake -c 4): %.2f s wall" % (time.monotonic() - t0), file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def test_1_everything_is_made(self):
        self.assertEqual(self.first.returncode, 0, self.first.stdout + self.first.stderr)
        for name in self.samples:
            for f in ("corvex.tsv", "stats.json", "checks.json"):
                self.assertTrue(os.path.exists(self.path("results", name, f)), (name, f))
            for f in REPORT_FILES:
                self.assertGreater(os.path.getsize(self.path("results", name, "report", "%s.%s" % (name, f))), 0)
        for f in ("cohort.tsv", "checks.tsv", "multiqc_report.html"):
            self.assertTrue(os.path.exists(self.path("results", f)), f)
        self.assertFalse(os.path.exists(self.path("results", "lanes", "lanes.bam")))  # a temporary of the step
        # the checks table is printed at the end, on the terminal
        self.assertIn("corvex workflow: every sample's checks (results/checks.tsv):\nsample\tstrand\t",
                      self.first.stderr)

    def test_2_candidate_list_is_the_documented_route(self):
        """The pooled calls hold what bcftools finds on all files as one sample,
        and every stranded sample reads one list made from them."""
        files = [self.path(f) if not os.path.isabs(f) else f
                 for name in self.samples for f in self.samples[name][0]]
        groups = self.path("groups.txt")
        with open(groups, "w") as f:
            f.write("".join("* %s one\n" % p for p in files))
        bcf = self.path("by-hand.bcf")
        run(["bcftools", "mpileup", "-a", "FORMAT/AD,FORMAT/DP", "-d", "10000", "-q", "20", "-Q", "20",
             "-G", groups, "-f", os.path.join(DEMO, "ref.fa"), "-Ob", "-o", bcf, *files], cwd=self.work)
        def sites(calls, *only):
            kept = run(["bcftools", "view", "-H", *only, calls]).stdout
            return {tuple(line.split("\t")[:2]) for line in kept.splitlines()}

        filtered = self.path("by-hand.vcf.gz")
        run(["bcftools", "view", "-i", "FMT/AD[0:1]>=3", "-Oz", "-o", filtered, bcf])
        pooled = self.path("results", "calls", "_pooled.vcf.gz")
        self.assertEqual(sites(pooled), sites(filtered))
        snvs = sites(filtered, "-v", "snps")  # the list holds the single-base changes
        self.assertGreater(len(snvs), 300)
        for kind in ("stranded", "unstranded"):
            listed = [r for r in read_tsv(self.path("results", "lists", "_pooled.%s.txt" % kind))
                      if not r[0].startswith("#")]
            self.assertEqual({(r[0], r[2]) for r in listed}, snvs, kind)
            strands = {r[5] for r in listed}
            if kind == "unstranded":
                self.assertIn("#", strands)  # sites outside genes: one line for both strands
            elif "--stranded" in run([CANDIDATES, "--help"], check=False).stdout:
                self.assertNotIn("#", strands)  # the stranded samples' list: a + and a - line there

    def test_3_sample_tables_equal_separate_runs(self):
        """Each table is corvex's own on the sample's files and list; the lanes
        merged first give what the half in one file gives."""
        for name, (files, strand, paired, lanes) in self.samples.items():
            kind = "stranded" if strand != "0" else "unstranded"
            out = self.path("separate-%s.tsv" % name)
            reads = [self.half] if lanes else files
            run([CORVEX, "-f", os.path.join(DEMO, "ref.fa"), "-l", self.path("results", "lists", "_pooled.%s.txt" % kind),
                 "-s", strand, "-p", paired, "-o", out, *reads], cwd=self.work)
            mine, theirs = read_tsv(self.path("results", name, "corvex.tsv")), read_tsv(out)
            self.assertEqual(len(mine), len(theirs), name)
            for a, b in zip(mine[1:], theirs[1:]):
                # merged lanes come in another order, and the background sums
                # in the order pairs are found: mip may move in its last digits
                self.assertEqual(a[:14] + a[15:], b[:14] + b[15:], name)
                self.assertAlmostEqual(float(a[14]), float(b[14]), delta=1e-5 * abs(float(b[14])) + 1e-300)

    def test_4_checks_table(self):
        rows = read_tsv(self.path("results", "checks.tsv"))
        header = rows[0]
        got = {r[0]: dict(zip(header, r)) for r in rows[1:]}
        self.assertEqual(list(got), list(self.samples))
        for name, (files, strand, paired, _) in self.samples.items():
            r = got[name]
            self.assertEqual((r["strand"], r["paired"]), (strand, paired))
            self.assertEqual((r["strand_hint"], r["pairing_hint"]), ("", ""), name)
            self.assertIn(r["background"], ("ok", "weak"))
            # a weak background (few pairs of known polymorphisms) is a warning
            self.assertEqual(r["verdict"], "ok" if r["background"] == "ok" else "warning", name)
            self.assertGreater(int(r["rows"]), 500)
            self.assertGreater(int(r["reads_accepted"]), 0)

    def test_5_cohort_calls_agree_with_the_reports(self):
        """A sample's call column is 1 exactly on the rows its corvex-report passes."""
        cohort = read_tsv(self.path("results", "cohort.tsv"))
        header = cohort[0]
        self.assertEqual(header[-5:], ["n_scored", "n_low", "combined_z", "n_called", "call"])
        for name in self.samples:
            col = header.index(name + ".call")
            called = {tuple(r[:3]) for r in cohort[1:] if r[col] == "1"}
            passing = read_tsv(self.path("results", name, "report", name + ".candidates.tsv"))
            self.assertEqual(called, {tuple(r[:3]) for r in passing[1:]}, name)
            self.assertGreater(len(called), 50)
        n_called = header.index("n_called")
        self.assertTrue(all(int(r[n_called]) == sum(r[header.index(n + ".call")] == "1" for n in self.samples)
                            for r in cohort[1:]))

    def test_6_multiqc_report_is_drawn_offline(self):
        html = self.path("results", "multiqc_report.html")
        with open(html) as f:
            text = f.read()
        self.assertIn("corvex: editing candidates by change type", text)
        shot = self.path("shot.png")
        # no network: every address other than the file itself is refused
        run(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--proxy-server=127.0.0.1:9", "--proxy-bypass-list=<-loopback>", "--window-size=1280,2000",
             "--screenshot=" + shot, "file://" + html])
        bars = pixels_near(shot, BAR_BLUE)
        self.assertGreater(bars, 20000, "the A>G bars of the corvex plot are not drawn")
        self.assertLess(pixels_near(shot, BANNER, 2), 500, "the loading banner is shown")

    def test_7_rerun_does_nothing(self):
        outputs = [self.path("results", f) for f in ("cohort.tsv", "checks.tsv", "multiqc_report.html")]
        before = [os.stat(p).st_mtime_ns for p in outputs]
        r = snakemake(self.work, "-c", "4")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Nothing to be done", r.stdout + r.stderr)
        self.assertEqual([os.stat(p).st_mtime_ns for p in outputs], before)

    def test_8_slurm_dry_run_lists_every_rule_with_resources(self):
        work = tempfile.mkdtemp(prefix="corvex-route-slurm-")
        self.addCleanup(shutil.rmtree, work, True)
        shutil.copy(self.path("samples.tsv"), work)
        os.symlink(self.path("data"), os.path.join(work, "data"))
        r = snakemake(work, "--dry-run", "--cores", "8", "--profile", os.path.join(WORKFLOW, "profiles", "slurm"),
                      config=["threads=2"])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        blocks: Dict[str, List[str]] = {}
        for block in r.stdout.split("\n\n"):
            for line in block.splitlines():
                if line.startswith(("rule ", "localrule ")):
                    blocks.setdefault(line.split()[1].rstrip(":"), []).append(block)
        expected = {"lanes": 1, "calls": 1, "candidate_list": 2, "corvex": 4, "check": 4, "report": 4,
                    "cohort": 1, "checks": 1, "multiqc": 1, "all": 1}
        self.assertEqual({k: len(v) for k, v in blocks.items()}, expected)
        for rule, found in blocks.items():
            if rule == "all":
                continue
            for block in found:
                self.assertRegex(block, r"resources: .*mem_mb=\d+.*runtime=\d+", rule)
        commands = [line for line in r.stdout.splitlines() if line.startswith(("samtools merge", "bcftools", CORVEX))]
        self.assertTrue(any(c.startswith("samtools merge -f -@ 2 ") and " -- data/part1.bam data/part2.bam" in c
                            for c in commands), commands)


class CallsInterrupted(unittest.TestCase):
    def test_ctrl_c_ends_the_calls_without_a_traceback_or_leftovers(self):
        work = tempfile.mkdtemp(prefix="corvex-calls-")
        self.addCleanup(shutil.rmtree, work, True)
        fake = os.path.join(work, "bin")
        os.makedirs(fake)
        with open(os.path.join(fake, "bcftools"), "w") as f:  # a bcftools that takes its time
            f.write("#!/bin/sh\nexec sleep 30\n")
        os.chmod(os.path.join(fake, "bcftools"), 0o755)
        out = os.path.join(work, "calls")
        os.makedirs(out)
        p = subprocess.Popen([sys.executable, os.path.join(WORKFLOW, "scripts", "call_variants.py"), "-f",
                              os.path.join(DEMO, "ref.fa"), "-o", os.path.join(out, "c.vcf.gz"), "--name", "c",
                              "--", os.path.join(DEMO, "sample.bam")], stderr=subprocess.PIPE, text=True,
                             env=dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"]),
                             start_new_session=True)
        time.sleep(1)
        os.killpg(p.pid, signal.SIGINT)  # as Ctrl-C: the whole group
        _, err = p.communicate(timeout=20)
        self.assertEqual((p.returncode, err), (-signal.SIGINT, ""))
        self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
