"""Output files of the project's Python programs, never left half-written.

Every output of a run is written to a hidden temporary beside its target
(".NAME.corvex-XXXXXXXX", symbolic links followed) and renamed over the
target only when all of them were written: a run that fails, raises or is
stopped by SIGINT, SIGTERM or SIGHUP removes its temporaries and leaves every
target as it was. Messages name the target, never the temporary.

    refuse_over_inputs("corvex-report", [out1, out2, out3], [table, stats])
    with OutputSet("corvex-report") as outs:
        outs.open(out1).write(text)
        save_figure(fig, outs.open(out2, "wb"), outs.open(out3, "wb"))
        outs.commit()

Standard library only; save_figure imports matplotlib when it is called.
"""
import errno
import io
import os
import signal
import stat
import sys
import tempfile
import warnings
from typing import Union

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def fail(prog, message):
    """Prints "PROG: MESSAGE" as one line on standard error and exits 1."""
    sys.stderr.write("%s: %s\n" % (prog, message))
    sys.stderr.flush()
    sys.exit(1)


def _file_id(path):
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


def refuse_over_inputs(prog, outputs, inputs):
    """Exits 1 with "PROG: the output OUT is the input IN; refusing to write
    over it" when an output is the same file as an input (same device and
    inode, so symbolic and hard links count). A missing output is fine; None
    entries are skipped."""
    ids = [(path, _file_id(path)) for path in inputs if path is not None]
    for out in outputs:
        if out is None:
            continue
        out_id = _file_id(out)
        if out_id is None:
            continue
        for path, in_id in ids:
            if in_id == out_id:
                fail(prog, "the output %s is the input %s; refusing to write over it" % (out, path))


def _reason(e):
    return e.strerror or str(e)


class _Writer(io.BufferedWriter):
    """The buffered writer of one output: its failures name the target."""

    def __init__(self, raw, name):
        super().__init__(raw)
        self.output_name = name

    def _named(self, e):
        return OSError(e.errno, e.strerror or str(e), self.output_name)

    def write(self, b):
        try:
            return super().write(b)
        except OSError as e:
            raise self._named(e) from None

    def flush(self):
        try:
            return super().flush()
        except OSError as e:
            raise self._named(e) from None


class _Output:
    def __init__(self, name, target, temporary, fh, mode):
        self.name = name            # as given, for messages
        self.target = target        # the file finally written (links followed)
        self.temporary = temporary  # the temporary beside target, or None when written directly
        self.fh = fh
        self.mode = mode            # the mode the target gets


