#pragma once
// Sole owners of htslib handles; unique_ptr never calls a deleter on null.
#include <htslib/bgzf.h>
#include <htslib/faidx.h>
#include <htslib/hfile.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/sam.h>
#include <htslib/thread_pool.h>

#include <cstdlib>
#include <memory>
#include <type_traits>

namespace corvex {

template <auto Fn>
struct hts_deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};

inline void hts_tpool_destroy_void(hts_tpool* p) { hts_tpool_destroy(p); }
inline void hts_free_void(void* p) { std::free(p); }
// For a file only read: a failure to close it loses nothing.
inline void hclose_void(hFILE* f) {
  if (hclose(f) != 0) return;
}

using hts_file_ptr = std::unique_ptr<htsFile, hts_deleter<hts_close>>;
using sam_hdr_ptr = std::unique_ptr<sam_hdr_t, hts_deleter<sam_hdr_destroy>>;
using bam1_ptr = std::unique_ptr<bam1_t, hts_deleter<bam_destroy1>>;
using fai_ptr = std::unique_ptr<faidx_t, hts_deleter<fai_destroy>>;
using mplp_ptr = std::unique_ptr<std::remove_pointer_t<bam_mplp_t>, hts_deleter<bam_mplp_destroy>>;
using hts_idx_ptr = std::unique_ptr<hts_idx_t, hts_deleter<hts_idx_destroy>>;
using hts_itr_ptr = std::unique_ptr<hts_itr_t, hts_deleter<hts_itr_destroy>>;
using md5_ptr = std::unique_ptr<hts_md5_context, hts_deleter<hts_md5_destroy>>;
using bgzf_ptr = std::unique_ptr<BGZF, hts_deleter<bgzf_close>>;
using hfile_ptr = std::unique_ptr<hFILE, hts_deleter<hclose_void>>;
using tpool_ptr = std::unique_ptr<hts_tpool, hts_deleter<hts_tpool_destroy_void>>;
// Memory that htslib hands out with malloc (fetched sequences, for instance).
using hts_chars_ptr = std::unique_ptr<char, hts_deleter<hts_free_void>>;

// Holds htslib's own messages back while it lives, then restores the level
// it found: where a failure is what is asked, or corvex says it in a line of
// its own.
class quiet_htslib {
 public:
  quiet_htslib() : level_(hts_get_log_level()) { hts_set_log_level(HTS_LOG_OFF); }
  ~quiet_htslib() { hts_set_log_level(level_); }
  quiet_htslib(const quiet_htslib&) = delete;
  quiet_htslib& operator=(const quiet_htslib&) = delete;

 private:
  enum htsLogLevel level_;
};

}  // namespace corvex
