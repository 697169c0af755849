#!/usr/bin/python3
"""Differential editing between two conditions, from the cohort table.

usage: differential.py --cohort COHORT.tsv --group A SAMPLE[,SAMPLE...] \
           --group B SAMPLE[,SAMPLE...] --prefix PREFIX [--min-depth 10]
           [--min-samples 2] [--alpha 0.05] [--top 12] [--no-figure]

COHORT.tsv is the merge's table made with --calls (cohort_merge.py): per
sample SAMPLE.totN, SAMPLE.nonref and SAMPLE.type, and the cohort's evidence
combined_z, n_called and call. The first --group is the baseline A, the
second the condition B; differences are B - A. The outputs are written
together (a failed run leaves the previous ones as they were):

  PREFIX.tsv                      one row per tested variant (columns below)
  PREFIX.volcano.png, .pdf        difference against -log10 p
  PREFIX.levels.png, .pdf         per-sample levels of the top sites
  PREFIX_mqc.json                 MultiQC: differential sites by change type

The level of a site in a sample is its non-reference share nonref / totN
(totN counts the variant's strand's reads in a stranded library). A sample
enters a site's test when totN >= --min-depth; a site is tested when each
group has at least --min-samples such samples and at least one of them has
a non-reference read. Per site, nonref is modelled as beta-binomial in totN
with a mean per group and one dispersion shared by the groups; the
likelihood-ratio test of one mean against two (chi-square, 1 degree of
freedom) gives p. The dispersion is moderated toward the cohort's common
value (a normal prior on its logarithm, sd DISPERSION_PRIOR_SD), which keeps
replicates of a few samples from looking tighter than they are.

Columns of PREFIX.tsv:
  chr coor strand ifsnp gene   the variant, as in the cohort table
  type          the change type most tested samples show (empty if none)
  n_A n_B       samples with totN >= --min-depth in each group
  level_A level_B  the fitted mean level of each group
  diff          level_B - level_A
  ci_low ci_high   its 95% Wald interval (delta method, clipped to [-1, 1])
  rho           the fitted dispersion 1 / (1 + precision) under two means
  p padj        the likelihood-ratio p-value; Benjamini-Hochberg over the tested
  differential  1 where padj < --alpha
  combined_z n_called call   corvex's evidence that the site is editing
                (copied from the cohort table: low combined_z, per-sample and
                cohort calls say editing rather than a polymorphism)
Any fault in an input ends the run with one line naming the file (and line),
status 1, and no outputs.
"""
import signal

signal.signal(signal.SIGINT, signal.SIG_DFL)

import argparse
import array
import json
import math
import os
import sys
from dataclasses import dataclass
from typing import Any, Dict, List

import numpy as np
from scipy import special, stats

import shared_module
shared_module.put_on_path()
from corvex_files import OutputSet, refuse_over_inputs, save_figure  # noqa: E402

PROG = "differential.py"
KEY_COLUMNS = ("chr", "coor", "strand", "ifsnp", "gene")
EVIDENCE_COLUMNS = ("combined_z", "n_called", "call")
OUT_COLUMNS = KEY_COLUMNS + ("type", "n_A", "n_B", "level_A", "level_B", "diff", "ci_low", "ci_high",
                             "rho", "p", "padj", "differential") + EVIDENCE_COLUMNS

# The precisions (alpha + beta of the beta distribution) over which the
# dispersion is profiled: 1 (very dispersed) to 1e5 (binomial at any depth
# the tables hold), evenly on the log scale.
PRECISIONS = np.exp(np.linspace(0.0, math.log(1e5), 48))
DISPERSION_PRIOR_SD = 0.5   # of log precision, around the cohort's common value
PRIOR_REACH = 3             # a site's precision is sought this many grid steps around the common one
COMMON_SITES = 8000         # at most this many tested sites, evenly spread, give the common value
MU_EDGE = 1e-6              # fitted means stay within [MU_EDGE, 1 - MU_EDGE]
NEWTON_STEPS = 4
CHUNK = 1000                # sites fitted at once


class InputError(Exception):
    """A fault in one input; the message names the file (and line)."""


# ---- The model ----

def trigamma(x):
    return special.zeta(2.0, x)


