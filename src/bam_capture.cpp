/*
 * Turns the pile-up at one position into base counts and read observations, then writes the result
 * into the site's variants. The three capture methods of position_capture differ in the form of
 * their entries, but share one path: start loads the chromosome's reference and opens an empty
 * tally, CX_tally_base counts each base, and finish passes the tally to CX_init_snv. Observations
 * go to the read table by read key, or to the read window by slot. A position must be captured
 * once with the entries of all files together, because CX_init_snv overwrites the variants' counts
 * but adds to the strand evidence.
 */
#include "bam_capture.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "bam_config.hpp"
#include "bam_filter.hpp"
#include "bam_open.hpp"
#include "bases.hpp"
#include "error.hpp"
#include "hts.hpp"
#include "progress.hpp"
#include "reference.hpp"
#include "run_state.hpp"
#include "strand.hpp"

namespace corvex {

char entry_base(const bam_pileup1_t& entry) {
  // A nonzero indel marks the base just before an insertion or deletion, which is dropped along
  // with the gap itself. The result 0 means no base, so callers can test it directly.
  if (entry.is_del || entry.is_refskip || entry.indel != 0) return 0;
  const bam1_t* b = entry.b;
  // A record without a sequence (SEQ *) shows no base anywhere.
  if (entry.qpos < 0 || entry.qpos >= b->core.l_qseq) return 0;
  // Ambiguity codes such as R come through here as well: they are recorded for the read, but the
  // tally has no column for them.
  const char base = seq_nt16_str[bam_seqi(bam_get_seq(b), entry.qpos)];
  return base == 'N' ? '\0' : base;
}

char CX_tally_base(int32_t PAIR, uint16_t flag, char& base, char ref_base, base_tally_t& tally) {
  // Written back through the reference parameter, so that the caller records the resolved base and
  // not '='.
  if (base == '=') base = upper_base(ref_base);
  const bool forward = forward_fragment(flag, PAIR);
  // A negative index means a base other than A, C, G or T. Raising the strand's count and the
  // total together keeps total equal to fwd + rev: a G on a reverse fragment adds one to rev[2]
  // and one to total[2].
  if (const int32_t i = CX_base_index(base); i >= 0) {
    ++(forward ? tally.fwd : tally.rev)[i];
    ++tally.total[i];
  }
  return forward ? '+' : '-';
}

void CX_count_base(run_state& rs, std::string_view key, uint16_t flag, char base, char ref_base, base_tally_t& tally,
                   uint32_t chr, uint32_t coor) {
  // Must run before the record call, since it replaces '=' in the local copy of base that is then
  // stored.
  const char strand = CX_tally_base(rs.PAIR, flag, base, ref_base, tally);
  rs.reads.record(key, strand, chr, read_allele_t{coor, base});
}

void CX_pileup_seq(run_state& rs, const bam_pileup1_t& entry, char ref_base, base_tally_t& tally, uint32_t chr,
                   uint32_t coor) {
  if (const char base = entry_base(entry)) {
    // Declared outside the call so that it outlives the key, which may point into it.
    read_key_buffer key;
    CX_count_base(rs, read_key(query_name(entry.b), entry_serial(entry), key), entry.b->core.flag, base, ref_base,
                  tally, chr, coor);
  }
}

void CX_init_snv(run_state& rs, uint32_t chr, uint32_t coor, const base_tally_t& tally, char refB, char upB, char downB,
                 message_limit* limit) {
  site_t* site = rs.snvs.lookup(chr, coor);
  if (!site) {
    warn_through(limit, "error : Can't find the snv!\n");
    return;
  }
  for (snv_t& v : site->variants) {
    if (v.strand == '+' || v.strand == '-') {
      // The first term is widened to 64 bits so that the sum of four 32-bit counts cannot wrap.
      const uint64_t fwd = uint64_t{tally.fwd[0]} + tally.fwd[1] + tally.fwd[2] + tally.fwd[3];
      const uint64_t rev = uint64_t{tally.rev[0]} + tally.rev[1] + tally.rev[2] + tally.rev[3];
      const strand_mode_counts modes = strand_modes_count(v.strand, fwd, rev);
      // Added once per '+' or '-' variant, so a site with variants on both strands contributes its
      // reads twice.
      rs.evidence.sense += modes.sense;
      rs.evidence.antisense += modes.antisense;
    }
    const uint32_t* counts = tally.total;
    // With STR 0 or a '#' variant both strands count. Otherwise variant_strand tells which variant
    // strand the forward fragments support: if it gives '-' for '+', a '-' variant takes fwd and a
    // '+' variant takes rev.
    if (rs.STR != 0 && v.strand != '#') counts = variant_strand(rs.STR, '+') == v.strand ? tally.fwd : tally.rev;
    // Copies as many bytes as ACGT has, so that field must keep the size and the A, C, G, T order
    // of the tally's arrays.
    std::memcpy(v.ACGT, counts, sizeof v.ACGT);
    summarise_variant(v, refB, upB, downB, nullptr);  // a site without reads keeps its empty type
  }
}

namespace {

constexpr const char* who = mpileup_who;

// The MD5 checksum of a sequence as headers give it (M5): of its bases in
// upper case, in lower-case hex.
std::string sequence_md5(const char* seq, int64_t len) {
  md5_ptr ctx(hts_md5_init());
  if (!ctx) throw std::bad_alloc();
  // Working in pieces of 65536 bases avoids an upper-case copy of a whole chromosome: 100000 bases
  // go in as 65536 and then 34464.
  char chunk[1 << 16];
  for (int64_t at = 0; at < len;) {
    const int64_t n = std::min<int64_t>(len - at, sizeof chunk);
    for (int64_t k = 0; k < n; ++k) chunk[k] = upper_base(seq[at + k]);
    hts_md5_update(ctx.get(), chunk, static_cast<unsigned long>(n));
    at += n;
  }
  unsigned char digest[16];
  hts_md5_final(digest, ctx.get());
  // Two digits for each of the 16 digest bytes, and the closing null.
  char hex[33];
  hts_md5_hex(hex, digest);
  return hex;
}

// One chromosome of the reference at a time.
class reference_buffer {
 public:
  reference_buffer(const reference* ref, const std::vector<std::vector<header_md5>>& md5s) : ref_(ref), md5s_(md5s) {}
  // Loads the sequence of tid (named name) unless it is loaded already.
  // Throws fatal_error when it cannot be read, or when a header's M5 of the
  // sequence is not the reference's.
  // quiet: the line on a sequence the reference lacks is left out.
  void select(int32_t tid, const char* name, bool quiet = false) {
    // A scan asks this at each position; leaving early keeps the fetch, the checksum and the
    // warning to one per change of chromosome.
    if (tid == tid_) return;
    // Cleared and renumbered before the early returns, so a chromosome without a sequence reads as
    // 'N' instead of showing the previous one's bases, and is not looked up again at its next
    // position.
    seq_ = {};
    tid_ = tid;
    if (!ref_) return;
    if (!ref_->has(name)) {
      if (!quiet) warn("[%s] the reference has no sequence \"%s\"; its reference bases are N\n", who, name);
      return;
    }
    const int64_t len = ref_->length(name);
    seq_ = ref_->fetch(name, 0, len);
    // The list may be shorter than tid or empty there; the checksum, a pass over the whole
    // sequence, is computed only when a header gives one to compare.
    if (static_cast<size_t>(tid) < md5s_.size() && !md5s_[static_cast<size_t>(tid)].empty()) {
      const std::string ours = sequence_md5(seq_.data(), len);
      for (const header_md5& h : md5s_[static_cast<size_t>(tid)])
        if (h.m5 != ours)
          fail(1,
               "[%s] %s: the header of %s gives the checksum M5:%s, but the sequence in the reference %s has M5:%s; "
               "the alignments were made against another build\n",
               who, name, h.file->c_str(), h.m5.c_str(), ref_->path().c_str(), ours.c_str());
    }
  }
  // The base at 0-based position p as fetched, or 'N' outside the sequence.
  char at(int64_t p) const { return seq_.at(p); }

