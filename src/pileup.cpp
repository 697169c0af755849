#include "pileup.hpp"

#include <htslib/bgzf.h>
#include <htslib/cram.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "candidates.hpp"
#include "capture.hpp"
#include "error.hpp"
#include "index_file.hpp"
#include "progress.hpp"
#include "reference.hpp"
#include "region_option.hpp"
#include "run_state.hpp"
#include "samples.hpp"
#include "bam_scan.hpp"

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

// The MD5 checksum of a sequence as headers give it (M5): of its bases in
// upper case, in lower-case hex.
std::string sequence_md5(const char* seq, int64_t len) {
  md5_ptr ctx(hts_md5_init());
  if (!ctx) throw std::bad_alloc();
  char chunk[1 << 16];
  for (int64_t at = 0; at < len;) {
    const int64_t n = std::min<int64_t>(len - at, sizeof chunk);
    for (int64_t k = 0; k < n; ++k) chunk[k] = upper_base(seq[at + k]);
    hts_md5_update(ctx.get(), chunk, static_cast<unsigned long>(n));
    at += n;
  }
  unsigned char digest[16];
  hts_md5_final(digest, ctx.get());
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
    if (tid == tid_) return;
    seq_ = {};
    tid_ = tid;
    if (!ref_) return;
    if (!ref_->has(name)) {
      if (!quiet) warn("[%s] the reference has no sequence \"%s\"; its reference bases are N\n", who, name);
      return;
    }
    const int64_t len = ref_->length(name);
    seq_ = ref_->fetch(name, 0, len);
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
  const reference* ref_;                             // or null: every base is 'N'
  const std::vector<std::vector<header_md5>>& md5s_;  // per tid of the first header
  int32_t tid_ = -1;
  ref_window seq_;
};

// Every header sequence that names a candidate chromosome must have the
// reference's length: the same names with other lengths are another build.
// Returns, per tid, the M5 checksums the headers give, for the reference
// buffer to compare.
std::vector<std::vector<header_md5>> require_same_build(const reference& ref,
                                                        const std::vector<sam_hdr_ptr>& headers,
                                                        const std::vector<std::string>& files,
                                                        const std::vector<uint32_t>& chr_of_tid) {
  std::vector<std::vector<header_md5>> md5s(chr_of_tid.size());
  kstring_t ks = KS_INITIALIZE;
  for (size_t t = 0; t < chr_of_tid.size(); ++t) {
    if (chr_of_tid[t] == no_id) continue;
    const char* name = sam_hdr_tid2name(headers[0].get(), static_cast<int>(t));
    if (!ref.has(name)) continue;
    const int64_t ref_len = ref.length(name);
    for (size_t i = 0; i < headers.size(); ++i) {
      const int64_t len = sam_hdr_tid2len(headers[i].get(), static_cast<int>(t));
      if (len != ref_len) {
        ks_free(&ks);
        fail(1,
             "[%s] %s is %lld bases long in the header of %s but %lld in the reference %s; the alignments were made "
             "against another build\n",
             who, name, static_cast<long long>(len), files[i].c_str(), static_cast<long long>(ref_len),
             ref.path().c_str());
      }
      if (sam_hdr_find_tag_id(headers[i].get(), "SQ", "SN", name, "M5", &ks) == 0 && ks.l > 0) {
        std::string m5(ks.s, ks.l);
        for (char& c : m5) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        md5s[t].push_back(header_md5{&files[i], std::move(m5)});
      }
    }
  }
  ks_free(&ks);
  return md5s;
}

// The candidate chromosomes that the first header does not name: one line
// with their count and the first five.
void report_missing_chromosomes(const run_state& rs, const sam_hdr_t* first, const std::string& first_name) {
  std::string names;
  uint32_t missing = 0;
  for (uint32_t id = 0; id < rs.snvis.size(); ++id) {
    if (rs.snvis[id].bins.empty() || sam_hdr_name2tid(const_cast<sam_hdr_t*>(first), rs.chroms.name(id).c_str()) >= 0)
      continue;
    if (++missing <= 5) names += (names.empty() ? "" : ", ") + rs.chroms.name(id);
  }
  if (missing == 0) return;
  size_t with_sites = 0;
  for (const chrom_t& c : rs.snvis) with_sites += !c.bins.empty();
  warn("[%s] candidate chromosomes not named in the header of %s: %u of %zu (%s%s); their sites get no reads\n", who,
       first_name.c_str(), missing, with_sites, names.c_str(), missing > 5 ? ", ..." : "");
}

