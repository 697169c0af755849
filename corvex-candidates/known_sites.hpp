#pragma once
// A set of known polymorphisms in an indexed VCF or BCF file, asked site by
// site through its index, so that only the stretches near the asked sites are
// read, never the whole file.
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hts.hpp"

namespace corvex {

using bcf_hdr_ptr = std::unique_ptr<bcf_hdr_t, hts_deleter<bcf_hdr_destroy>>;
using bcf1_ptr = std::unique_ptr<bcf1_t, hts_deleter<bcf_destroy>>;
using tbx_ptr = std::unique_ptr<tbx_t, hts_deleter<tbx_destroy>>;
using hts_idx_ptr = std::unique_ptr<hts_idx_t, hts_deleter<hts_idx_destroy>>;
using hts_itr_ptr = std::unique_ptr<hts_itr_t, hts_deleter<hts_itr_destroy>>;

// Bit of a base in an allele mask: A 1, C 2, G 4, T 8; 0 for anything else.
inline uint8_t base_bit(char b) {
  switch (b) {
    case 'A':
    case 'a': return 1;
    case 'C':
    case 'c': return 2;
    case 'G':
    case 'g': return 4;
    case 'T':
    case 't': return 8;
    default: return 0;
  }
}

class known_sites {
 public:
  // Opens a bgzipped VCF with its tabix or CSI index, or a BCF with its CSI
  // index. An index older than the file, or one naming a chromosome that
  // the header's contig lines lack (another file's), is not used: one line
  // says so, and the file is indexed afresh in memory, by reading it once. Throws
  // fatal_error (status 1) when the file cannot be opened, is not VCF or BCF,
  // lacks its BGZF end-of-file block, or has no index.
  explicit known_sites(const std::string& path);

  // True when the index lists the chromosome.
  bool has_chrom(const std::string& chrom) const;
  // One chromosome name of the index (for messages); empty when none.
  std::string some_chrom() const;

  // Whether a record at the 0-based position pos of chrom has REF ref (one
  // base, any case); with match_alt, also an ALT base in alt_mask (base_bit
  // bits). Positions must be asked in increasing order within a chromosome;
  // a new chromosome may come at any time. Throws fatal_error on a read error.
  bool holds(const std::string& chrom, int64_t pos, char ref, uint8_t alt_mask, bool match_alt);

 private:
  struct record {
    int64_t pos;
    bool single_ref;
    uint8_t ref_bit;
    uint8_t alt_mask;
  };
  void query(int64_t pos);
  bool next(record* r);
  // Replaces the index by one made in memory from the whole file.
  void index_afresh(bool bcf);
  // A chromosome of the tabix index that the header's contig lines lack
  // (the index is another file's), or empty.
  std::string chromosome_not_in_header() const;

  std::string path_;
  hts_file_ptr fp_;
  bcf_hdr_ptr hdr_;
  tbx_ptr tbx_;      // for bgzipped VCF
  hts_idx_ptr idx_;  // for BCF
  hts_itr_ptr itr_;
  bcf1_ptr rec_;
  kstring_t line_ = {0, 0, nullptr};
  std::vector<std::string> names_;

  std::string chrom_;  // chromosome of the open iterator
  int tid_ = -1;
  bool exhausted_ = true;      // the open query has no more records
  int64_t query_end_ = -1;     // end of the open query's stretch
  std::vector<record> ahead_;  // records read at the last asked position and beyond
  size_t head_ = 0;            // first record of ahead_ not yet passed
  int64_t read_to_ = -1;       // position of the last record read
 public:
  known_sites(const known_sites&) = delete;
  known_sites& operator=(const known_sites&) = delete;
  ~known_sites() { free(line_.s); }
};

}  // namespace corvex
