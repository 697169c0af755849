#include "pileup.hpp"

#include <htslib/bgzf.h>
#include <htslib/cram.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "candidates.hpp"
#include "capture.hpp"
#include "error.hpp"
#include "progress.hpp"
#include "reference.hpp"
#include "run_state.hpp"
#include "samples.hpp"
#include "stream_scan.hpp"

namespace corvex {

namespace {

constexpr const char* who = "mpileup";

struct file_closer {
  void operator()(FILE* f) const noexcept { std::fclose(f); }
};

// Every file must name the same reference sequences in the same order as the
// first: records carry numeric reference ids, and positions are named and
// merged through the first file's header.
void require_same_references(const sam_hdr_t* first, const std::string& first_name, const sam_hdr_t* other,
                             const std::string& other_name) {
  const int n0 = sam_hdr_nref(first), n1 = sam_hdr_nref(other);
  for (int i = 0; i < std::max(n0, n1); ++i) {
    const char* a = i < n0 ? sam_hdr_tid2name(first, i) : nullptr;
    const char* b = i < n1 ? sam_hdr_tid2name(other, i) : nullptr;
    if (a && b && std::strcmp(a, b) == 0) continue;
    fail(1,
         "[%s] %s lists other reference sequences than %s: sequence %d is %s%s%s there and %s%s%s in %s; every input "
         "file must list the same ones in the same order\n",
         who, other_name.c_str(), first_name.c_str(), i + 1, b ? "\"" : "", b ? b : "missing", b ? "\"" : "",
         a ? "\"" : "", a ? a : "missing", a ? "\"" : "", first_name.c_str());
  }
}

// One chromosome of the reference at a time.
class reference_buffer {
 public:
  reference_buffer(const faidx_t* fai, progress_line& progress) : fai_(fai), progress_(progress) {}
  // Loads the sequence of tid (named name) unless it is loaded already; a
  // failed fetch leaves it empty.
  void select(int32_t tid, const char* name) {
    if (tid == tid_) return;
    seq_ = {};
    tid_ = tid;
    if (!fai_) return;
    if (!faidx_has_seq(fai_, name)) {
      progress_.clear();
      warn("[%s] the reference has no sequence \"%s\"; its reference bases are N\n", who, name);
      return;
    }
    hts_pos_t len = 0;
    hts_chars_ptr seq(faidx_fetch_seq64(fai_, name, 0, 2147483647, &len));
    if (seq) seq_ = ref_window(std::move(seq), 0, len);
  }
  // The base at 0-based position p as fetched, or 'N' outside the sequence.
  char at(int64_t p) const { return seq_.at(p); }

