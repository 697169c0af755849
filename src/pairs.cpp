#include "pairs.hpp"

#include "run_state.hpp"

namespace corvex {

void CX_ss_count(run_state& rs) { rs.reads.drain([](const read_t&) {}); }

}  // namespace corvex