 private:
  const reference* ref_;                              // or null: every base is 'N'
  const std::vector<std::vector<header_md5>>& md5s_;  // per tid of the first header
  int32_t tid_ = -1;
  ref_window seq_;
};

}  // namespace

struct position_capture::impl {
  impl(run_state& r, const pileup_config_t& c, const scan_files& f, message_limit& n, read_window* w, bool q)
      : rs(r),
        conf(c),
        files(f),
        no_site(n),
        window(w),
        quiet(q),
        progress(stderr),
        ref(c.ref ? &*c.ref : nullptr, f.md5s) {}
  // Held by reference, like conf, files and no_site, and ref points into conf: all of them must
  // outlive the capture object.
  run_state& rs;
  const pileup_config_t& conf;
  const scan_files& files;
  message_limit& no_site;  // a region wider than one base: its other positions
  read_window* window;
  bool quiet;  // the scan's messages were written by an earlier run
  progress_line progress;
  reference_buffer ref;
};

position_capture::position_capture(run_state& rs, const pileup_config_t& conf, const scan_files& files,
                                   message_limit& no_site, read_window* window, bool quiet)
    : impl_(std::make_unique<impl>(rs, conf, files, no_site, window, quiet)) {}
position_capture::~position_capture() = default;

read_window* position_capture::window() const { return impl_->window; }

void position_capture::progress(int32_t tid, int64_t pos) {
  impl& m = *impl_;
  if (!m.progress.due()) return;
  uint64_t reads = 0;
  // Summed only when a redraw is due, as the scan may call this very often.
  for (const auto& in : m.files.inputs) reads += in.reads.accepted;
  m.progress.draw(sam_hdr_tid2name(m.files.headers[0].get(), tid), pos, reads);
}

void position_capture::clear_progress() { impl_->progress.clear(); }

// What start hands to finish for one position. chr is the run's chromosome id, not the header's
// tid, and coor is 1-based.
struct position_capture::position {
  uint32_t chr;
  uint32_t coor;
  char ref_base;
  base_tally_t tally;
};

position_capture::position position_capture::start(int32_t tid, int64_t pos) {
  impl& m = *impl_;
  // Must precede the read of the reference base in the next statement, which would otherwise come
  // from the chromosome loaded before.
  m.ref.select(tid, sam_hdr_tid2name(m.files.headers[0].get(), tid), m.quiet);
  // The 0-based pos becomes a 1-based coordinate: pos 99 gives coor 100.
  return position{m.files.chr_of_tid[static_cast<size_t>(tid)], static_cast<uint32_t>(pos) + 1, m.ref.at(pos), {}};
}

void position_capture::finish(position& at, int64_t pos) {
  impl& m = *impl_;
  if (m.quiet && !m.rs.snvs.lookup(at.chr, at.coor)) return;  // told already
  // At either end of the chromosome one neighbour lies outside the sequence and is given as 'N'.
  CX_init_snv(m.rs, at.chr, at.coor, at.tally, upper_base(at.ref_base), upper_base(m.ref.at(pos - 1)),
              upper_base(m.ref.at(pos + 1)), &m.no_site);
}

void position_capture::capture(int32_t tid, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp) {
  run_state& rs = impl_->rs;
  const int32_t min_bq = impl_->conf.min_bq;
  const size_t n = impl_->files.inputs.size();
  position at = start(tid, pos);
  // With a window cd.i already holds the read's slot, so no key is built and no prefetch is
  // needed; this branch returns before the read table is touched.
  if (read_window* w = impl_->window) {
    for (size_t i = 0; i < n; ++i)
      for (int j = 0; j < n_plp[i]; ++j) {
        const bam_pileup1_t& e = plp[i][j];
        char base = entry_base(e);
        if (!base || !base_quality_passes(e, min_bq)) continue;
        const char strand = CX_tally_base(rs.PAIR, e.b->core.flag, base, at.ref_base, at.tally);
        w->observe(static_cast<uint32_t>(e.cd.i), strand, read_allele_t{at.coor, base, at.chr});
      }
    return finish(at, pos);
  }
  // The read table's slots are scattered over memory: ask for all of this
  // position's first, then capture.
  for (size_t i = 0; i < n; ++i)
    for (int j = 0; j < n_plp[i]; ++j) {
      // Built from the same name and serial as in the capture pass below, so that the slot fetched
      // is the slot used.
      read_key_buffer key;
      rs.reads.prefetch(read_key(query_name(plp[i][j].b), entry_serial(plp[i][j]), key));
    }
  for (size_t i = 0; i < n; ++i)
    for (int j = 0; j < n_plp[i]; ++j)
      if (base_quality_passes(plp[i][j], min_bq)) CX_pileup_seq(rs, plp[i][j], at.ref_base, at.tally, at.chr, at.coor);
  finish(at, pos);
}

// No base quality is tested here, so obs must hold only entries that are to count.
void position_capture::capture_bases(int32_t tid, int64_t pos, const observed_base* obs, size_t n, const char* names) {
  run_state& rs = impl_->rs;
  position at = start(tid, pos);
  // Both passes build their keys here, so they cannot drift apart; the caller supplies the buffer,
  // which has to outlive the key.
  const auto key = [&](size_t i, read_key_buffer& buf) {
    return read_key(std::string_view(names + obs[i].name_at, obs[i].name_len), obs[i].serial, buf);
  };
  for (size_t i = 0; i < n; ++i) {
    read_key_buffer buf;
    rs.reads.prefetch(key(i, buf));
  }
  for (size_t i = 0; i < n; ++i) {
    read_key_buffer buf;
    CX_count_base(rs, key(i, buf), obs[i].flag, obs[i].base, at.ref_base, at.tally, at.chr, at.coor);
  }
  finish(at, pos);
}

void position_capture::capture_slots(int32_t tid, int64_t pos, const window_base* obs, size_t n,
                                     const window_record* records) {
  run_state& rs = impl_->rs;
  // Dereferenced without a test: this method may be called only on a capture made with a window.
  read_window& w = *impl_->window;
  position at = start(tid, pos);
  for (size_t i = 0; i < n; ++i) {
    // A copy, because CX_tally_base rewrites '=' in place and obs is const.
    char base = obs[i].base;
    const window_record& x = records[obs[i].record];
    const char strand = CX_tally_base(rs.PAIR, x.flag, base, at.ref_base, at.tally);
    w.observe(x.slot, strand, read_allele_t{at.coor, base, at.chr});
  }
  finish(at, pos);
}

}  // namespace corvex
