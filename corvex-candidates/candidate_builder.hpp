#pragma once
// corvex-candidates: from a VCF of variants called on a sample, a gene
// annotation and an optional indexed set of known polymorphisms to the
// candidate list that corvex reads (chr start end gene ifsnp strand).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace corvex {

struct candidate_options {
  std::string calls;                     // -v: VCF, VCF.gz or BCF; "-" for standard input
  std::string annotation;                // -a: GTF or GFF3, plain or gzip
  std::optional<std::string> known;      // -k: indexed VCF.gz or BCF of known polymorphisms
  std::optional<std::string> reference;  // -f: indexed FASTA to check REF against
  std::optional<std::string> sample;     // --sample: whose FORMAT/AD counts [the first]
  bool unstranded = false;               // --unstranded: strand '#' everywhere
  bool stranded = false;                 // --stranded: a site outside genes on '+' and on '-'
  bool match_alt = false;                // --match-alt: a known record must share an ALT base too
  bool pass_only = false;                // --pass-only: drop records with a failed FILTER
  int64_t min_alt_reads = 0;             // --min-alt-reads
  double min_alt_frac = 0.0;             // --min-alt-frac
};

// What a build did, for the summary on standard error.
struct candidate_summary {
  uint64_t records = 0;        // records read
  uint64_t not_snv = 0;        // REF or an ALT not one base (indels, MNVs, symbolic alleles)
  uint64_t no_alt = 0;         // no alternative base (ALT '.' or only '<*>')
  uint64_t ref_not_base = 0;   // REF not A, C, G or T
  uint64_t failed_filter = 0;  // --pass-only
  uint64_t outside = 0;        // POS 0, past the contig's length or beyond 32-bit coordinates
  uint64_t merged = 0;         // kept records at a position already kept
  uint64_t no_depth = 0;       // sites: a depth filter asked, and no AD or DP4 given
  uint64_t few_alt_reads = 0;  // sites: --min-alt-reads
  uint64_t low_alt_frac = 0;   // sites: --min-alt-frac
  uint64_t sites = 0;          // SNV sites written
  uint64_t in_genes = 0;       // sites inside at least one gene
  uint64_t both_strands = 0;   // sites inside genes on both strands
  uint64_t shared_strand = 0;  // sites inside several genes on one strand (the first one is named)
  uint64_t known = 0;          // sites with ifsnp 1
  uint64_t lines = 0;          // lines written
  std::string depth_sample;    // in a file of several samples, the one whose FORMAT/AD alone counts
};

// Builds the list into list (header line first), sites in the calls'
// chromosome order (as the VCF header lists them) and by position. Split
// records of one position are merged into one site before the depth filters
// judge it. Throws fatal_error (status 1) with one line naming the file, and
// the line or site where it applies.
candidate_summary build_candidates(const candidate_options& opt, std::string& list);

// Every file a build reads: the calls and the annotation (unless standard
// input), the known set with the index files htslib looks for, and the
// reference with its index files.
std::vector<std::string> candidate_input_files(const candidate_options& opt);

// The summary lines written to standard error after a build.
std::string summary_text(const candidate_options& opt, const candidate_summary& s);

}  // namespace corvex
