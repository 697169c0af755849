#pragma once
// The read table: for every read (or read pair, under one key) the bases it
// shows at candidate sites, in the order they were recorded. Filled by one
// evidence path, then drained once by the pair stage.
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvex {

// One observation of one read at one candidate site. The chromosome of every
// observation is taken to be its read's (the pair stage reads nothing else).
struct read_allele_t {
  uint32_t coor = 0;  // 1-based coordinate of the site
  char base = 0;      // the base the read shows there
};

// One read, or both mates of a pair.
struct read_t {
  char strand = '+';                   // fragment strand: that of the first mate
  uint32_t chr = 0;                    // chromosome id of the observation that created it
  std::string name;                    // the read key, whole
  std::vector<read_allele_t> alleles;  // never empty, in recording order
};

class read_table {
 public:
  // Appends obs to the record of key, creating the record (with strand and
  // chr) when the key is new; an existing record keeps its strand and chr.
  void record(std::string_view key, char strand, uint32_t chr, read_allele_t obs);

  // Visits the records in creation order; each is released right after fn
  // returns, so memory shrinks while the walk goes on. Leaves the table empty.
  template <class Fn>
  void drain(Fn&& fn) {
    index_ = {};
    while (!records_.empty()) {
      fn(static_cast<const read_t&>(records_.front()));
      records_.pop_front();
    }
    observations_ = 0;
  }

  size_t size() const { return records_.size(); }
  size_t observations() const { return observations_; }
  bool empty() const { return records_.empty(); }
  // Records in creation order (for tests and diagnostics).
  const std::deque<read_t>& records() const { return records_; }

 private:
  std::deque<read_t> records_;                             // stable addresses
  std::unordered_map<std::string_view, read_t*> index_;  // keys view records_' names
  size_t observations_ = 0;
};

}  // namespace corvex