def fit_mean(y, n, w, s):
    """The beta-binomial mean of one group of samples at the precisions s, by
    Newton steps from the pooled share (at a fixed precision the
    log-likelihood is concave in the mean).

    y, n, w: (sites, samples) non-reference reads, reads and 0/1 weights;
    s: (sites, precisions). Returns (mu, loglik, d2), each (sites,
    precisions): the mean, the log-likelihood up to a term of the data
    alone, and its second derivative in the mean."""
    y, n, w = y[:, None, :], n[:, None, :], w[:, None, :]
    s3 = s[:, :, None]
    tot_n = (w * n).sum(axis=2)
    pooled = np.divide((w * y).sum(axis=2), tot_n, out=np.full(tot_n.shape, 0.5), where=tot_n > 0)
    mu = np.clip(pooled, MU_EDGE, 1 - MU_EDGE)
    for step in range(NEWTON_STEPS + 1):
        a = mu[:, :, None] * s3
        b = s3 - a
        d2 = (w * (trigamma(y + a) - trigamma(a) + trigamma(n - y + b) - trigamma(b))).sum(axis=2) * s * s
        if step == NEWTON_STEPS:
            break
        g = (w * (special.digamma(y + a) - special.digamma(a)
                  - special.digamma(n - y + b) + special.digamma(b))).sum(axis=2) * s
        mu = np.clip(mu - np.divide(g, d2, out=np.zeros_like(g), where=d2 < 0), MU_EDGE, 1 - MU_EDGE)
    ll = (w * (special.gammaln(y + a) + special.gammaln(n - y + b) - special.gammaln(n + s3)
               - special.gammaln(a) - special.gammaln(b) + special.gammaln(s3))).sum(axis=2)
    return mu, ll, d2


def adjusted_profile(y, n, in_b, ok, grid):
    """The log-likelihood of a mean per group at the precisions GRID, adjusted
    for the fitted means (Cox-Reid: minus half the log of their information),
    so that a few samples per site do not bias the dispersion low: (sites,
    len(grid))."""
    s = np.broadcast_to(grid, (len(y), len(grid)))
    total = 0.0
    for w in (ok & ~in_b[None, :], ok & in_b[None, :]):
        _, ll, d2 = fit_mean(y, n, w.astype(float), s)
        total = total + ll - 0.5 * np.log(np.maximum(-d2, 1e-300))
    return total


def site_tests(y, n, in_b, ok, common):
    """(level_A, level_B, ci_low, ci_high, rho, p) per site. The site's
    precision is the one of highest adjusted likelihood (a mean per group)
    times a normal prior on its logarithm around PRECISIONS[common]; at that
    precision, the likelihood-ratio statistic of a mean per group against one
    mean is referred to chi-square with 1 degree of freedom."""
    window = np.arange(max(0, common - PRIOR_REACH), min(len(PRECISIONS), common + PRIOR_REACH + 1))
    logs = np.log(PRECISIONS[window])
    prior = -0.5 * ((logs - math.log(PRECISIONS[common])) / DISPERSION_PRIOR_SD) ** 2
    grid = PRECISIONS[window]
    s = grid[np.argmax(adjusted_profile(y, n, in_b, ok, grid) + prior[None, :], axis=1)][:, None]
    _, ll0, _ = fit_mean(y, n, ok.astype(float), s)
    mua, lla, d2a = fit_mean(y, n, (ok & ~in_b[None, :]).astype(float), s)
    mub, llb, d2b = fit_mean(y, n, (ok & in_b[None, :]).astype(float), s)
    mua, mub, d2a, d2b = mua[:, 0], mub[:, 0], d2a[:, 0], d2b[:, 0]
    stat = np.maximum(2.0 * (lla + llb - ll0)[:, 0], 0.0)
    p = stats.chi2.sf(stat, 1)
    with np.errstate(divide="ignore", invalid="ignore"):
        var = -1.0 / d2a - 1.0 / d2b
    half = 1.959963984540054 * np.sqrt(np.where(np.isfinite(var) & (var > 0), var, 0.0))
    diff = mub - mua
    return mua, mub, np.clip(diff - half, -1, 1), np.clip(diff + half, -1, 1), 1.0 / (1.0 + s[:, 0]), p


