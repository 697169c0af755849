#include "bam_open.hpp"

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
#include <utility>

#include "bam_index_file.hpp"
#include "bam_samples.hpp"
#include "error.hpp"
#include "reference.hpp"
#include "region_option.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

constexpr const char* who = mpileup_who;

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

// Every header sequence that names a candidate chromosome must have the
// reference's length: the same names with other lengths are another build.
// Returns, per tid, the M5 checksums the headers give, for the reference
// buffer to compare.
std::vector<std::vector<header_md5>> require_same_build(const reference& ref, const std::vector<sam_hdr_ptr>& headers,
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

// Only SAM, BAM and CRAM files hold alignments; an empty file fails later, on
// its header.
void require_alignment_file(htsFile* fp, const char* name) {
  const htsFormat* fmt = hts_get_format(fp);
  if (fmt->format == htsExactFormat::sam || fmt->format == htsExactFormat::bam || fmt->format == htsExactFormat::cram ||
      fmt->format == htsExactFormat::empty_format)
    return;
  const hts_chars_ptr what(hts_format_description(fmt));
  fail(1, "[%s] %s is not a SAM, BAM or CRAM file: it reads as %s\n", who, name, what ? what.get() : "other data");
}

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
  if (!rs.settings.regions.empty()) {
    for (size_t i = 0; i < n; ++i) {
      if (sf.index_names[i].empty()) continue;
      errno = 0;
      hts_idx_ptr idx(sam_index_load2(sf.fps[i].get(), files[i].c_str(), sf.index_names[i].c_str()));
      if (!idx) throw_if_out_of_memory(errno);
      if (!idx) continue;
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
      hts_itr_ptr itr(
          sam_itr_regarray(idx.get(), sf.headers[i].get(), list.data(), static_cast<unsigned>(list.size())));
      if (!itr) throw_if_out_of_memory(errno);
      if (!itr) fail(1, "[%s] cannot read %s through its index over the -r regions\n", who, files[i].c_str());
      sf.inputs[i].read_through(std::move(itr), std::move(idx));
    }
  }
}

}  // namespace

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

hts_file_ptr open_alignment_file(const std::string& file, const pileup_config_t& conf, htsThreadPool* pool) {
  const char* name = file.c_str();
  errno = 0;
  hts_file_ptr fp(hts_open(name, "rb"));
  if (!fp) throw_if_out_of_memory(errno);
  if (!fp)
    fail(1, "[%s] failed to open %s: %s\n", who, name,
         errno == ENOEXEC ? "not a SAM, BAM or CRAM file" : std::strerror(errno ? errno : EINVAL));
  require_alignment_file(fp.get(), name);
  // A compressed file cut at a block boundary reads without error: only its
  // missing end-of-file marker tells.
  if (hts_check_EOF(fp.get()) == 0) fail(1, "[%s] %s has no end-of-file marker: the file is truncated\n", who, name);
  // htslib starts a reader thread for the file and does not check that it
  // started (the header read would then wait for it for ever): a thread that
  // cannot be started here throws, as running out of memory, and one that
  // can leaves its stack for the reader's.
  if (pool) std::thread([] {}).join();
  if (pool && hts_set_opt(fp.get(), HTS_OPT_THREAD_POOL, pool) != 0)
    fail(1, "[%s] cannot share the decoding threads with %s\n", who, name);
  // CRAM need not decode the auxiliary fields but for the read window's SA tags.
  if (hts_get_format(fp.get())->format == cram) hts_set_opt(fp.get(), CRAM_OPT_REQUIRED_FIELDS, cram_fields(conf));
  if (conf.ref_path && hts_set_fai_filename(fp.get(), conf.ref_path->c_str()) != 0)
    fail(1, "[%s] cannot use the reference %s for %s\n", who, conf.ref_path->c_str(), name);
  return fp;
}

sam_hdr_ptr read_alignment_header(htsFile* fp, const std::string& file) {
  const char* name = file.c_str();
  errno = 0;
  sam_hdr_ptr hdr(sam_hdr_read(fp));
  if (!hdr) throw_if_out_of_memory(errno);
  if (!hdr) fail(1, "[%s] fail to read the header of %s\n", who, name);
  // htslib parses the header lines only when asked, and a decoding thread
  // asks at once: a malformed one must fail the same way at every -@.
  errno = 0;
  if (sam_hdr_count_lines(hdr.get(), "SQ") < 0) throw_if_out_of_memory(errno);
  if (sam_hdr_count_lines(hdr.get(), "SQ") < 0) fail(1, "[%s] the header of %s is malformed\n", who, name);
  return hdr;
}

std::vector<uint32_t> candidate_ids(const run_state& rs, const sam_hdr_t* h) {
  std::vector<uint32_t> ids(static_cast<size_t>(std::max(0, sam_hdr_nref(h))), no_id);
  for (size_t t = 0; t < ids.size(); ++t) {
    const uint32_t id = rs.chroms.find(sam_hdr_tid2name(h, static_cast<int>(t)));
    ids[t] = id < rs.snvis.size() ? id : no_id;
  }
  return ids;
}

bool scan_files::read_whole_files() const {
  if (read_through_index) return false;
  return std::none_of(inputs.begin(), inputs.end(), [](const pileup_input_t& in) { return in.nothing_to_read; }) &&
         std::none_of(inputs.begin(), inputs.end(), [](const pileup_input_t& in) { return in.iterator() != nullptr; });
}

void open_scan_files(run_state& rs, const pileup_config_t& conf, const std::vector<std::string>& files, scan_files& sf,
                     const std::vector<std::string>* index_names) {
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
    sf.fps[i] = open_alignment_file(files[i], conf, sf.shared_pool.pool ? &sf.shared_pool : nullptr);
    sf.headers[i] = read_alignment_header(sf.fps[i].get(), files[i]);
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
    sf.inputs.emplace_back(files[i], sf.fps[i].get(), sf.headers[i].get(), conf, chr_of_tid, &sf.unnamed);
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
        sf.index_names[i] =
            usable_index(files[i], sf.headers[i].get(), tids, conf.ref_path ? &*conf.ref_path : nullptr);
  }
  open_region_iterators(rs, files, sf);
}

}  // namespace corvex
