// Times the read table on the observation stream of a real sample, and
// compares it with two other ways of holding the same records:
//   table  the read table (its own open-addressing index, flat chunked storage)
//   std    one std::string and std::vector per read, std::unordered_map index
//   khash  the same per-read storage with htslib's khash string map as index
//   partsT the read table in 4T parts filled on T threads, as the jsam path
//          fills it: the stream cut into batches of 2,400 observations, each
//          part recording every batch in order, then the creation order kept
// The stream is the pile-up's: every accepted record's aligned bases at
// candidate sites, in position order (ties in file order).
//
// Build (after the main build):
//   g++ -O2 -std=c++20 -Isrc bench/read_table_bench.cpp build/libcorvex_core.a -lhts -lz -o build/read_table_bench
// Run one variant per process, so that the memory figures stay apart:
//   build/read_table_bench table|std|khash|partsT SAMPLE.bam CANDIDATES
// The variant "pileup" runs the real pile-up stage instead and reports what the
// read table holds at its end.
#include <htslib/khash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bam_capture.hpp"
#include "bam_evidence.hpp"
#include "bam_filter.hpp"
#include "bam_open.hpp"
#include "hts.hpp"
#include "run_state.hpp"

KHASH_MAP_INIT_STR(name2id, uint32_t)

namespace {

using namespace corvex;

struct entry {
  uint64_t where;  // chr << 32 | coor: the pile-up order
  uint32_t name;   // index into names
  char strand, base;
};

// Resident memory in bytes.
size_t rss() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * 4096;
}

struct std_table {
  struct rec {
    char strand;
    uint32_t chr;
    std::string name;
    std::vector<read_allele_t> alleles;
  };
  std::deque<rec> records;
  std::unordered_map<std::string_view, rec*> index;
  void record(std::string_view key, char strand, uint32_t chr, read_allele_t obs) {
    if (auto it = index.find(key); it != index.end()) {
      it->second->alleles.push_back(obs);
      return;
    }
    rec& r = records.emplace_back();
    r.strand = strand;
    r.chr = chr;
    r.name.assign(key);
    r.alleles.push_back(obs);
    index.emplace(r.name, &r);
  }
  size_t size() const { return records.size(); }
};

struct khash_table {
  std::deque<std_table::rec> records;
  khash_t(name2id) * index = kh_init(name2id);
  ~khash_table() { kh_destroy(name2id, index); }
  void record(std::string_view key, char strand, uint32_t chr, read_allele_t obs) {
    thread_local std::string k;
    k.assign(key);
    khiter_t it = kh_get(name2id, index, k.c_str());
    if (it != kh_end(index)) {
      records[kh_val(index, it)].alleles.push_back(obs);
      return;
    }
    auto& r = records.emplace_back();
    r.strand = strand;
    r.chr = chr;
    r.name = k;
    r.alleles.push_back(obs);
    int ret;
    it = kh_put(name2id, index, r.name.c_str(), &ret);
    kh_val(index, it) = static_cast<uint32_t>(records.size() - 1);
  }
  size_t size() const { return records.size(); }
};

template <class Table>
void replay(const char* label, Table& t, const std::vector<entry>& stream, const std::vector<std::string>& names) {
  const size_t before = rss();
  const auto t0 = std::chrono::steady_clock::now();
  for (const entry& e : stream)
    t.record(names[e.name], e.strand, static_cast<uint32_t>(e.where >> 32),
             read_allele_t{static_cast<uint32_t>(e.where), e.base});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t held = rss() - before;
  std::printf(
      "%-6s %zu records, %zu observations: %.3f s, %.1f ns per observation, %.1f MB resident (%.1f bytes per "
      "observation)\n",
      label, t.size(), stream.size(), secs, secs * 1e9 / static_cast<double>(stream.size()), held / 1e6,
      static_cast<double>(held) / static_cast<double>(stream.size()));
}

