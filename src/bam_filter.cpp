#include "bam_filter.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>

#include "error.hpp"
#include "hts.hpp"

namespace corvex {

namespace {

constexpr const char* who = mpileup_who;

// Whether memory is short now: a read error is then reported as that (a
// decoder that ran out of it does not always say so).
bool memory_is_short() {
  void* probe = std::malloc(size_t{32} << 20);
  std::free(probe);
  return probe == nullptr;
}

// Whether the file reads to its end on one thread. A decoding thread that
// fails keeps its reason to itself; when one thread reads the file whole, the
// threads ran short of memory.
bool reads_whole_on_one_thread(const std::string& name, const pileup_config_t& conf) {
  if (name == "-") return false;  // read once only
  errno = 0;
  const hts_file_ptr fp(hts_open(name.c_str(), "rb"));
  if (!fp) throw_if_out_of_memory(errno);
  if (!fp || (conf.ref_path && hts_set_fai_filename(fp.get(), conf.ref_path->c_str()) != 0)) return false;
  const sam_hdr_ptr h(sam_hdr_read(fp.get()));
  const bam1_ptr b(bam_init1());
  if (!h || !b) throw_if_out_of_memory(errno);
  if (!h || !b) return false;
  int ret;
  while ((ret = sam_read1(fp.get(), h.get(), b.get())) >= 0) {
  }
  if (ret < -1) throw_if_out_of_memory(errno);
  return ret == -1;
}

}  // namespace

void scan_failure(const std::vector<pileup_input_t>& inputs) {
  for (const pileup_input_t& in : inputs) {
    const pileup_reads_t& r = in.reads;
    if (r.failure == pileup_reads_t::unsorted)
      fail(1, "[%s] %s is not sorted by coordinate: a record at %s:%lld follows one at %s:%lld\n", who,
           in.name->c_str(), sam_hdr_tid2name(in.header, r.bad_tid), static_cast<long long>(r.bad_pos) + 1,
           sam_hdr_tid2name(in.header, r.last_tid), static_cast<long long>(r.last_pos) + 1);
    if (r.failure == pileup_reads_t::read_error) {
      throw_if_out_of_memory(r.read_errno);
      if (memory_is_short() ||
          (in.config->range_threads > 0 && (reads_whole_on_one_thread(*in.name, *in.config) || memory_is_short())))
        throw std::bad_alloc();
    }
    if (r.failure == pileup_reads_t::read_error)
      fail(1, "[%s] error reading %s: the file is truncated or corrupt%s\n", who, in.name->c_str(),
           hts_get_format(in.file)->format == htsExactFormat::cram
               ? ", or the reference it was compressed against is missing or different (name it with -f)"
               : "");
  }
  fail(1, "[%s] the pile-up of the input files failed\n", who);
}

int mplp_func(void* data, bam1_t* b) {
  pileup_input_t& in = *static_cast<pileup_input_t*>(data);
  pileup_reads_t& r = in.reads;
  const pileup_config_t& conf = *in.config;
  for (;;) {
    if (in.nothing_to_read) return -1;
    const int ret = in.iterator() ? sam_itr_next(in.file, in.iterator(), b) : sam_read1(in.file, in.header, b);
    if (ret < 0) {
      if (ret < -1) {
        r.failure = pileup_reads_t::read_error;
        r.read_errno = errno;
      }
      return ret;
    }
    const bam1_core_t& c = b->core;
    const bool counted = c.pos >= in.count_from && c.pos < in.count_to;
    if (c.tid < 0 || (c.flag & BAM_FUNMAP)) {
      r.skipped[skip_unmapped] += counted;
      continue;
    }
    r.mapped += counted;
    r.paired += counted && (c.flag & BAM_FPAIRED) != 0;
    if (static_cast<size_t>(c.tid) >= in.chr_of_tid->size()) {
      r.failure = pileup_reads_t::read_error;
      return -2;
    }
    if (c.tid < r.last_tid || (c.tid == r.last_tid && c.pos < r.last_pos)) {
      r.failure = pileup_reads_t::unsorted;
      r.bad_tid = c.tid;
      r.bad_pos = c.pos;
      return -2;
    }
    r.last_tid = c.tid;
    r.last_pos = c.pos;
    const uint32_t chr = (*in.chr_of_tid)[static_cast<size_t>(c.tid)];
    const skip_reason why = read_skip_reason(c, conf, [&] {
      in.end = raw_end(b);
      return r.read_regions.covers(chr, c.pos, std::max(in.end, c.pos + 1));  // bam_endpos
    });
    if (why != skip_reasons) {
      r.skipped[why] += counted;
      continue;
    }
    r.accepted += counted;
    r.supplementary += counted && (c.flag & BAM_FSUPPLEMENTARY) != 0;
    return ret;
  }
}

void pileup_reads_t::add_counts(const pileup_reads_t& other) {
  mapped += other.mapped;
  paired += other.paired;
  accepted += other.accepted;
  supplementary += other.supplementary;
  for (int k = 0; k < skip_reasons; ++k) skipped[k] += other.skipped[k];
}

int number_unnamed(void* data, const bam1_t* b, bam_pileup_cd* cd) {
  const pileup_input_t& in = *static_cast<const pileup_input_t*>(data);
  cd->i = in.unnamed && query_name(b) == "*" ? static_cast<int64_t>(++*in.unnamed) : 0;
  return 0;
}

}  // namespace corvex
