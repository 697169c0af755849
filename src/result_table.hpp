#pragma once
// The result table: a header line and one tab-separated row per variant,
// sites in candidate-list order.
#include <cstdio>

namespace corvex {

struct run_state;

// The header line, 111 bytes with its line feed.
inline constexpr char result_header[] =
    "chr\tcoor\tstrand\tifsnp\tgene\trefB\tupB\tdownB\tmajorB\tmajorN\ttotN\tmajorR\tifmi\tmi\tmip\tar\tifneg\tiflm\t"
    "lmp\ttype\tA\tC\tG\tT\n";

// Write v at `at` (room for 352 bytes) byte for byte as printf's "%f" and
// "%e" write it; return the end.
char* put_fixed6(char* at, double v);
char* put_exp6(char* at, double v);

// Writes the table to out; returns false when a write failed.
bool CX_print_snvs(const run_state& rs, FILE* out);

}  // namespace corvex