def bh_adjust(p):
    """Benjamini-Hochberg adjusted values of the p-values p (1-d array)."""
    m = len(p)
    if m == 0:
        return p.copy()
    order = np.argsort(p, kind="stable")
    ranked = p[order] * m / np.arange(1, m + 1)
    adjusted = np.minimum.accumulate(ranked[::-1])[::-1]
    out = np.empty(m)
    out[order] = np.minimum(adjusted, 1.0)
    return out


@dataclass
class SiteTests:
    """The test's results: per site (arrays in the cohort table's order)
    whether it was tested, its samples per group and, for a tested site, its
    fit and p-values (nan where untested); and the cohort's common
    dispersion (nan when no site was tested)."""
    tested: Any
    n_a: Any
    n_b: Any
    level_a: Any
    level_b: Any
    ci_low: Any
    ci_high: Any
    rho: Any
    p: Any
    padj: Any
    common_rho: float = math.nan


def test_sites(y, n, in_b, min_depth, min_samples) -> SiteTests:
    """The whole test on count matrices y, n (sites, samples)."""
    y = np.asarray(y, dtype=float)
    n = np.asarray(n, dtype=float)
    in_b = np.asarray(in_b, dtype=bool)
    ok = n >= min_depth
    n_a = (ok & ~in_b[None, :]).sum(axis=1)
    n_b = (ok & in_b[None, :]).sum(axis=1)
    tested = (n_a >= min_samples) & (n_b >= min_samples) & ((y * ok).sum(axis=1) > 0)
    idx = np.nonzero(tested)[0]
    m = len(y)
    fitted = ("level_a", "level_b", "ci_low", "ci_high", "rho", "p")
    def nans():
        return np.full(m, np.nan)

    out = SiteTests(tested, n_a, n_b, level_a=nans(), level_b=nans(), ci_low=nans(), ci_high=nans(), rho=nans(),
                    p=nans(), padj=nans())
    if len(idx) == 0:
        return out
    # the common dispersion from an even spread of the tested sites, then
    # each site's own, moderated toward it, and its test
    spread = idx[np.linspace(0, len(idx) - 1, min(len(idx), COMMON_SITES)).astype(int)]
    totals = np.zeros(len(PRECISIONS))
    for c in range(0, len(spread), CHUNK):
        sel = spread[c:c + CHUNK]
        totals += adjusted_profile(y[sel], n[sel], in_b, ok[sel], PRECISIONS).sum(axis=0)
    common = int(np.argmax(totals))
    for c in range(0, len(idx), CHUNK):
        sel = idx[c:c + CHUNK]
        for k, v in zip(fitted, site_tests(y[sel], n[sel], in_b, ok[sel], common)):
            getattr(out, k)[sel] = v
    out.padj[idx] = bh_adjust(out.p[idx])
    out.common_rho = float(1.0 / (1.0 + PRECISIONS[common]))
    return out


# ---- Reading the cohort table ----

class Design:
    """The two groups: names, their samples, and the cohort table's columns
    that each site's test reads."""

    def __init__(self, groups):
        (self.name_a, self.samples_a), (self.name_b, self.samples_b) = groups
        self.samples = self.samples_a + self.samples_b
        self.in_b = np.array([False] * len(self.samples_a) + [True] * len(self.samples_b))


