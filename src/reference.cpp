#include "reference.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.hpp"

namespace corvex {

std::string reference_loader_hazard(const std::string& path) {
  const std::string gzi = path + ".gzi", fai = path + ".fai";
  if (access(gzi.c_str(), F_OK) == 0 || errno != ENOENT || access(fai.c_str(), F_OK) != 0) return {};
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (access(folder.c_str(), W_OK) == 0) return {};
  const int err = errno;
  hts_file_ptr fp(hts_open(path.c_str(), "r"));
  if (!fp || hts_get_format(fp.get())->compression != bgzf) return {};
  return path + " is compressed with bgzip and has a .fai index but no .gzi index, which cannot be made in its "
                "folder: " + std::strerror(err);
}

reference::reference(const std::string& path) : path_(path) {
  if (!reference_loader_hazard(path).empty()) return;  // not loaded
  const enum htsLogLevel level = hts_get_log_level();
  hts_set_log_level(HTS_LOG_OFF);
  fai_.reset(fai_load(path.c_str()));
  hts_set_log_level(level);
}

bool reference::has(const std::string& chr) const { return fai_ && faidx_has_seq(fai_.get(), chr.c_str()); }

ref_window reference::fetch(const std::string& chr, int64_t beg, int64_t end) const {
  if (!has(chr)) return {};
  const int64_t chr_len = faidx_seq_len(fai_.get(), chr.c_str());
  beg = std::max<int64_t>(beg, 0);
  end = std::min<int64_t>(end, chr_len);
  if (beg >= end) return {};
  hts_pos_t len = 0;
  hts_chars_ptr seq(faidx_fetch_seq64(fai_.get(), chr.c_str(), beg, end - 1, &len));
  if (!seq || len < end - beg)
    fail(1, "Error : Failed to read %s:%lld-%lld from the reference %s\n", chr.c_str(), static_cast<long long>(beg + 1),
         static_cast<long long>(end), path_.c_str());
  return ref_window(std::move(seq), beg, len);
}

}  // namespace corvex
