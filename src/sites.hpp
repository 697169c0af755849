#pragma once
// The in-memory model of the candidate list: sites, their variants (one per
// output row), genes with their member positions, and per-chromosome bins of
// bin_width positions. Records are only ever added by the candidate list
// reader and are never removed; tables iterate in insertion order.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tagged_index.hpp"

namespace corvex {

inline constexpr uint32_t no_id = UINT32_MAX;  // "not found" for every index

// The gene name of candidate lines outside every gene; such a gene's allelic
// ratio is fixed at 0.5.
inline constexpr char intergenic_gene[] = "Inte";

// Each chromosome's sites are indexed in bins of bin_width positions: bin n
// holds the coordinates from n * bin_width up to but not including
// (n + 1) * bin_width.
inline constexpr uint32_t bin_width = 10000;
// The number of the bin that holds coordinate coor.
constexpr uint32_t bin_of(uint32_t coor) { return coor / bin_width; }

// Interned names (chromosomes): id <-> name, ids given in order of first sight.
// Names of any length are kept whole.
// Threads: filled on one thread; read on any number once filled.
class name_table {
 public:
  // Returns the id of name, adding it at the end when new.
  uint32_t intern(std::string_view name);
  // Returns the id of name, or no_id.
  [[nodiscard]] uint32_t find(std::string_view name) const;
  const std::string& name(uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  std::deque<std::string> names_;                       // stable addresses
  std::unordered_map<std::string_view, uint32_t> ids_;  // views into names_
};

// A forward iterator over a container that answers operator[] by position,
// with a reference (Value&), or with a value (Reference = Value).
template <class Container, class Value, class Reference = Value&>
class index_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::remove_const_t<Value>;
  using difference_type = std::ptrdiff_t;
  using pointer = std::conditional_t<std::is_reference_v<Reference>, Value*, void>;
  using reference = Reference;
  index_iterator() = default;
  index_iterator(Container* c, size_t i) : c_(c), i_(i) {}
  reference operator*() const { return (*c_)[i_]; }
  pointer operator->() const requires std::is_reference_v<Reference> { return &(*c_)[i_]; }
  index_iterator& operator++() {
    ++i_;
    return *this;
  }
  index_iterator operator++(int) {
    index_iterator old = *this;
    ++i_;
    return old;
  }
  bool operator==(const index_iterator& o) const { return i_ == o.i_ && c_ == o.c_; }
  bool operator!=(const index_iterator& o) const { return !(*this == o); }

 private:
  Container* c_ = nullptr;
  size_t i_ = 0;
};

class gene_table;

// The columns that follow from a variant's ACGT counts: the most frequent
// base (the first of equals in A, C, G, T order; 'N' without reads), the
// reads showing it, the reads showing any of A, C, G, T, and majorN / totN
// (0 without reads).
struct count_summary {
  char majorB = 'N';
  uint32_t majorN = 0;
  uint32_t totN = 0;
  float majorR = 0;
};

// The background of the MI stage, against which a credited variant's mi is
// given its p-value (mip); set once by CX_MI_cal_m.
struct mi_fit_t {
  bool fitted = false;  // the MI stage has run: credited variants hold averages
  bool usable = false;  // mean and sd can give a p-value; otherwise mip is NaN
  float mean = 0;
  float sd = 0;
};

// One variant at a site: the unit of one output row. Counts are in terms of
// the forward strand of the reference; `type` is on the variant's strand.
// It holds what cannot be worked out again (36 bytes): the columns that
// follow from others are accessors of the same name, majorB, majorN, totN
// and majorR from ACGT, ar from the gene, mip from mi and the MI stage's
// background; `iflm` and `lmp` are the same for every variant and take no room.
struct snv_t {
  uint32_t ACGT[4] = {0, 0, 0, 0};    // the A, C, G, T columns, indexed by base code
  uint32_t gene = no_id;              // index of the variant's gene in `genes`
  float mi = 0;                       // running MI sum, then its average; -1 when uncredited
  int32_t ifmi = 0;                   // number of MI values behind mi; -1 when none
  char strand = '#';                  // '+', '-', or '#' (counted over both strands); key in the site
  char refB = 'N';                    // reference base at the site
  char upB = 'N';                     // reference base one position before
  char downB = 'N';                   // reference base one position after
  char type[3] = {0, 0, 0};           // two-letter change type, empty until summarised
  uint8_t ifneg : 1 = 0;              // 1 for the polymorphism its gene's ratio sets aside
  uint8_t listed : 1 = 0;             // variant_list's mark of a taken first place; no column
  static constexpr int32_t iflm = 0;  // always 0
  static constexpr double lmp = 0;    // always 0

