#pragma once
// The pair table: joint base counts of every two candidate sites seen on the
// same read or read pair, per fragment strand.
#include <cstdint>

namespace corvex {

struct run_state;

struct pair_table {};

// Walks and empties the read table, filling the pair table.
void CX_ss_count(run_state& rs);

}  // namespace corvex
