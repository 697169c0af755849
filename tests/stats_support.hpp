#pragma once
// Run states for the statistics stages, built by hand: a candidate list from
// text, variant counts set directly, reads recorded one by one.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "bases.hpp"
#include "candidates.hpp"
#include "fixtures.hpp"
#include "run_state.hpp"

namespace corvex::test {

// Loads candidate lines ("chr start end gene flag strand") into rs.
inline void load_candidates(run_state& rs, const std::string& lines) {
  temp_dir dir;
  write_file(dir / "candidates.bed", lines);
  bed_read(rs, dir / "candidates.bed");
}

// Sets the A, C, G, T counts of a variant.
inline void set_counts(snv_t& v, uint32_t a, uint32_t c, uint32_t g, uint32_t t) {
  v.ACGT[0] = a;
  v.ACGT[1] = c;
  v.ACGT[2] = g;
  v.ACGT[3] = t;
}

// One value as printf prints it.
inline std::string printed(const char* fmt, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, x);
  return buf;
}

}  // namespace corvex::test