class OutputSet:
    """The outputs of one run, put in place together by commit(). A context
    manager: leaving it without commit(), or by an exception, removes every
    temporary and touches no target. Errors print "PROG: cannot write OUT:
    REASON" and exit 1."""

    def __init__(self, prog):
        self.prog = prog
        self._outputs = []
        self._previous = {}
        self._stopped = None  # the stop signal that removed the temporaries

    # ---- lifetime ----

    def __enter__(self):
        self._install_handlers()
        return self

    def __exit__(self, kind, value, tb):
        try:
            self._discard()
        finally:
            self._restore_handlers()
        if isinstance(value, OSError) and value.filename in self._names():
            fail(self.prog, "cannot write %s: %s" % (value.filename, _reason(value)))
        return False

    def _names(self):
        return {o.name for o in self._outputs}

    # ---- opening ----

    def open(self, path, mode="w"):
        """A file object (text for "w", bytes for "wb") writing to a hidden
        temporary beside path. A folder, or a folder that takes no new file,
        exits 1 before anything is written."""
        if mode not in ("w", "wb"):
            raise ValueError("OutputSet.open: mode must be 'w' or 'wb', not %r" % mode)
        if path in self._names():
            raise ValueError("OutputSet.open: %s is opened twice" % path)
        target = os.path.realpath(path)
        try:
            st = os.stat(target)
        except FileNotFoundError:
            st = None
        except OSError as e:
            self._cannot(path, _reason(e))
        if st is not None and stat.S_ISDIR(st.st_mode):
            self._cannot(path, os.strerror(errno.EISDIR))
        if st is not None and not stat.S_ISREG(st.st_mode):
            # a device, FIFO or terminal: nothing to replace, written directly
            try:
                raw = io.FileIO(path, "w")
            except OSError as e:
                self._cannot(path, _reason(e))
            return self._wrap(_Output(path, target, None, None, None), raw, mode)
        folder, base = os.path.split(target)
        # A stop signal between creating the temporary and registering it
        # would leave it behind: hold the signals back until it is registered.
        blocked = self._block()
        try:
            try:
                fd, tmp = tempfile.mkstemp(prefix="." + base + ".corvex-", dir=folder or ".")
            except OSError as e:
                self._cannot(path, _reason(e))
            out = _Output(path, target, tmp, None, None)
            self._outputs.append(out)
        finally:
            self._unblock(blocked)
        # The file keeps the mode of the one it replaces; a new one gets the
        # usual mode less the umask, as a plain open would give it.
        if st is not None:
            out.mode = stat.S_IMODE(st.st_mode)
        else:
            mask = os.umask(0)
            os.umask(mask)
            out.mode = 0o666 & ~mask
        return self._wrap(out, io.FileIO(fd, "w", closefd=True), mode)

    def _wrap(self, out, raw, mode):
        writer = _Writer(raw, out.name)
        fh: Union[_Writer, io.TextIOWrapper] = writer
        if mode == "w":
            fh = io.TextIOWrapper(writer, encoding="utf-8", newline="\n", write_through=False)
        out.fh = fh
        if out.temporary is None:
            self._outputs.append(out)
        return fh

    # ---- committing ----

    def commit(self):
        """Flushes, syncs and closes every output, then renames every
        temporary over its target; nothing is renamed unless all were
        written."""
        if self._stopped is not None:
            # a program's own handler let the run go on after a stop signal
            self._cannot(self._outputs[0].name if self._outputs else "the outputs",
                         "stopped by signal %d" % self._stopped)
        for out in self._outputs:
            try:
                out.fh.flush()
                if out.temporary is not None:
                    os.fchmod(out.fh.fileno(), out.mode)
                    os.fsync(out.fh.fileno())
                out.fh.close()
            except OSError as e:
                self._cannot(out.name, _reason(e))
        # Held back: a stop signal now would leave some targets new and some old.
        blocked = self._block()
        try:
            for out in self._outputs:
                if out.temporary is None:
                    continue
                try:
                    os.replace(out.temporary, out.target)
                except OSError as e:
                    self._cannot(out.name, _reason(e))
                out.temporary = None
        finally:
            self._unblock(blocked)

    def _cannot(self, name, reason):
        self._discard()
        fail(self.prog, "cannot write %s: %s" % (name, reason))

    def _discard(self):
        """Closes every open output and removes every temporary still there."""
        for out in self._outputs:
            if out.fh is not None and not out.fh.closed:
                try:
                    out.fh.close()
                except Exception:
                    # a failed flush of a file whose temporary goes anyway; the
                    # descriptor is closed all the same
                    pass
        self._remove_temporaries()

    def _remove_temporaries(self):
        # Unlinking needs no file closed: a signal handler may run inside a
        # write of one of them.
        for out in self._outputs:
            if out.temporary is not None:
                try:
                    os.unlink(out.temporary)
                except OSError:
                    pass
                out.temporary = None

    # ---- stop signals ----

    def _install_handlers(self):
        for sig in STOP_SIGNALS:
            try:
                previous = signal.getsignal(sig)
                if previous == signal.SIG_IGN:
                    continue  # an ignored signal stops nothing (nohup)
                signal.signal(sig, self._on_stop)
            except ValueError:
                return  # not the main thread: signals are not ours to catch
            self._previous[sig] = previous

    def _restore_handlers(self):
        for sig, previous in self._previous.items():
            signal.signal(sig, previous if previous is not None else signal.SIG_DFL)
        self._previous = {}

    def _on_stop(self, sig, frame):
        previous = self._previous.get(sig)
        self._stopped = sig
        self._remove_temporaries()
        self._restore_handlers()
        if callable(previous):
            # the program's own handler, or Python's KeyboardInterrupt
            previous(sig, frame)
            return
        # The signal ends the process as it would have without us: by the
        # signal itself.
        sys.stderr.flush()
        signal.signal(sig, signal.SIG_DFL)
        os.kill(os.getpid(), sig)

    def _block(self):
        if not self._previous:
            return None
        return signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)

    @staticmethod
    def _unblock(blocked):
        if blocked is not None:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)


def save_figure(fig, png_fh, pdf_fh) -> None:
    """Writes the matplotlib figure FIG as a PNG to png_fh and as a PDF to
    pdf_fh (binary files, such as an OutputSet's), without the software and
    date stamps, so that the same figure gives the same bytes; then closes
    the figure. Matplotlib's warnings stay off standard error."""
    import matplotlib.pyplot as plt
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fig.savefig(png_fh, format="png", metadata={"Software": None})
        fig.savefig(pdf_fh, format="pdf", metadata={"CreationDate": None})
    plt.close(fig)