// Different sample names in the read groups: one line naming them.
void report_pooled_samples(const sample_map_t& samples) {
  std::string names;
  int n = 0;
  for (int i = 0; i < samples.count(); ++i) {
    if (!samples.named_by_read_group[static_cast<size_t>(i)]) continue;
    if (++n <= 10) names += (names.empty() ? "SM:" : ", SM:") + samples.names[static_cast<size_t>(i)];
  }
  if (n < 2) return;
  warn("[%s] the read groups name %d samples (%s%s); their reads are pooled into one table\n", who, n, names.c_str(),
       n > 10 ? ", ..." : "");
}

}  // namespace

namespace {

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
    if (in.failure == pileup_input_t::unsorted)
      fail(1, "[%s] %s is not sorted by coordinate: a record at %s:%lld follows one at %s:%lld\n", who,
           in.name->c_str(), sam_hdr_tid2name(in.header, in.bad_tid), static_cast<long long>(in.bad_pos) + 1,
           sam_hdr_tid2name(in.header, in.last_tid), static_cast<long long>(in.last_pos) + 1);
    if (in.failure == pileup_input_t::read_error) {
      throw_if_out_of_memory(in.read_errno);
      if (memory_is_short() ||
          (in.config->range_threads > 0 && (reads_whole_on_one_thread(*in.name, *in.config) || memory_is_short())))
        throw std::bad_alloc();
    }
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
// end-of-file marker; a file that can seek was checked when opened.
bool met_end_marker(htsFile* fp, sam_hdr_t* header) {
  if (fp->format.format == htsExactFormat::cram) {
    // With decoding threads the reader knows whether the stream ended on its
    // end-of-file container only once it is asked past the end a second time.
    bam1_ptr b(bam_init1());
    if (!b) throw std::bad_alloc();
    if (sam_read1(fp, header, b.get()) != -1) return false;
    return cram_eof(fp->fp.cram) != 2;
  }
  return fp->format.compression != bgzf || !fp->fp.bgzf->no_eof_block;
}

}  // namespace

std::vector<uint32_t> candidate_ids(const run_state& rs, const sam_hdr_t* h) {
  std::vector<uint32_t> ids(static_cast<size_t>(std::max(0, sam_hdr_nref(h))), no_id);
  for (size_t t = 0; t < ids.size(); ++t) {
    const uint32_t id = rs.chroms.find(sam_hdr_tid2name(h, static_cast<int>(t)));
    ids[t] = id < rs.snvis.size() ? id : no_id;
  }
  return ids;
}

