#include "reads.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "error.hpp"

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
  uint32_t last_record = 0;  // the last record with an observation here
};

// Name entries: the record's strand, one byte for the length of the prefix
// shared with the chunk's base name (at most 255), the length of the rest
// (one byte below 255, else 255 and four bytes), then the rest.
struct read_table::name_chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0, used = 0;
  uint32_t last_record = 0;     // the last record whose name is stored here
  const char* base = nullptr;  // the first name stored here, whole
  size_t base_len = 0;
};

namespace {

struct name_entry {
  char strand;
  size_t shared;
  const char* rest;
  size_t rest_len;
};

name_entry decode_name(const char* e) {
  const auto* u = reinterpret_cast<const unsigned char*>(e);
  name_entry n{e[0], u[1], nullptr, u[2]};
  if (n.rest_len < 255) {
    n.rest = e + 3;
  } else {
    uint32_t len;
    std::memcpy(&len, e + 3, 4);
    n.rest_len = len;
    n.rest = e + 7;
  }
  return n;
}

}  // namespace

read_table::read_table() = default;
read_table::~read_table() = default;

uint64_t read_table::key_hash(std::string_view key) { return hash_key(key); }

void read_table::record(std::string_view key, char strand, uint32_t chr, read_allele_t obs) {
  record(key, hash_key(key), strand, chr, obs);
}

void read_table::record(std::string_view key, uint64_t hash, char strand, uint32_t chr, read_allele_t obs) {
  bool added = false;
  const uint32_t r = index_.find_or_add(
      hash, [&](uint32_t e) { return same_name(rec(e), key); }, [&] { return add_record(key, strand); }, &added);
  record_t& x = rec(r);
  if (added) {
    if (chr >= mixed_chr) fail_table_full("chromosomes");
    x.chr = chr;
    x.head = no_obs;
  }
  x.head = new_observation(obs, x.head, r);
  if ((x.chr & ~mixed_chr) != chr) {
    if (!(x.chr & mixed_chr)) ++cross_chromosome_;
    x.chr |= mixed_chr;
    other_chr_.emplace(x.head, chr);
  }
  ++observations_;
}

void read_table::prefetch(std::string_view key) const { prefetch_hash(hash_key(key)); }

void read_table::prefetch_hash(uint64_t hash) const { index_.prefetch(hash); }

uint32_t read_table::add_record(std::string_view key, char strand) {
  if (records_count_ >= UINT32_MAX - 1) fail_table_full("reads");
  const uint32_t r = records_count_;
  if ((r & record_mask) == 0) record_chunks_.push_back(std::make_unique_for_overwrite<record_t[]>(record_mask + 1));
  store_name(key, strand, rec(r));
  ++records_count_;
  return r;
}

uint32_t read_table::new_observation(read_allele_t obs, uint32_t next, uint32_t r) {
  if (obs_count_ == no_obs) fail_table_full("observations");
  const uint32_t i = obs_count_;
  if ((i & obs_mask) == 0) obs_chunks_.push_back(std::make_unique_for_overwrite<obs_chunk>());
  obs_chunk& c = *obs_chunks_[i >> obs_shift];
  if ((i & obs_mask) == 0) c.last_record = 0;
  c.coor[i & obs_mask] = obs.coor;
  c.base[i & obs_mask] = obs.base;
  c.next[i & obs_mask] = next;
  c.last_record = std::max(c.last_record, r);
  ++obs_count_;
  return i;
}

void read_table::store_name(std::string_view key, char strand, record_t& x) {
  constexpr size_t most_overhead = 7;
  if (name_chunks_.empty() || name_chunks_.back()->size - name_chunks_.back()->used < key.size() + most_overhead) {
    if (name_chunks_.size() >= UINT32_MAX || key.size() > UINT32_MAX - most_overhead) throw std::bad_alloc();
    auto c = std::make_unique<name_chunk>();
    c->size = std::max(name_chunk_bytes, key.size() + most_overhead);
    c->data = std::make_unique_for_overwrite<char[]>(c->size);
    name_chunks_.push_back(std::move(c));
  }
  name_chunk& c = *name_chunks_.back();
  size_t shared = 0;
  if (c.base) {
    const size_t most = std::min({key.size(), c.base_len, size_t{255}});
    while (shared < most && key[shared] == c.base[shared]) ++shared;
  }
  const size_t rest = key.size() - shared;
  char* at = c.data.get() + c.used;
  at[0] = strand;
  at[1] = static_cast<char>(shared);
  char* text = at + 3;
  if (rest < 255) {
    at[2] = static_cast<char>(rest);
  } else {
    at[2] = static_cast<char>(255);
    const uint32_t len = static_cast<uint32_t>(rest);
    std::memcpy(at + 3, &len, 4);
    text = at + 7;
  }
  if (rest) std::memcpy(text, key.data() + shared, rest);
  if (!c.base) {
    c.base = text;
    c.base_len = key.size();
  }
  x.name_chunk = static_cast<uint32_t>(name_chunks_.size() - 1);
  x.name_at = static_cast<uint32_t>(at - c.data.get());
  c.used = static_cast<size_t>(text + rest - c.data.get());
  c.last_record = records_count_;
}