 private:
  const faidx_t* fai_;
  progress_line& progress_;  // cleared before a message
  int32_t tid_ = -1;
  ref_window seq_;
};

}  // namespace

void scan_failure(const std::vector<pileup_input_t>& inputs) {
  for (const pileup_input_t& in : inputs) {
    if (in.failure == pileup_input_t::unsorted)
      fail(1, "[%s] %s is not sorted by coordinate: a record at %s:%lld follows one at %s:%lld\n", who,
           in.name->c_str(), sam_hdr_tid2name(in.header, in.bad_tid), static_cast<long long>(in.bad_pos + 1),
           sam_hdr_tid2name(in.header, in.last_tid), static_cast<long long>(in.last_pos + 1));
    if (in.failure == pileup_input_t::read_error)
      fail(1, "[%s] error reading %s: the file is truncated or corrupt%s\n", who, in.name->c_str(),
           hts_get_format(in.file)->format == htsExactFormat::cram
               ? ", or the reference it was compressed against is missing or different (name it with -f)"
               : "");
  }
  fail(1, "[%s] the pile-up of the input files failed\n", who);
}

namespace {

// Only SAM, BAM and CRAM files hold alignments; an empty file fails later, on
// its header.
void require_alignment_file(htsFile* fp, const char* name) {
  const htsFormat* fmt = hts_get_format(fp);
  if (fmt->format == htsExactFormat::sam || fmt->format == htsExactFormat::bam ||
      fmt->format == htsExactFormat::cram || fmt->format == htsExactFormat::empty_format)
    return;
  const hts_chars_ptr what(hts_format_description(fmt));
  fail(1, "[%s] %s is not a SAM, BAM or CRAM file: it reads as %s\n", who, name, what ? what.get() : "other data");
}

// After the last record: whether a stream that cannot seek (a pipe) met its
// end-of-file marker; a file that can seek was checked when opened. (With
// decoding threads, a CRAM stream's missing marker goes unseen here.)
bool met_end_marker(htsFile* fp) {
  if (fp->format.format == htsExactFormat::cram) return cram_eof(fp->fp.cram) != 2;
  return fp->format.compression != bgzf || !fp->fp.bgzf->no_eof_block;
}

}  // namespace

bool region_cursor::covers(uint32_t chr, int64_t beg, int64_t end) {
  if (chr != chr_ || beg < last_) {
    chr_ = chr;
    list_ = chr < regions_->lists.size() ? &regions_->lists[chr] : nullptr;
    next_ = 0;
    max_end_ = 0;
  }
  last_ = beg;
  if (!list_) return false;
  const std::vector<uint64_t>& iv = list_->intervals;
  for (; next_ < iv.size() && static_cast<int64_t>(iv[next_] >> 32) <= beg; ++next_)
    max_end_ = std::max<int64_t>(max_end_, static_cast<uint32_t>(iv[next_]));
  // One that starts at or before beg and ends after it, or one that starts inside.
  return max_end_ > beg || (next_ < iv.size() && static_cast<int64_t>(iv[next_] >> 32) < end);
}

std::vector<uint32_t> candidate_ids(const run_state& rs, const sam_hdr_t* h) {
  std::vector<uint32_t> ids(static_cast<size_t>(std::max(0, sam_hdr_nref(h))), no_id);
  for (size_t t = 0; t < ids.size(); ++t) {
    const uint32_t id = rs.chroms.find(sam_hdr_tid2name(h, static_cast<int>(t)));
    ids[t] = id < rs.snvis.size() ? id : no_id;
  }
  return ids;
}

std::string errno_line(int err_no, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = "corvex: " + vformat(fmt, ap);
  va_end(ap);
  return s + ": " + std::strerror(err_no) + "\n";
}

void print_error_errno(const char* fmt, ...) {
  const int err_no = errno;
  va_list ap;
  va_start(ap, fmt);
  const std::string s = "corvex: " + vformat(fmt, ap) + ": " + std::strerror(err_no) + "\n";
  va_end(ap);
  std::fputs(s.c_str(), stderr);
}

void CX_mpileup_init(run_state& rs, pileup_config_t& conf) {
  conf.min_mq = 0;
  conf.flags = pileup_config_t::skip_improper_pairs | pileup_config_t::detect_overlaps | 0x10;
  conf.min_bq = -1;
  conf.max_depth = 250;
  conf.use_engine = rs.settings.pileup_engine;
  // Records read through an index skip the ones outside every candidate
  // region, whose reasons the run's facts count.
  conf.index_jumps = !rs.settings.stats;
  conf.range_threads = rs.settings.threads;
  conf.filter_mask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;
  if (const auto& ref = rs.settings.fasta_ref) {
    conf.ref_index.reset(fai_load(ref->c_str()));
    if (conf.ref_index) conf.ref_path = *ref;
  }
  const std::string& list = *rs.settings.positions;
  try {
    conf.regions = bed_read(rs, list);
  } catch (fatal_error& e) {
    if (e.err_no != 0) e.message += errno_line(e.err_no, "Could not read file \"%s\"", list.c_str());
    throw;
  }
}

std::vector<std::string> read_file_list(const std::string& path) {
  std::unique_ptr<FILE, file_closer> f(std::fopen(path.c_str(), "r"));
  if (!f) fail(1, "%s: %s\n", path.c_str(), std::strerror(errno));
  std::vector<std::string> names;
  char buf[1024];
  std::string line;  // a name may be longer than the buffer
  while (std::fgets(buf, sizeof buf, f.get())) {
    line += buf;
    if (!line.empty() && line.back() != '\n' && !std::feof(f.get())) continue;
    size_t len = line.size();
    while (len > 0 && std::isspace(static_cast<unsigned char>(line[len - 1]))) --len;
    std::string name(line, 0, len);
    line.clear();
    if (len == 0) continue;
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
      if (std::all_of(name.begin(), name.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)); }))
        fail(1, "The file list \"%s\" appears broken, could not locate: %s\n", path.c_str(), name.c_str());
      fail(1, "Does the file \"%s\" really contain a list of files and do all exist?\n", path.c_str());
    }
    names.push_back(std::move(name));
  }
  if (std::ferror(f.get())) fail(1, "%s: %s\n", path.c_str(), std::strerror(errno));
  if (names.empty()) fail(1, "No files read from %s\n", path.c_str());
  return names;
}

