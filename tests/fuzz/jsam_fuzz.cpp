// A jsam file of arbitrary bytes over a small candidate list, then the
// statistics on whatever evidence it gave: the run either completes or throws
// a fatal_error; it never crashes or reads out of bounds.
#include "candidates.hpp"
#include "error.hpp"
#include "fuzz_input.hpp"
#include "jsam.hpp"
#include "run_state.hpp"
#include "stats_allelic.hpp"
#include "stats_mutual_info.hpp"
#include "stats_pairs.hpp"

namespace {
const char candidates[] =
    "chr1\t9\t10\tG1\t1\t+\nchr1\t19\t20\tG1\t1\t+\nchr1\t19\t20\tG1\t0\t-\nchr1\t9999\t10000\tG2\t0\t#\n"
    "chr1\t10000\t10001\tG2\t1\t+\nchr2\t0\t1\tInte\t0\t+\nchr2\t99998\t99999\tInte\t1\t-\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvex::fuzz::memory_file list(reinterpret_cast<const uint8_t*>(candidates), sizeof candidates - 1);
  corvex::fuzz::memory_file jsam(data, size);
  corvex::run_state rs;
  rs.STR = static_cast<int32_t>(size % 3);
  rs.PAIR = static_cast<int32_t>((size / 3) % 2);
  rs.MIN_NUM = 1;
  // Stretches cut anywhere, read on one thread or on several.
  rs.settings.jsam_stretch_bytes = 1 + size % 61;
  rs.settings.threads = static_cast<int>((size / 6) % 3);
  try {
    corvex::bed_read(rs, list.path());
    corvex::CX_jsam_read(rs, jsam.path() + "," + jsam.path(), std::nullopt);
    corvex::CX_ss_count(rs);
    corvex::CX_MI_cal_m(rs);
    corvex::CX_allelic_ratio(rs);
  } catch (const corvex::fatal_error&) {
  }
  return 0;
}
