#include "result_table.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "run_state.hpp"

namespace corvex {

namespace {

// Room enough for any double as %f writes it (309 digits before the point).
constexpr size_t number_room = 352;

// The C library writes what to_chars has no fixed spelling for (inf, nan
// and its sign).
char* put_printf(char* at, const char* format, double v) {
  const int n = std::snprintf(at, number_room, format, v);
  return at + (n > 0 ? n : 0);
}

// The text of s up to its first NUL, as %s writes it.
char* put_text(char* at, const char* s) {
  while (*s != '\0') *at++ = *s++;
  return at;
}

template <class Int>
char* put_int(char* at, Int v) {
  return std::to_chars(at, at + number_room, v).ptr;
}

}  // namespace

// to_chars with a precision writes a finite value as printf does in the C
// locale, digit for digit and rounded the same way.
char* put_fixed6(char* at, double v) {
  if (!std::isfinite(v)) return put_printf(at, "%f", v);
  return std::to_chars(at, at + number_room, v, std::chars_format::fixed, 6).ptr;
}

char* put_exp6(char* at, double v) {
  if (!std::isfinite(v)) return put_printf(at, "%e", v);
  return std::to_chars(at, at + number_room, v, std::chars_format::scientific, 6).ptr;
}

bool CX_print_snvs(const run_state& rs, FILE* out) {
  bool ok = std::fputs(result_header, out) >= 0;
  std::vector<char> row;
  for (const site_t& site : rs.snvs) {
    const char* chr = rs.chroms.name(site.chr).c_str();
    for (const snv_t& v : site.variants) {
      const gene_t& gene = rs.genes[v.gene];
      const count_summary c = v.summary();
      // "%s\t%u\t%c\t%d\t%s\t%c\t%c\t%c\t%c\t%u\t%u\t%f\t%d\t%f\t%e\t%f\t%d\t%d\t%f\t%s\t%u\t%u\t%u\t%u\n"
      const size_t room = std::strlen(chr) + std::strlen(gene.name.c_str()) + 24 * number_room;
      if (row.size() < room) row.resize(room);
      char* at = row.data();
      const auto tab = [&at] { *at++ = '\t'; };
      at = put_text(at, chr), tab();
      at = put_int(at, site.coor), tab();
      *at++ = v.strand, tab();
      at = put_int(at, site.ifsnp), tab();
      at = put_text(at, gene.name.c_str()), tab();
      *at++ = v.refB, tab();
      *at++ = v.upB, tab();
      *at++ = v.downB, tab();
      *at++ = c.majorB, tab();
      at = put_int(at, c.majorN), tab();
      at = put_int(at, c.totN), tab();
      at = put_fixed6(at, static_cast<double>(c.majorR)), tab();
      at = put_int(at, v.ifmi), tab();
      at = put_fixed6(at, static_cast<double>(v.mi)), tab();
      at = put_exp6(at, v.mip(rs.snvs.mi_fit)), tab();
      at = put_fixed6(at, static_cast<double>(gene.ar)), tab();
      at = put_int(at, static_cast<int>(v.ifneg)), tab();
      at = put_int(at, v.iflm), tab();
      at = put_fixed6(at, v.lmp), tab();
      at = put_text(at, v.type), tab();
      at = put_int(at, v.ACGT[0]), tab();
      at = put_int(at, v.ACGT[1]), tab();
      at = put_int(at, v.ACGT[2]), tab();
      at = put_int(at, v.ACGT[3]);
      *at++ = '\n';
      const size_t n = static_cast<size_t>(at - row.data());
      ok = ok && std::fwrite(row.data(), 1, n, out) == n;
    }
  }
  return ok;
}

}  // namespace corvex