int mplp_func(void* data, bam1_t* b) {
  pileup_input_t& in = *static_cast<pileup_input_t*>(data);
  const pileup_config_t& conf = *in.config;
  for (;;) {
    const int ret = in.itr ? sam_itr_next(in.file, in.itr, b) : sam_read1(in.file, in.header, b);
    if (ret < 0) {
      if (ret < -1) in.failure = pileup_input_t::read_error;
      return ret;
    }
    const bam1_core_t& c = b->core;
    if (c.tid < 0 || (c.flag & BAM_FUNMAP)) {
      ++in.skipped[skip_unmapped];
      continue;
    }
    if (static_cast<size_t>(c.tid) >= in.chr_of_tid->size()) {
      in.failure = pileup_input_t::read_error;
      return -2;
    }
    if (c.tid < in.last_tid || (c.tid == in.last_tid && c.pos < in.last_pos)) {
      in.failure = pileup_input_t::unsorted;
      in.bad_tid = c.tid;
      in.bad_pos = c.pos;
      return -2;
    }
    in.last_tid = c.tid;
    in.last_pos = c.pos;
    if (const uint32_t out = c.flag & conf.filter_mask) {
      ++in.skipped[out & BAM_FSECONDARY ? skip_secondary : out & BAM_FQCFAIL ? skip_qcfail : skip_duplicate];
      continue;
    }
    const uint32_t chr = (*in.chr_of_tid)[static_cast<size_t>(c.tid)];
    if (!in.read_regions.covers(chr, c.pos, bam_endpos(b))) {
      ++in.skipped[skip_outside_candidates];
      continue;
    }
    if ((conf.flags & pileup_config_t::skip_improper_pairs) && (c.flag & BAM_FPAIRED) && !(c.flag & BAM_FPROPER_PAIR)) {
      ++in.skipped[skip_improper_pair];
      continue;
    }
    ++in.accepted;
    return ret;
  }
}

