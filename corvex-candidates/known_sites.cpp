#include "known_sites.hpp"

#include <htslib/bgzf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "error.hpp"
#include "gzip.hpp"
#include "hts.hpp"

namespace corvex {

namespace {

// Beyond this distance from the last record read, a fresh index query (a
// seek, mostly into a block still cached) costs less than reading on; 4 kb
// was the best of 256 b to 128 kb on bench/candidates, both for dense and sparse calls.
constexpr int64_t requery_gap = 1 << 12;
// One query covers this much of a chromosome: the cost of setting up a query
// grows with the stretch it covers.
constexpr int64_t query_span = 1 << 20;

uint8_t alt_bits(std::string_view alts) {
  uint8_t mask = 0;
  while (!alts.empty()) {
    const size_t comma = alts.find(',');
    const std::string_view a = alts.substr(0, comma);
    if (a.size() == 1) mask |= base_bit(a[0]);
    if (comma == std::string_view::npos) break;
    alts.remove_prefix(comma + 1);
  }
  return mask;
}

// The index file beside path that htslib takes for a bgzipped VCF (the
// .tbi, else the .csi) or a BCF (the .csi); empty when there is none.
std::string index_file_of(const std::string& path, bool bcf) {
  for (const char* ext : {".tbi", ".csi"}) {
    if (bcf && ext[1] == 't') continue;
    struct stat st;
    if (stat((path + ext).c_str(), &st) == 0) return path + ext;
  }
  return {};
}

// Whether the index was written before the data last changed, as htslib
// judges it (whole seconds of the modification times).
bool older_than(const std::string& index, const std::string& data) {
  struct stat si, sd;
  return stat(index.c_str(), &si) == 0 && stat(data.c_str(), &sd) == 0 && si.st_mtime < sd.st_mtime;
}

// An index of the BCF file at path made by reading it whole, as
// bcftools index would write it; null when the file cannot be read.
hts_idx_t* index_bcf_in_memory(const std::string& path) {
  constexpr int min_shift = 14;
  const hts_file_ptr fp(hts_open(path.c_str(), "r"));
  const bcf_hdr_ptr hdr(fp ? bcf_hdr_read(fp.get()) : nullptr);
  if (!hdr) return nullptr;
  int64_t max_len = 0;
  int nids = 0;
  for (int i = 0; i < hdr->n[BCF_DT_CTG]; ++i) {
    if (!hdr->id[BCF_DT_CTG][i].val) continue;
    max_len = std::max<int64_t>(max_len, static_cast<int64_t>(hdr->id[BCF_DT_CTG][i].val->info[0]));
    ++nids;
  }
  if (max_len == 0) max_len = (int64_t{1} << 31) - 1;  // no contig lengths given
  max_len += 256;
  int n_lvls = 0;
  for (int64_t s = int64_t{1} << min_shift; max_len > s; s <<= 3) ++n_lvls;
  BGZF* bg = hts_get_bgzfp(fp.get());
  hts_idx_ptr idx(hts_idx_init(nids, HTS_FMT_CSI, static_cast<uint64_t>(bgzf_tell(bg)), min_shift, n_lvls));
  const bcf1_ptr rec(bcf_init());
  int ret = 0;
  while (idx && (ret = bcf_read(fp.get(), hdr.get(), rec.get())) >= 0)
    if (hts_idx_push(idx.get(), rec->rid, rec->pos, rec->pos + rec->rlen, static_cast<uint64_t>(bgzf_tell(bg)), 1) < 0)
      return nullptr;
  if (!idx || ret < -1 || hts_idx_finish(idx.get(), static_cast<uint64_t>(bgzf_tell(bg))) < 0) return nullptr;
  return idx.release();
}

}  // namespace

known_sites::known_sites(const std::string& path) : path_(path), rec_(bcf_init()) {
  std::optional<quiet_htslib> quiet(std::in_place);  // the lines below say what failed
  errno = 0;
  fp_.reset(hts_open(path.c_str(), "r"));
  const int open_errno = errno ? errno : EIO;
  if (fp_) hdr_.reset(bcf_hdr_read(fp_.get()));
  const htsFormat* fmt = fp_ ? hts_get_format(fp_.get()) : nullptr;
  const bool is_vcf_gz = fp_ && hdr_ && fmt->format == vcf && fmt->compression == bgzf;
  const bool is_bcf = fp_ && hdr_ && fmt->format == bcf;
  const std::string index = is_vcf_gz || is_bcf ? index_file_of(path, is_bcf) : std::string();
  const bool stale = !index.empty() && older_than(index, path);
  if (!stale && is_vcf_gz)
    tbx_.reset(tbx_index_load3(path.c_str(), index.empty() ? nullptr : index.c_str(), HTS_IDX_SILENT_FAIL));
  else if (!stale && is_bcf)
    idx_.reset(bcf_index_load3(path.c_str(), index.empty() ? nullptr : index.c_str(), HTS_IDX_SILENT_FAIL));
  quiet.reset();
  if (!fp_)
    fail(1, "corvex-candidates: cannot open the known-SNP file %s: %s\n", path.c_str(), std::strerror(open_errno));
  if (!hdr_ || (fmt->format != vcf && fmt->format != bcf))
    fail(1, "corvex-candidates: the known-SNP file %s is not VCF or BCF\n", path.c_str());
  if (fmt->format == vcf && fmt->compression != bgzf)
    fail(1,
         "corvex-candidates: the known-SNP file %s is not bgzip-compressed, so it cannot be indexed "
         "(bgzip it and run tabix -p vcf on it)\n",
         path.c_str());
  if (fmt->compression == bgzf && bgzf_cut_short(path))
    fail(1, "corvex-candidates: the known-SNP file %s is cut short (no end-of-file marker)\n", path.c_str());
  // Offsets of an index made before the file changed, or for another file,
  // lead to the wrong records or none; an index made now by reading the
  // file once is right.
  if (stale) {
    warn("corvex-candidates: the index %s is older than the known-SNP file %s; reading the file without it\n",
         index.c_str(), path.c_str());
    index_afresh(is_bcf);
  } else if (const std::string stray = tbx_ ? chromosome_not_in_header() : std::string(); !stray.empty()) {
    warn(
        "corvex-candidates: the index %s names chromosome %s, which the header of the known-SNP file %s does not: "
        "it is another file's index; reading the file without it\n",
        index.empty() ? "htslib found" : index.c_str(), stray.c_str(), path.c_str());
    index_afresh(is_bcf);
  }
  if (!tbx_ && !idx_)
    fail(1, "corvex-candidates: the known-SNP file %s has no index (make one with %s)\n", path.c_str(),
         is_bcf ? "bcftools index" : "tabix -p vcf or bcftools index");
  // Sites are asked in order: keep recently read blocks for queries that land in them again.
  if (BGZF* bg = hts_get_bgzfp(fp_.get())) bgzf_set_cache_size(bg, 32 << 20);
  int n = 0;
  if (tbx_) {
    const char** names = tbx_seqnames(tbx_.get(), &n);
    for (int i = 0; i < n; ++i) names_.emplace_back(names[i]);
    free(names);
  } else {
    // A BCF's index counts chromosomes by the header's ids.
    const char** names = bcf_hdr_seqnames(hdr_.get(), &n);
    for (int i = 0; i < n; ++i) names_.emplace_back(names[i]);
    free(names);
  }
}

void known_sites::index_afresh(bool bcf) {
  tbx_.reset();
  idx_.reset();
  if (!bcf) {
    const bgzf_ptr bg(bgzf_open(path_.c_str(), "r"));
    if (bg) tbx_.reset(tbx_index(bg.get(), 14, &tbx_conf_vcf));
  } else {
    idx_.reset(index_bcf_in_memory(path_));
  }
  if (!tbx_ && !idx_) fail(1, "corvex-candidates: failed to read the known-SNP file %s\n", path_.c_str());
}

std::string known_sites::chromosome_not_in_header() const {
  // htslib adds the index's chromosomes to the header it reads: ask the
  // header's own lines.
  struct line_owner {
    kstring_t s = {0, 0, nullptr};
    ~line_owner() { ks_free(&s); }
  } line;
  std::unordered_set<std::string> declared;
  const bgzf_ptr bg(bgzf_open(path_.c_str(), "r"));
  constexpr std::string_view contig = "##contig=<ID=";
  while (bg && bgzf_getline(bg.get(), '\n', &line.s) >= 0 && line.s.l > 0 && line.s.s[0] == '#') {
    const std::string_view l(line.s.s, line.s.l);
    if (l.starts_with("#CHROM")) break;
    if (l.starts_with(contig)) declared.emplace(l.substr(contig.size(), l.find_first_of(",>") - contig.size()));
  }
  // A header without contig lines says nothing about the file's chromosomes.
  if (declared.empty()) return {};
  int n = 0;
  const std::unique_ptr<const char*, hts_deleter<hts_free_void>> names(tbx_seqnames(tbx_.get(), &n));
  for (int i = 0; i < n; ++i)
    if (!declared.count(names.get()[i])) return names.get()[i];
  return {};
}

bool known_sites::has_chrom(const std::string& chrom) const {
  return tbx_ ? tbx_name2id(tbx_.get(), chrom.c_str()) >= 0 : bcf_hdr_name2id(hdr_.get(), chrom.c_str()) >= 0;
}

std::string known_sites::some_chrom() const { return names_.empty() ? std::string() : names_.front(); }

void known_sites::query(int64_t pos) {
  query_end_ = pos + query_span;
  itr_.reset(tbx_ ? tbx_itr_queryi(tbx_.get(), tid_, pos, query_end_)
                  : bcf_itr_queryi(idx_.get(), tid_, pos, query_end_));
  if (!itr_)
    fail(1, "corvex-candidates: failed to query the index of %s at %s:%lld\n", path_.c_str(), chrom_.c_str(),
         static_cast<long long>(pos) + 1);
  exhausted_ = false;
}

bool known_sites::next(record* r) {
  int ret;
  if (tbx_) {
    ret = tbx_itr_next(fp_.get(), tbx_.get(), itr_.get(), &line_);
    if (ret >= 0) {
      // Only POS, REF and ALT are needed: split the first five columns of the line.
      std::string_view col[5];
      std::string_view rest(line_.s, line_.l);
      for (int i = 0; i < 5; ++i) {
        const size_t tab = rest.find('\t');
        col[i] = rest.substr(0, tab);
        rest = tab == std::string_view::npos ? std::string_view() : rest.substr(tab + 1);
      }
      int64_t pos1 = 0;
      const auto [p, ec] = std::from_chars(col[1].data(), col[1].data() + col[1].size(), pos1);
      if (ec != std::errc() || p != col[1].data() + col[1].size())
        fail(1, "corvex-candidates: bad POS in the known-SNP file %s near %s:%.*s\n", path_.c_str(), chrom_.c_str(),
             static_cast<int>(col[1].size()), col[1].data());
      r->pos = pos1 - 1;
      r->single_ref = col[3].size() == 1;
      r->ref_bit = r->single_ref ? base_bit(col[3][0]) : 0;
      r->alt_mask = alt_bits(col[4]);
    }
  } else {
    ret = bcf_itr_next(fp_.get(), itr_.get(), rec_.get());
    if (ret >= 0) {
      if (bcf_unpack(rec_.get(), BCF_UN_STR) < 0) ret = -2;
      bcf1_t* b = rec_.get();
      r->pos = b->pos;
      r->single_ref = b->n_allele > 0 && b->d.allele[0][0] && !b->d.allele[0][1];
      r->ref_bit = r->single_ref ? base_bit(b->d.allele[0][0]) : 0;
      r->alt_mask = 0;
      for (int i = 1; i < b->n_allele; ++i)
        if (b->d.allele[i][0] && !b->d.allele[i][1]) r->alt_mask |= base_bit(b->d.allele[i][0]);
    }
  }
  if (ret < -1)
    fail(1, "corvex-candidates: failed to read the known-SNP file %s near %s:%lld\n", path_.c_str(), chrom_.c_str(),
         static_cast<long long>(read_to_) + 1);
  return ret >= 0;
}

bool known_sites::holds(const std::string& chrom, int64_t pos, char ref, uint8_t alt_mask, bool match_alt) {
  if (chrom != chrom_) {
    chrom_ = chrom;
    tid_ = tbx_ ? tbx_name2id(tbx_.get(), chrom.c_str()) : bcf_hdr_name2id(hdr_.get(), chrom.c_str());
    itr_.reset();
    ahead_.clear();
    head_ = 0;
    read_to_ = -1;
    query_end_ = -1;
  }
  if (tid_ < 0) return false;
  while (head_ < ahead_.size() && ahead_[head_].pos < pos) ++head_;
  if (head_ == ahead_.size()) {
    ahead_.clear();
    head_ = 0;
  }
  // Read on until a record beyond pos is seen (several records may share a
  // position), from a fresh query when pos lies beyond the stretch of the
  // open one or far from the last record read.
  if (ahead_.empty() || ahead_.back().pos <= pos) {
    if (!itr_ || pos >= query_end_ || (!exhausted_ && ahead_.empty() && pos - read_to_ > requery_gap)) query(pos);
  }
  if (!exhausted_ && (ahead_.empty() || ahead_.back().pos <= pos)) {
    record r;
    for (;;) {
      if (!next(&r)) {
        exhausted_ = true;
        break;
      }
      read_to_ = r.pos;
      if (r.pos < pos) continue;
      ahead_.push_back(r);
      if (r.pos > pos) break;
    }
  }
  const uint8_t ref_bit = base_bit(ref);
  for (size_t i = head_; i < ahead_.size() && ahead_[i].pos == pos; ++i) {
    const record& k = ahead_[i];
    if (k.single_ref && k.ref_bit == ref_bit && (!match_alt || (k.alt_mask & alt_mask))) return true;
  }
  return false;
}

}  // namespace corvex
