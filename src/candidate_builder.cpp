/*
 * Turns the single-base variants of a VCF or BCF file into the tab-separated candidate list that
 * bed_read parses. Records are filtered one by one into call_site entries, which are then sorted
 * and merged so that each position is held once. Only after that are chromosome names compared
 * with the annotation, the known set and the reference, and REF letters with the reference bases.
 * The lines gather in one string that is written at the very end, and the counters raised along
 * the way feed summary_text, which therefore has to be called after build_candidates.
 */
#include "candidate_builder.hpp"

#include <htslib/bgzf.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "error.hpp"
#include "gene_annotation.hpp"
#include "known_sites.hpp"
#include "reference.hpp"

namespace corvex {

namespace {

// One SNV site of the calls; pos is 0-based.
struct call_site {
  int rid;
  int64_t pos;
  char ref;
  // One bit per alternative base, as base_bit gives them, so records at the same position merge
  // with a plain OR.
  uint8_t alt_mask;
};

// An int32 array that htslib's bcf_get_* calls grow with realloc.
struct hts_int32_buffer {
  int32_t* p = nullptr;
  // The room in elements, which htslib updates when it grows p. The number of values read is the
  // return value of the bcf_get_* call.
  int n = 0;
  hts_int32_buffer() = default;
  // A copy would own the same p, and both destructors would free it.
  hts_int32_buffer(const hts_int32_buffer&) = delete;
  hts_int32_buffer& operator=(const hts_int32_buffer&) = delete;
  ~hts_int32_buffer() { std::free(p); }
};

// Appends a tab and the decimal number.
void append_number(std::string& out, int64_t v) {
  // Enough for the tab, a sign and the 19 digits of the largest int64_t, so to_chars cannot run
  // out of room.
  char buf[24];
  buf[0] = '\t';
  const auto r = std::to_chars(buf + 1, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Holds htslib's own messages back while it lives.
class quiet_htslib {
 public:
  // The log level is global to htslib, so the earlier one is kept and put back by the destructor.
  quiet_htslib() : level_(hts_get_log_level()) { hts_set_log_level(HTS_LOG_OFF); }
  ~quiet_htslib() { hts_set_log_level(level_); }
  quiet_htslib(const quiet_htslib&) = delete;
  quiet_htslib& operator=(const quiet_htslib&) = delete;

 private:
  enum htsLogLevel level_;
};

// These alleles stand for any other base in pileup and gVCF output. Skipping them lets a record
// such as A to G,<*> still count as an SNV.
bool is_symbolic_other(const char* a) { return !std::strcmp(a, "<*>") || !std::strcmp(a, "<NON_REF>"); }

int32_t depth_value(int32_t v) { return v == bcf_int32_missing || v == bcf_int32_vector_end || v < 0 ? 0 : v; }

// Reads of the ALT bases (alt_alleles) and of all alleles at a record, from
// FORMAT/AD of one sample, else INFO/DP4, else INFO/AD. False when none holds a value.
bool allele_depths(const bcf_hdr_t* hdr, bcf1_t* rec, int sample, const std::vector<int>& alt_alleles,
                   hts_int32_buffer& buf, int64_t* alt, int64_t* total) {
  *alt = *total = 0;
  // AD holds one value per allele, REF first, so allele numbers index it directly. A refusal comes
  // before anything is added, which leaves both sums at 0 for the next source to fill.
  auto from_ad = [&](const int32_t* ad, int n) {
    if (n < rec->n_allele || ad[0] == bcf_int32_missing) return false;
    for (int i = 0; i < rec->n_allele; ++i) *total += depth_value(ad[i]);
    for (int i : alt_alleles) *alt += depth_value(ad[i]);
    return true;
  };
  const int nsmpl = bcf_hdr_nsamples(hdr);
  if (sample >= 0) {
    const int n = bcf_get_format_int32(hdr, rec, "AD", &buf.p, &buf.n);
    // FORMAT values lie sample after sample. With 3 samples and n = 6 each has 2 values, and those
    // of sample 2 start at index 4.
    if (n > 0 && nsmpl > 0 && from_ad(buf.p + sample * (n / nsmpl), n / nsmpl)) return true;
  }
  // DP4 is REF forward, REF reverse, ALT forward, ALT reverse: 10,8,3,2 gives alt 5 and total 23.
  // It does not tell several ALT bases apart, so alt_alleles plays no part here.
  if (bcf_get_info_int32(hdr, rec, "DP4", &buf.p, &buf.n) == 4 && buf.p[0] != bcf_int32_missing) {
    for (int i = 0; i < 4; ++i) *total += depth_value(buf.p[i]);
    *alt = depth_value(buf.p[2]) + depth_value(buf.p[3]);
    return true;
  }
  const int n = bcf_get_info_int32(hdr, rec, "AD", &buf.p, &buf.n);
  return n > 0 && from_ad(buf.p, n);
}

// Fails when no chromosome of the sites is known to the other file: the
// names differ ("chr1" against "1"), so nothing could match.
template <class Other>
void require_shared_names(const std::vector<std::string>& site_chroms, const std::string& calls_path,
                          const Other& other, const std::string& other_path) {
  // One shared name is enough to pass. The message below takes the first site chromosome, so
  // site_chroms must not be empty.
  for (const std::string& c : site_chroms)
    if (other.has_chrom(c)) return;
  fail(1, "corvex-candidates: no chromosome of %s is named in %s: the one names them like \"%s\", the other like "
          "\"%s\"\n", calls_path.c_str(), other_path.c_str(), site_chroms.front().c_str(), other.some_chrom().c_str());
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

}  // namespace

candidate_summary build_candidates(const candidate_options& opt, FILE* out) {
  candidate_summary s;
  const gene_annotation genes = gene_annotation::read(opt.annotation);
  std::unique_ptr<known_sites> known;
  if (opt.known) known = std::make_unique<known_sites>(*opt.known);
  std::unique_ptr<reference> ref;
  if (opt.reference) {
    ref = std::make_unique<reference>(*opt.reference);
    if (!ref->loaded()) fail(1, "corvex-candidates: cannot load the reference %s with its index\n", opt.reference->c_str());
  }

  const std::string& path = opt.calls;
  // htslib's complaints about the calls become our one line.
  const quiet_htslib quiet;
  errno = 0;
  hts_file_ptr fp(hts_open(path.c_str(), "r"));
  const htsFormat* fmt = fp ? hts_get_format(fp.get()) : nullptr;
  // hts_open also accepts alignment files, so the format is tested before a variant header is read
  // from it.
  const bool variants = fmt && (fmt->format == vcf || fmt->format == bcf);
  bcf_hdr_ptr hdr(variants ? bcf_hdr_read(fp.get()) : nullptr);
  if (!fp) fail(1, "corvex-candidates: cannot open the calls %s: %s\n", path.c_str(), std::strerror(errno));
  if (!hdr) fail(1, "corvex-candidates: the calls %s are not VCF or BCF\n", path.c_str());

  // The first sample is the default. -1 means the calls have no samples, and allele_depths then
  // goes straight to the INFO fields.
  int sample = bcf_hdr_nsamples(hdr.get()) > 0 ? 0 : -1;
  if (opt.sample) {
    sample = bcf_hdr_id2int(hdr.get(), BCF_DT_SAMPLE, opt.sample->c_str());
    if (sample < 0) fail(1, "corvex-candidates: no sample %s in %s\n", opt.sample->c_str(), path.c_str());
  }
  const bool depth_filter = opt.min_alt_reads > 0 || opt.min_alt_frac > 0;

  std::vector<call_site> sites;
  bcf1_ptr rec(bcf_init());
  hts_int32_buffer buf;
  std::vector<int> alt_alleles;
  int ret;
  // bcf_read returns -1 at the end of the file and less on an error. Both leave the loop, and the
  // test after it tells them apart.
  while ((ret = bcf_read(fp.get(), hdr.get(), rec.get())) >= 0) {
    ++s.records;
    bcf1_t* r = rec.get();
    // A chromosome missing from the header is added to it as it comes: such
    // records are whole.
    if ((r->errcode & ~BCF_ERR_CTG_UNDEF) || bcf_unpack(r, BCF_UN_STR | BCF_UN_FLT) < 0) {
      fail(1, "corvex-candidates: malformed record %llu of %s (at %s:%lld)\n",
           static_cast<unsigned long long>(s.records), path.c_str(), bcf_seqname_safe(hdr.get(), r),
           static_cast<long long>(r->pos + 1));
    }
    const char* refa = r->n_allele > 0 ? r->d.allele[0] : "";
    // A record without alleles has an empty REF here and so counts as not an SNV too.
    bool other = std::strlen(refa) != 1;
    uint8_t alt_mask = 0;
    alt_alleles.clear();
    // One allele of another kind rules out the whole record: REF A with ALT G,AT is counted in
    // not_snv, and its G is not kept.
    for (int i = 1; i < r->n_allele && !other; ++i) {
      const char* a = r->d.allele[i];
      if (is_symbolic_other(a)) continue;
      // A base_bit of 0 means the letter is no base. An ALT equal to REF, or the '*' of a spanning
      // deletion, fails this test and sets other below, while a lone "." is passed over and leaves
      // alt_mask empty.
      if (std::strlen(a) == 1 && base_bit(a[0]) && base_bit(a[0]) != base_bit(refa[0])) {
        alt_mask |= base_bit(a[0]);
        alt_alleles.push_back(i);
      } else if (std::strcmp(a, ".") != 0) {
        other = true;
      }
    }
    // Each skipped record leaves at the first test it fails and is counted there alone, so the
    // order of the tests decides which counter rises.
    if (other) { ++s.not_snv; continue; }
    if (!alt_mask) { ++s.no_alt; continue; }
    if (!base_bit(refa[0])) { ++s.ref_not_base; continue; }
    // A record with no FILTER entry (".") has n_flt 0 and is kept, and only one with filters other
    // than PASS is dropped.
    if (opt.pass_only && r->d.n_flt > 0 && bcf_has_filter(hdr.get(), r, const_cast<char*>("PASS")) != 1) {
      ++s.failed_filter;
      continue;
    }
    if (depth_filter) {
      int64_t alt = 0, total = 0;
      if (!allele_depths(hdr.get(), r, sample, alt_alleles, buf, &alt, &total)) { ++s.no_depth; continue; }
      if (alt < opt.min_alt_reads) { ++s.few_alt_reads; continue; }
      // A total of 0 is tested first, which avoids the division. With a minimum of 0.1, 3 ALT
      // reads of 40 give 0.075 and the site is dropped.
      if (opt.min_alt_frac > 0 && (total == 0 || static_cast<double>(alt) / static_cast<double>(total) < opt.min_alt_frac)) {
        ++s.low_alt_frac;
        continue;
      }
    }
    // REF goes to upper case because it is later compared with upper_at, and the calls may carry
    // soft-masked lower case.
    sites.push_back({r->rid, r->pos, static_cast<char>(std::toupper(static_cast<unsigned char>(refa[0]))), alt_mask});
  }
  if (ret < -1)
    fail(1, "corvex-candidates: failed to read the calls %s after record %llu\n", path.c_str(),
         static_cast<unsigned long long>(s.records));
  // A BGZF file cut between two blocks reads like one that ended normally, and only the missing
  // end marker shows it. Standard input is left out, as the check has to seek to the end of the
  // file.
  if (fmt->compression == bgzf && path != "-" && bgzf_check_EOF(hts_get_bgzfp(fp.get())) == 0)
    fail(1, "corvex-candidates: the calls %s are cut short (no end-of-file marker)\n", path.c_str());

  // The header's chromosome order, then position; one site per position.
  std::stable_sort(sites.begin(), sites.end(), [](const call_site& a, const call_site& b) {
    return a.rid != b.rid ? a.rid < b.rid : a.pos < b.pos;
  });
  size_t kept = 0;
  for (size_t i = 0; i < sites.size(); ++i) {
    // Equal positions are neighbours after the sort, so comparing with the last kept site finds
    // every repeat. A to G and A to T at one position become one site with both bits, and the REF
    // of the record that came first in the file stays.
    if (kept > 0 && sites[kept - 1].rid == sites[i].rid && sites[kept - 1].pos == sites[i].pos) {
      sites[kept - 1].alt_mask |= sites[i].alt_mask;
      ++s.merged;
    } else {
      sites[kept++] = sites[i];
    }
  }
  sites.resize(kept);

  std::vector<std::string> site_chroms;
  // The sites are in chromosome order, so comparing with the last name is enough to list each
  // chromosome once.
  for (const call_site& c : sites)
    if (site_chroms.empty() || site_chroms.back() != bcf_hdr_id2name(hdr.get(), c.rid))
      site_chroms.emplace_back(bcf_hdr_id2name(hdr.get(), c.rid));
  if (!site_chroms.empty()) {
    require_shared_names(site_chroms, path, genes, opt.annotation);
    if (known) require_shared_names(site_chroms, path, *known, *opt.known);
    if (ref) {
      require_shared_names(site_chroms, path, reference_names{*ref, *opt.reference}, *opt.reference);
      // The reference must hold every chromosome of the sites, since each REF is checked against
      // it. The annotation may lack some, whose sites then count as outside genes.
      for (const std::string& c : site_chroms)
        if (!ref->has(c))
          fail(1, "corvex-candidates: chromosome %s of %s is not in the reference %s\n", c.c_str(), path.c_str(),
               opt.reference->c_str());
    }
  }

  // The list is written only once every site has passed its checks: a
  // failed run leaves nothing on standard output.
  std::string list = "#chr\tstart\tend\tgene\tifsnp\tstrand\n";
  constexpr int64_t window = 1 << 20;
  ref_window bases;
  std::string win_chrom;
  int64_t win_beg = 0;
  for (const call_site& c : sites) {
    const std::string chrom = bcf_hdr_id2name(hdr.get(), c.rid);
    if (ref) {
      // The sites come sorted, so one window of 1,048,576 bases serves many of them. One fetched
      // at position 5,000,000 lasts up to 6,048,575, and a site at 6,100,000 fetches the next.
      if (chrom != win_chrom || c.pos < win_beg || c.pos >= win_beg + window) {
        bases = ref->fetch(chrom, c.pos, c.pos + window);
        win_chrom = chrom;
        win_beg = c.pos;
      }
      const char b = bases.upper_at(c.pos);
      if (b != c.ref)
        fail(1, "corvex-candidates: REF %c at %s:%lld in %s is %c in the reference %s: were the calls made on "
                "another reference?\n", c.ref, chrom.c_str(), static_cast<long long>(c.pos + 1), path.c_str(), b,
             opt.reference->c_str());
    }
    const int ifsnp = known && known->holds(chrom, c.pos, c.ref, c.alt_mask, opt.match_alt) ? 1 : 0;
    s.known += ifsnp;
    ++s.sites;
    auto line = [&](const char* gene, char strand) {
      list += chrom;
      // Start is 0-based and end 1-based: position 99 is written as 99 and 100, and bed_read takes
      // the end as the site's coordinate.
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
      line("Inte", '#');
      continue;
    }
    ++s.in_genes;
    // Without strands a site gets a single line, named after the first gene found. shared_strand
    // then counts sites in more than one gene, whatever the strands of those genes, and
    // both_strands stays 0.
    if (opt.unstranded) {
      s.shared_strand += in.size() > 1;
      line(in.front()->name.c_str(), '#');
      continue;
    }
    // corvex keys a site's variants by strand: one line per strand, naming
    // the first gene of the annotation on it.
    int on_strand[3] = {0, 0, 0};
    const char strands[3] = {'+', '-', '#'};
    // Genes G1 on '+', G2 on '-' and G3 on '+' give two lines, G1 with '+' and G2 with '-'. The
    // counts on_strand are then 2, 1 and 0, so both both_strands and shared_strand rise.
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
  std::fwrite(list.data(), 1, list.size(), out);
  return s;
}

std::string summary_text(const candidate_options& opt, const candidate_summary& s) {
  using ull = unsigned long long;
  std::string t = format("corvex-candidates: %llu records read from %s\n", static_cast<ull>(s.records), opt.calls.c_str());
  // in_genes rises only for sites already counted in sites, so the subtraction cannot wrap below
  // 0.
  t += format("corvex-candidates: %llu SNV sites kept: %llu in genes (%llu in genes on both strands, %llu in several "
              "genes on one strand), %llu outside genes; ",
              static_cast<ull>(s.sites), static_cast<ull>(s.in_genes), static_cast<ull>(s.both_strands),
              static_cast<ull>(s.shared_strand), static_cast<ull>(s.sites - s.in_genes));
  t += opt.known ? format("%llu known\n", static_cast<ull>(s.known)) : std::string("no known set given, ifsnp 0\n");
  t += format("corvex-candidates: records skipped: %llu not SNVs (indels, longer or symbolic alleles), %llu without "
              "an alternative base, %llu with REF not A, C, G or T",
              static_cast<ull>(s.not_snv), static_cast<ull>(s.no_alt), static_cast<ull>(s.ref_not_base));
  if (opt.pass_only) t += format(", %llu failing FILTER", static_cast<ull>(s.failed_filter));
  if (opt.min_alt_reads > 0 || opt.min_alt_frac > 0)
    t += format(", %llu without AD or DP4, %llu below --min-alt-reads, %llu below --min-alt-frac",
                static_cast<ull>(s.no_depth), static_cast<ull>(s.few_alt_reads), static_cast<ull>(s.low_alt_frac));
  // Merged records close the account: the records read equal the skipped ones plus the merged ones
  // plus the sites kept. For example, 100 records with 10 skipped and 5 merged leave 85 sites.
  t += format("; %llu merged into a site at the same position\n", static_cast<ull>(s.merged));
  t += format("corvex-candidates: %llu lines written\n", static_cast<ull>(s.lines));
  return t;
}

}  // namespace corvex
