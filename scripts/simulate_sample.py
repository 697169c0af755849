#!/usr/bin/python3
"""Simulate one diploid RNA-seq sample for corvex.

Writes into --out:
  ref.fa, ref.fa.fai      reference (several chromosomes, soft-masked repeats)
  genes.tsv               annotation used for the simulation (exons, strand,
                          expression weight, haplotype-A fraction)
  genes.gtf               the annotated genes as GTF (gene, transcript, exon lines)
  known.vcf.gz(.tbi)      known SNPs, bgzipped and indexed: every candidate with
                          ifsnp 1 and every SNP outside exons
  candidates.txt(.gz)     candidate list: chr start end gene ifsnp strand
  truth.tsv               what every candidate line really is
  sample.bam(.bai)        paired-end, stranded (read 1 antisense, dUTP-like:
                          run corvex with -s 2), duplicates marked
  sample_se.bam(.bai)     single-end, unstranded (-s 0), duplicates not marked
  sample.jsam             text alignments converted from sample.bam
  sample_ont.bam(.bai)    with --long-reads N: N ONT-like cDNA reads from
                          either strand (corvex -s 0 -p 0), minimap2 -ax splice
  sample_hifi.bam(.bai)   N HiFi-like full-length reads in the transcripts'
                          orientation (corvex -s 1 -p 0), minimap2 -ax splice:hq -uf
  hisat2_*.txt            aligner summaries
  params.json             parameters and counts

With --cohort COND:N,COND:N it makes a cohort instead of the sample files
above: samples/NAME.bam(.bai) for N samples of each condition, samples.tsv
(a sample sheet with a condition column) and cohort_truth.tsv (each
candidate's condition levels, whether it is a differential editing site or a
SNP of a gene whose allele ratio moves, and every sample's level); see
simulate_cohort.

The whole run is driven by one numpy Generator seeded with --seed, so the same
seed and parameters give the same files; HISAT2 runs with --reorder and a
fixed seed, so the thread count does not change the alignments. Each
long-read profile draws from a Generator of its own (seeded with the seed and
the profile), so adding long reads changes no other file, and --pairs 0
--single-end 0 makes the long reads of the same genome without HISAT2.
"""

import argparse
import dataclasses
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from typing import IO, Any, Dict, List, NamedTuple, Optional, Tuple, cast

import numpy as np

BASES = np.frombuffer(b"ACGTN", dtype=np.uint8)
COMP = np.array([3, 2, 1, 0, 4], dtype=np.uint8)
A, C, G, T, N = 0, 1, 2, 3, 4
LETTER = "ACGTN"

# Sequencing adapters read through when a fragment is shorter than a read;
# beyond the adapter a two-colour instrument reads poly-G.
ADAPTER_R1 = b"AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"
ADAPTER_R2 = b"AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTA"

# Binned base qualities as a modern instrument reports them.
QBINS = np.array([2, 12, 23, 37], dtype=np.int64)
QERR = 10.0 ** (-QBINS / 10.0)

LONG_CHROM = "chrUn_simulated_scaffold_0001"
NAME_WIDTH = 10  # read names are "S" + 9 digits


def encode(seq_bytes):
    lut = np.full(256, N, dtype=np.uint8)
    for i, ch in enumerate(b"ACGT"):
        lut[ch] = i
        lut[ch + 32] = i
    return lut[np.frombuffer(seq_bytes, dtype=np.uint8)]


def revcomp(codes):
    return COMP[codes[::-1]]


# --------------------------------------------------------------------------
# Genome layout
# --------------------------------------------------------------------------

class Transcript:
    """One transcribed unit: an annotated gene, or an unannotated locus."""

    def __init__(self, name, chrom, strand, exons, annotated):
        self.name = name
        self.chrom = chrom
        self.strand = strand
        self.exons = exons  # sorted list of (start, end), 0-based half-open
        self.annotated = annotated
        self.weight = 1.0
        self.hap_a = 0.5  # fraction of molecules transcribed from haplotype A
        self.partner = None  # antisense gene overlapping this one

    @property
    def start(self):
        return self.exons[0][0]

    @property
    def end(self):
        return self.exons[-1][1]

    @property
    def length(self):
        return sum(e - s for s, e in self.exons)

    def introns(self):
        return [(self.exons[i][1], self.exons[i + 1][0]) for i in range(len(self.exons) - 1)]


def exon_lengths(rng, n_exons, strand):
    """Exon lengths left to right on the genome."""
    lens = [int(rng.integers(60, 260)) for _ in range(n_exons)]
    lens[0] = int(rng.integers(80, 320))          # 5' exon
    lens[-1] = int(rng.integers(350, 1300))       # 3' exon with its UTR
    if strand == "-":
        lens = lens[::-1]
    return lens


def intron_length(rng):
    return int(np.clip(rng.lognormal(np.log(700), 0.8), 80, 6000))


def build_gene(rng, start, strand, n_exons, first_exon_min=0):
    lens = exon_lengths(rng, n_exons, strand)
    lens[0] = max(lens[0], first_exon_min)
    exons = []
    pos = start
    for i, ln in enumerate(lens):
        exons.append((pos, pos + ln))
        pos += ln
        if i + 1 < len(lens):
            pos += intron_length(rng)
    return exons


def layout(rng, n_genes, n_unannot):
    """Place genes and unannotated loci on chromosomes.

    Returns chromosome names, lengths, transcripts and free intergenic spacers.
    """
    chroms = ["chr1", "chr2", "chr3", "chrX", LONG_CHROM, "chrY"]
    shares = np.array([0.31, 0.24, 0.18, 0.14, 0.13, 0.0])
    per_chrom = np.floor(shares * n_genes).astype(int)
    per_chrom[0] += n_genes - per_chrom.sum()
    unannot_per = np.zeros(len(chroms), dtype=int)
    for i in range(n_unannot):
        unannot_per[i % 5] += 1
    # genes right at the start of chr1 and LONG_CHROM, right at the end of
    # chr2 and LONG_CHROM
    near_start = {"chr1", LONG_CHROM}
    near_end = {"chr2", LONG_CHROM}

    lengths = []
    transcripts = []
    spacers = []
    gene_no = 0
    long_names_left = 3
    for ci, chrom in enumerate(chroms):
        k = int(per_chrom[ci])
        if k == 0:
            lengths.append(30000)
            spacers.append((chrom, 0, 30000))
            continue
        pos = int(rng.integers(20, 60)) if chrom in near_start else int(rng.integers(2000, 5000))
        if pos > 200:
            spacers.append((chrom, 0, pos))
        unannot_slots = sorted(rng.choice(max(k, 1), size=min(unannot_per[ci], k), replace=False).tolist())
        j = 0
        pair_at = k // 2 if k >= 4 else -1
        while j < k:
            gene_no += 1
            if long_names_left and gene_no % 17 == 5:
                name = "LONG_INTERGENIC_NONCODING_RNA_%04d" % gene_no
                long_names_left -= 1
            else:
                name = "Gene%04d" % gene_no
            n_ex = int(rng.integers(2, 6))
            if j == pair_at and j + 1 < k:
                # convergent pair whose 3' exons overlap
                gx = Transcript(name, chrom, "+", build_gene(rng, pos, "+", n_ex), True)
                last_len = gx.exons[-1][1] - gx.exons[-1][0]
                overlap = int(rng.integers(80, max(81, min(260, last_len - 60))))
                ystart = gx.end - overlap
                gy = Transcript(name + "-AS1", chrom, "-",
                                build_gene(rng, ystart, "-", int(rng.integers(2, 6)),
                                           first_exon_min=overlap + 200), True)
                gx.partner, gy.partner = gy, gx
                transcripts += [gx, gy]
                pos = gy.end
                gene_no += 1
                j += 2
            else:
                strand = "+" if rng.random() < 0.5 else "-"
                g = Transcript(name, chrom, strand, build_gene(rng, pos, strand, n_ex), True)
                transcripts.append(g)
                pos = g.end
                j += 1
            last = j >= k
            if last:
                gap = int(rng.integers(30, 80)) if chrom in near_end else int(rng.integers(2000, 4000))
            else:
                gap = int(rng.integers(1500, 6000))
            if unannot_slots and unannot_slots[0] <= j - 1 and not last:
                unannot_slots.pop(0)
                # an unannotated single-exon transcript inside a wide spacer
                ln = int(rng.integers(900, 2000))
                left = int(rng.integers(800, 1500))
                s = pos + left
                u = Transcript("Inte", chrom, "+" if rng.random() < 0.5 else "-", [(s, s + ln)], False)
                transcripts.append(u)
                spacers.append((chrom, pos + 200, s - 200))
                pos = s + ln
                gap = int(rng.integers(1500, 3000))
            if gap > 600:
                spacers.append((chrom, pos + 150, pos + gap - 150))
            pos += gap
        lengths.append(pos)
    return chroms, lengths, transcripts, spacers