  // The summary of ACGT, and its columns one by one.
  count_summary summary() const;
  char majorB() const { return summary().majorB; }
  uint32_t majorN() const { return summary().majorN; }
  uint32_t totN() const { return summary().totN; }
  float majorR() const { return summary().majorR; }
  // The allelic ratio of the variant's gene (0 before CX_allelic_ratio, and
  // for a gene not in genes).
  float ar(const gene_table& genes) const;
  // The p-value of mi under fit: -1 when mi has no values, NaN when the
  // background is unusable, 0 before the MI stage.
  double mip(const mi_fit_t& fit) const;
};

// The variants of one site, in order of addition. The first is held in
// place (most sites have one); any others go to a block of their own.
class variant_list {
 public:
  variant_list() = default;
  variant_list(const variant_list& other);
  variant_list& operator=(const variant_list& other);
  variant_list(variant_list&&) noexcept = default;
  variant_list& operator=(variant_list&&) noexcept = default;
  ~variant_list() = default;

  size_t size() const { return first_.listed ? 1 + (more_ ? more_->size() : 0) : 0; }
  bool empty() const { return !first_.listed; }
  snv_t& operator[](size_t i) { return i == 0 ? first_ : (*more_)[i - 1]; }
  const snv_t& operator[](size_t i) const { return i == 0 ? first_ : (*more_)[i - 1]; }
  snv_t& front() { return first_; }
  const snv_t& front() const { return first_; }
  snv_t& back() { return (*this)[size() - 1]; }
  const snv_t& back() const { return (*this)[size() - 1]; }
  // Appends v (or a default variant) and returns the stored one; references
  // to the earlier ones stay valid but for those past the first.
  snv_t& push_back(const snv_t& v);
  snv_t& emplace_back() { return push_back(snv_t{}); }

  using iterator = index_iterator<variant_list, snv_t>;
  using const_iterator = index_iterator<const variant_list, const snv_t>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size()}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size()}; }

 private:
  std::unique_ptr<std::vector<snv_t>> more_;  // the variants after the first
  snv_t first_;                               // listed when the list is not empty
};

// One candidate position.
// The site's own fields lie in the tail of its variant list (56 bytes in all).
struct site_t {
  [[no_unique_address]] variant_list variants;  // distinct strands, in order of the lines that brought them
  uint32_t coor = 0;                            // 1-based position
  uint32_t chr = no_id;                         // chromosome id in run_state::chroms
  int32_t ifsnp = 0;                            // 1 marks a known genomic polymorphism

  // Returns the variant with this strand byte, or nullptr.
  snv_t* variant(char strand);
  const snv_t* variant(char strand) const;
};

// The site key: chromosome id and coordinate, compared exactly.
inline uint64_t site_key(uint32_t chr, uint32_t coor) { return (uint64_t{chr} << 32) | coor; }

// Records in insertion order, with the accessors every keyed table shares;
// each table keeps its own index beside them. Records are stored in blocks
// that are never moved or given back while the table lives: a growing table
// neither copies its records nor leaves large freed areas behind (which
// would make the allocator keep later large allocations off the mapped
// areas it returns to the system, raising the peak).
template <class T>
class ordered_records {
 public:
  size_t size() const { return size_; }
  T& operator[](size_t i) { return blocks_[i / per_block][i % per_block]; }
  const T& operator[](size_t i) const { return blocks_[i / per_block][i % per_block]; }
  using iterator = index_iterator<ordered_records, T>;
  using const_iterator = index_iterator<const ordered_records, const T>;
  iterator begin() { return {this, 0}; }
  iterator end() { return {this, size_}; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

 protected:
  // Records a block: a power of two, the block under 64 KB.
  static constexpr size_t per_block = std::bit_floor(std::max<size_t>(1, 65536 / sizeof(T)));
  // Appends item and returns its index.
  uint32_t append(T item) {
    if (blocks_.empty() || blocks_.back().size() == per_block) blocks_.emplace_back().reserve(per_block);
    blocks_.back().push_back(std::move(item));
    return static_cast<uint32_t>(size_++);
  }
  // Bytes the records take, with the room of the last block.
  size_t records_bytes() const { return blocks_.size() * per_block * sizeof(T); }

 private:
  std::vector<std::vector<T>> blocks_;
  size_t size_ = 0;
};

// Records in insertion order with a hash index beside them, kept by the
// table that knows their key.
template <class T>
class indexed_records : public ordered_records<T> {
 public:
  // Cuts the index to the records there are, once the table is done growing
  // (an addition after that grows it again).
  void fit() { index_.fit(); }
  // Bytes the table holds: records and index, with their spare room (not the
  // heap blocks records own).
  size_t bytes_held() const { return this->records_bytes() + index_.bytes_held(); }

