#include "bam_filter.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Little-endian fields of a record's bytes in place, which need not be aligned.
uint32_t le32(const uint8_t* p) {
  uint32_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap32(x);
  return x;
}

// Whether records may be looked at where they lie in the file's decompressed
// block: a BAM file of BGZF blocks read whole, without a filter of htslib's.
bool reads_in_place(const pileup_input_t& in) {
  return in.iterator() == nullptr && in.file->format.format == htsExactFormat::bam && in.file->is_bgzf &&
         in.file->fp.bgzf != nullptr && !in.file->fp.bgzf->is_be && in.file->filter == nullptr && in.header;
}

// Passes over the records at the file's reading point that the read filter
// leaves out, where they lie in the decompressed block, counting them as the
// loop of mplp_func would. Only a record that lies inside the block short of
// its last byte and that sam_read1 would read without complaint is taken so:
// one that spans blocks, ends the block, is cut short, has a CIGAR in a tag,
// a name without its NUL, a CIGAR that does not fit its sequence, a tid
// outside the header or out of order, is left to sam_read1, as is every
// record the filter keeps. Returns when the next record is such a one.
void pass_over_in_place(pileup_input_t& in) {
  BGZF* const fp = in.file->fp.bgzf;
  pileup_reads_t& r = in.reads;
  const pileup_config_t& conf = *in.config;
  const int32_t targets = in.header->n_targets;
  for (;;) {
    const int64_t avail = int64_t{fp->block_length} - fp->block_offset;
    if (avail < 4 + 32) return;
    const uint8_t* const x = static_cast<const uint8_t*>(fp->uncompressed_block) + fp->block_offset;
    const auto block_len = static_cast<int32_t>(le32(x));
    if (block_len < 32 || 4 + int64_t{block_len} >= avail) return;
    bam1_core_t c{};
    c.tid = static_cast<int32_t>(le32(x + 4));
    c.pos = static_cast<int32_t>(le32(x + 8));
    const uint32_t x2 = le32(x + 12), x3 = le32(x + 16);
    c.qual = static_cast<uint8_t>(x2 >> 8 & 0xff);
    const uint32_t l_qname = x2 & 0xff;
    c.flag = static_cast<uint16_t>(x3 >> 16);
    c.n_cigar = x3 & 0xffff;
    c.l_qseq = static_cast<int32_t>(le32(x + 20));
    c.mtid = static_cast<int32_t>(le32(x + 24));
    // sam_read1's check of the sizes, which also keeps the CIGAR inside the record
    const uint32_t extranul = l_qname % 4 != 0 ? 4 - l_qname % 4 : 0;
    const uint64_t data_len = uint64_t(uint32_t(block_len)) - 32 + extranul;
    if (c.l_qseq < 0 || l_qname < 1) return;
    if ((uint64_t{c.n_cigar} << 2) + l_qname + extranul + ((uint64_t(uint32_t(c.l_qseq)) + 1) >> 1) +
            uint64_t(uint32_t(c.l_qseq)) >
        data_len)
      return;
    const uint8_t* const name = x + 36;
    const uint8_t* const cigar = name + l_qname;
    int64_t rlen = 0, qlen = 0;
    for (uint32_t k = 0; k < c.n_cigar; ++k) {
      const uint32_t op = le32(cigar + size_t{4} * k);
      const int type = bam_cigar_type(bam_cigar_op(op));
      if (type & 1) qlen += bam_cigar_oplen(op);
      if (type & 2) rlen += bam_cigar_oplen(op);
    }
    // the loop of mplp_func up to its verdict; a record it keeps, or fails on, is sam_read1's
    const bool mapped = c.tid >= 0 && !(c.flag & BAM_FUNMAP);
    skip_reason why = skip_unmapped;
    if (mapped) {
      if (c.tid >= targets || static_cast<size_t>(c.tid) >= in.chr_of_tid->size()) return;
      if (c.tid < r.last_tid || (c.tid == r.last_tid && c.pos < r.last_pos)) return;
      const uint32_t chr = (*in.chr_of_tid)[static_cast<size_t>(c.tid)];
      why = read_skip_reason(c, conf, [&] {
        return r.read_regions.covers(chr, c.pos, std::max(c.pos + rlen, c.pos + 1));  // bam_endpos
      });
      if (why == skip_reasons) return;
    }
    // the rest of sam_read1's checks, for a record left out
    if (name[l_qname - 1] != '\0') return;
    if (c.tid >= targets || c.tid < -1 || c.mtid >= targets || c.mtid < -1) return;
    if (c.n_cigar > 0) {
      const uint32_t first = le32(cigar);
      if (bam_cigar_op(first) == BAM_CSOFT_CLIP && bam_cigar_oplen(first) == uint32_t(c.l_qseq)) return;
      if (c.l_qseq > 0 && !(c.flag & BAM_FUNMAP) && qlen != c.l_qseq) return;
    }
    const bool counted = c.pos >= in.count_from && c.pos < in.count_to;
    if (mapped) {
      r.mapped += counted;
      r.paired += counted && (c.flag & BAM_FPAIRED) != 0;
      r.last_tid = c.tid;
      r.last_pos = c.pos;
    }
    r.skipped[why] += counted;
    fp->block_offset += 4 + block_len;
    fp->uncompressed_address += 4 + block_len;
  }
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
  const bool in_place = reads_in_place(in);
  for (;;) {
    if (in.nothing_to_read) return -1;
    if (in_place) pass_over_in_place(in);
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