const char* read_table::entry_of(const record_t& x) const {
  return name_chunks_[x.name_chunk]->data.get() + x.name_at;
}

bool read_table::same_name(const record_t& x, std::string_view key) const {
  const name_entry n = decode_name(entry_of(x));
  if (n.shared + n.rest_len != key.size()) return false;
  const char* base = name_chunks_[x.name_chunk]->base;
  return std::memcmp(key.data(), base, n.shared) == 0 &&
         std::memcmp(key.data() + n.shared, n.rest, n.rest_len) == 0;
}

std::string_view read_table::name_of(const record_t& x, std::string& buf) const {
  const name_entry n = decode_name(entry_of(x));
  buf.assign(name_chunks_[x.name_chunk]->base, n.shared);
  buf.append(n.rest, n.rest_len);
  return buf;
}

read_t read_table::peek(uint32_t r, std::vector<read_allele_t>& scratch, std::string& name) const {
  const record_t& x = rec(r);
  scratch.clear();
  for (uint32_t i = x.head; i != no_obs;) {
    const obs_chunk& c = *obs_chunks_[i >> obs_shift];
    const uint32_t k = i & obs_mask;
    scratch.push_back(read_allele_t{c.coor[k], c.base[k], i});
    i = c.next[k];
  }
  return finish(x, scratch, name);
}

// Puts the observations gathered newest first (each with its index in chr)
// in recording order and gives each its chromosome.
read_t read_table::finish(const record_t& x, std::vector<read_allele_t>& scratch, std::string& name) const {
  const uint32_t chr = x.chr & ~mixed_chr;
  std::reverse(scratch.begin(), scratch.end());
  for (read_allele_t& a : scratch) {
    if (x.chr & mixed_chr) {
      const auto other = other_chr_.find(a.chr);
      a.chr = other == other_chr_.end() ? chr : other->second;
    } else {
      a.chr = chr;
    }
  }
  return read_t{entry_of(x)[0], chr, name_of(x, name), scratch};
}

void read_table::release_through(uint32_t r) {
  const size_t done = r + 1 == records_count_ ? record_chunks_.size() : (size_t{r} + 1) >> record_shift;
  for (; record_front_ < done; ++record_front_) record_chunks_[record_front_].reset();
  // A chunk behind one still in use waits for it.
  while (obs_front_ < obs_chunks_.size() && obs_chunks_[obs_front_]->last_record <= r) obs_chunks_[obs_front_++].reset();
  while (name_front_ < name_chunks_.size() && name_chunks_[name_front_]->last_record <= r)
    name_chunks_[name_front_++].reset();
}

void read_table::clear() {
  decltype(record_chunks_)().swap(record_chunks_);
  decltype(obs_chunks_)().swap(obs_chunks_);
  decltype(name_chunks_)().swap(name_chunks_);
  index_.clear();
  decltype(other_chr_)().swap(other_chr_);
  cross_chromosome_ = 0;
  records_count_ = obs_count_ = 0;
  name_front_ = record_front_ = obs_front_ = 0;
  observations_ = 0;
}

size_t read_table::bytes_held() const {
  size_t n = index_.bytes_held();
  for (const auto& c : record_chunks_)
    if (c) n += sizeof(record_t) * (record_mask + 1);
  for (const auto& c : obs_chunks_)
    if (c) n += sizeof(obs_chunk);
  for (const auto& c : name_chunks_)
    if (c) n += c->size;
  return n;
}

}  // namespace corvex