// The stream recorded into t in parts on `threads` threads (cutting the
// batches is part of the time, as it is on the jsam path's threads).
void replay_parts(read_table& t, unsigned threads, const std::vector<entry>& stream,
                  const std::vector<std::string>& names) {
  const size_t before = rss();
  const auto t0 = std::chrono::steady_clock::now();
  t.set_parts(std::bit_ceil(4 * threads));
  constexpr size_t batch_size = 2400;
  std::vector<read_batch> batches((stream.size() + batch_size - 1) / batch_size);
  std::atomic<size_t> next_batch{0};
  std::atomic<uint32_t> next_part{0};
  auto cut = [&] {
    for (size_t k; (k = next_batch++) < batches.size();) {
      read_batch& b = batches[k];
      for (size_t i = k * batch_size; i < std::min(stream.size(), (k + 1) * batch_size); ++i) {
        const entry& e = stream[i];
        const std::string& key = names[e.name];
        b.obs.push_back(read_observation_t{key, read_table::key_hash(key), static_cast<uint32_t>(e.where >> 32),
                                           read_allele_t{static_cast<uint32_t>(e.where), e.base}, e.strand});
      }
      b.cut(t);
    }
  };
  auto record = [&] {
    for (uint32_t p; (p = next_part++) < t.parts();)
      for (read_batch& b : batches) t.record_part(p, b);
  };
  for (const auto& work : {std::function<void()>(cut), std::function<void()>(record)}) {
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < threads; ++i) pool.emplace_back(work);
    for (std::thread& th : pool) th.join();
  }
  for (const read_batch& b : batches) t.log_batch(b);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const size_t held = rss() - before;
  std::printf(
      "parts%u %zu records, %zu observations: %.3f s, %.1f ns per observation, %.1f MB resident, %.1f MB in the "
      "table's storage (%.1f bytes per observation)\n",
      threads, t.size(), stream.size(), secs, secs * 1e9 / static_cast<double>(stream.size()), held / 1e6,
      t.bytes_held() / 1e6, static_cast<double>(t.bytes_held()) / static_cast<double>(stream.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s table|std|khash SAMPLE.bam CANDIDATES\n", argv[0]);
    return 2;
  }
  const std::string variant = argv[1];
  run_state rs;
  rs.settings.positions = argv[3];
  pileup_config_t conf;
  CX_mpileup_init(rs, conf);
  if (variant == "pileup") {
    const size_t before = rss();
    const auto t0 = std::chrono::steady_clock::now();
    mpileup(rs, conf, {argv[2]});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "pileup %.2f s; the read table holds %zu records and %zu observations in %.1f MB (%.1f bytes per "
        "observation); resident memory grew by %.1f MB\n",
        secs, rs.reads.size(), rs.reads.observations(), rs.reads.bytes_held() / 1e6,
        static_cast<double>(rs.reads.bytes_held()) / static_cast<double>(rs.reads.observations()),
        (rss() - before) / 1e6);
    return 0;
  }

  // Candidate coordinates per chromosome, sorted.
  std::vector<std::vector<uint32_t>> sites(rs.snvis.size());
  for (const site_t& s : rs.snvs) sites[s.chr].push_back(s.coor);
  for (auto& v : sites) std::sort(v.begin(), v.end());

  hts_file_ptr fp(hts_open(argv[2], "rb"));
  sam_hdr_ptr h(sam_hdr_read(fp.get()));
  const std::vector<uint32_t> ids = candidate_ids(rs, h.get());
  const std::string name = argv[2];
  pileup_input_t in(name, fp.get(), h.get(), conf, ids);
  bam1_ptr b(bam_init1());
  std::vector<std::string> names;
  std::vector<entry> stream;
  while (mplp_func(&in, b.get()) >= 0) {
    const uint32_t chr = ids[static_cast<size_t>(b->core.tid)];
    const auto& cand = sites[chr];
    const uint32_t* cig = bam_get_cigar(b.get());
    int64_t ref = b->core.pos, q = 0;
    const char strand = forward_fragment(b->core.flag, 1) ? '+' : '-';
    bool named = false;
    for (uint32_t k = 0; k < b->core.n_cigar; ++k) {
      const int op = bam_cigar_op(cig[k]);
      const int64_t len = bam_cigar_oplen(cig[k]);
      if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
        for (auto it = std::upper_bound(cand.begin(), cand.end(), static_cast<uint32_t>(ref));
             it != cand.end() && *it <= ref + len; ++it) {
          if (!named) names.emplace_back(bam_get_qname(b.get()));
          named = true;
          const int64_t qp = q + (*it - 1 - ref);
          stream.push_back({uint64_t{chr} << 32 | *it, static_cast<uint32_t>(names.size() - 1), strand,
                            seq_nt16_str[bam_seqi(bam_get_seq(b.get()), qp)]});
        }
      }
      if (bam_cigar_type(op) & 1) q += len;
      if (bam_cigar_type(op) & 2) ref += len;
    }
  }
  std::stable_sort(stream.begin(), stream.end(), [](const entry& a, const entry& b) { return a.where < b.where; });

  if (variant == "table") {
    replay("table", rs.reads, stream, names);
    std::printf("table  holds %.1f MB in its own storage\n", rs.reads.bytes_held() / 1e6);
  } else if (variant == "std") {
    std_table t;
    replay("std", t, stream, names);
  } else if (variant.rfind("parts", 0) == 0 && variant.size() > 5) {
    replay_parts(rs.reads, static_cast<unsigned>(std::max(1, std::atoi(variant.c_str() + 5))), stream, names);
  } else if (variant == "khash") {
    khash_table t;
    replay("khash", t, stream, names);
  } else {
    std::fprintf(stderr, "unknown variant %s\n", variant.c_str());
    return 2;
  }
  return 0;
}
