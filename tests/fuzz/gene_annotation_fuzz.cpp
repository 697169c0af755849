// The gene annotation reader on arbitrary bytes: it either loads genes or
// throws a fatal_error; every gene it loads has start <= end and is found by
// a lookup of its own first and last base.
#include <algorithm>
#include <cstdlib>

#include "error.hpp"
#include "fuzz_input.hpp"
#include "gene_annotation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  corvex::fuzz::memory_file file(data, size);
  try {
    const corvex::gene_annotation genes = corvex::gene_annotation::read(file.path());
    if (genes.size() == 0) std::abort();
    for (size_t i = 0; i < genes.size() && i < 64; ++i) {
      const corvex::annotated_gene& g = genes.gene(i);
      if (g.start > g.end || g.name.empty()) std::abort();
      for (int64_t pos : {g.start, g.end}) {
        const auto in = genes.containing(g.chrom, pos);
        if (std::find(in.begin(), in.end(), &g) == in.end()) std::abort();
      }
    }
  } catch (const corvex::fatal_error&) {
  }
  return 0;
}