namespace {

// Opens and checks every file, shares the decoding threads and matches the
// headers against the first file's.
void open_scan_files(run_state& rs, const pileup_config_t& conf, const std::vector<std::string>& files,
                     scan_files& sf) {
  sample_map_t samples;
  const size_t n = files.size();
  if (rs.settings.threads > 0) {
    sf.pool.reset(hts_tpool_init(rs.settings.threads));
    if (!sf.pool) fail(1, "[%s] cannot start %d decoding threads\n", who, rs.settings.threads);
    sf.shared_pool.pool = sf.pool.get();
  }
  sf.fps.resize(n);
  sf.headers.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const char* name = files[i].c_str();
    errno = 0;
    sf.fps[i].reset(hts_open(name, "rb"));
    if (!sf.fps[i])
      fail(1, "[%s] failed to open %s: %s\n", who, name,
           errno == ENOEXEC ? "not a SAM, BAM or CRAM file" : std::strerror(errno ? errno : EINVAL));
    require_alignment_file(sf.fps[i].get(), name);
    // A compressed file cut at a block boundary reads without error: only its
    // missing end-of-file marker tells.
    if (hts_check_EOF(sf.fps[i].get()) == 0)
      fail(1, "[%s] %s has no end-of-file marker: the file is truncated\n", who, name);
    if (sf.shared_pool.pool && hts_set_opt(sf.fps[i].get(), HTS_OPT_THREAD_POOL, &sf.shared_pool) != 0)
      fail(1, "[%s] cannot share the decoding threads with %s\n", who, name);
    // CRAM need not decode the auxiliary fields: nothing here reads them.
    if (hts_get_format(sf.fps[i].get())->format == cram)
      hts_set_opt(sf.fps[i].get(), CRAM_OPT_REQUIRED_FIELDS,
                  SAM_QNAME | SAM_FLAG | SAM_RNAME | SAM_POS | SAM_MAPQ | SAM_CIGAR | SAM_RNEXT | SAM_PNEXT |
                      SAM_TLEN | SAM_SEQ | SAM_QUAL);
    if (conf.ref_path && hts_set_fai_filename(sf.fps[i].get(), conf.ref_path->c_str()) != 0)
      fail(1, "[%s] cannot use the reference %s for %s\n", who, conf.ref_path->c_str(), name);
    sf.headers[i].reset(sam_hdr_read(sf.fps[i].get()));
    if (!sf.headers[i]) fail(1, "[%s] fail to read the header of %s\n", who, name);
    if (i > 0) require_same_references(sf.headers[0].get(), files[0], sf.headers[i].get(), files[i]);
    bam_smpl_add(samples, files[i], sam_hdr_str(sf.headers[i].get()));
  }
  warn("[%s] %d samples in %d input files\n", who, samples.count(), static_cast<int>(n));

  const sam_hdr_t* first = sf.headers[0].get();
  sf.chr_of_tid = candidate_ids(rs, first);
  const std::vector<uint32_t>& ids = sf.chr_of_tid;
  if (!rs.snvis.empty() && std::all_of(ids.begin(), ids.end(), [](uint32_t id) { return id == no_id; }))
    warn(
        "[%s] none of the candidate list's chromosomes (such as \"%s\") is named in the header of %s%s%s%s; no "
        "read will be counted\n",
        who, rs.chroms.name(0).c_str(), files[0].c_str(), ids.empty() ? "" : " (which names \"",
        ids.empty() ? "" : sam_hdr_tid2name(first, 0), ids.empty() ? "" : "\", ...)");

  sf.inputs.reserve(n);  // the callbacks keep their addresses
  for (size_t i = 0; i < n; ++i)
    sf.inputs.emplace_back(files[i], sf.fps[i].get(), sf.headers[i].get(), conf, sf.chr_of_tid);
}

// The reference scan: htslib's pile-up engine steps through every covered
// position of every file; positions in candidate regions are captured.
void engine_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture) {
  const size_t n = sf.inputs.size();
  std::vector<void*> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = &sf.inputs[i];
  mplp_ptr iter(bam_mplp_init(static_cast<int>(n), mplp_func, data.data()));
  if (!iter) throw std::bad_alloc();
  if (conf.flags & pileup_config_t::detect_overlaps) bam_mplp_init_overlaps(iter.get());
  bam_mplp_set_maxcnt(iter.get(), conf.max_depth);

  region_cursor in_regions(conf.regions);
  std::vector<int> n_plp(n);
  std::vector<const bam_pileup1_t*> plp(n);
  int tid = -1, ret;
  hts_pos_t pos = -1;
  while ((ret = bam_mplp64_auto(iter.get(), &tid, &pos, n_plp.data(), plp.data())) > 0) {
    if (tid < 0) continue;
    capture.progress(tid, pos);
    if (!in_regions.covers(sf.chr_of_tid[static_cast<size_t>(tid)], pos, pos + 1)) continue;
    capture.capture(tid, pos, n_plp.data(), plp.data());
  }
  capture.clear_progress();
  if (ret < 0) scan_failure(sf.inputs);
}

}  // namespace

