#include "reads.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "error.hpp"

namespace corvex {

namespace {

constexpr uint32_t no_obs = UINT32_MAX;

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

// The chunk sizes of one part of a table of `parts` parts: the table's
// chunks add up to those of a table of one part (512 KB of records, 65,536
// observations and 1 MB of names a chunk), so a small input stays small.
constexpr unsigned part_bits(uint32_t parts) { return std::min(5u, static_cast<unsigned>(std::countr_zero(parts))); }
constexpr unsigned record_shift_of(uint32_t parts) { return 15 - part_bits(parts); }
constexpr unsigned obs_shift_of(uint32_t parts) { return 16 - part_bits(parts); }
constexpr size_t name_bytes_of(uint32_t parts) { return (size_t{1} << 20) >> part_bits(parts); }

}  // namespace

// Observations as parallel arrays: 9 bytes each.
struct read_part::obs_chunk {
  explicit obs_chunk(size_t n)
      : coor(std::make_unique_for_overwrite<uint32_t[]>(n)),
        next(std::make_unique_for_overwrite<uint32_t[]>(n)),
        base(std::make_unique_for_overwrite<char[]>(n)) {}
  std::unique_ptr<uint32_t[]> coor, next;
  std::unique_ptr<char[]> base;
  uint32_t last_record = 0;  // the last record with an observation here
};

// Name entries: the record's strand, one byte for the length of the prefix
// shared with the chunk's base name (at most 255), the length of the rest
// (one byte below 255, else 255 and four bytes), then the rest.
struct read_part::name_chunk {
  std::unique_ptr<char[]> data;
  size_t size = 0, used = 0;
  uint32_t last_record = 0;    // the last record whose name is stored here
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

read_part::read_part(unsigned record_shift, unsigned obs_shift, size_t name_bytes)
    : record_shift_(record_shift),
      obs_shift_(obs_shift),
      record_mask_((1u << record_shift) - 1),
      obs_mask_((1u << obs_shift) - 1),
      name_bytes_(name_bytes) {}

read_part::~read_part() = default;

uint32_t read_part::record(std::string_view key, uint64_t hash, char strand, uint32_t chr, read_allele_t obs) {
  bool added = false;
  // The observations of one alignment come one after another: its record is
  // most often the one of the last observation.
  const uint32_t r = hash == last_hash_ && last_record_ != no_record && same_name(rec(last_record_), key)
                         ? last_record_
                         : index_.find_or_add(
                               hash, [&](uint32_t e) { return same_name(rec(e), key); },
                               [&] { return add_record(key, strand); }, &added);
  last_hash_ = hash;
  last_record_ = r;
  record_t& x = rec(r);
  if (added) {
    if (chr > chr_mask) fail_table_full("chromosomes");
    x.chr = chr;
    x.head = no_obs;
  } else if (!(x.chr & several_obs)) {
    x.chr |= several_obs;
    several_bits_[r >> 6] |= uint64_t{1} << (r & 63);
    ++several_count;
  }
  x.head = new_observation(obs, x.head, r);
  if ((x.chr & chr_mask) != chr) {
    if (!(x.chr & mixed_chr)) ++cross_chromosome;
    x.chr |= mixed_chr;
    other_chr_.emplace(x.head, chr);
  }
  ++observations;
  return added ? r + 1 : 0;
}

uint32_t read_part::add_record(std::string_view key, char strand) {
  if (records_count >= UINT32_MAX - 1) fail_table_full("reads");
  const uint32_t r = records_count;
  if ((r & record_mask_) == 0) record_chunks_.push_back(std::make_unique_for_overwrite<record_t[]>(record_mask_ + 1));
  if ((r & 63) == 0) several_bits_.push_back(0);
  store_name(key, strand, rec(r));
  ++records_count;
  return r;
}

uint32_t read_part::new_observation(read_allele_t obs, uint32_t next, uint32_t r) {
  if (obs_count_ == no_obs) fail_table_full("observations");
  const uint32_t i = obs_count_;
  if ((i & obs_mask_) == 0) obs_chunks_.push_back(std::make_unique<obs_chunk>(size_t{obs_mask_} + 1));
  obs_chunk& c = *obs_chunks_[i >> obs_shift_];
  const uint32_t k = i & obs_mask_;
  c.coor[k] = obs.coor;
  c.base[k] = obs.base;
  c.next[k] = next;
  c.last_record = std::max(c.last_record, r);
  ++obs_count_;
  return i;
}

void read_part::store_name(std::string_view key, char strand, record_t& x) {
  constexpr size_t most_overhead = 7;
  if (name_chunks_.empty() || name_chunks_.back()->size - name_chunks_.back()->used < key.size() + most_overhead) {
    if (name_chunks_.size() >= UINT32_MAX || key.size() > UINT32_MAX - most_overhead) throw std::bad_alloc();
    auto c = std::make_unique<name_chunk>();
    c->size = std::max(name_bytes_, key.size() + most_overhead);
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
  c.last_record = records_count;
}

const char* read_part::entry_of(const record_t& x) const { return name_chunks_[x.name_chunk]->data.get() + x.name_at; }

namespace {

// a[0, n) == b[0, n), for the short strings of read names: no call.
inline bool same_bytes(const char* a, const char* b, size_t n) {
  for (; n >= 8; a += 8, b += 8, n -= 8) {
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    if (x != y) return false;
  }
  for (; n > 0; ++a, ++b, --n)
    if (*a != *b) return false;
  return true;
}

}  // namespace

bool read_part::same_name(const record_t& x, std::string_view key) const {
  const name_entry n = decode_name(entry_of(x));
  if (n.shared + n.rest_len != key.size()) return false;
  // The rest first: names of one chunk differ there.
  return same_bytes(key.data() + n.shared, n.rest, n.rest_len) &&
         same_bytes(key.data(), name_chunks_[x.name_chunk]->base, n.shared);
}

std::string_view read_part::name_of(const record_t& x, std::string& buf) const {
  const name_entry n = decode_name(entry_of(x));
  buf.assign(name_chunks_[x.name_chunk]->base, n.shared);
  buf.append(n.rest, n.rest_len);
  return buf;
}

read_t read_part::peek(uint32_t r, std::vector<read_allele_t>& scratch, std::string& name) const {
  const record_t& x = rec(r);
  scratch.clear();
  for (uint32_t i = x.head; i != no_obs;) {
    const obs_chunk& c = *obs_chunks_[i >> obs_shift_];
    const uint32_t k = i & obs_mask_;
    scratch.push_back(read_allele_t{c.coor[k], c.base[k], i});  // chr holds the index until below
    i = c.next[k];
  }
  // Gathered newest first: put them in recording order and give each its
  // chromosome.
  const uint32_t chr = x.chr & chr_mask;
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

void read_part::prefetch_contents(uint32_t r) const {
  const record_t& x = rec(r);
  __builtin_prefetch(entry_of(x));
  if (x.head == no_obs) return;
  const obs_chunk& c = *obs_chunks_[x.head >> obs_shift_];
  const uint32_t k = x.head & obs_mask_;
  __builtin_prefetch(&c.coor[k]);
  __builtin_prefetch(&c.next[k]);
  __builtin_prefetch(&c.base[k]);
}

void read_part::release_through(uint32_t r) {
  const size_t done = r + 1 == records_count ? record_chunks_.size() : (size_t{r} + 1) >> record_shift_;
  for (; record_front_ < done; ++record_front_) record_chunks_[record_front_].reset();
  // A chunk behind one still in use waits for it.
  while (obs_front_ < obs_chunks_.size() && obs_chunks_[obs_front_]->last_record <= r)
    obs_chunks_[obs_front_++].reset();
  while (name_front_ < name_chunks_.size() && name_chunks_[name_front_]->last_record <= r)
    name_chunks_[name_front_++].reset();
}

size_t read_part::bytes_held() const {
  size_t n = index_.bytes_held() + several_bits_.capacity() * sizeof(uint64_t);
  for (const auto& c : record_chunks_)
    if (c) n += sizeof(record_t) * (size_t{record_mask_} + 1);
  for (const auto& c : obs_chunks_)
    if (c) n += sizeof(obs_chunk) + (size_t{obs_mask_} + 1) * (2 * sizeof(uint32_t) + 1);
  for (const auto& c : name_chunks_)
    if (c) n += c->size;
  return n;
}

void read_batch::cut(const read_table& t) {
  const uint32_t parts = t.parts();
  const size_t n = obs.size();
  part_begin.assign(size_t{parts} + 1, 0);
  key_at.assign(parts, 0);
  part.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = part[i] = t.part_of(obs[i].key, obs[i].hash);
    ++part_begin[p + 1];
    key_at[p] += obs[i].key.size();
  }
  for (uint32_t p = 0; p < parts; ++p) part_begin[p + 1] += part_begin[p];
  size_t key_bytes = 0;  // each part's keys begin where those of the part before end
  for (size_t p = 0; p < parts; ++p) key_bytes += std::exchange(key_at[p], key_bytes);
  at.assign(part_begin.begin(), part_begin.end() - 1);
  // Grown only: every copy of [0, n) is written below.
  if (by_part.size() < n) by_part.resize(n);
  from.resize(n);
  keys.resize(key_bytes);
  unnamed_at.clear();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = part[i], j = at[p]++;
    read_observation_t& o = by_part[j] = obs[i];
    char* k = keys.data() + key_at[p];
    if (!o.key.empty()) std::memcpy(k, o.key.data(), o.key.size());
    key_at[p] += o.key.size();
    o.key = std::string_view(k, o.key.size());
    if (read_table::unnamed_key(o.key)) unnamed_at.push_back(j);
    from[j] = static_cast<uint32_t>(i);
  }
  created.assign(n, 0);
}

void read_batch::raise_unnamed_serials(uint64_t base) {
  for (const uint32_t j : unnamed_at) {
    read_observation_t& o = by_part[j];
    char* serial = keys.data() + (o.key.data() - keys.data()) + 2;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<unsigned char>(serial[i])} << (8 * i);
    read_key_buffer buf;
    std::memcpy(serial, read_key("*", v + base, buf).data() + 2, 8);
    o.hash = read_table::key_hash(o.key);
  }
}

void read_batch::clear() {
  obs.clear();
  from.clear();
  part_begin.clear();
  keys.clear();
  unnamed_at.clear();
  created.clear();
}

read_table::read_table() { set_parts(1); }
read_table::~read_table() = default;

uint64_t read_table::key_hash(std::string_view key) { return hash_key(key); }

void read_table::set_parts(uint32_t parts) {
  if (!parts_.empty() && (!empty() || parts_.size() == parts)) return;
  parts = std::clamp<uint32_t>(std::bit_floor(std::max<uint32_t>(parts, 1)), 1, 64);
  parts_.clear();
  // The parts share the keys evenly: with indices of one size they would
  // all grow at the same moment, and their threads wait for the slowest.
  // Begun at sizes spread over one doubling, they grow one after another.
  for (uint32_t p = 0; p < parts; ++p) {
    parts_.push_back(std::make_unique<read_part>(record_shift_of(parts), obs_shift_of(parts), name_bytes_of(parts)));
    if (parts > 1) parts_.back()->start_index_at(1024 + size_t{1024} * p / parts);
  }
  const unsigned part_bits = static_cast<unsigned>(std::countr_zero(parts));
  index_bits_ = 32 - part_bits;
  index_mask_ = part_bits == 0 ? UINT32_MAX : (1u << index_bits_) - 1;
  order_.clear();
  in_order_ = parts > 1;
}

uint32_t read_table::order_entry(uint32_t part, uint32_t index) const {
  // One below the largest entry, so that 1 + an entry fits 32 bits too.
  if (index >= index_mask_) fail_table_full("reads");
  return parts_.size() == 1 ? index : part << index_bits_ | index;
}

void read_table::record(std::string_view key, char strand, uint32_t chr, read_allele_t obs) {
  record(key, hash_key(key), strand, chr, obs);
}

void read_table::record(std::string_view key, uint64_t hash, char strand, uint32_t chr, read_allele_t obs) {
  const uint32_t p = part_of(key, hash);
  const uint32_t made = parts_[p]->record(key, hash, strand, chr, obs);
  if (made && in_order_) order_.push_back(order_entry(p, made - 1));
}

void read_table::prefetch(std::string_view key) const { prefetch_hash(hash_key(key)); }

void read_table::prefetch_hash(uint64_t hash) const {
  parts_[static_cast<uint32_t>(hash) & (parts() - 1)]->prefetch_hash(hash);
}

void read_table::record_part(uint32_t p, read_batch& b) {
  read_part& part = *parts_[p];
  const uint32_t first = b.part_begin[p], last = b.part_begin[p + 1];
  // The index is the one random access here: ask for its slot ahead.
  constexpr uint32_t ahead = 8;
  for (uint32_t j = first; j < last; ++j) {
    if (j + ahead < last) part.prefetch_hash(b.by_part[j + ahead].hash);
    const read_observation_t& o = b.by_part[j];
    if (const uint32_t made = part.record(o.key, o.hash, o.strand, o.chr, o.obs))
      b.created[b.from[j]] = 1 + order_entry(p, made - 1);
  }
}

void read_table::log_batch(const read_batch& b) {
  for (const uint32_t e : b.created)
    if (e) order_.push_back(e - 1);
}

void read_table::drop_single_observations() {
  forget_keys();
  const uint32_t n = static_cast<uint32_t>(size());
  if (!in_order_) {
    order_.reserve(parts_[0]->several_count);
    for (uint32_t r = 0; r < n; ++r)
      if (parts_[0]->several(r)) order_.push_back(r);
    in_order_ = true;
    return;
  }
  // The order list is filtered where it stands, its entries' bits read
  // straight from each part's (a sweep over millions of entries).
  std::vector<const uint64_t*> bits;
  for (const auto& p : parts_) bits.push_back(p->several_bits());
  const unsigned shift = parts_.size() == 1 ? 32 : index_bits_;
  size_t kept = 0;
  for (uint32_t r = 0; r < n; ++r) {
    const uint32_t e = order_[r];
    const uint32_t part = shift == 32 ? 0 : e >> shift, index = e & index_mask_;
    order_[kept] = e;
    kept += (bits[part][index >> 6] >> (index & 63)) & 1;
  }
  order_.resize(kept);
}

void read_table::release_block(uint32_t first, uint32_t last) {
  std::vector<int64_t> through(parts_.size(), -1);
  for (uint32_t r = first; r < last; ++r) {
    const place_t at = place(r);
    through[at.part] = std::max<int64_t>(through[at.part], at.index);
  }
  for (size_t p = 0; p < parts_.size(); ++p)
    if (through[p] >= 0) parts_[p]->release_through(static_cast<uint32_t>(through[p]));
}

void read_table::forget_keys() {
  for (auto& p : parts_) p->forget_keys();
}

void read_table::clear() {
  const uint32_t parts = this->parts();
  parts_.clear();
  decltype(order_)().swap(order_);
  set_parts(parts);
}

size_t read_table::observations() const {
  size_t n = 0;
  for (const auto& p : parts_) n += p->observations;
  return n;
}

size_t read_table::single_observation_reads() const {
  size_t n = 0;
  for (const auto& p : parts_) n += p->records_count - p->several_count;
  return n;
}

uint64_t read_table::cross_chromosome() const {
  uint64_t n = 0;
  for (const auto& p : parts_) n += p->cross_chromosome;
  return n;
}

size_t read_table::bytes_held() const {
  size_t n = order_.capacity() * sizeof(uint32_t);
  for (const auto& p : parts_) n += p->bytes_held();
  return n;
}

}  // namespace corvex