void CX_mpileup_init(run_state& rs, pileup_config_t& conf) {
  const run_settings& set = rs.settings;
  conf.min_mq = set.min_mapping_quality;
  conf.flags = pileup_config_t::skip_improper_pairs | pileup_config_t::detect_overlaps;
  conf.min_bq = set.min_base_quality;
  conf.max_depth = set.max_depth_per_file > 0 ? set.max_depth_per_file : INT32_MAX;
  conf.filter_mask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP;
  if (set.skip_supplementary) conf.filter_mask |= BAM_FSUPPLEMENTARY;
  conf.use_engine = set.pileup_engine;
  // Reading through an index leaves out records outside every candidate
  // region: the run's facts and the pairing check then count the records read,
  // and the facts say so.
  conf.index_jumps = true;
  conf.range_threads = set.threads;
  if (const auto& ref = set.fasta_ref) {
    conf.ref.emplace(open_reference(*ref));
    conf.ref_path = *ref;
  } else {
    warn("[%s] no reference given (-f); every reference base is N\n", who);
  }
  const std::string& list = *set.positions;
  try {
    conf.regions = bed_read(rs, list);
  } catch (fatal_error& e) {
    if (e.err_no != 0) e.message += format("corvex: Could not read file \"%s\": %s\n", list.c_str(), std::strerror(e.err_no));
    throw;
  }
  restrict_to_region_options(conf.regions, rs.chroms, set.regions);
  if (conf.ref_path) check_reference_layout(*conf.ref_path, rs);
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

bool scan_files::read_whole_files() const {
  if (read_through_index) return false;
  return std::none_of(inputs.begin(), inputs.end(), [](const pileup_input_t& in) { return in.nothing_to_read; }) &&
         std::none_of(region_iterators.begin(), region_iterators.end(), [](const hts_itr_ptr& it) { return !!it; });
}

int mplp_func(void* data, bam1_t* b) {
  pileup_input_t& in = *static_cast<pileup_input_t*>(data);
  const pileup_config_t& conf = *in.config;
  for (;;) {
    if (in.nothing_to_read) return -1;
    const int ret = in.iter ? sam_itr_next(in.file, in.iter, b) : sam_read1(in.file, in.header, b);
    if (ret < 0) {
      if (ret < -1) {
        in.failure = pileup_input_t::read_error;
        in.read_errno = errno;
      }
      return ret;
    }
    const bam1_core_t& c = b->core;
    const bool counted = c.pos >= in.count_from && c.pos < in.count_to;
    if (c.tid < 0 || (c.flag & BAM_FUNMAP)) {
      in.skipped[skip_unmapped] += counted;
      continue;
    }
    in.mapped += counted;
    in.paired += counted && (c.flag & BAM_FPAIRED) != 0;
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
    const uint32_t chr = (*in.chr_of_tid)[static_cast<size_t>(c.tid)];
    const skip_reason why =
        read_skip_reason(c, conf, [&] { return in.read_regions.covers(chr, c.pos, bam_endpos(b)); });
    if (why != skip_reasons) {
      in.skipped[why] += counted;
      continue;
    }
    in.accepted += counted;
    in.supplementary += counted && (c.flag & BAM_FSUPPLEMENTARY) != 0;
    return ret;
  }
}

int number_unnamed(void* data, const bam1_t* b, bam_pileup_cd* cd) {
  const pileup_input_t& in = *static_cast<const pileup_input_t*>(data);
  cd->i = in.unnamed && query_name(b) == "*" ? static_cast<int64_t>(++*in.unnamed) : 0;
  return 0;
}

namespace {

// The note on chromosome names: the candidate chromosomes the first header
// does not name, and a line of its own when it names none of them.
void note_chromosome_names(const run_state& rs, const sam_hdr_t* first, const std::string& first_name,
                           const std::vector<uint32_t>& chr_of_tid) {
  report_missing_chromosomes(rs, first, first_name);
  if (!rs.snvis.empty() && std::all_of(chr_of_tid.begin(), chr_of_tid.end(), [](uint32_t id) { return id == no_id; }))
    warn(
        "[%s] none of the candidate list's chromosomes (such as \"%s\") is named in the header of %s%s%s%s; no "
        "read will be counted\n",
        who, rs.chroms.name(0).c_str(), first_name.c_str(), chr_of_tid.empty() ? "" : " (which names \"",
        chr_of_tid.empty() ? "" : sam_hdr_tid2name(first, 0), chr_of_tid.empty() ? "" : "\", ...)");
}

// With -r, every file with an index is read over the regions only.
void open_region_iterators(const run_state& rs, const std::vector<std::string>& files, scan_files& sf) {
  const size_t n = files.size();
  sf.region_indexes.resize(n);
  sf.region_iterators.resize(n);
  if (!rs.settings.regions.empty()) {
    for (size_t i = 0; i < n; ++i) {
      if (sf.index_names[i].empty()) continue;
      errno = 0;
      sf.region_indexes[i].reset(sam_index_load2(sf.fps[i].get(), files[i].c_str(), sf.index_names[i].c_str()));
      if (!sf.region_indexes[i]) throw_if_out_of_memory(errno);
      if (!sf.region_indexes[i]) continue;
      std::vector<std::string> texts;
      for (const region_option_t& r : rs.settings.regions)
        if (sam_hdr_name2tid(sf.headers[i].get(), r.chr.c_str()) >= 0) texts.push_back(region_text(r));
      if (texts.empty()) {
        sf.inputs[i].nothing_to_read = true;
        continue;
      }
      std::vector<char*> list;
      list.reserve(texts.size());
      for (std::string& t : texts) list.push_back(t.data());
      sf.region_iterators[i].reset(sam_itr_regarray(sf.region_indexes[i].get(), sf.headers[i].get(), list.data(),
                                                    static_cast<unsigned>(list.size())));
      if (!sf.region_iterators[i]) throw_if_out_of_memory(errno);
      if (!sf.region_iterators[i])
        fail(1, "[%s] cannot read %s through its index over the -r regions\n", who, files[i].c_str());
      sf.inputs[i].iter = sf.region_iterators[i].get();
    }
  }
}

// Opens and checks every file, shares the decoding threads, matches the
// headers against the first file's and the reference, and with -r sets up the
// index iterators over the regions.
// Opened again (index_names given: those found the first time), the files
// are checked as before, silently.
void open_scan_files(run_state& rs, const pileup_config_t& conf, const std::vector<std::string>& files,
                     scan_files& sf, const std::vector<std::string>* index_names = nullptr) {
  const bool quiet = index_names != nullptr;
  sample_map_t samples;
  const size_t n = files.size();
  if (rs.settings.threads > 0) {
    sf.pool.reset(hts_tpool_init(rs.settings.threads));
    if (!sf.pool) {
      throw_if_out_of_memory(errno, true);
      fail(1, "[%s] cannot start %d decoding threads\n", who, rs.settings.threads);
    }
    sf.shared_pool.pool = sf.pool.get();
  }
  sf.fps.resize(n);
  sf.headers.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const char* name = files[i].c_str();
    errno = 0;
    sf.fps[i].reset(hts_open(name, "rb"));
    if (!sf.fps[i]) throw_if_out_of_memory(errno);
    if (!sf.fps[i])
      fail(1, "[%s] failed to open %s: %s\n", who, name,
           errno == ENOEXEC ? "not a SAM, BAM or CRAM file" : std::strerror(errno ? errno : EINVAL));
    require_alignment_file(sf.fps[i].get(), name);
    // A compressed file cut at a block boundary reads without error: only its
    // missing end-of-file marker tells.
    if (hts_check_EOF(sf.fps[i].get()) == 0)
      fail(1, "[%s] %s has no end-of-file marker: the file is truncated\n", who, name);
    // htslib starts a reader thread for the file and does not check that it
    // started (the header read would then wait for it for ever): a thread that
    // cannot be started here throws, as running out of memory, and one that
    // can leaves its stack for the reader's.
    if (sf.shared_pool.pool) std::thread([] {}).join();
    if (sf.shared_pool.pool && hts_set_opt(sf.fps[i].get(), HTS_OPT_THREAD_POOL, &sf.shared_pool) != 0)
      fail(1, "[%s] cannot share the decoding threads with %s\n", who, name);
    // CRAM need not decode the auxiliary fields but for the read window's SA tags.
    if (hts_get_format(sf.fps[i].get())->format == cram) hts_set_opt(sf.fps[i].get(), CRAM_OPT_REQUIRED_FIELDS, cram_fields(conf));
    if (conf.ref_path && hts_set_fai_filename(sf.fps[i].get(), conf.ref_path->c_str()) != 0)
      fail(1, "[%s] cannot use the reference %s for %s\n", who, conf.ref_path->c_str(), name);
    errno = 0;
    sf.headers[i].reset(sam_hdr_read(sf.fps[i].get()));
    if (!sf.headers[i]) throw_if_out_of_memory(errno);
    if (!sf.headers[i]) fail(1, "[%s] fail to read the header of %s\n", who, name);
    // htslib parses the header lines only when asked, and a decoding thread
    // asks at once: a malformed one must fail the same way at every -@.
    errno = 0;
    if (sam_hdr_count_lines(sf.headers[i].get(), "SQ") < 0) throw_if_out_of_memory(errno);
    if (sam_hdr_count_lines(sf.headers[i].get(), "SQ") < 0) fail(1, "[%s] the header of %s is malformed\n", who, name);
    if (i > 0) require_same_references(sf.headers[0].get(), files[0], sf.headers[i].get(), files[i]);
    bam_smpl_add(samples, files[i], sam_hdr_str(sf.headers[i].get()));
  }
  if (!quiet) {
    warn("[%s] %d samples in %d input files\n", who, samples.count(), static_cast<int>(n));
    report_pooled_samples(samples);
  }

  const sam_hdr_t* first = sf.headers[0].get();
  sf.chr_of_tid = candidate_ids(rs, first);
  const std::vector<uint32_t>& chr_of_tid = sf.chr_of_tid;
  if (!quiet) {
    note_chromosome_names(rs, first, files[0], chr_of_tid);
    check_region_chromosomes(
        rs.settings.regions,
        [&](const std::string& c) { return sam_hdr_name2tid(sf.headers[0].get(), c.c_str()) >= 0; },
        "the header of " + files[0], sam_hdr_nref(first) > 0 ? sam_hdr_tid2name(first, 0) : "");
  }

  if (conf.ref) sf.md5s = require_same_build(*conf.ref, sf.headers, files, chr_of_tid);

  sf.inputs.reserve(n);  // the callbacks keep their addresses
  for (size_t i = 0; i < n; ++i) {
    sf.inputs.emplace_back(files[i], sf.fps[i].get(), sf.headers[i].get(), conf, chr_of_tid);
    sf.inputs.back().unnamed = &sf.unnamed;
  }
  // The index of every file, where a scan may read through one.
  sf.index_names.assign(n, std::string());
  if (index_names) {
    sf.index_names = *index_names;
  } else if (!rs.settings.regions.empty() || conf.index_jumps) {
    std::vector<int> tids;
    for (size_t t = 0; t < chr_of_tid.size(); ++t)
      if (chr_of_tid[t] != no_id) tids.push_back(static_cast<int>(t));
    for (size_t i = 0; i < n; ++i)
      if (files[i] != "-")
        sf.index_names[i] = usable_index(files[i], sf.headers[i].get(), tids, conf.ref_path ? &*conf.ref_path : nullptr);
  }
  open_region_iterators(rs, files, sf);
}

// The reference scan: htslib's pile-up engine steps through every covered
// position of every file; positions in candidate regions are captured.
void engine_scan(const pileup_config_t& conf, scan_files& sf, position_capture& capture) {
  const size_t n = sf.inputs.size();
  std::vector<void*> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = &sf.inputs[i];
  mplp_ptr iter(bam_mplp_init(static_cast<int>(n), mplp_func, data.data()));
  if (!iter) throw std::bad_alloc();
  bam_mplp_constructor(iter.get(), number_unnamed);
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
  impl(run_state& r, const pileup_config_t& c, const scan_files& f, message_limit& n, read_window* w, bool q)
      : rs(r),
        conf(c),
        files(f),
        no_site(n),
        window(w),
        quiet(q),
        progress(stderr),
        ref(c.ref ? &*c.ref : nullptr, f.md5s) {}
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
  m.ref.select(tid, sam_hdr_tid2name(m.files.headers[0].get(), tid), m.quiet);
  return position{m.files.chr_of_tid[static_cast<size_t>(tid)], static_cast<uint32_t>(pos) + 1, m.ref.at(pos), {}};
}

void position_capture::finish(position& at, int64_t pos) {
  impl& m = *impl_;
  if (m.quiet && !m.rs.snvs.lookup(at.chr, at.coor)) return;  // told already
  CX_init_snv(m.rs, at.chr, at.coor, at.tally, upper_base(at.ref_base), upper_base(m.ref.at(pos - 1)),
              upper_base(m.ref.at(pos + 1)), &m.no_site);
}

void position_capture::capture(int32_t tid, int64_t pos, const int* n_plp, const bam_pileup1_t* const* plp) {
  run_state& rs = impl_->rs;
  const int32_t min_bq = impl_->conf.min_bq;
  const size_t n = impl_->files.inputs.size();
  position at = start(tid, pos);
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
      read_key_buffer key;
      rs.reads.prefetch(read_key(query_name(plp[i][j].b), entry_serial(plp[i][j]), key));
    }
  for (size_t i = 0; i < n; ++i)
    for (int j = 0; j < n_plp[i]; ++j)
      if (base_quality_passes(plp[i][j], min_bq)) CX_pileup_seq(rs, plp[i][j], at.ref_base, at.tally, at.chr, at.coor);
  finish(at, pos);
}