# --------------------------------------------------------------------------
# Reference sequence
# --------------------------------------------------------------------------

def make_reference(rng, chroms, lengths, transcripts, spacers, exonic):
    seqs = {}
    masks = {}
    for chrom, ln in zip(chroms, lengths):
        seqs[chrom] = rng.choice(4, size=ln, p=[0.29, 0.21, 0.21, 0.29]).astype(np.uint8)
        masks[chrom] = np.zeros(ln, dtype=bool)
    # an interspersed repeat family: diverged, truncated copies, soft-masked
    element = rng.choice(4, size=290, p=[0.3, 0.2, 0.25, 0.25]).astype(np.uint8)
    for chrom, ln in zip(chroms, lengths):
        n_copies = max(1, ln // 6000)
        for _ in range(n_copies):
            cl = int(rng.integers(100, 291))
            s = int(rng.integers(0, max(1, ln - cl)))
            if exonic[chrom][s:s + cl].any():
                continue
            copy = element[:cl].copy()
            mut = rng.random(cl) < 0.13
            copy[mut] = (copy[mut] + rng.integers(1, 4, size=mut.sum())) % 4
            if rng.random() < 0.5:
                copy = revcomp(copy)
            seqs[chrom][s:s + cl] = copy
            masks[chrom][s:s + cl] = True
        # simple (CA)n / (T)n repeats
        for _ in range(max(1, ln // 25000)):
            rl = int(rng.integers(30, 80))
            s = int(rng.integers(0, max(1, ln - rl)))
            if exonic[chrom][s:s + rl].any():
                continue
            unit = np.array([A, C], dtype=np.uint8) if rng.random() < 0.6 else np.array([T], dtype=np.uint8)
            seqs[chrom][s:s + rl] = np.resize(unit, rl)
            masks[chrom][s:s + rl] = True
    # repeats inside some 3' exons: soft-masked transcribed sequence
    for t in transcripts:
        if not t.annotated or rng.random() > 0.12:
            continue
        ex = t.exons[-1] if t.strand == "+" else t.exons[0]
        span = ex[1] - ex[0]
        if span < 400:
            continue
        cl = int(rng.integers(80, min(200, span - 200)))
        s = int(rng.integers(ex[0] + 100, ex[1] - cl - 50))
        copy = element[:cl].copy()
        mut = rng.random(cl) < 0.13
        copy[mut] = (copy[mut] + rng.integers(1, 4, size=mut.sum())) % 4
        seqs[t.chrom][s:s + cl] = copy
        masks[t.chrom][s:s + cl] = True
    # canonical splice sites on the transcribed strand
    for t in transcripts:
        for s, e in t.introns():
            if t.strand == "+":
                seqs[t.chrom][s:s + 2] = [G, T]
                seqs[t.chrom][e - 2:e] = [A, G]
            else:
                seqs[t.chrom][s:s + 2] = [C, T]
                seqs[t.chrom][e - 2:e] = [A, C]
    # assembly gaps
    seqs["chrY"][12000:12300] = N
    free = [sp for sp in spacers if sp[0] == "chr2" and sp[2] - sp[1] > 800]
    if free:
        chrom, s, e = free[len(free) // 2]
        spacers.remove((chrom, s, e))
        seqs[chrom][s + 100:s + 300] = N
    return seqs, masks


def insert_pseudogene(rng, seqs, masks, transcripts, spacers):
    """A diverged processed copy of one gene's mature transcript in a spacer:
    reads of that gene map to two places (secondary alignments, low MAPQ)."""
    cands = [t for t in transcripts
             if t.annotated and t.partner is None and t.length < 2500 and t.weight > 0.5]
    rng.shuffle(cands)
    for t in cands:
        fits = [sp for sp in spacers if sp[2] - sp[1] > t.length + 200]
        if not fits:
            continue
        chrom, s, e = fits[0]
        spacers.remove(fits[0])
        mature = np.concatenate([seqs[t.chrom][a:b] for a, b in t.exons])
        mut = rng.random(len(mature)) < 0.015
        mature = mature.copy()
        mature[mut] = (mature[mut] + rng.integers(1, 4, size=mut.sum())) % 4
        at = s + 100
        seqs[chrom][at:at + len(mature)] = mature
        masks[chrom][at:at + len(mature)] = False
        return {"parent": t.name, "chrom": chrom, "start": at + 1, "end": at + len(mature)}
    return None


# --------------------------------------------------------------------------
# Variants
# --------------------------------------------------------------------------

def pick_alt(rng, ref):
    if rng.random() < 2.0 / 3.0:
        return {A: G, G: A, C: T, T: C}[ref]
    return [b for b in (A, C, G, T) if b != ref and b != {A: G, G: A, C: T, T: C}[ref]][int(rng.integers(0, 2))]


class Variants:
    def __init__(self):
        self.snps = {}    # chrom -> {pos: (alt, gt)}; gt bit 1 = hap A, bit 2 = hap B
        self.indels = {}  # chrom -> list of (pos, kind, codes, gt)
        self.edits = {}   # chrom -> {pos: level}
        self.indel_pos = {}

    def arrays(self, chroms):
        self.snp_arr = {}
        for c in chroms:
            items = sorted(self.snps.get(c, {}).items())
            pos = np.array([p for p, _ in items], dtype=np.int64)
            alt = np.array([v[0] for _, v in items], dtype=np.uint8)
            gt = np.array([v[1] for _, v in items], dtype=np.uint8)
            self.snp_arr[c] = (pos, alt, gt)


def place_variants(rng, args, chroms, seqs, transcripts, exonic, blocked):
    var = Variants()
    for c in chroms:
        ln = len(seqs[c])
        ok = ~blocked[c] & (seqs[c] < 4)
        # short indels first; SNPs keep clear of them
        indels = []
        rate = np.where(exonic[c], 1.0 / 5000.0, 1.0 / 8000.0)
        for p in np.nonzero((rng.random(ln) < rate) & ok)[0].tolist():
            if p < 20 or p > ln - 20 or not ok[p - 8:p + 12].all():
                continue
            gt = 3 if rng.random() < 0.25 else (1 if rng.random() < 0.5 else 2)
            k = int(rng.integers(1, 4))
            if rng.random() < 0.5:
                indels.append((p, "del", k, gt))
            else:
                indels.append((p, "ins", rng.integers(0, 4, size=k).astype(np.uint8), gt))
            ok[p - 8:p + 12] = False
            blocked[c][p - 8:p + 12] = True
        var.indels[c] = indels
        var.indel_pos[c] = np.array([v[0] for v in indels], dtype=np.int64)
        rate = np.where(exonic[c], 1.0 / args.snp_spacing, 1.0 / 1500.0)
        snps = {}
        last = -10
        for p in np.nonzero((rng.random(ln) < rate) & ok)[0].tolist():
            if p - last < 3:
                continue
            last = p
            hom = rng.random() < (0.05 if exonic[c][p] else 0.3)
            gt = 3 if hom else (1 if rng.random() < 0.5 else 2)
            snps[p] = (pick_alt(rng, int(seqs[c][p])), gt)
        var.snps[c] = snps
        var.edits[c] = {}
    var.arrays(chroms)
    return var


def tx_index_ref(t):
    """Genome positions of the mature transcript, 5' to 3'."""
    g = np.concatenate([np.arange(s, e) for s, e in t.exons])
    return g if t.strand == "+" else g[::-1]


def place_edits(rng, args, t, seqs, var, blocked, overlap):
    """A-to-I sites on the transcribed strand of t."""
    gpos = tx_index_ref(t)
    base = seqs[t.chrom][gpos]
    if t.strand == "-":
        base = COMP[base]
    snps = var.snps[t.chrom]
    is_var = np.array([p in snps for p in gpos.tolist()], dtype=bool)
    het_idx = np.nonzero(np.array([p in snps and snps[p][1] != 3 for p in gpos.tolist()]))[0]
    okA = (base == A) & ~is_var & ~blocked[t.chrom][gpos] & ~overlap[t.chrom][gpos]
    # keep one base clear on each side of a SNP
    near_var = np.zeros(len(gpos), dtype=bool)
    vi = np.nonzero(is_var)[0]
    for d in (-1, 1):
        j = vi + d
        j = j[(j >= 0) & (j < len(gpos))]
        near_var[j] = True
    okA &= ~near_var
    cand = np.nonzero(okA)[0]
    if len(cand) == 0:
        return []
    chosen = set()
    n_iso = rng.poisson(args.edits_per_kb * t.length / 1000.0)
    for _ in range(n_iso):
        if len(het_idx) and rng.random() < 0.75:
            h = int(rng.choice(het_idx))
            near = cand[(np.abs(cand - h) >= 15) & (np.abs(cand - h) <= 150)]
            if len(near):
                chosen.add(int(rng.choice(near)))
                continue
        chosen.add(int(rng.choice(cand)))
    if t.annotated and rng.random() < args.cluster_frac:
        centre = int(rng.choice(het_idx)) + int(rng.integers(-60, 61)) if len(het_idx) else int(rng.choice(cand))
        window = cand[np.abs(cand - centre) <= 110]
        m = min(len(window), int(rng.integers(6, 15)))
        if m:
            chosen.update(int(x) for x in rng.choice(window, size=m, replace=False))
    out = []
    for i in sorted(chosen):
        lvl = float(0.05 + 0.75 * rng.beta(1.1, 1.8))
        p = int(gpos[i])
        var.edits[t.chrom][p] = round(lvl, 3)
        out.append(p)
    return out


# --------------------------------------------------------------------------
# Transcripts per haplotype
# --------------------------------------------------------------------------

def hap_transcript(var, seqs, chrom, intervals, strand, hap):
    bit = 1 << hap
    pos_a, alt_a, gt_a = var.snp_arr[chrom]
    bs, gs = [], []
    for s, e in intervals:
        b = seqs[chrom][s:e].copy()
        lo, hi = np.searchsorted(pos_a, [s, e])
        sel = (gt_a[lo:hi] & bit) > 0
        b[pos_a[lo:hi][sel] - s] = alt_a[lo:hi][sel]
        bs.append(b)
        gs.append(np.arange(s, e, dtype=np.int64))
    b = np.concatenate(bs)
    g = np.concatenate(gs)
    ip = var.indel_pos[chrom]
    lo, hi = np.searchsorted(ip, [intervals[0][0], intervals[-1][1]])
    for p, kind, x, gt in reversed(var.indels[chrom][lo:hi]):
        if not gt & bit:
            continue
        i = np.searchsorted(g, p)
        if i >= len(g) or g[i] != p:
            continue
        if kind == "del":
            j = i + 1
            if j + x <= len(g) and g[j + x - 1] == p + x:
                b = np.delete(b, np.s_[j:j + x])
                g = np.delete(g, np.s_[j:j + x])
        else:
            b = np.insert(b, i + 1, x)
            g = np.insert(g, i + 1, np.full(len(x), -1, dtype=np.int64))
    if strand == "-":
        b = COMP[b[::-1]]
        g = g[::-1]
    return b, g


# --------------------------------------------------------------------------
# Reads
# --------------------------------------------------------------------------

def qualities(rng, n, L):
    x = np.linspace(0.0, 1.0, L)
    p2 = 0.002 + 0.010 * x
    p12 = 0.008 + 0.035 * x
    p23 = 0.035 + 0.090 * x
    bad = (rng.random(n) < 0.04)[:, None]
    scale = np.where(bad, 4.0, 1.0)
    c2 = p2 * scale
    c12 = c2 + p12 * scale
    c23 = c12 + p23 * scale
    u = rng.random((n, L))
    qi = np.where(u < c2, 0, np.where(u < c12, 1, np.where(u < c23, 2, 3)))
    return qi


def add_errors(rng, reads, qi):
    err = rng.random(reads.shape) < QERR[qi]
    shift = rng.integers(1, 4, size=reads.shape).astype(np.uint8)
    out = np.where(err & (reads < 4), (reads + shift) % 4, reads).astype(np.uint8)
    # some of the lowest-quality calls come out as N
    nocall = (qi == 0) & (rng.random(reads.shape) < 0.03)
    out[nocall] = N
    return out


def make_fragments(rng, args, tx, edit_lvl_by_pos, n_mol):
    """Fragments of n_mol molecules of one haplotype transcript.

    Returns (fragment matrix in transcript orientation, fragment lengths).
    Editing is drawn once per molecule, so duplicates of it share it."""
    T = len(tx)
    flen = np.clip(np.rint(rng.normal(args.frag_mean, args.frag_sd, n_mol)), args.frag_min, None).astype(np.int64)
    flen = np.minimum(flen, T)
    start = np.floor(rng.random(n_mol) * (T - flen + 1)).astype(np.int64)
    fmax = int(flen.max())
    cols = np.arange(fmax)
    idx = np.minimum(start[:, None] + cols[None, :], T - 1)
    M = tx[idx]
    for e, lvl in edit_lvl_by_pos:
        rows = np.nonzero((start <= e) & (e < start + flen))[0]
        if len(rows) == 0:
            continue
        hit = rows[rng.random(len(rows)) < lvl]
        M[hit, e - start[hit]] = G
    return M, flen


def sense_read(M, flen, L, adapter):
    n, fmax = M.shape
    cols = np.arange(L)
    r = M[:, np.minimum(cols, fmax - 1)].copy()
    over = cols[None, :] >= flen[:, None]
    if over.any():
        k = np.clip(cols[None, :] - flen[:, None], 0, None)
        ad = np.where(k < len(adapter), adapter[np.minimum(k, len(adapter) - 1)], G)
        r[over] = ad[over]
    return r


def antisense_read(M, flen, L, adapter):
    n, fmax = M.shape
    cols = np.arange(L)
    src = flen[:, None] - 1 - cols[None, :]
    r = COMP[M[np.arange(n)[:, None], np.clip(src, 0, fmax - 1)]]
    over = src < 0
    if over.any():
        k = np.clip(-src - 1, 0, None)
        ad = np.where(k < len(adapter), adapter[np.minimum(k, len(adapter) - 1)], G)
        r[over] = ad[over]
    return r


class FastqWriter:
    QCHARS = np.array([33 + q for q in QBINS], dtype=np.uint8)

    def __init__(self, paths, L):
        self.fhs = [open(p, "wb") for p in paths]
        self.L = L
        self.serial = 0

    def names(self, n):
        serial = np.arange(self.serial, self.serial + n, dtype=np.int64)
        self.serial += n
        pw = 10 ** np.arange(NAME_WIDTH - 2, -1, -1, dtype=np.int64)
        digits = (serial[:, None] // pw[None, :]) % 10 + 48
        return np.concatenate([np.full((n, 1), ord("S"), dtype=np.int64), digits], axis=1).astype(np.uint8)

    def write(self, reads_list, quals_list):
        n = reads_list[0].shape[0]
        if n == 0:
            return
        names = self.names(n)
        L = self.L
        for fh, r, qi in zip(self.fhs, reads_list, quals_list):
            rec = np.empty((n, 1 + NAME_WIDTH + 1 + L + 3 + L + 1), dtype=np.uint8)
            rec[:, 0] = ord("@")
            rec[:, 1:1 + NAME_WIDTH] = names
            o = 1 + NAME_WIDTH
            rec[:, o] = 10
            rec[:, o + 1:o + 1 + L] = BASES[r]
            o += 1 + L
            rec[:, o] = 10
            rec[:, o + 1] = ord("+")
            rec[:, o + 2] = 10
            rec[:, o + 3:o + 3 + L] = self.QCHARS[qi]
            rec[:, -1] = 10
            fh.write(rec.tobytes())

    def close(self):
        for fh in self.fhs:
            fh.close()


def allocate(args, units, n_total, L):
    """Fragments per transcript unit, proportional to weight x length, with
    mean coverage capped at args.max_depth when it is set."""
    w = np.array([u.weight * u.length for u in units], dtype=float)
    cov_per_frag = np.array([min(2 * L, args.frag_mean) / u.length for u in units])
    return share_out(w, cov_per_frag, n_total, args.max_depth)


def share_out(w, cov_per_record, n_total, max_depth):
    """n_total records over units in proportion to w, each unit's mean
    coverage (records x cov_per_record) capped at max_depth when it is set."""
    counts = n_total * w / w.sum()
    if max_depth > 0:
        cap = max_depth / cov_per_record
        for _ in range(50):
            over = counts > cap
            if not over.any():
                break
            excess = (counts[over] - cap[over]).sum()
            counts[over] = cap[over]
            free = ~over & (w > 0) & (counts < cap)
            if not free.any():
                break
            counts[free] += excess * w[free] / w[free].sum()
    out = np.floor(counts).astype(np.int64)
    # hand the rounding remainder to the largest fractions, so the library
    # holds exactly n_total records unless every unit is capped
    short = int(round(counts.sum())) - int(out.sum())
    if short > 0:
        frac = np.where(w > 0, counts - out, -1.0)
        out[np.argsort(-frac, kind="stable")[:short]] += 1
    return out


def simulate_library(rng, args, units, n_records, fq_paths, paired, stranded):
    L = args.read_length
    writer = FastqWriter(fq_paths, L)
    ad1 = encode(ADAPTER_R1)
    ad2 = encode(ADAPTER_R2)
    n_junk = n_records // 400
    counts = allocate(args, units, n_records - n_junk, L)
    written = 0
    for u, n_rec in zip(units, counts.tolist()):
        if n_rec <= 0:
            continue
        # duplicates: most molecules are sequenced once, some 2-6 times
        copies = np.where(rng.random(n_rec) < args.dup_frac, 2 + np.minimum(rng.geometric(0.5, n_rec) - 1, 4), 1)
        csum = np.cumsum(copies)
        n_mol = int(np.searchsorted(csum, n_rec, side="left")) + 1
        copies = copies[:n_mol]
        copies[-1] -= csum[n_mol - 1] - n_rec
        hap = (rng.random(n_mol) >= u.hap_a).astype(np.int64)
        for h in (0, 1):
            sel = np.nonzero(hap == h)[0]
            if len(sel) == 0:
                continue
            tx, edits = u.hap[h]
            for c0 in range(0, len(sel), 20000):
                part = copies[sel[c0:c0 + 20000]]
                M, flen = make_fragments(rng, args, tx, edits, len(part))
                M = np.repeat(M, part, axis=0)
                flen = np.repeat(flen, part)
                n = M.shape[0]
                order = rng.permutation(n)
                M, flen = M[order], flen[order]
                if paired:
                    r1 = antisense_read(M, flen, L, ad1)
                    r2 = sense_read(M, flen, L, ad2)
                    if not stranded:
                        flip = rng.random(n) < 0.5
                        r1[flip], r2[flip] = (sense_read(M[flip], flen[flip], L, ad1),
                                              antisense_read(M[flip], flen[flip], L, ad2))
                    q1, q2 = qualities(rng, n, L), qualities(rng, n, L)
                    writer.write([add_errors(rng, r1, q1), add_errors(rng, r2, q2)], [q1, q2])
                else:
                    r = sense_read(M, flen, L, ad1)
                    flip = rng.random(n) < 0.5
                    if flip.any():
                        r[flip] = antisense_read(M[flip], flen[flip], L, ad1)
                    q = qualities(rng, n, L)
                    writer.write([add_errors(rng, r, q)], [q])
                written += n
    # reads of nothing in the reference: adapter dimers and contamination
    if n_junk:
        junk = [rng.integers(0, 4, size=(n_junk, L)).astype(np.uint8) for _ in fq_paths]
        dimer = rng.random(n_junk) < 0.3
        for j, ad in zip(junk, (ad1, ad2)):
            j[dimer] = np.resize(np.concatenate([ad, np.full(L, G, dtype=np.uint8)]), L)
        quals = [qualities(rng, n_junk, L) for _ in fq_paths]
        writer.write([add_errors(rng, j, q) for j, q in zip(junk, quals)], quals)
        written += n_junk
    writer.close()
    return written


# --------------------------------------------------------------------------
# Cohorts: samples of several conditions
# --------------------------------------------------------------------------

def parse_cohort(ap, text):
    """[(condition, samples)] from "COND:N,COND:N"; at least two conditions."""
    out = []
    for part in text.split(","):
        name, _, count = part.partition(":")
        if not name.replace("_", "").isalnum() or not count.isdigit() or int(count) < 1:
            ap.error("--cohort: %r is not CONDITION:SAMPLES (letters, digits, _; a count of 1 or more)" % part)
        out.append((name, int(count)))
    if len(out) < 2 or len({n for n, _ in out}) != len(out):
        ap.error("--cohort: give two or more conditions, each once")
    return out


def replicate_levels(rng, means, rho, n):
    """n replicate levels around each mean: Beta with that mean and
    intra-class correlation rho (variance mean * (1 - mean) * rho), shape
    (len(means), n). The science tests draw counts from the same model."""
    means = np.clip(np.asarray(means, dtype=float), 1e-4, 1 - 1e-4)[:, None]
    k = (1.0 - rho) / rho
    return rng.beta(means * k, (1.0 - means) * k, size=(means.shape[0], n))


def shifted(rng, level, lo, hi, low_edge, high_edge):
    """level moved up or down by a uniform amount in [lo, hi], the direction
    drawn, turned around where it would leave [low_edge, high_edge]."""
    d = float(rng.uniform(lo, hi))
    up = rng.random() < 0.5
    if (up and level + d > high_edge) or (not up and level - d < low_edge):
        up = not up
    return float(np.clip(level + d if up else level - d, low_edge, high_edge))


def simulate_cohort(args, out, conditions, units, rows, chroms, transcripts, var, row_owner):
    """Samples of several conditions from one genome (drawn as for one
    sample). A share of the editing sites (--diff-frac) takes a level per
    condition, the first condition keeping the drawn one; a share of the
    genes (--imbalance-frac) takes a haplotype-A fraction per condition, so
    their SNPs' allele shares move. Each sample draws its levels and fractions
    around its condition's (--level-dispersion) and its library size around
    --pairs. Its own random streams leave the genome's draws as they are.

    Writes samples/NAME.bam(.bai), samples.tsv (a sheet with a condition
    column, paths relative to --out) and cohort_truth.tsv: per candidate line,
    its kind, each condition's mean level, differential (1: an editing site
    whose mean differs), imbalance (1: a SNP in a gene whose ratio differs)
    and each sample's level."""
    crng = np.random.default_rng([args.seed, 7001])
    names = [(c, "%s%d" % (c, i + 1)) for c, n in conditions for i in range(n)]
    n_cond = len(conditions)
    # condition means of editing levels and haplotype fractions
    edit_means, diff = {}, set()
    for c in chroms:
        for p, lvl in sorted(var.edits[c].items()):
            means = [lvl] * n_cond
            if crng.random() < args.diff_frac:
                diff.add((c, p))
                means = [lvl] + [shifted(crng, lvl, 0.15, 0.35, 0.03, 0.95) for _ in range(n_cond - 1)]
            edit_means[(c, p)] = means
    hap_means, imbalanced = {}, set()
    for t in transcripts:
        means = [t.hap_a] * n_cond
        if 0.1 < t.hap_a < 0.9 and crng.random() < args.imbalance_frac:
            imbalanced.add(t.name)
            means = [t.hap_a] + [shifted(crng, t.hap_a, 0.15, 0.3, 0.1, 0.9) for _ in range(n_cond - 1)]
        hap_means[t.name] = means
    cond_index = {c: i for i, (c, _) in enumerate(conditions)}
    edit_keys = sorted(edit_means)
    tx_names = [t.name for t in transcripts]
    os.makedirs(os.path.join(out, "samples"), exist_ok=True)
    sample_edits, sample_hap = {}, {}
    for j, (cond, name) in enumerate(names):
        srng = np.random.default_rng([args.seed, 7002, j])
        ci = cond_index[cond]
        lv = replicate_levels(srng, [edit_means[k][ci] for k in edit_keys], args.level_dispersion, 1)[:, 0]
        ha = replicate_levels(srng, [hap_means[n][ci] for n in tx_names], args.level_dispersion, 1)[:, 0]
        edits = {k: float(v) for k, v in zip(edit_keys, lv)}
        hap_a = {n: float(v) for n, v in zip(tx_names, ha)}
        for t in transcripts:  # one-allele genes stay one-allele
            if not 0.1 < t.hap_a < 0.9:
                hap_a[t.name] = t.hap_a
        sample_edits[name], sample_hap[name] = edits, hap_a
        mine = []
        for u in units:
            c = u.transcript.chrom
            hap = [(b, [(i, edits[(c, p)]) for (i, _), p in zip(eidx, pos)])
                   for (b, eidx), pos in zip(u.hap, u.edit_pos)]
            mine.append(dataclasses.replace(u, hap=hap, hap_a=hap_a[u.transcript.name]))
        pairs = int(round(args.pairs * float(srng.uniform(0.8, 1.25))))
        tmpdir = tempfile.mkdtemp(prefix="fq.", dir=out)
        fq = [os.path.join(tmpdir, "r1.fq"), os.path.join(tmpdir, "r2.fq")]
        simulate_library(srng, args, mine, pairs, fq, paired=True, stranded=True)
        align(args, out, fq, os.path.join("samples", name + ".bam"), paired=True, stranded=True, markdup=True,
              summary=os.path.join("samples", name + ".hisat2.txt"))
        shutil.rmtree(tmpdir)
    with open(os.path.join(out, "samples.tsv"), "w") as fh:
        fh.write("sample\talignments\tstrand\tpaired\tcondition\n")
        for cond, name in names:
            fh.write("%s\tsamples/%s.bam\t2\t1\t%s\n" % (name, name, cond))
    phase_gt = {"A": 1, "B": 2, "AB": 3}
    with open(os.path.join(out, "cohort_truth.tsv"), "w") as th:
        th.write("\t".join(["chr", "pos", "strand", "gene", "ifsnp", "kind", "variant"]
                           + ["level.%s" % c for c, _ in conditions] + ["differential", "imbalance"]
                           + ["level.%s" % n for _, n in names]) + "\n")
        for r in rows:
            c, p, kind, variant = chroms[r.chrom_idx], r.pos0, r.kind, r.variant
            t = row_owner[(r.chrom_idx, p, r.gene)]
            if variant == "editing":
                means, per = edit_means[(c, p)], [sample_edits[n][(c, p)] for _, n in names]
                flag_d, flag_i = int((c, p) in diff), 0
            elif variant == "het_snp":
                gt = phase_gt[r.phase]
                frac = (lambda h: h) if gt == 1 else (lambda h: 1.0 - h)
                means = [frac(h) for h in hap_means[t.name]]
                per = [frac(sample_hap[n][t.name]) for _, n in names]
                flag_d, flag_i = 0, int(t.name in imbalanced)
            else:
                means, per = [r.level] * n_cond, [r.level] * len(names)
                flag_d = flag_i = 0
            th.write("\t".join([c, str(p + 1), r.strand, r.gene, str(r.ifsnp), kind, variant]
                               + ["%.4f" % m for m in means] + [str(flag_d), str(flag_i)]
                               + ["%.4f" % v for v in per]) + "\n")


# --------------------------------------------------------------------------
# Long reads
# --------------------------------------------------------------------------

# Spliced cDNA long reads, one read per molecule. Rates are per base of the
# molecule: substitutions, insertions (1-3 bases, often repeating the base
# before) and deletions (hp_del times as likely inside a homopolymer of 3 or
# more). `full` is the share of molecules read from their 5' end; the others
# are 5'-truncated. `oriented` reads keep the transcript's orientation (Iso-Seq
# full-length reads), the others come from either strand (ONT cDNA). A share
# `chimera` of the reads carry a second molecule, of any gene, after the
# first (the aligner splits them into a primary and a supplementary record).
# Base qualities are drawn around q_ok for right calls and q_err for errors.
LONG_PROFILES: Dict[str, Dict[str, Any]] = {
    "ont": {"prefix": "O", "sub": 0.020, "ins": 0.012, "del": 0.020, "hp_del": 3.0, "full": 0.45,
            "chimera": 0.02, "oriented": False, "q_ok": (18.0, 6.0), "q_err": (7.0, 3.0), "q_max": 40,
            "minimap2": ["-ax", "splice"], "corvex": "-s 0 -p 0"},
    "hifi": {"prefix": "H", "sub": 0.0008, "ins": 0.0005, "del": 0.0007, "hp_del": 5.0, "full": 0.85,
             "chimera": 0.005, "oriented": True, "q_ok": (40.0, 4.0), "q_err": (15.0, 5.0), "q_max": 93,
             "minimap2": ["-ax", "splice:hq", "-uf"], "corvex": "-s 1 -p 0"},
}
POLYA = (10, 31)      # range of the poly(A) tail's length, read at the 3' end
MIN_TRUNCATED = 150   # bases a 5'-truncated read keeps at least
MEAN_TRUNCATED = 0.55  # mean share of the molecule a 5'-truncated read keeps


def homopolymer_runs(codes):
    """Length of the run of equal bases that each position lies in."""
    n = len(codes)
    edge = np.nonzero(np.diff(codes) != 0)[0] + 1
    bounds = np.concatenate([[0], edge, [n]])
    return np.repeat(np.diff(bounds), np.diff(bounds))


def sequencing_errors(rng, prof, mol):
    """The bases a long-read instrument reports for mol, and their errors."""
    n = len(mol)
    p_del = np.where(homopolymer_runs(mol) >= 3, prof["del"] * prof["hp_del"], prof["del"])
    deleted = rng.random(n) < p_del
    v = rng.random(n)
    sub = (v < prof["sub"]) & ~deleted
    ins_len = np.where((v >= prof["sub"]) & (v < prof["sub"] + prof["ins"]),
                       np.minimum(rng.geometric(0.7, n), 3), 0)
    copies = (~deleted).astype(np.int64) + ins_len
    src = np.repeat(np.arange(n), copies)
    read = mol[src].copy()
    first = np.cumsum(copies) - copies  # where each kept base lands
    err = np.ones(len(read), dtype=bool)
    err[first[~deleted]] = False
    k = int(err.sum())
    same = rng.random(k) < 0.5
    read[err] = np.where(same, mol[src[err]], rng.integers(0, 4, size=k)).astype(np.uint8)
    at = first[sub]
    read[at] = (mol[sub] + rng.integers(1, 4, size=len(at))) % 4
    err[at] = True
    return read, err


def long_read(rng, prof, tx, edit_pos, edit_lvl):
    """One read of one molecule of tx (transcript orientation, edits drawn
    for this molecule): base codes and Phred qualities, as sequenced."""
    T = len(tx)
    start = 0 if rng.random() < prof["full"] else T - max(min(T, MIN_TRUNCATED), int(T * rng.uniform(0.1, 1.0)))
    mol = tx[start:].copy()
    sel = edit_pos >= start
    hit = edit_pos[sel][rng.random(int(sel.sum())) < edit_lvl[sel]]
    mol[hit - start] = G
    mol = np.concatenate([mol, np.full(int(rng.integers(*POLYA)), A, dtype=np.uint8)])
    read, err = sequencing_errors(rng, prof, mol)
    q = np.where(err, rng.normal(*prof["q_err"], len(read)), rng.normal(*prof["q_ok"], len(read)))
    q = np.clip(np.rint(q), 2, prof["q_max"]).astype(np.uint8)
    if not prof["oriented"] and rng.random() < 0.5:
        read, q = revcomp(read), q[::-1]
    return read, q


def simulate_long_library(rng, args, units, prof, n_reads, fq_path):
    """n_reads long reads of the sample's molecules into fq_path; returns the
    reads and bases written. Molecules per unit follow the expression weight,
    with mean coverage capped at args.max_depth as for the short reads."""
    kept = prof["full"] + (1.0 - prof["full"]) * MEAN_TRUNCATED
    w = np.array([u.weight for u in units], dtype=float)
    counts = share_out(w, np.full(len(units), kept), n_reads, args.max_depth)
    edits = [[(np.array([e for e, _ in ed], dtype=np.int64), np.array([lv for _, lv in ed])) for _, ed in u.hap]
             for u in units]

    def molecule(i):
        h = int(rng.random() >= units[i].hap_a)
        return long_read(rng, prof, units[i].hap[h][0], *edits[i][h])

    serial = bases = 0
    with open(fq_path, "w") as fh:
        for i, n in enumerate(counts.tolist()):
            for _ in range(n):
                read, q = molecule(i)
                if rng.random() < prof["chimera"]:
                    more, more_q = molecule(int(rng.choice(len(units), p=w / w.sum())))
                    read, q = np.concatenate([read, more]), np.concatenate([q, more_q])
                serial += 1
                bases += len(read)
                fh.write("@%s%0*d\n%s\n+\n%s\n" % (prof["prefix"], NAME_WIDTH - 1, serial,
                                                     BASES[read].tobytes().decode(), (q + 33).tobytes().decode()))
    return serial, bases


# --------------------------------------------------------------------------
# Alignment
# --------------------------------------------------------------------------

QCFAIL_EVERY = 487  # every 487th read name is flagged as failing vendor QC


def sam_filter(src, dst, qcfail):
    """Copy an aligner's SAM text, dropping its command line (it holds paths
    and the thread count) and, with qcfail, marking QC failures."""
    for line in src:
        if line[0] == 64:  # '@'
            if line.startswith(b"@PG"):
                line = b"\t".join(f for f in line.rstrip(b"\n").split(b"\t") if not f.startswith(b"CL:")) + b"\n"
            dst.write(line)
            continue
        if qcfail and int(line[1:NAME_WIDTH]) % QCFAIL_EVERY == 0:
            f = line.split(b"\t", 2)
            line = f[0] + b"\t" + str(int(f[1]) | 0x200).encode() + b"\t" + f[2]
        dst.write(line)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def align(args, out, fq, bam_name, paired, stranded, markdup, summary=None):
    h = ["hisat2", "-p", str(args.threads), "--reorder", "--seed", "17", "-x", "hisat2_index/ref",
         "--new-summary", "--summary-file", summary or "hisat2_%s.txt" % ("pe" if paired else "se")]
    if stranded:
        h += ["--rna-strandness", "RF" if paired else "R"]
    h += ["-1", fq[0], "-2", fq[1]] if paired else ["-U", fq[0]]
    to_bam(args, out, h, bam_name, markdup, qcfail=True)


def align_long(args, out, fq, bam_name, prof):
    """minimap2's spliced alignment of long reads, sorted and indexed."""
    cmd = ["minimap2"] + prof["minimap2"] + ["-t", str(args.threads), "ref.fa", fq]
    to_bam(args, out, cmd, bam_name, markdup=False, qcfail=False)


def piped(stream: Optional[IO[bytes]]) -> IO[bytes]:
    """A pipe of a process started with stdin or stdout=PIPE (never None)."""
    return cast(IO[bytes], stream)


def to_bam(args, out, aligner, bam_name, markdup, qcfail):
    """The aligner's SAM output through sam_filter (and duplicate marking),
    sorted into bam_name and indexed."""
    t = str(args.threads)
    tmp = bam_name + ".tmp"
    log = open(os.path.join(out, bam_name + ".log"), "w+")
    h2 = subprocess.Popen(aligner, cwd=out, stdout=subprocess.PIPE, stderr=log)
    if markdup:
        p1 = subprocess.Popen(["samtools", "fixmate", "--no-PG", "-m", "-u", "-", "-"], cwd=out,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        p2 = subprocess.Popen(["samtools", "sort", "--no-PG", "-u", "-@", t, "-m", "700M", "-T", tmp, "-"],
                              cwd=out, stdin=p1.stdout, stdout=subprocess.PIPE, stderr=log)
        p3 = subprocess.Popen(["samtools", "markdup", "--no-PG", "-@", t, "-", bam_name], cwd=out,
                              stdin=p2.stdout)
        piped(p1.stdout).close()
        piped(p2.stdout).close()
        sam_filter(piped(h2.stdout), piped(p1.stdin), qcfail)
        piped(p1.stdin).close()
        procs = [h2, p1, p2, p3]
    else:
        p2 = subprocess.Popen(["samtools", "sort", "--no-PG", "-@", t, "-m", "700M", "-T", tmp,
                               "-o", bam_name, "-"], cwd=out, stdin=subprocess.PIPE, stderr=log)
        sam_filter(piped(h2.stdout), piped(p2.stdin), qcfail)
        piped(p2.stdin).close()
        procs = [h2, p2]
    failed = [p for p in procs if p.wait() != 0]
    if failed:
        log.seek(0)
        sys.stderr.write(log.read()[-3000:])
        sys.exit("alignment pipeline failed: %s" % " ".join(cast(List[str], failed[0].args)))
    log.close()
    os.remove(log.name)
    run(["samtools", "index", "-@", t, bam_name], cwd=out)


# --------------------------------------------------------------------------
# Annotation and known SNPs in the formats users have
# --------------------------------------------------------------------------

def write_gtf(path, transcripts):
    """The annotated genes, one transcript each; exons numbered 5' to 3'."""
    with open(path, "w") as fh:
        for t in transcripts:
            if not t.annotated:
                continue
            ids = 'gene_id "%s"; gene_name "%s";' % (t.name, t.name)
            tid = ids + ' transcript_id "%s.1";' % t.name
            fh.write("%s\tsimulated\tgene\t%d\t%d\t.\t%s\t.\t%s\n" % (t.chrom, t.start + 1, t.end, t.strand, ids))
            fh.write("%s\tsimulated\ttranscript\t%d\t%d\t.\t%s\t.\t%s\n" % (t.chrom, t.start + 1, t.end, t.strand, tid))
            n = len(t.exons)
            for i, (s, e) in enumerate(t.exons):
                number = i + 1 if t.strand == "+" else n - i
                fh.write("%s\tsimulated\texon\t%d\t%d\t.\t%s\t.\t%s exon_number \"%d\";\n" % (
                    t.chrom, s + 1, e, t.strand, tid, number))


def write_known_vcf(out, chroms, lengths, seqs, var, exonic, truth_rows):
    """A known-SNP set as a database would give it, derived from what is
    already drawn (no random numbers): every candidate flagged ifsnp 1 (with a
    transition as ALT where the site does not vary) and every SNP of the
    individual outside exons."""
    known = {}
    for c, pos0, ifsnp, ref, alt in truth_rows:
        if ifsnp == 1 and ref in "ACGT":
            known[(c, pos0)] = (ref, alt if alt in ("A", "C", "G", "T") else {"A": "G", "G": "A", "C": "T", "T": "C"}[ref])
    for c in chroms:
        for p, (alt, _gt) in var.snps[c].items():
            if not exonic[c][p]:
                known.setdefault((c, p), (LETTER[seqs[c][p]], LETTER[alt]))
    order = {c: i for i, c in enumerate(chroms)}
    path = os.path.join(out, "known.vcf")
    with open(path, "w") as fh:
        fh.write("##fileformat=VCFv4.2\n")
        for c, ln in zip(chroms, lengths):
            fh.write("##contig=<ID=%s,length=%d>\n" % (c, ln))
        fh.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for n, (c, p) in enumerate(sorted(known, key=lambda k: (order[k[0]], k[1]))):
            ref, alt = known[(c, p)]
            fh.write("%s\t%d\tks%d\t%s\t%s\t.\t.\t.\n" % (c, p + 1, n + 1, ref, alt))
    import pysam
    pysam.tabix_index(path, preset="vcf", force=True)


# --------------------------------------------------------------------------
# Candidates and truth
# --------------------------------------------------------------------------

class CandidateRow(NamedTuple):
    """One candidate line and what it really is (truth.tsv)."""
    chrom_idx: int    # the chromosome's place in the reference
    pos0: int         # 0-based position
    strand_order: int  # 0 for + and #, 1 for -: the order of one position's lines
    gene: str
    ifsnp: int
    strand: str       # +, - or # (intergenic)
    kind: str         # editing, known_snp, unknown_snp, hom_snp, noise or inte
    level: float      # editing level or alternative-allele fraction
    ref: str
    alt: str
    variant: str      # editing, het_snp, hom_snp or none
    phase: str        # A, B, AB or .


@dataclass
class Unit:
    """One transcribed form of a transcript (mature or pre-mRNA) as the
    libraries draw molecules from it."""
    name: str
    form: str             # mature or pre
    weight: float         # expression weight times the form's share
    length: int
    hap_a: float          # share of molecules from haplotype A
    hap: List[Tuple[Any, List[Tuple[int, float]]]]  # per haplotype: bases, [(index, edit level)]
    transcript: Transcript
    edit_pos: List[List[int]]  # per haplotype: the genome positions of its edits


@dataclass
class Genome:
    """The simulated genome: its layout, sequences, variants and the masks the
    later stages consult (0-based positions per chromosome)."""
    chroms: List[str]
    lengths: List[int]
    transcripts: List[Transcript]
    seqs: Dict[str, Any]
    masks: Dict[str, Any]      # soft-masked repeats
    exonic: Dict[str, Any]
    genic: Dict[str, Any]
    blocked: Dict[str, Any]    # splice sites and N: no variant there
    var: Variants
    edit_owner: Dict[Tuple[str, int], Transcript]
    pseudo: Dict[str, Any]

    @property
    def clen(self):
        return dict(zip(self.chroms, self.lengths))


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", required=True, help="output directory")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--pairs", type=int, default=30000, help="read pairs in sample.bam")
    ap.add_argument("--single-end", type=int, default=None, metavar="N",
                    help="reads in sample_se.bam (default: same as --pairs; 0 skips it)")
    ap.add_argument("--threads", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--genes", type=int, default=0, help="annotated genes (default: max(60, pairs/2000))")
    ap.add_argument("--read-length", type=int, default=100)
    ap.add_argument("--frag-mean", type=float, default=230)
    ap.add_argument("--frag-sd", type=float, default=60)
    ap.add_argument("--frag-min", type=int, default=50)
    ap.add_argument("--snp-spacing", type=float, default=220,
                    help="mean exonic bases per SNP: dense enough that most sites share fragments with a het SNP")
    ap.add_argument("--unknown-frac", type=float, default=0.35, help="share of exonic het SNPs listed as ifsnp 0")
    ap.add_argument("--edits-per-kb", type=float, default=1.5)
    ap.add_argument("--cluster-frac", type=float, default=0.15, help="share of genes with an edited cluster")
    ap.add_argument("--noise-frac", type=float, default=0.15, help="invariant exonic candidates per het SNP")
    ap.add_argument("--dup-frac", type=float, default=0.08, help="share of molecules sequenced more than once")
    ap.add_argument("--max-depth", type=float, default=0, help="cap on a gene's mean coverage (0: none)")
    ap.add_argument("--no-jsam", action="store_true")
    ap.add_argument("--keep-fastq", action="store_true")
    ap.add_argument("--cohort", metavar="COND:N,COND:N",
                    help="a cohort instead of one sample: N samples of each condition (see simulate_cohort)")
    ap.add_argument("--diff-frac", type=float, default=0.3,
                    help="cohort: share of editing sites whose level differs between conditions")
    ap.add_argument("--level-dispersion", type=float, default=0.02,
                    help="cohort: dispersion rho of a sample's level around its condition's mean")
    ap.add_argument("--imbalance-frac", type=float, default=0.3,
                    help="cohort: share of genes whose haplotype ratio differs between conditions")
    ap.add_argument("--long-reads", type=int, default=0, metavar="N",
                    help="long reads per profile, in sample_PROFILE.bam (0: none)")
    ap.add_argument("--long-profiles", default="ont,hifi", help="comma-separated: " + ", ".join(LONG_PROFILES))
    args = ap.parse_args()
    conditions = parse_cohort(ap, args.cohort) if args.cohort else None
    if args.single_end is None:
        args.single_end = args.pairs
    return args, conditions


def long_profiles_of(args):
    """The long-read profiles to make (none without --long-reads); an unknown
    one ends the run."""
    profiles = [p for p in args.long_profiles.split(",") if p] if args.long_reads > 0 else []
    for p in profiles:
        if p not in LONG_PROFILES:
            sys.exit("--long-profiles: no profile %s (there are %s)" % (p, ", ".join(LONG_PROFILES)))
    return profiles


def draw_expression(rng, transcripts):
    """Each transcript's expression weight and allelic balance."""
    for t in transcripts:
        t.weight = 0.0 if (t.annotated and rng.random() < 0.06) else float(rng.lognormal(0.0, 1.0))
        r = rng.random()
        if r < 0.22:
            t.hap_a = float(rng.uniform(0.15, 0.35) if rng.random() < 0.5 else rng.uniform(0.65, 0.85))
        elif r < 0.24:
            t.hap_a = 0.97 if rng.random() < 0.5 else 0.03
        else:
            t.hap_a = 0.5


def make_genome(rng, args, n_genes, n_unannot):
    """The layout, the expression, the reference sequence with its pseudogene,
    and the SNPs, indels and editing sites."""
    chroms, lengths, transcripts, spacers = layout(rng, n_genes, n_unannot)
    clen = dict(zip(chroms, lengths))
    draw_expression(rng, transcripts)

    exonic = {c: np.zeros(n, dtype=bool) for c, n in clen.items()}
    strand_cov = {c: np.zeros((2, n), dtype=bool) for c, n in clen.items()}
    blocked = {c: np.zeros(n, dtype=bool) for c, n in clen.items()}
    genic = {c: np.zeros(n, dtype=bool) for c, n in clen.items()}
    for t in transcripts:
        genic[t.chrom][t.start:t.end] = True
        for s, e in t.exons:
            exonic[t.chrom][s:e] = True
            if t.annotated:
                strand_cov[t.chrom][0 if t.strand == "+" else 1, s:e] = True
        for s, e in t.introns():
            blocked[t.chrom][s:s + 2] = True
            blocked[t.chrom][e - 2:e] = True
    overlap = {c: strand_cov[c][0] & strand_cov[c][1] for c in chroms}

    seqs, masks = make_reference(rng, chroms, lengths, transcripts, spacers, exonic)
    pseudo = insert_pseudogene(rng, seqs, masks, transcripts, spacers)
    for c in chroms:
        blocked[c] |= seqs[c] == N

    var = place_variants(rng, args, chroms, seqs, transcripts, exonic, blocked)
    edit_owner = {}
    for t in transcripts:
        for p in place_edits(rng, args, t, seqs, var, blocked, overlap):
            edit_owner[(t.chrom, p)] = t
    var.arrays(chroms)
    return Genome(chroms=chroms, lengths=lengths, transcripts=transcripts, seqs=seqs, masks=masks,
                  exonic=exonic, genic=genic, blocked=blocked, var=var, edit_owner=edit_owner, pseudo=pseudo)


def write_reference(out, g):
    """ref.fa (soft-masked, 60 bases a line) and its index."""
    with open(os.path.join(out, "ref.fa"), "wb") as fh:
        for c in g.chroms:
            letters = BASES[g.seqs[c]].copy()
            letters[g.masks[c]] += 32
            fh.write(b">" + c.encode() + b"\n")
            for i in range(0, len(letters), 60):
                fh.write(letters[i:i + 60].tobytes() + b"\n")
    run(["samtools", "faidx", "ref.fa"], cwd=out)


def write_annotation(out, transcripts):
    """genes.tsv (what the simulation used) and genes.gtf."""
    with open(os.path.join(out, "genes.tsv"), "w") as fh:
        fh.write("gene\tchr\tstrand\tstart\tend\texon_starts\texon_ends\tannotated\tweight\thap_a_fraction\n")
        for t in transcripts:
            fh.write("%s\t%s\t%s\t%d\t%d\t%s\t%s\t%d\t%.4f\t%.3f\n" % (
                t.name, t.chrom, t.strand, t.start + 1, t.end,
                ",".join(str(s + 1) for s, _ in t.exons), ",".join(str(e) for _, e in t.exons),
                int(t.annotated), t.weight, t.hap_a))
    write_gtf(os.path.join(out, "genes.gtf"), transcripts)


def candidate_rows(rng, args, g, n_genes):
    """The candidate lines in list order: the exonic SNPs and editing sites,
    invariant exonic positions (noise), intergenic sites and the chromosome
    ends. Returns them and, per (chromosome index, position, gene), the
    transcript behind the line (None outside genes)."""
    chroms, seqs, var, exonic, blocked = g.chroms, g.seqs, g.var, g.exonic, g.blocked
    clen = g.clen
    rows = []
    cidx = {c: i for i, c in enumerate(chroms)}
    owners: Dict[str, List[Tuple[int, int, Transcript]]] = {}
    for t in g.transcripts:
        for s, e in t.exons:
            owners.setdefault(t.chrom, []).append((s, e, t))

    def covering(c, p):
        return [t for s, e, t in owners.get(c, []) if s <= p < e]

    def alt_fraction(t, gt):
        return 1.0 if gt == 3 else (t.hap_a if gt == 1 else 1.0 - t.hap_a)

    row_owner = {}  # (chrom index, pos0, gene) -> transcript, for the cohort's levels

    def add(c, p, t, ifsnp, kind, level, alt, variant, phase):
        ref = LETTER[seqs[c][p]]
        row_owner[(cidx[c], p, "Inte" if t is None or not t.annotated else t.name)] = t
        if t is None or not t.annotated:
            gene, strand, kind = "Inte", "#", "inte"
        else:
            gene, strand = t.name, t.strand
        rows.append(CandidateRow(cidx[c], p, 0 if strand != "-" else 1, gene, ifsnp, strand, kind,
                                 round(level, 3), ref, alt, variant, phase))

    phase_name = {1: "A", 2: "B", 3: "AB"}
    for c in chroms:
        for p, (alt, gt) in sorted(var.snps[c].items()):
            if not exonic[c][p]:
                continue
            ts = covering(c, p)
            if gt == 3:
                ifsnp = 1 if rng.random() < 0.8 else 0
                kind = "hom_snp"
            else:
                ifsnp = 0 if rng.random() < args.unknown_frac else 1
                kind = "known_snp" if ifsnp else "unknown_snp"
            for t in ts:
                add(c, p, t, ifsnp, kind, alt_fraction(t, gt), LETTER[alt], "het_snp" if gt != 3 else "hom_snp",
                    phase_name[gt])
        for p, lvl in sorted(var.edits[c].items()):
            t = g.edit_owner[(c, p)]
            alt = "G" if t.strand == "+" else "C"
            add(c, p, t, 0, "editing", lvl, alt, "editing", ".")
    # exonic positions with no variation; some are listed as known SNPs
    exonic_het = sum(1 for r in rows if r.kind in ("known_snp", "unknown_snp"))
    n_noise = max(10, int(exonic_het * args.noise_frac))
    taken = {(chroms[r.chrom_idx], r.pos0) for r in rows}
    annotated_exons = [(t.chrom, s, e, t) for t in g.transcripts if t.annotated for s, e in t.exons]
    ex_len = np.array([e - s for _, s, e, _ in annotated_exons], dtype=float)
    picks = rng.choice(len(annotated_exons), size=n_noise, p=ex_len / ex_len.sum())
    for k in picks.tolist():
        c, s, e, _ = annotated_exons[k]
        p = int(rng.integers(s, e))
        if (c, p) in taken or p in var.snps[c] or blocked[c][p] or seqs[c][p] == N:
            continue
        taken.add((c, p))
        ifsnp = 1 if rng.random() < 0.15 else 0
        for t in covering(c, p):
            add(c, p, t, ifsnp, "noise", 0.0, ".", "none", ".")
    # intergenic sites: random spacer positions, the ends of chromosomes, and
    # the variant sites of unannotated transcripts
    for _ in range(max(20, n_genes // 2)):
        c = chroms[int(rng.integers(0, len(chroms)))]
        p = int(rng.integers(0, clen[c]))
        if g.genic[c][p] or (c, p) in taken:
            continue
        taken.add((c, p))
        add(c, p, None, 1 if rng.random() < 0.1 else 0, "inte", 0.0, ".", "none", ".")
    for c, p in (("chr1", 0), (LONG_CHROM, clen[LONG_CHROM] - 1), ("chrY", clen["chrY"] - 1)):
        if (c, p) not in taken:
            taken.add((c, p))
            add(c, p, None, 0, "inte", 0.0, ".", "none", ".")
    rows.sort(key=lambda r: (r.chrom_idx, r.pos0, r.strand_order))
    return rows, row_owner


def write_candidates(out, g, rows):
    """candidates.txt, its gzip copy, truth.tsv and known.vcf.gz."""
    chroms = g.chroms
    with open(os.path.join(out, "candidates.txt"), "w") as fh, \
            open(os.path.join(out, "truth.tsv"), "w") as th:
        fh.write("#chr\tstart\tend\tgene\tifsnp\tstrand\n")
        th.write("chr\tpos\tkind\tstrand\tlevel\tgene\tifsnp\tref\talt\tvariant\tphase\n")
        for r in rows:
            c = chroms[r.chrom_idx]
            fh.write("%s\t%d\t%d\t%s\t%d\t%s\n" % (c, r.pos0, r.pos0 + 1, r.gene, r.ifsnp, r.strand))
            th.write("%s\t%d\t%s\t%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s\n" % (
                c, r.pos0 + 1, r.kind, r.strand, r.level, r.gene, r.ifsnp, r.ref, r.alt, r.variant, r.phase))
    with open(os.path.join(out, "candidates.txt"), "rb") as src, \
            open(os.path.join(out, "candidates.txt.gz"), "wb") as raw:
        with gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="") as gz:
            gz.write(src.read())
    write_known_vcf(out, chroms, g.lengths, g.seqs, g.var, g.exonic,
                    [(chroms[r.chrom_idx], r.pos0, r.ifsnp, r.ref, r.alt) for r in rows])


def transcribed_units(g):
    """Per-haplotype sequences of every expressed transcript's forms: the
    mature one and, for an annotated gene of several exons, the pre-mRNA."""
    units = []
    for t in g.transcripts:
        if t.weight <= 0:
            continue
        forms = [("mature", t.exons, 0.96 if t.annotated and len(t.exons) > 1 else 1.0)]
        if t.annotated and len(t.exons) > 1:
            forms.append(("pre", [(t.start, t.end)], 0.04))
        for form, intervals, share in forms:
            hap, edit_pos = [], []
            for h in (0, 1):
                b, gpos = hap_transcript(g.var, g.seqs, t.chrom, intervals, t.strand, h)
                ed = g.var.edits[t.chrom]
                eidx = [(i, ed[p]) for i, p in enumerate(gpos.tolist()) if p in ed]
                hap.append((b, eidx))
                edit_pos.append([p for p in gpos.tolist() if p in ed])
            units.append(Unit(name=t.name, form=form, weight=t.weight * share, length=len(hap[0][0]),
                              hap_a=t.hap_a, hap=hap, transcript=t, edit_pos=edit_pos))
    return units


def build_index(args, out):
    os.makedirs(os.path.join(out, "hisat2_index"), exist_ok=True)
    run(["hisat2-build", "-q", "-p", str(args.threads), "--seed", "17", "ref.fa", "hisat2_index/ref"],
        cwd=out, stdout=subprocess.DEVNULL)


class Clock:
    """Seconds of the run's stages, for the closing line."""

    def __init__(self):
        self.t0 = self.last = time.time()

    def lap(self):
        now = time.time()
        seconds, self.last = now - self.last, now
        return seconds

    def total(self):
        return time.time() - self.t0


def sample_libraries(rng, args, out, units, long_profiles, clock):
    """The sample's BAM files: the paired and single-end libraries through
    HISAT2, each long-read profile through minimap2, and sample.jsam. Returns
    the pairs and single-end reads made, the long reads' facts, and the
    seconds of the paired reads, their alignment and the long reads."""
    tmpdir = tempfile.mkdtemp(prefix="fq.", dir=out)
    fq = [os.path.join(tmpdir, "r1.fq"), os.path.join(tmpdir, "r2.fq")]
    n_pe = 0
    if args.pairs > 0:
        n_pe = simulate_library(rng, args, units, args.pairs, fq, paired=True, stranded=True)
    t_sim = clock.lap()
    if args.pairs > 0:
        align(args, out, fq, "sample.bam", paired=True, stranded=True, markdup=True)
    t_align = clock.lap()
    n_se = 0
    if args.single_end > 0:
        fq_se = [os.path.join(tmpdir, "se.fq")]
        n_se = simulate_library(rng, args, units, args.single_end, fq_se, paired=False, stranded=False)
        align(args, out, fq_se, "sample_se.bam", paired=False, stranded=False, markdup=False)
    clock.lap()
    long_info = {}
    for name in long_profiles:
        # a stream of its own per profile (by its place in LONG_PROFILES), so
        # the short reads and the other profile come out the same whether or
        # not this one is made
        prof = LONG_PROFILES[name]
        fq_long = os.path.join(tmpdir, name + ".fq")
        stream = np.random.default_rng([args.seed, 2, list(LONG_PROFILES).index(name)])
        n, bases = simulate_long_library(stream, args, units, prof,
                                         args.long_reads, fq_long)
        align_long(args, out, fq_long, "sample_%s.bam" % name, prof)
        long_info[name] = {"reads": n, "bases": bases, "corvex": prof["corvex"],
                           "minimap2": " ".join(prof["minimap2"])}
    t_long = clock.lap()
    if args.keep_fastq:
        os.replace(tmpdir, os.path.join(out, "fastq"))
    else:
        shutil.rmtree(tmpdir)
    if not args.no_jsam and args.pairs > 0:
        here = os.path.dirname(os.path.abspath(__file__))
        run(["/usr/bin/python3", os.path.join(here, "bam_to_jsam.py"), os.path.join(out, "sample.bam"),
             os.path.join(out, "sample.jsam")])
    return n_pe, n_se, long_info, (t_sim, t_align, t_long)


def write_params(out, args, g, rows, n_pe, n_se, n_genes, n_unannot, long_info):
    """params.json: the run's parameters and counts; returns the lines per kind."""
    kinds: Dict[str, int] = {}
    for r in rows:
        kinds[r.kind] = kinds.get(r.kind, 0) + 1
    info = {
        "seed": args.seed, "pairs": n_pe, "single_end_reads": n_se, "genes": n_genes,
        "unannotated_loci": n_unannot, "read_length": args.read_length,
        "protocol": "paired-end, read 1 antisense to the transcript (corvex -s 2); "
                    "sample_se.bam single-end unstranded (corvex -s 0)",
        "chromosomes": g.clen, "candidate_lines": len(rows), "kinds": kinds,
        "editing_sites": sum(len(v) for v in g.var.edits.values()),
        "pseudogene": g.pseudo,
    }
    if long_info:
        info["long_reads"] = long_info
    # the long-read options are recorded only when they are used, and the
    # cohort options never (a cohort writes no params.json), so that a sample
    # without them keeps its parameter file
    params = {k: v for k, v in vars(args).items()
              if k not in ("out", "threads", "cohort", "diff_frac", "level_dispersion", "imbalance_frac")
              and (long_info or not k.startswith("long_"))}
    info["params"] = params
    with open(os.path.join(out, "params.json"), "w") as fh:
        json.dump(info, fh, indent=1, sort_keys=True)
        fh.write("\n")
    return kinds


def main():
    args, conditions = parse_args()
    long_profiles = long_profiles_of(args)
    short = args.pairs > 0 or args.single_end > 0
    tools = ["samtools"] + (["hisat2", "hisat2-build"] if short else []) + (["minimap2"] if long_profiles else [])
    for tool in tools:
        if shutil.which(tool) is None:
            sys.exit("%s not found on PATH" % tool)
    out = os.path.abspath(args.out)
    os.makedirs(out, exist_ok=True)
    clock = Clock()
    rng = np.random.default_rng(args.seed)
    n_genes = args.genes or max(60, args.pairs // 2000)
    n_unannot = max(3, n_genes // 25)

    g = make_genome(rng, args, n_genes, n_unannot)
    write_reference(out, g)
    write_annotation(out, g.transcripts)
    rows, row_owner = candidate_rows(rng, args, g, n_genes)
    write_candidates(out, g, rows)
    units = transcribed_units(g)
    t_layout = clock.lap()
    if short:
        build_index(args, out)
    t_index = clock.lap()

    if conditions is not None:
        simulate_cohort(args, out, conditions, units, rows, g.chroms, g.transcripts, g.var, row_owner)
        shutil.rmtree(os.path.join(out, "hisat2_index"))
        print("simulated a cohort of %d samples in %.0f s -> %s"
              % (sum(n for _, n in conditions), clock.total(), out))
        return
    n_pe, n_se, long_info, (t_sim, t_align, t_long) = sample_libraries(rng, args, out, units, long_profiles,
                                                                        clock)
    kinds = write_params(out, args, g, rows, n_pe, n_se, n_genes, n_unannot, long_info)
    if short:
        shutil.rmtree(os.path.join(out, "hisat2_index"))
    print("seconds: layout %.1f, index %.1f, paired reads %.1f, paired alignment %.1f, long reads %.1f" % (
        t_layout, t_index, t_sim, t_align, t_long))
    print("simulated %d pairs, %d single-end reads, %d candidate lines %s in %.0f s -> %s" % (
        n_pe, n_se, len(rows), json.dumps(kinds, sort_keys=True), clock.total(), out))


if __name__ == "__main__":
    main()
