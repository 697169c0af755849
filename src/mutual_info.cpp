/*
 * Sets mi, ifmi and mip of every variant in rs.snvs to -1, the mark for no value.
 */
#include "mutual_info.hpp"

#include "run_state.hpp"

namespace corvex {

void CX_MI_cal_m(run_state& rs) {
  for (auto& site : rs.snvs)
    for (auto& v : site.variants) {
      v.mi = -1;
      v.ifmi = -1;
      v.mip = -1;
    }
}

}  // namespace corvex
