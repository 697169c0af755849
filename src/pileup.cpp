#include "pileup.hpp"

#include "candidates.hpp"
#include "error.hpp"
#include "run_state.hpp"

namespace corvex {

void CX_mpileup_init(run_state& rs, pileup_config_t& conf) {
  conf.regions = bed_read(rs, *rs.settings.positions);
}

std::vector<std::string> read_file_list(const std::string&) { return {}; }

int mpileup(run_state&, pileup_config_t&, const std::vector<std::string>& files) {
  if (files.empty()) fail(1, "[%s] no input file/data given\n", "mpileup");
  return 0;
}

}  // namespace corvex
