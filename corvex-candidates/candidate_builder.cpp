#include "candidate_builder.hpp"

#include <htslib/bgzf.h>
#include <htslib/vcf.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "error.hpp"
#include "gene_annotation.hpp"
#include "gzip.hpp"
#include "hts.hpp"
#include "known_sites.hpp"
#include "reference.hpp"
#include "sites.hpp"

namespace corvex {

namespace {

// Reads of each allele at a site, from its records' allele depths. Split
// records of one position each repeat the REF reads: merged, every allele
// keeps its largest count.
// Counts are 32-bit (as VCF's), so that a million sites cost 32 MB; sums of
// several saturate.
struct allele_reads {
  bool given = false;    // a record of the site gave allele depths
  uint32_t ref = 0;      // reads of REF
  uint32_t alt[4] = {};  // reads of each ALT base (A, C, G, T) from AD
  uint32_t alt_dp4 = 0;  // reads of all ALT bases together, from DP4
  uint32_t other = 0;    // reads of other alleles (<*>)

  void merge(const allele_reads& o) {
    given = given || o.given;
    ref = std::max(ref, o.ref);
    for (int b = 0; b < 4; ++b) alt[b] = std::max(alt[b], o.alt[b]);
    alt_dp4 = std::max(alt_dp4, o.alt_dp4);
    other = std::max(other, o.other);
  }
  int64_t alt_total() const { return int64_t{alt[0]} + alt[1] + alt[2] + alt[3] + alt_dp4; }
  int64_t total() const { return int64_t{ref} + alt_total() + other; }
};

// One SNV site of the calls; pos is 0-based.
struct call_site {
  int rid;
  uint32_t depths;  // its allele_reads in call_sites::depths, when a depth filter is asked
  int64_t pos;
  char ref;
  uint8_t alt_mask;
};

// The sites of the calls, and beside them (only when a depth filter is
// asked, so that the sites stay small) their reads per allele.
struct call_sites {
  std::vector<call_site> sites;
  std::vector<allele_reads> depths;
  allele_reads& reads_of(const call_site& c) { return depths[c.depths]; }
};

// An int32 array that htslib's bcf_get_* calls grow with realloc.
struct hts_int32_buffer {
  int32_t* p = nullptr;
  int n = 0;
  hts_int32_buffer() = default;
  hts_int32_buffer(const hts_int32_buffer&) = delete;
  hts_int32_buffer& operator=(const hts_int32_buffer&) = delete;
  ~hts_int32_buffer() { std::free(p); }
};

// Appends a tab and the decimal number.
void append_number(std::string& out, int64_t v) {
  char buf[24];
  buf[0] = '\t';
  const auto r = std::to_chars(buf + 1, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

bool is_symbolic_other(const char* a) { return !std::strcmp(a, "<*>") || !std::strcmp(a, "<NON_REF>"); }

int32_t depth_value(int32_t v) { return v == bcf_int32_missing || v == bcf_int32_vector_end || v < 0 ? 0 : v; }

// a + b, or the largest count when that does not fit.
uint32_t add_reads(uint32_t a, int64_t b) {
  return static_cast<uint32_t>(std::min<int64_t>(int64_t{a} + b, UINT32_MAX));
}

// The reads per allele of a record (alt_bits: the base_bit of each allele,
// 0 for REF and the alleles that are not ALT bases) from FORMAT/AD of the
// sample; in a file of at most one sample, else from INFO/DP4, else INFO/AD.
// Those count the reads of every sample, so in a file of several they do not
// stand for one. False when none holds a value.
bool allele_depths(const bcf_hdr_t* hdr, bcf1_t* rec, int sample, const std::vector<uint8_t>& alt_bits,
                   hts_int32_buffer& buf, allele_reads* out) {
  *out = allele_reads{};
  auto from_ad = [&](const int32_t* ad, int n) {
    if (n < rec->n_allele || ad[0] == bcf_int32_missing) return false;
    out->ref = add_reads(0, depth_value(ad[0]));
    for (int i = 1; i < rec->n_allele; ++i) {
      const uint8_t bit = alt_bits[static_cast<size_t>(i)];
      uint32_t& to = bit ? out->alt[std::countr_zero(bit)] : out->other;
      to = add_reads(to, depth_value(ad[i]));
    }
    return out->given = true;
  };
  const int nsmpl = bcf_hdr_nsamples(hdr);
  if (sample >= 0) {
    const int n = bcf_get_format_int32(hdr, rec, "AD", &buf.p, &buf.n);
    if (n > 0 && nsmpl > 0 && from_ad(buf.p + static_cast<ptrdiff_t>(sample) * (n / nsmpl), n / nsmpl)) return true;
  }
  if (nsmpl > 1) return false;
  if (bcf_get_info_int32(hdr, rec, "DP4", &buf.p, &buf.n) == 4 && buf.p[0] != bcf_int32_missing) {
    out->ref = add_reads(0, int64_t{depth_value(buf.p[0])} + depth_value(buf.p[1]));
    out->alt_dp4 = add_reads(0, int64_t{depth_value(buf.p[2])} + depth_value(buf.p[3]));
    return out->given = true;
  }
  const int n = bcf_get_info_int32(hdr, rec, "AD", &buf.p, &buf.n);
  return n > 0 && from_ad(buf.p, n);
}

// Fails when no chromosome of the sites is known to the other file: the
// names differ ("chr1" against "1"), so nothing could match.
template <class Other>
void require_shared_names(const std::vector<std::string>& site_chroms, const std::string& calls_path,
                          const Other& other, const std::string& other_path) {
  for (const std::string& c : site_chroms)
    if (other.has_chrom(c)) return;
  fail(1,
       "corvex-candidates: no chromosome of %s is named in %s: the one names them like \"%s\", the other like "
       "\"%s\"\n",
       calls_path.c_str(), other_path.c_str(), site_chroms.front().c_str(), other.some_chrom().c_str());
}

// One line naming the chromosomes of the sites (site_chroms) that the other
// file does not name, when there are any: consequence says what their sites
// get.
template <class Other>
void report_missing_names(const std::vector<std::string>& site_chroms, const std::string& calls_path,
                          const Other& other, const char* what, const std::string& other_path,
                          const char* consequence) {
  std::string names;
  size_t missing = 0;
  for (const std::string& c : site_chroms) {
    if (other.has_chrom(c)) continue;
    if (++missing <= 5) names += (names.empty() ? "" : ", ") + c;
  }
  if (missing == 0) return;
  warn("corvex-candidates: chromosomes of %s not named in the %s %s: %zu of %zu (%s%s); %s\n", calls_path.c_str(), what,
       other_path.c_str(), missing, site_chroms.size(), names.c_str(), missing > 5 ? ", ..." : "", consequence);
}

// The reference's chromosome names, in the form require_shared_names asks.
struct reference_names {
  const reference& ref;
  const std::string& path;
  bool has_chrom(const std::string& c) const { return ref.has(c); }
  // Asked only for the message of a failure: the index's first name.
  std::string some_chrom() const {
    const fai_ptr fai(fai_load(path.c_str()));
    return fai && faidx_nseq(fai.get()) > 0 ? faidx_iseq(fai.get(), 0) : "";
  }
};

// The SNV sites of the open calls that pass the record filters of opt (all
// but the depth filters), in file order, with their allele depths when a
// depth filter is asked; counts every record into s. Throws fatal_error on a
// malformed or cut-short file.
call_sites read_sites(const candidate_options& opt, htsFile* fp, bcf_hdr_t* hdr, int sample, candidate_summary& s) {
  const std::string& path = opt.calls;
  const bool depth_filter = opt.min_alt_reads > 0 || opt.min_alt_frac > 0;
  call_sites sites;
  bcf1_ptr rec(bcf_init());
  hts_int32_buffer buf;
  std::vector<uint8_t> alt_bits;
  const int nsmpl = bcf_hdr_nsamples(hdr);
  int ret;
  while ((ret = bcf_read(fp, hdr, rec.get())) >= 0) {
    ++s.records;
    bcf1_t* r = rec.get();
    // A chromosome missing from the header is added to it as it comes: such
    // records are whole.
    if ((r->errcode & ~BCF_ERR_CTG_UNDEF) || bcf_unpack(r, BCF_UN_STR | BCF_UN_FLT) < 0) {
      fail(1, "corvex-candidates: malformed record %llu of %s (at %s:%lld)\n",
           static_cast<unsigned long long>(s.records), path.c_str(), bcf_seqname_safe(hdr, r),
           static_cast<long long>(r->pos) + 1);
    }
    // A line cut short keeps its first columns: htslib reads it as a record
    // without its samples.
    if (r->n_sample != static_cast<uint32_t>(nsmpl))
      fail(1,
           "corvex-candidates: record %llu of %s (at %s:%lld) has %u of the header's %d samples: the file is cut "
           "short or malformed\n",
           static_cast<unsigned long long>(s.records), path.c_str(), bcf_seqname_safe(hdr, r),
           static_cast<long long>(r->pos) + 1, r->n_sample, nsmpl);
    // POS 0 (a telomere) and positions past the contig's end are no sites;
    // corvex's coordinates are 32-bit.
    const bcf_idinfo_t* contig = r->rid >= 0 && r->rid < hdr->n[BCF_DT_CTG] ? hdr->id[BCF_DT_CTG][r->rid].val : nullptr;
    const int64_t contig_len = contig ? static_cast<int64_t>(contig->info[0]) : 0;
    if (r->pos < 0 || (contig_len > 0 && r->pos >= contig_len) || r->pos + 1 > int64_t{UINT32_MAX}) {
      ++s.outside;
      continue;
    }
    const char* refa = r->n_allele > 0 ? r->d.allele[0] : "";
    bool other = std::strlen(refa) != 1;
    uint8_t alt_mask = 0;
    alt_bits.assign(std::max<size_t>(r->n_allele, 1), 0);
    for (int i = 1; i < r->n_allele && !other; ++i) {
      const char* a = r->d.allele[i];
      if (is_symbolic_other(a)) continue;
      if (std::strlen(a) == 1 && base_bit(a[0]) && base_bit(a[0]) != base_bit(refa[0])) {
        alt_mask |= base_bit(a[0]);
        alt_bits[static_cast<size_t>(i)] = base_bit(a[0]);
      } else if (std::strcmp(a, ".") != 0) {
        other = true;
      }
    }
    if (other) {
      ++s.not_snv;
      continue;
    }
    if (!alt_mask) {
      ++s.no_alt;
      continue;
    }
    if (!base_bit(refa[0])) {
      ++s.ref_not_base;
      continue;
    }
    if (opt.pass_only && r->d.n_flt > 0 && bcf_has_filter(hdr, r, const_cast<char*>("PASS")) != 1) {
      ++s.failed_filter;
      continue;
    }
    const auto depths = static_cast<uint32_t>(sites.depths.size());
    if (depth_filter) {
      if (depths == UINT32_MAX) fail(1, "corvex-candidates: more than %u SNV records to filter by depth\n", depths);
      allele_depths(hdr, r, sample, alt_bits, buf, &sites.depths.emplace_back());
    }
    sites.sites.push_back(
        {r->rid, depths, r->pos, static_cast<char>(std::toupper(static_cast<unsigned char>(refa[0]))), alt_mask});
  }
  if (ret < -1)
    fail(1, "corvex-candidates: failed to read the calls %s after record %llu\n", path.c_str(),
         static_cast<unsigned long long>(s.records));
  // Standard input cannot be searched for the end-of-file block; the block
  // read last tells whether it was the one.
  const BGZF* bg = hts_get_format(fp)->compression == bgzf ? hts_get_bgzfp(fp) : nullptr;
  if (bg && (path != "-" ? bgzf_cut_short(path) : !bg->last_block_eof))
    fail(1, "corvex-candidates: the calls %s are cut short (no end-of-file marker)\n", path.c_str());
  return sites;
}

// Sorts the sites into the header's chromosome order, then by position, and
// makes one site of each position, its ALT bases the union of theirs.
void merge_positions(call_sites& calls, candidate_summary& s) {
  std::vector<call_site>& sites = calls.sites;
  std::stable_sort(sites.begin(), sites.end(), [](const call_site& a, const call_site& b) {
    return a.rid != b.rid ? a.rid < b.rid : a.pos < b.pos;
  });
  size_t kept = 0;
  for (size_t i = 0; i < sites.size(); ++i) {
    if (kept > 0 && sites[kept - 1].rid == sites[i].rid && sites[kept - 1].pos == sites[i].pos) {
      sites[kept - 1].alt_mask |= sites[i].alt_mask;
      if (!calls.depths.empty()) calls.reads_of(sites[kept - 1]).merge(calls.reads_of(sites[i]));
      ++s.merged;
    } else {
      sites[kept++] = sites[i];
    }
  }
  sites.resize(kept);
}

// Drops the sites that fail the depth filters of opt, counting them into s.
void filter_depths(const candidate_options& opt, call_sites& calls, candidate_summary& s) {
  if (opt.min_alt_reads <= 0 && opt.min_alt_frac <= 0) return;
  std::erase_if(calls.sites, [&](const call_site& c) {
    const allele_reads& reads = calls.reads_of(c);
    const int64_t alt = reads.alt_total(), total = reads.total();
    uint64_t* reason = nullptr;
    if (!reads.given)
      reason = &s.no_depth;
    else if (alt < opt.min_alt_reads)
      reason = &s.few_alt_reads;
    else if (opt.min_alt_frac > 0 &&
             (total == 0 || static_cast<double>(alt) / static_cast<double>(total) < opt.min_alt_frac))
      reason = &s.low_alt_frac;
    if (reason) ++*reason;
    return reason != nullptr;
  });
}

// Fails unless the annotation, the known set and the reference each name
// the chromosomes of the sites as the calls do, and the reference holds
// every one of them; one line names those the annotation or the known set
// lacks.
void check_chromosome_names(const candidate_options& opt, const std::vector<call_site>& sites, const bcf_hdr_t* hdr,
                            const gene_annotation& genes, const known_sites* known, const reference* ref) {
  const std::string& path = opt.calls;
  std::vector<std::string> site_chroms;
  for (const call_site& c : sites)
    if (site_chroms.empty() || site_chroms.back() != bcf_hdr_id2name(hdr, c.rid))
      site_chroms.emplace_back(bcf_hdr_id2name(hdr, c.rid));
  if (site_chroms.empty()) return;
  require_shared_names(site_chroms, path, genes, opt.annotation);
  if (known) require_shared_names(site_chroms, path, *known, *opt.known);
  report_missing_names(site_chroms, path, genes, "annotation", opt.annotation, "their sites are outside every gene");
  if (known) report_missing_names(site_chroms, path, *known, "known-SNP file", *opt.known, "their sites get ifsnp 0");
  if (ref) {
    require_shared_names(site_chroms, path, reference_names{*ref, *opt.reference}, *opt.reference);
    for (const std::string& c : site_chroms)
      if (!ref->has(c))
        fail(1, "corvex-candidates: chromosome %s of %s is not in the reference %s\n", c.c_str(), path.c_str(),
             opt.reference->c_str());
  }
}

// The candidate list of the sites, header first: each site's REF checked
// against the reference when there is one, flagged when the known set holds
// it, and one line per strand with a gene (or one intergenic line).
std::string candidate_list(const candidate_options& opt, const std::vector<call_site>& sites, const bcf_hdr_t* hdr,
                           const gene_annotation& genes, known_sites* known, const reference* ref,
                           candidate_summary& s) {
  std::string list = "#chr\tstart\tend\tgene\tifsnp\tstrand\n";
  constexpr int64_t window = 1 << 20;
  ref_window bases;
  std::string win_chrom;
  int64_t win_beg = 0;
  for (const call_site& c : sites) {
    const std::string chrom = bcf_hdr_id2name(hdr, c.rid);
    if (ref) {
      if (chrom != win_chrom || c.pos < win_beg || c.pos >= win_beg + window) {
        bases = ref->fetch(chrom, c.pos, c.pos + window);
        win_chrom = chrom;
        win_beg = c.pos;
      }
      const char b = bases.upper_at(c.pos);
      if (b != c.ref)
        fail(1,
             "corvex-candidates: REF %c at %s:%lld in %s is %c in the reference %s: were the calls made on "
             "another reference?\n",
             c.ref, chrom.c_str(), static_cast<long long>(c.pos) + 1, opt.calls.c_str(), b, opt.reference->c_str());
    }
    const int ifsnp = known && known->holds(chrom, c.pos, c.ref, c.alt_mask, opt.match_alt) ? 1 : 0;
    if (ifsnp) ++s.known;
    ++s.sites;
    auto line = [&](const char* gene, char strand) {
      list += chrom;
      append_number(list, c.pos);
      append_number(list, c.pos + 1);
      list += '\t';
      list += gene;
      list += ifsnp ? "\t1\t" : "\t0\t";
      list += strand;
      list += '\n';
      ++s.lines;
    };
    const std::vector<const annotated_gene*> in = genes.containing(chrom, c.pos + 1);
    if (in.empty()) {
      // On a stranded library a '#' site gets no MI: list both strands, each
      // collecting its own reads.
      if (opt.stranded) {
        line(intergenic_gene, '+');
        line(intergenic_gene, '-');
      } else {
        line(intergenic_gene, '#');
      }
      continue;
    }
    ++s.in_genes;
    if (opt.unstranded) {
      s.shared_strand += in.size() > 1;
      line(in.front()->name.c_str(), '#');
      continue;
    }
    // corvex keys a site's variants by strand: one line per strand, naming
    // the first gene of the annotation on it.
    int on_strand[3] = {0, 0, 0};
    const char strands[3] = {'+', '-', '#'};
    for (int k = 0; k < 3; ++k) {
      const annotated_gene* first = nullptr;
      for (const annotated_gene* g : in)
        if (g->strand == strands[k]) {
          if (!first) first = g;
          ++on_strand[k];
        }
      if (first) line(first->name.c_str(), strands[k]);
    }
    s.both_strands += on_strand[0] > 0 && on_strand[1] > 0;
    s.shared_strand += on_strand[0] > 1 || on_strand[1] > 1 || on_strand[2] > 1;
  }
  return list;
}

}  // namespace

std::vector<std::string> candidate_input_files(const candidate_options& opt) {
  std::vector<std::string> in;
  for (const std::string* f : {&opt.calls, &opt.annotation})
    if (*f != "-") in.push_back(*f);
  if (opt.known)
    for (const char* ext : {"", ".tbi", ".csi"}) in.push_back(*opt.known + ext);
  if (opt.reference)
    for (const char* ext : {"", ".fai", ".gzi"}) in.push_back(*opt.reference + ext);
  return in;
}

candidate_summary build_candidates(const candidate_options& opt, std::string& list) {
  candidate_summary s;
  const gene_annotation genes = gene_annotation::read(opt.annotation);
  std::unique_ptr<known_sites> known;
  if (opt.known) known = std::make_unique<known_sites>(*opt.known);
  std::unique_ptr<reference> ref;
  if (opt.reference) {
    ref = std::make_unique<reference>(*opt.reference);
    struct stat st;
    if (!ref->loaded() && stat(opt.reference->c_str(), &st) != 0)
      fail(1, "corvex-candidates: cannot open the reference %s: %s\n", opt.reference->c_str(), std::strerror(errno));
    if (!ref->loaded())
      fail(1, "corvex-candidates: cannot load the reference %s with its index\n", opt.reference->c_str());
  }

  const std::string& path = opt.calls;
  // htslib's complaints about the calls become our one line.
  const quiet_htslib quiet;
  errno = 0;
  hts_file_ptr fp(hts_open(path.c_str(), "r"));
  const htsFormat* fmt = fp ? hts_get_format(fp.get()) : nullptr;
  const bool variants = fmt && (fmt->format == vcf || fmt->format == bcf);
  bcf_hdr_ptr hdr(variants ? bcf_hdr_read(fp.get()) : nullptr);
  if (!fp) fail(1, "corvex-candidates: cannot open the calls %s: %s\n", path.c_str(), std::strerror(errno));
  if (!hdr) fail(1, "corvex-candidates: the calls %s are not VCF or BCF\n", path.c_str());

  int sample = bcf_hdr_nsamples(hdr.get()) > 0 ? 0 : -1;
  if (opt.sample) {
    sample = bcf_hdr_id2int(hdr.get(), BCF_DT_SAMPLE, opt.sample->c_str());
    if (sample < 0) fail(1, "corvex-candidates: no sample %s in %s\n", opt.sample->c_str(), path.c_str());
  }
  if (bcf_hdr_nsamples(hdr.get()) > 1) s.depth_sample = hdr->samples[sample];

  call_sites calls = read_sites(opt, fp.get(), hdr.get(), sample, s);
  merge_positions(calls, s);
  filter_depths(opt, calls, s);
  const std::vector<call_site>& sites = calls.sites;
  check_chromosome_names(opt, sites, hdr.get(), genes, known.get(), ref.get());
  // The list is written only once every site has passed its checks: a
  // failed run leaves nothing on standard output.
  list = candidate_list(opt, sites, hdr.get(), genes, known.get(), ref.get(), s);
  return s;
}

std::string summary_text(const candidate_options& opt, const candidate_summary& s) {
  using ull = unsigned long long;
  std::string t =
      format("corvex-candidates: %llu records read from %s\n", static_cast<ull>(s.records), opt.calls.c_str());
  t += format(
      "corvex-candidates: %llu SNV sites kept: %llu in genes (%llu in genes on both strands, %llu in several "
      "genes on one strand), %llu outside genes; ",
      static_cast<ull>(s.sites), static_cast<ull>(s.in_genes), static_cast<ull>(s.both_strands),
      static_cast<ull>(s.shared_strand), static_cast<ull>(s.sites - s.in_genes));
  t += opt.known ? format("%llu known\n", static_cast<ull>(s.known)) : std::string("no known set given, ifsnp 0\n");
  t += format(
      "corvex-candidates: records skipped: %llu not SNVs (indels, longer or symbolic alleles), %llu without "
      "an alternative base, %llu with REF not A, C, G or T",
      static_cast<ull>(s.not_snv), static_cast<ull>(s.no_alt), static_cast<ull>(s.ref_not_base));
  if (s.outside > 0)
    t += format(", %llu at positions outside their chromosome (POS 0 or past its end)", static_cast<ull>(s.outside));
  if (opt.pass_only) t += format(", %llu failing FILTER", static_cast<ull>(s.failed_filter));
  if (opt.min_alt_reads > 0 || opt.min_alt_frac > 0)
    t +=
        format(", %llu without %s, %llu below --min-alt-reads, %llu below --min-alt-frac", static_cast<ull>(s.no_depth),
               s.depth_sample.empty() ? "AD or DP4" : ("FORMAT/AD of " + s.depth_sample).c_str(),
               static_cast<ull>(s.few_alt_reads), static_cast<ull>(s.low_alt_frac));
  t += format("; %llu merged into a site at the same position\n", static_cast<ull>(s.merged));
  t += format("corvex-candidates: %llu lines written\n", static_cast<ull>(s.lines));
  return t;
}

}  // namespace corvex
