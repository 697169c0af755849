#include "reads.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace corvex {

namespace {

constexpr uint32_t no_obs = UINT32_MAX;
constexpr unsigned obs_shift = 16;
constexpr uint32_t obs_per_chunk = 1u << obs_shift;
constexpr uint32_t obs_mask = obs_per_chunk - 1;
constexpr size_t name_chunk_bytes = size_t{1} << 20;

// A fast 64-bit hash of short byte strings (read names are 10 to 60 bytes).
uint64_t hash_key(std::string_view k) {
  const char* p = k.data();
  size_t n = k.size();
  uint64_t h = 0x9e3779b97f4a7c15ull ^ (n * 0xff51afd7ed558ccdull);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ w) * 0x94d049bb133111ebull;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

// Observations as parallel arrays: 9 bytes each.
struct read_table::obs_chunk {
  uint32_t coor[obs_per_chunk];
  uint32_t next[obs_per_chunk];
  char base[obs_per_chunk];
  uint32_t live = 0;  // observations not yet taken by a drain
};

struct read_table::name_chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0, used = 0;
  uint32_t last_record = 0;  // the last record whose name is stored here
};

read_table::read_table() = default;
read_table::~read_table() = default;

void read_table::record(std::string_view key, char strand, uint32_t chr, read_allele_t obs) {
  bool added = false;
  const uint32_t r = find_or_add(key, hash_key(key), &added);
  record_t& x = rec(r);
  if (added) {
    x.strand = strand;
    x.chr = chr;
    x.head = no_obs;
  }
  x.head = new_observation(obs, x.head);
  ++observations_;
}

uint32_t read_table::find_or_add(std::string_view key, uint64_t hash, bool* added) {
  if ((size_t{records_count_} + 1) * 10 > slots_.size() * 7) grow_index();
  const uint32_t h32 = static_cast<uint32_t>(hash >> 32);
  const size_t mask = slots_.size() - 1;
  for (size_t i = h32 & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0) {
      if (records_count_ >= UINT32_MAX - 1) throw std::bad_alloc();
      const uint32_t r = records_count_;
      if ((r & record_mask) == 0) record_chunks_.push_back(std::make_unique_for_overwrite<record_t[]>(record_mask + 1));
      record_t& x = rec(r);
      x.name = store_name(key);
      x.name_len = static_cast<uint32_t>(key.size());
      ++records_count_;
      slots_[i] = uint64_t{h32} << 32 | (uint64_t{r} + 1);
      *added = true;
      return r;
    }
    if (static_cast<uint32_t>(s >> 32) == h32) {
      const uint32_t r = static_cast<uint32_t>(s) - 1;
      const record_t& x = rec(r);
      if (x.name_len == key.size() && std::memcmp(x.name, key.data(), key.size()) == 0) return r;
    }
  }
}

void read_table::grow_index() {
  std::vector<uint64_t> bigger(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const size_t mask = bigger.size() - 1;
  for (const uint64_t s : slots_) {
    if (s == 0) continue;
    size_t i = static_cast<uint32_t>(s >> 32) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = s;
  }
  slots_.swap(bigger);
}

void read_table::drop_index() { std::vector<uint64_t>().swap(slots_); }

uint32_t read_table::new_observation(read_allele_t obs, uint32_t next) {
  if (obs_count_ == no_obs) throw std::bad_alloc();
  const uint32_t i = obs_count_;
  if ((i & obs_mask) == 0) obs_chunks_.push_back(std::make_unique_for_overwrite<obs_chunk>());
  obs_chunk& c = *obs_chunks_[i >> obs_shift];
  if ((i & obs_mask) == 0) c.live = 0;
  c.coor[i & obs_mask] = obs.coor;
  c.base[i & obs_mask] = obs.base;
  c.next[i & obs_mask] = next;
  ++c.live;
  ++obs_count_;
  return i;
}

const char* read_table::store_name(std::string_view key) {
  if (name_chunks_.empty() || name_chunks_.back()->size - name_chunks_.back()->used < key.size()) {
    auto c = std::make_unique<name_chunk>();
    c->size = std::max(name_chunk_bytes, key.size());
    c->data = std::make_unique_for_overwrite<char[]>(c->size);
    name_chunks_.push_back(std::move(c));
  }
  name_chunk& c = *name_chunks_.back();
  char* at = c.data.get() + c.used;
  if (!key.empty()) std::memcpy(at, key.data(), key.size());
  c.used += key.size();
  c.last_record = records_count_;
  return at;
}

read_t read_table::peek(uint32_t r, std::vector<read_allele_t>& scratch) const {
  const record_t& x = rec(r);
  scratch.clear();
  for (uint32_t i = x.head; i != no_obs;) {
    const obs_chunk& c = *obs_chunks_[i >> obs_shift];
    const uint32_t k = i & obs_mask;
    scratch.push_back(read_allele_t{c.coor[k], c.base[k]});
    i = c.next[k];
  }
  std::reverse(scratch.begin(), scratch.end());
  return read_t{x.strand, x.chr, std::string_view(x.name, x.name_len), scratch};
}

read_t read_table::take(uint32_t r, std::vector<read_allele_t>& scratch) {
  const record_t& x = rec(r);
  scratch.clear();
  for (uint32_t i = x.head; i != no_obs;) {
    std::unique_ptr<obs_chunk>& owner = obs_chunks_[i >> obs_shift];
    const uint32_t k = i & obs_mask;
    scratch.push_back(read_allele_t{owner->coor[k], owner->base[k]});
    i = owner->next[k];
    if (--owner->live == 0) owner.reset();
  }
  std::reverse(scratch.begin(), scratch.end());
  return read_t{x.strand, x.chr, std::string_view(x.name, x.name_len), scratch};
}

void read_table::release_through(uint32_t r) {
  if ((r & record_mask) == record_mask || r + 1 == records_count_) record_chunks_[r >> record_shift].reset();
  while (name_front_ < name_chunks_.size() && name_chunks_[name_front_]->last_record <= r)
    name_chunks_[name_front_++].reset();
}

void read_table::clear() {
  decltype(record_chunks_)().swap(record_chunks_);
  decltype(obs_chunks_)().swap(obs_chunks_);
  decltype(name_chunks_)().swap(name_chunks_);
  drop_index();
  records_count_ = obs_count_ = 0;
  name_front_ = 0;
  observations_ = 0;
}

size_t read_table::bytes_held() const {
  size_t n = slots_.capacity() * sizeof(uint64_t);
  for (const auto& c : record_chunks_)
    if (c) n += sizeof(record_t) * (record_mask + 1);
  for (const auto& c : obs_chunks_)
    if (c) n += sizeof(obs_chunk);
  for (const auto& c : name_chunks_)
    if (c) n += c->size;
  return n;
}

}  // namespace corvex