def cohort_rows(path, design, min_depth):
    """Reads the cohort table: returns (keys, types, evidence, y, n): each
    row's key fields (joined by tabs), its change type (site_type over the
    samples with totN >= min_depth), its evidence columns (joined), and the
    non-reference and total reads (sites, samples; a sample without the row
    counts as 0 reads)."""
    try:
        with open(path, encoding="utf-8", newline="") as f:
            header = f.readline().rstrip("\n").split("\t")
            at = {name: i for i, name in enumerate(header)}
            if tuple(header[:len(KEY_COLUMNS)]) != KEY_COLUMNS:
                raise InputError("%s: line 1: not a cohort table header" % path)
            need = [c for c in EVIDENCE_COLUMNS if c not in at]
            for s in design.samples:
                need += ["%s.%s" % (s, c) for c in ("totN", "nonref", "type") if "%s.%s" % (s, c) not in at]
            if need:
                raise InputError("%s: line 1: no column %s (a cohort table made with --calls, and every "
                                 "sample of the groups in it?)" % (path, need[0]))
            columns = [(at["%s.totN" % s], at["%s.nonref" % s], at["%s.type" % s]) for s in design.samples]
            i_evidence = [at[c] for c in EVIDENCE_COLUMNS]
            width, n_key = len(header), len(KEY_COLUMNS)
            keys, types, evidence, ys, ns = [], [], [], array.array("d"), array.array("d")
            for lineno, line in enumerate(f, start=2):
                if not line.endswith("\n"):
                    raise InputError("%s: line %d: truncated row" % (path, lineno))
                fields = line[:-1].split("\t")
                if len(fields) != width:
                    raise InputError("%s: line %d: %d columns, the header has %d"
                                     % (path, lineno, len(fields), width))
                row_types = []
                for i_tot, i_nonref, i_type in columns:
                    tot_text, nonref_text = fields[i_tot], fields[i_nonref]
                    if not tot_text or not nonref_text:  # the sample lacks the row, or refB is no base
                        tot = nonref = 0
                    else:
                        try:
                            tot, nonref = int(tot_text), int(nonref_text)
                        except ValueError:
                            raise InputError("%s: line %d: a totN or nonref value is not a whole number"
                                             % (path, lineno)) from None
                        if not 0 <= nonref <= tot:
                            raise InputError("%s: line %d: nonref must lie between 0 and totN" % (path, lineno))
                    ys.append(nonref)
                    ns.append(tot)
                    row_types.append(fields[i_type] if tot >= min_depth else "")
                keys.append("\t".join(fields[:n_key]))
                types.append(site_type(row_types))
                evidence.append("\t".join(fields[i] for i in i_evidence))
    except OSError as e:
        raise InputError("%s: %s" % (path, e.strerror or e)) from None
    except UnicodeDecodeError:
        raise InputError("%s: not a text table" % path) from None
    shape = (len(keys), len(design.samples))
    return (keys, types, evidence, np.frombuffer(ys, dtype=float).reshape(shape),
            np.frombuffer(ns, dtype=float).reshape(shape))


def site_type(types):
    """The change type most of the given types are (ties: the first seen;
    empty ones do not count), or ""."""
    seen: Dict[str, int] = {}
    for t in types:
        if t:
            seen[t] = seen.get(t, 0) + 1
    return max(seen, key=lambda t: seen[t]) if seen else ""


# ---- Writing ----

def number(x, fmt="%.6g"):
    return "" if x != x else fmt % x


def table_lines(keys, types, evidence, result, alpha):
    """The output table's lines, header first, tested rows only, in the cohort
    table's order."""
    yield "\t".join(OUT_COLUMNS) + "\n"
    for i in np.nonzero(result.tested)[0]:
        padj = result.padj[i]
        fields = [keys[i], types[i], str(result.n_a[i]), str(result.n_b[i])]
        fields += [number(v[i], "%.4f") for v in (result.level_a, result.level_b)]
        fields += [number(result.level_b[i] - result.level_a[i], "%.4f")]
        fields += [number(v[i], "%.4f") for v in (result.ci_low, result.ci_high)]
        fields += [number(result.rho[i], "%.4g"), number(result.p[i], "%.4g"), number(padj, "%.4g"),
                   "1" if padj < alpha else "0"]
        yield "\t".join(fields + [evidence[i]]) + "\n"


def change_counts(types, result, alpha):
    """Differential sites per change type and direction: {type: [up, down]}."""
    counts: Dict[str, List[int]] = {}
    for i in np.nonzero(result.tested & (result.padj < alpha))[0]:
        t = types[i] or "none"
        c = counts.setdefault(t, [0, 0])
        c[0 if result.level_b[i] > result.level_a[i] else 1] += 1
    return counts