void position_capture::capture_bases(int32_t tid, int64_t pos, const observed_base* obs, size_t n, const char* names) {
  run_state& rs = impl_->rs;
  position at = start(tid, pos);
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
  read_window& w = *impl_->window;
  position at = start(tid, pos);
  for (size_t i = 0; i < n; ++i) {
    char base = obs[i].base;
    const window_record& x = records[obs[i].record];
    const char strand = CX_tally_base(rs.PAIR, x.flag, base, at.ref_base, at.tally);
    w.observe(x.slot, strand, read_allele_t{at.coor, base, at.chr});
  }
  finish(at, pos);
}

namespace {

// Whether every file can be read a second time: named regular files, not
// standard input or a pipe.
bool readable_twice(const std::vector<std::string>& files) {
  return std::all_of(files.begin(), files.end(), [](const std::string& name) {
    struct stat st;
    return name != "-" && stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  });
}

void report_window(const read_window& w) {
  const window_stats& x = w.stats();
  warn("[timing] read window: %llu reads, %llu handed to the pair stage; at most %zu reads in the window at once "
       "(%zu bytes); %llu waited past their own records (the longest %llu positions, %llu for another chromosome); "
       "%zu keys handed over, kept in %zu bytes; the scan waited %.3f s for the pair stage\n",
       static_cast<unsigned long long>(x.reads), static_cast<unsigned long long>(x.handed), x.most_live,
       x.most_bytes, static_cast<unsigned long long>(x.waited), static_cast<unsigned long long>(x.longest_wait),
       static_cast<unsigned long long>(x.waited_elsewhere), x.completed_keys, x.completed_bytes, x.pair_seconds);
}

}  // namespace

bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files) {
  std::optional<pair_stream> none;
  return mpileup(rs, conf, files, none);
}

bool mpileup(run_state& rs, pileup_config_t& conf, const std::vector<std::string>& files,
             std::optional<pair_stream>& pairs) {
  if (files.empty()) fail(1, "[%s] no input file/data given\n", who);
  const size_t n = files.size();
  // A base-quality threshold reads the qualities that the engine's
  // mate-overlap handling has changed: such a run goes through the engine.
  const bool engine = conf.use_engine || conf.min_bq > 0;
  bool windowed = pairs && !engine && readable_twice(files);
  if (!windowed) pairs.reset();
  conf.read_window = windowed;
  auto files_opened = std::make_unique<scan_files>();
  open_scan_files(rs, conf, files, *files_opened);
  message_limit no_site{"error : Can't find the snv!"};
  if (windowed) {
    try {
      read_window window(*pairs, static_cast<unsigned>(rs.settings.threads), rs.settings.timing);
      {
        position_capture capture(rs, conf, *files_opened, no_site, &window);
        stream_scan(conf, *files_opened, capture);
      }
      window.finish();
      if (rs.settings.timing) report_window(window);
    } catch (const window_overrun&) {
      // A read came back after it was counted: the table would differ. The
      // scan runs again from the start, filling the read table; its messages
      // were written by the first run.
      windowed = conf.read_window = false;
      if (rs.settings.timing)
        warn("[timing] read window: a read came back after it was handed over; the scan runs again on the read "
             "table\n");
      rs.evidence = library_evidence{};
      pairs.reset();  // its last round counted
      rs.sss = pair_table{};
      const std::vector<std::string> index_names = files_opened->index_names;
      files_opened.reset();
      files_opened = std::make_unique<scan_files>();
      open_scan_files(rs, conf, files, *files_opened, &index_names);
      position_capture capture(rs, conf, *files_opened, no_site, nullptr, true);
      stream_scan(conf, *files_opened, capture);
    }
  } else {
    position_capture capture(rs, conf, *files_opened, no_site);
    if (engine)
      engine_scan(conf, *files_opened, capture);
    else
      stream_scan(conf, *files_opened, capture);
  }
  scan_files& sf = *files_opened;
  for (const pileup_input_t& in : sf.inputs) {
    rs.evidence.records += in.mapped;
    rs.evidence.paired_records += in.paired;
  }
  rs.facts.reads_skipped.clear();
  for (int r = 0; r < skip_reasons; ++r) {
    uint64_t total = 0;
    for (const auto& in : sf.inputs) total += in.skipped[r];
    rs.facts.reads_skipped.emplace_back(skip_reason_names[r], total);
  }
  for (const auto& in : sf.inputs) {
    rs.facts.reads_accepted += in.accepted;
    rs.facts.supplementary_accepted += in.supplementary;
  }
  rs.facts.reads_whole_files = sf.read_whole_files();
  // A file read over index ranges was not read to its end.
  if (!sf.read_through_index)
    for (size_t i = 0; i < n; ++i)
      if (!met_end_marker(sf.fps[i].get(), sf.headers[i].get()))
        fail(1, "[%s] %s has no end-of-file marker: the file is truncated\n", who, files[i].c_str());
  return windowed;
}

}  // namespace corvex