struct position_capture::impl {
  impl(run_state& r, const pileup_config_t& conf, const scan_files& f)
      : rs(r), files(f), progress(stderr), ref(conf.ref_index.get(), progress) {}
  run_state& rs;
  const scan_files& files;
  progress_line progress;
  reference_buffer ref;
};

position_capture::position_capture(run_state& rs, const pileup_config_t& conf, const scan_files& files)
    : impl_(std::make_unique<impl>(rs, conf, files)) {}
position_capture::~position_capture() = default;

void position_capture::progress(int32_t tid, int64_t pos) {
  impl& m = *impl_;
  if (!m.progress.due()) return;
  uint64_t reads = 0;
  for (const auto& in : m.files.inputs) reads += in.accepted;
  m.progress.draw(sam_hdr_tid2name(m.files.headers[0].get(), tid), pos, reads);
}

void position_capture::clear_progress() { impl_->progress.clear(); }

struct position_capture::position {
  uint32_t chr;
  uint32_t coor;
  char ref_base;
  base_tally_t tally;
};

position_capture::position position_capture::start(int32_t tid, int64_t pos) {
  impl& m = *impl_;
  m.ref.select(tid, sam_hdr_tid2name(m.files.headers[0].get(), tid));
  return position{m.files.chr_of_tid[static_cast<size_t>(tid)], static_cast<uint32_t>(pos) + 1, m.ref.at(pos), {}};
}

void position_capture::finish(position& at, int64_t pos) {
  impl& m = *impl_;
  if (m.progress.enabled() && !m.rs.snvs.lookup(at.chr, at.coor)) m.progress.clear();  // a message follows
  CX_init_snv(m.rs, at.chr, at.coor, at.tally, upper_base(at.ref_base), upper_base(m.ref.at(pos - 1)),
              upper_base(m.ref.at(pos + 1)));
}

void position_capture::capture(int32_t tid, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp) {
  run_state& rs = impl_->rs;
  const size_t n = impl_->files.inputs.size();
  position at = start(tid, pos);
  // The read table's slots are scattered over memory: ask for all of this
  // position's first, then capture.
  for (size_t i = 0; i < n; ++i)
    for (int j = 0; j < n_plp[i]; ++j) rs.reads.prefetch(query_name(plp[i][j].b));
  for (size_t i = 0; i < n; ++i)
    for (int j = 0; j < n_plp[i]; ++j) CX_pileup_seq(rs, plp[i][j], at.ref_base, at.tally, at.chr, at.coor);
  finish(at, pos);
}

void position_capture::capture_bases(int32_t tid, int64_t pos, const observed_base* obs, size_t n, const char* names) {
  run_state& rs = impl_->rs;
  position at = start(tid, pos);
  for (size_t i = 0; i < n; ++i) rs.reads.prefetch(std::string_view(names + obs[i].name_at, obs[i].name_len));
  for (size_t i = 0; i < n; ++i)
    CX_count_base(rs, std::string_view(names + obs[i].name_at, obs[i].name_len), obs[i].flag, obs[i].base,
                  at.ref_base, at.tally, at.chr, at.coor);
  finish(at, pos);
}

int mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files) {
  if (files.empty()) fail(1, "[%s] no input file/data given\n", who);
  scan_files sf;
  open_scan_files(rs, conf, files, sf);
  {
    position_capture capture(rs, conf, sf);
    if (conf.use_engine)
      engine_scan(conf, sf, capture);
    else
      stream_scan(conf, sf, capture);
  }
  rs.facts.reads_skipped.clear();
  for (int r = 0; r < skip_reasons; ++r) {
    uint64_t total = 0;
    for (const auto& in : sf.inputs) total += in.skipped[r];
    rs.facts.reads_skipped.emplace_back(skip_reason_names[r], total);
  }
  for (const auto& in : sf.inputs) rs.facts.reads_accepted += in.accepted;
  for (size_t i = 0; i < files.size(); ++i)
    if (!met_end_marker(sf.fps[i].get()))
      fail(1, "[%s] %s has no end-of-file marker: the file is truncated\n", who, files[i].c_str());
  return 0;
}

}  // namespace corvex