 protected:
  // The record under hash for which same(index) holds, or no_id.
  template <class Same>
  [[nodiscard]] uint32_t find_by(uint64_t hash, Same&& same) const {
    const uint32_t i = index_.find(hash, same);
    return i == index_.npos ? no_id : i;
  }
  // Appends item, whose key is new, under hash; returns its index.
  uint32_t add_new(uint64_t hash, T item) {
    bool added = false;
    return index_.find_or_add(
        hash, [](uint32_t) { return false; }, [&] { return this->append(std::move(item)); }, &added);
  }

 private:
  tagged_index<3, 4> index_;  // key hash to record
};

// All sites, in order of first appearance, with a hash index by site key.
// Threads: filled by the list reader on one thread; then read on any number
// of threads, the variant counts written by one evidence path (the jsam
// workers add to ACGT through relaxed atomic adds).
class site_table : public indexed_records<site_t> {
 public:
  // Returns the index of the site, or no_id.
  [[nodiscard]] uint32_t find(uint32_t chr, uint32_t coor) const;
  site_t* lookup(uint32_t chr, uint32_t coor) {
    const uint32_t i = find(chr, coor);
    return i == no_id ? nullptr : &(*this)[i];
  }
  const site_t* lookup(uint32_t chr, uint32_t coor) const {
    const uint32_t i = find(chr, coor);
    return i == no_id ? nullptr : &(*this)[i];
  }
  // Adds a new site (the key must be new) and returns its index.
  uint32_t add(site_t site);

  mi_fit_t mi_fit;  // the MI stage's background, behind every variant's mip
};

// The sites of one bin (indices into snvs), in order of first appearance.
// While each came right after the one before in snvs, as in a list sorted by
// position, only the first and their number are kept; any other order keeps
// them all. Reads like a std::vector<uint32_t>, and converts to one.
class bin_sites {
 public:
  using iterator = index_iterator<const bin_sites, const uint32_t, uint32_t>;

  size_t size() const { return listed_.empty() ? count_ : listed_.size(); }
  bool empty() const { return size() == 0; }
  uint32_t operator[](size_t i) const { return listed_.empty() ? first_ + static_cast<uint32_t>(i) : listed_[i]; }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }
  // Appends a site.
  void push_back(uint32_t site);
  // Gives back the room kept for more sites.
  void shrink_to_fit() { listed_.shrink_to_fit(); }
  // Bytes held outside the object.
  size_t bytes_held() const { return listed_.capacity() * sizeof(uint32_t); }
  operator std::vector<uint32_t>() const { return {begin(), end()}; }
  friend bool operator==(const bin_sites& a, const std::vector<uint32_t>& b) {
    return a.size() == b.size() && std::equal(b.begin(), b.end(), a.begin());
  }

 private:
  uint32_t first_ = 0;
  uint32_t count_ = 0;            // sites first_, first_ + 1, ... while listed_ is empty
  std::vector<uint32_t> listed_;  // every site, once they stopped following each other
};

// One bin of a chromosome.
struct bin_t {
  uint32_t bin = 0;  // bin_of(coor) of its sites
  bin_sites sites;   // indices into snvs, in order of first appearance
};

// One chromosome of snvis; its id in run_state::chroms equals its position in snvis.
struct chrom_t {
  uint32_t chr = no_id;     // chromosome id
  std::vector<bin_t> bins;  // non-empty bins in order of first appearance

  // Returns the bin with this number, or nullptr.
  const bin_t* find_bin(uint32_t bin) const;
  // Returns the bin with this number, appending it when new.
  bin_t& find_or_add_bin(uint32_t bin);

 private:
  std::unordered_map<uint32_t, uint32_t> bin_index_;
};

// One gene member: the position of a candidate line that names the gene, at
// a site flagged as a known polymorphism (ifsnp 1); only these can enter the
// gene's allelic ratio.
struct gene_member_t {
  uint32_t coor = 0;
  uint32_t chr = no_id;
};

// One gene.
struct gene_t {
  std::string name;                    // key of genes
  char strand = '#';                   // strand of the first line naming it
  float ar = 0;                        // allelic-ratio estimate
  uint32_t nsnp = 0;                   // lines naming the gene with flag 1
  bool has_neg = false;                // a polymorphism has been set aside
  uint32_t neg_coor = 0;               // coordinate of the set-aside polymorphism
  uint32_t neg_chr = no_id;            // its chromosome id
  std::vector<gene_member_t> members;  // at known polymorphisms, in file order
};

// All genes in order of first appearance, indexed by name (a list may name
// a gene a line).
// Threads: filled on one thread; read on any number once filled.
class gene_table : public indexed_records<gene_t> {
 public:
  // Returns the index of the gene, or no_id.
  [[nodiscard]] uint32_t find(std::string_view name) const;
  // Adds a new gene (the name must be new) and returns its index.
  uint32_t add(gene_t gene);
};

}  // namespace corvex
