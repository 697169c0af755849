/*
 * Gives CX_allelic_ratio an empty body: a call leaves the run state unchanged.
 */
#include "allelic.hpp"

#include "run_state.hpp"

namespace corvex {

void CX_allelic_ratio(run_state&) {}

}  // namespace corvex