def multiqc_section(design, counts, alpha):
    label = "%s_vs_%s" % (design.name_a, design.name_b)
    order = sorted(counts, key=lambda t: (-sum(counts[t]), t))
    return {
        "id": "corvex_differential_%s" % label,
        "section_name": "corvex: differential editing, %s vs %s" % (design.name_b, design.name_a),
        "description": "Sites whose non-reference share differs between %s (%d samples) and %s (%d samples) "
                       "at Benjamini-Hochberg adjusted p < %g, by change type on the variant's strand "
                       "(A>G is A-to-I editing), higher or lower in %s."
                       % (design.name_a, len(design.samples_a), design.name_b, len(design.samples_b), alpha,
                          design.name_b),
        "plot_type": "bargraph",
        "pconfig": {"id": "corvex_differential_%s_plot" % label, "title": "corvex: differential sites, %s vs %s"
                    % (design.name_b, design.name_a), "ylab": "Sites", "cpswitch_counts_label": "Sites"},
        "categories": {"higher in %s" % design.name_b: {"color": "#d6604d"},
                       "lower in %s" % design.name_b: {"color": "#4393c3"}},
        "data": {(t[0] + ">" + t[1] if len(t) == 2 else t): {"higher in %s" % design.name_b: counts[t][0],
                                                            "lower in %s" % design.name_b: counts[t][1]}
                 for t in order},
    }


def draw_volcano(design, result, evidence_call, alpha):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    t = result.tested
    diff = (result.level_b - result.level_a)[t]
    logp = -np.log10(np.maximum(result.p[t], 1e-300))
    hit = result.padj[t] < alpha
    editing = evidence_call[t]
    fig, ax = plt.subplots(figsize=(7, 5.5), dpi=110)
    for sel, colour, label in ((~hit, "#bbbbbb", "not differential"),
                               (hit & ~editing, "#f4a582", "differential, no editing call"),
                               (hit & editing, "#b2182b", "differential, editing call")):
        ax.scatter(diff[sel], logp[sel], s=8, color=colour, label="%s (%d)" % (label, sel.sum()), linewidths=0)
    if hit.any():
        ax.axhline(logp[hit].min(), color="#777777", linewidth=0.8, linestyle="--")
    ax.set_xlim(-1, 1)
    ax.set_xlabel("level %s - level %s" % (design.name_b, design.name_a))
    ax.set_ylabel("-log10 p")
    ax.set_title("%s vs %s: %d sites tested, %d at adjusted p < %g"
                 % (design.name_b, design.name_a, t.sum(), hit.sum(), alpha), fontsize=10)
    ax.legend(fontsize=8, loc="upper left", frameon=False)
    fig.tight_layout()
    return fig


def draw_levels(design, keys, result, y, n, ok, top):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    tested = np.nonzero(result.tested)[0]
    picks = tested[np.argsort(result.p[tested], kind="stable")[:top]]
    cols = 4
    rows = max(1, math.ceil(len(picks) / cols))
    fig, axes = plt.subplots(rows, cols, figsize=(3 * cols, 2.6 * rows), dpi=100, squeeze=False)
    for ax in axes.flat[len(picks):]:
        ax.axis("off")
    if not len(picks):
        axes.flat[0].text(0.5, 0.5, "no site tested", ha="center", va="center")
    for ax, i in zip(axes.flat, picks):
        for g, (members, colour) in enumerate(((~design.in_b, "#4393c3"), (design.in_b, "#d6604d"))):
            sel = members & ok[i]
            share = y[i, sel] / n[i, sel]
            jitter = np.linspace(-0.12, 0.12, max(1, sel.sum())) if sel.sum() > 1 else np.zeros(sel.sum())
            ax.scatter(g + jitter, share, s=np.clip(n[i, sel], 8, 80), color=colour, alpha=0.8, linewidths=0)
            level = (result.level_b if g else result.level_a)[i]
            ax.plot([g - 0.25, g + 0.25], [level, level], color="black", linewidth=1.5)
        ax.set_xticks([0, 1])
        ax.set_xticklabels([design.name_a, design.name_b], fontsize=8)
        ax.set_xlim(-0.6, 1.6)
        ax.set_ylim(-0.03, 1.03)
        chrom, coor, _, _, gene = keys[i].split("\t")
        ax.set_title("%s:%s %s\np %.2g, padj %.2g" % (chrom, coor, gene, result.p[i], result.padj[i]),
                     fontsize=8)
        ax.tick_params(labelsize=7)
    axes.flat[0].set_ylabel("non-reference share", fontsize=8)
    fig.suptitle("top sites by p: per-sample share (dot area: reads), line: fitted group level", fontsize=9)
    fig.tight_layout()
    return fig


