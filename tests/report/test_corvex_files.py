#!/usr/bin/python3
"""corvex_files: outputs that refuse to replace an input, go in place all
together or not at all, keep the mode of the file they replace, never leave a
temporary behind (not even when stopped by a signal) and name the target in
every message.

usage: test_corvex_files.py SOURCE_DIR
"""
import contextlib
import io
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest
from typing import Any

SOURCE: Any = None
corvex_files: Any = None  # imported from SOURCE when run


def slurp(path):
    with open(path) as fh:
        return fh.read()


def spit(path, text):
    with open(path, "w") as fh:
        fh.write(text)


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if ".corvex-" in n)


def run_python(code, **kw):
    """Runs code in a fresh python3 that imports corvex_files from the source tree."""
    prelude = "import sys; sys.path.insert(0, %r); from corvex_files import *\n" % os.path.join(SOURCE, "scripts")
    return subprocess.Popen([sys.executable, "-c", prelude + textwrap.dedent(code)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, **kw)


class Exits(contextlib.AbstractContextManager):
    """Expects the block to exit 1 with one line on standard error; .message holds it."""

    def __init__(self, test):
        self.test, self.err = test, io.StringIO()
        self._redirect = contextlib.redirect_stderr(self.err)

    def __enter__(self):
        self._redirect.__enter__()
        return self

    def __exit__(self, kind, value, tb):
        self._redirect.__exit__(kind, value, tb)
        self.test.assertIs(kind, SystemExit, "no exit")
        self.test.assertEqual(1, value.code)
        self.message = self.err.getvalue()
        self.test.assertEqual(1, self.message.count("\n"), self.message)
        return True


class Files(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.old = {}
        for name in ("a.tsv", "b.txt"):
            self.old[name] = "old %s\n" % name
            spit(self.path(name), self.old[name])

    def tearDown(self):
        shutil.rmtree(self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def assert_untouched(self, temporaries=0):
        for name, text in self.old.items():
            self.assertEqual(text, slurp(self.path(name)), name)
        self.assertEqual(temporaries, len(leftovers(self.dir)))

    def test_refuses_an_output_that_is_an_input(self):
        os.symlink(self.path("a.tsv"), self.path("soft.tsv"))
        os.link(self.path("a.tsv"), self.path("hard.tsv"))
        inputs = [self.path("a.tsv"), None, self.path("folder-less-missing.json")]
        for out in ("a.tsv", "soft.tsv", "hard.tsv"):
            with Exits(self) as e:
                corvex_files.refuse_over_inputs("prog", [self.path("new.txt"), self.path(out)], inputs)
            self.assertEqual("prog: the output %s is the input %s; refusing to write over it\n"
                             % (self.path(out), self.path("a.tsv")), e.message)
        # a missing output, another file, or an input that does not exist: nothing to refuse
        corvex_files.refuse_over_inputs("prog", [self.path("new.txt"), self.path("b.txt"), None], inputs)
        self.assert_untouched()

    def test_all_or_nothing(self):
        with corvex_files.OutputSet("prog") as outs:
            outs.open(self.path("a.tsv")).write("new a\n")
            outs.open(self.path("b.txt"), "wb").write(b"new b\n")
            outs.open(self.path("c.json")).write("new c\n")
            self.assert_untouched(temporaries=3)
            outs.commit()
        self.assertEqual(["new a\n", "new b\n", "new c\n"], [slurp(self.path(n)) for n in ("a.tsv", "b.txt", "c.json")])
        self.assertEqual([], leftovers(self.dir))

    def test_nothing_is_touched_without_commit(self):
        class Boom(Exception):
            pass
        with self.assertRaises(Boom):
            with corvex_files.OutputSet("prog") as outs:
                outs.open(self.path("a.tsv")).write("new a\n")
                outs.open(self.path("new.txt")).write("new\n")
                raise Boom()
        with corvex_files.OutputSet("prog") as outs:
            outs.open(self.path("a.tsv")).write("new a\n")  # left without commit
        self.assert_untouched()
        self.assertFalse(os.path.exists(self.path("new.txt")))

    def test_a_folder_is_refused_before_anything_is_written(self):
        os.mkdir(self.path("folder"))
        os.symlink(self.path("folder"), self.path("link"))
        for name in ("folder", "link"):
            with Exits(self) as e:
                with corvex_files.OutputSet("prog") as outs:
                    outs.open(self.path("a.tsv")).write("new a\n")
                    outs.open(self.path(name))
                    outs.commit()
            self.assertEqual("prog: cannot write %s: Is a directory\n" % self.path(name), e.message)
            self.assert_untouched()

    def test_a_write_failure_names_the_target_and_touches_nothing(self):
        # A file size limit makes writes fail with EFBIG, as a full disk fails them with ENOSPC.
        cases = [
            ("outs.open(%r).write('x' * 100000)", "File too large"),     # at a flush while writing
            ("outs.open(%r).write('x' * 5000)", "File too large"),       # at commit's flush
            ("outs.open(%r, 'wb').write(b'x' * 100000)", "File too large"),
        ]
        for code, reason in cases:
            target = self.path("b.txt")
            p = run_python("""
                import resource, signal
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
                with OutputSet("prog") as outs:
                    outs.open(%r).write("new a\\n")
                    %s
                    outs.commit()
                """ % (self.path("a.tsv"), code % target))
            out, err = p.communicate()
            self.assertEqual((1, ""), (p.returncode, out), err)
            self.assertEqual("prog: cannot write %s: %s\n" % (target, reason), err)
            self.assert_untouched()
        with Exits(self) as e:
            with corvex_files.OutputSet("prog") as outs:
                outs.open("/dev/full").write("x")
                outs.commit()
        self.assertEqual("prog: cannot write /dev/full: No space left on device\n", e.message)

    def test_modes_kept_and_new_files_as_open_gives_them(self):
        os.chmod(self.path("a.tsv"), 0o640)
        os.symlink(self.path("b.txt"), self.path("link.txt"))
        os.chmod(self.path("b.txt"), 0o604)
        mask = os.umask(0o027)
        try:
            with corvex_files.OutputSet("prog") as outs:
                for name in ("a.tsv", "link.txt", "new.txt"):
                    outs.open(self.path(name)).write("new\n")
                outs.commit()
        finally:
            os.umask(mask)
        self.assertEqual(0o640, os.stat(self.path("a.tsv")).st_mode & 0o7777)
        self.assertEqual(0o604, os.stat(self.path("b.txt")).st_mode & 0o7777)
        self.assertEqual(0o640, os.stat(self.path("new.txt")).st_mode & 0o7777)
        self.assertTrue(os.path.islink(self.path("link.txt")), "the link was replaced, not its target")
        self.assertEqual("new\n", slurp(self.path("b.txt")))

    def test_stop_signals_remove_the_temporaries(self):
        default = "signal.signal(signal.SIGINT, signal.SIG_DFL)"
        cases = [  # signal, the program's set-up, its status, the end of its standard error
            (signal.SIGINT, default, -signal.SIGINT, ""),
            (signal.SIGINT, "", -signal.SIGINT, "KeyboardInterrupt\n"),  # Python's own handler, as without outputs
            (signal.SIGTERM, "", -signal.SIGTERM, ""),
            (signal.SIGHUP, "", -signal.SIGHUP, ""),
        ]
        for sig, setup, status, err_end in cases:
            p = run_python("""
                import signal, time
                %s
                with OutputSet("prog") as outs:
                    outs.open(%r).write("new a\\n")
                    outs.open(%r).write("new\\n")
                    print("open", flush=True)
                    time.sleep(60)
                    outs.commit()
                """ % (setup, self.path("a.tsv"), self.path("new.txt")))
            self.assertEqual("open\n", p.stdout.readline())
            self.assert_untouched(temporaries=2)
            p.send_signal(sig)
            out, err = p.communicate(timeout=30)
            self.assertEqual(status, p.returncode, (sig, setup, err))
            self.assertTrue(err.endswith(err_end), err)
            self.assert_untouched()
            self.assertFalse(os.path.exists(self.path("new.txt")))

    def test_a_program_handler_still_runs(self):
        a = self.path("a.tsv")
        cases = [  # what the program's handler does, its status and standard error
            ("sys.exit(3)", 3, "stopped\n"),
            ("pass", 1, "stopped\nprog: cannot write %s: stopped by signal %d\n" % (a, signal.SIGTERM)),
        ]
        for action, status, err_want in cases:
            p = run_python("""
                import signal, sys, time
                def stop(sig, frame):
                    sys.stderr.write("stopped\\n")
                    %s
                signal.signal(signal.SIGTERM, stop)
                with OutputSet("prog") as outs:
                    outs.open(%r).write("new a\\n")
                    print("open", flush=True)
                    time.sleep(1 if %r == "pass" else 60)  # the sleep goes on after a handler that returns
                    outs.commit()
                """ % (action, a, action))
            self.assertEqual("open\n", p.stdout.readline())
            p.send_signal(signal.SIGTERM)
            out, err = p.communicate(timeout=30)
            self.assertEqual((status, err_want), (p.returncode, err), action)
            self.assert_untouched()



class Figures(unittest.TestCase):
    def test_a_figure_saved_twice_is_the_same_bytes(self):
        # Without the software and date stamps a rerun leaves a program's
        # figures byte for byte as they were; the figure is closed after.
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        saved = []
        for _ in range(2):
            fig, ax = plt.subplots(figsize=(2, 2), dpi=50)
            ax.plot([0, 1], [1, 0])
            png_fh, pdf_fh = io.BytesIO(), io.BytesIO()
            corvex_files.save_figure(fig, png_fh, pdf_fh)
            self.assertFalse(plt.fignum_exists(fig.number))
            saved.append((png_fh.getvalue(), pdf_fh.getvalue()))
        self.assertEqual(saved[0], saved[1])
        png, pdf = saved[0]
        self.assertTrue(png.startswith(b"\x89PNG") and pdf.startswith(b"%PDF"))
        self.assertFalse(b"Software" in png, "the PNG carries the software's stamp")
        self.assertFalse(b"CreationDate" in pdf, "the PDF carries its creation date")


if __name__ == "__main__":
    SOURCE = sys.argv[1]
    sys.path.insert(0, os.path.join(SOURCE, "scripts"))
    import corvex_files
    unittest.main(argv=sys.argv[:1], verbosity=2)