# ---- Main ----


def parse_args(argv):
    ap = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog="\n".join(__doc__.split("\n")[1:]))
    ap.add_argument("--cohort", required=True, help="the cohort table (cohort_merge.py --calls)")
    ap.add_argument("--group", nargs=2, action="append", required=True, metavar=("NAME", "SAMPLES"),
                    help="a group and its samples, separated by ','; give A, then B")
    ap.add_argument("--prefix", required=True, help="PREFIX.tsv, PREFIX.volcano.png, ...")
    ap.add_argument("--min-depth", type=int, default=10, help="reads a sample needs at a site to enter [10]")
    ap.add_argument("--min-samples", type=int, default=2, help="such samples each group needs [2]")
    ap.add_argument("--alpha", type=float, default=0.05, help="differential: padj below this [0.05]")
    ap.add_argument("--top", type=int, default=12, help="sites in the level plot [12]")
    ap.add_argument("--no-figure", action="store_true", help="skip the PNG and PDF files")
    args = ap.parse_args(argv)
    if len(args.group) != 2:
        ap.error("give --group exactly twice: the baseline A, then B")
    groups = []
    for name, members in args.group:
        samples = members.split(",")
        if not name or any(c in name for c in "\t\n/"):
            ap.error("group name %r cannot name a file" % name)
        if not all(samples):
            ap.error("group %s: an empty sample name in %r" % (name, members))
        groups.append((name, samples))
    if groups[0][0] == groups[1][0]:
        ap.error("the two groups have one name, %s" % groups[0][0])
    every = groups[0][1] + groups[1][1]
    for s in every:
        if every.count(s) > 1:
            ap.error("sample %s is given twice" % s)
    if args.min_depth < 1 or args.min_samples < 1 or args.top < 0:
        ap.error("--min-depth and --min-samples must be at least 1, --top at least 0")
    if not 0 < args.alpha < 1:
        ap.error("--alpha must lie between 0 and 1")
    return args, Design(groups)


def output_names(prefix, figures):
    names = [prefix + ".tsv"]
    if figures:
        names += [prefix + ext for ext in (".volcano.png", ".volcano.pdf", ".levels.png", ".levels.pdf")]
    return names + [prefix + "_mqc.json"]


def main(argv):
    args, design = parse_args(argv)
    prefix = args.prefix
    outputs = output_names(prefix, not args.no_figure)
    refuse_over_inputs(PROG, outputs, [args.cohort])
    try:
        keys, types, evidence, y, n = cohort_rows(args.cohort, design, args.min_depth)
    except InputError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    result = test_sites(y, n, design.in_b, args.min_depth, args.min_samples)
    ok = n >= args.min_depth
    folder = os.path.dirname(prefix)
    try:
        if folder:
            os.makedirs(folder, exist_ok=True)
    except OSError as e:
        sys.stderr.write("%s: cannot make the folder %s: %s\n" % (PROG, folder, e.strerror or e))
        return 1
    with OutputSet(PROG) as outs:
        table = outs.open(prefix + ".tsv", "w")
        for line in table_lines(keys, types, evidence, result, args.alpha):
            table.write(line)
        counts = change_counts(types, result, args.alpha)
        outs.open(prefix + "_mqc.json", "w").write(
            json.dumps(multiqc_section(design, counts, args.alpha), indent=1) + "\n")
        if not args.no_figure:
            calls = np.array([e.endswith("\t1") for e in evidence], dtype=bool)
            save_figure(draw_volcano(design, result, calls, args.alpha),
                        outs.open(prefix + ".volcano.png", "wb"), outs.open(prefix + ".volcano.pdf", "wb"))
            save_figure(draw_levels(design, keys, result, y, n, ok, args.top),
                        outs.open(prefix + ".levels.png", "wb"), outs.open(prefix + ".levels.pdf", "wb"))
        outs.commit()
    tested = int(result.tested.sum())
    hits = int((result.padj[result.tested] < args.alpha).sum())
    sys.stderr.write("%s: %s vs %s: %d of %d sites tested, %d differential at adjusted p < %g; common "
                     "dispersion %s\n" % (PROG, design.name_b, design.name_a, tested, len(keys), hits, args.alpha,
                                          number(result.common_rho, "%.4g")))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
