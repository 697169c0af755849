// Times the pair stage on seeded reads shaped like those of the dense lists
// (two mates of 50 bases, GAP to GAP + 99 bases apart (150 unless given), a site every `every`
// bases: about 10 observations a read at every 10th base, 33 at every 3rd),
// counted three ways:
//   table   the reads recorded into the read table, then CX_ss_count
//   stream  the reads handed to pair_stream in creation order
//   late    the same, neighbours swapped within 16 reads and one read in 100
//           handed over 50,000 reads late
// and prints the stage's wall and CPU time, its pair updates, ns an update
// (wall and CPU), the pairs, and bytes a pair of the table (and, handed
// over, of the table with the first sight keys before the end) and the peak
// RSS. Build (after the main build):
//   mkdir -p build/bench && g++ -O2 -std=c++20 -Isrc bench/pair_stream_bench.cpp build/libcorvex_core.a -lhts -lz \
//     -o build/bench/pair_stream_bench
// (in a folder of its own: the install check takes every program at the top of build/ for one of corvex's).
// With -DNO_STREAM it builds against a library without pair_stream (table
// only), for a side-by-side run against an older build.
// Run: build/bench/pair_stream_bench table|stream|late EVERY READS THREADS [ROUND [GAP]]
// (ROUND: pair_stream's round, 8192 by default; the reads are flushed every
// 4,096. GAP below 50: mates that overlap, showing sites twice).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "run_state.hpp"

namespace {

using namespace corvex;

constexpr uint32_t chromosomes = 4;

struct read_gen {
  uint32_t every;
  uint32_t reads;
  uint32_t gap;
  // Read r: its chromosome, strand and observations.
  void make(uint32_t r, std::vector<read_allele_t>& obs, char& strand) const {
    std::mt19937 mt(r * 2654435761u + 1);
    const uint32_t per = reads / chromosomes;
    const uint32_t chr = r / per < chromosomes ? r / per : chromosomes - 1;
    const uint32_t start = 1000 + (r % per) * 7;  // about 30x
    strand = "+-"[mt() % 2];
    obs.clear();
    const uint32_t mate = start + gap + mt() % 100;
    for (const uint32_t from : {start, mate})
      for (uint32_t c = (from + every - 1) / every * every; c < from + 50; c += every)
        obs.push_back(read_allele_t{c, mt() % 10 == 0 ? "CGTN"[mt() % 4] : 'A', chr});
  }
};

// CPU seconds of the process so far, every thread's.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

size_t peak_rss() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<size_t>(u.ru_maxrss) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s table|stream|late EVERY READS THREADS [ROUND [GAP]]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const read_gen gen{static_cast<uint32_t>(std::atoi(argv[2])), static_cast<uint32_t>(std::atoi(argv[3])),
                     argc == 7 ? static_cast<uint32_t>(std::atoi(argv[6])) : 150u};
  run_state rs;
  rs.settings.threads = std::atoi(argv[4]);
  {
    // A site every `every` bases where the reads fall.
    const std::string path = "/tmp/pair_stream_bench." + std::to_string(getpid()) + ".bed";
    FILE* f = std::fopen(path.c_str(), "w");
    const uint32_t span = 1000 + gen.reads / chromosomes * 7 + 400;
    for (uint32_t c = 0; c < chromosomes; ++c)
      for (uint32_t k = gen.every; k < span; k += gen.every)
        std::fprintf(f, "chr%u\t%u\t%u\tg\t0\t+\n", c + 1, k - 1, k);
    std::fclose(f);
    bed_read(rs, path);
    std::remove(path.c_str());
  }
  // The reads, made before the clock starts.
  std::vector<read_allele_t> all, obs;
  std::vector<uint32_t> first;
  std::vector<char> strands;
  uint64_t updates = 0;
  for (uint32_t r = 0; r < gen.reads; ++r) {
    char strand = '+';
    gen.make(r, obs, strand);
    first.push_back(static_cast<uint32_t>(all.size()));
    strands.push_back(strand);
    all.insert(all.end(), obs.begin(), obs.end());
    updates += uint64_t{obs.size()} * (obs.size() - 1) / 2;
  }
  first.push_back(static_cast<uint32_t>(all.size()));
  const auto read_obs = [&](uint32_t r) {
    return std::span<const read_allele_t>(&all[first[r]], first[r + 1] - first[r]);
  };
  size_t counting_bytes = 0;
  double finish_s = 0;
  using clock = std::chrono::steady_clock;
  clock::time_point t0;
  double cpu0 = 0;
  if (mode == "table") {
    for (uint32_t r = 0; r < gen.reads; ++r) {
      const std::string name = "r" + std::to_string(r);
      for (const read_allele_t& o : read_obs(r)) rs.reads.record(name, strands[r], o.chr, o);
    }
    t0 = clock::now();
    cpu0 = cpu_seconds();
    CX_ss_count(rs);
  } else {
#ifdef NO_STREAM
    return 2;
#else
    // The order of hand-over, worked out before the clock starts.
    std::vector<uint32_t> order;
    std::mt19937 mt(1);
    std::deque<std::pair<uint32_t, uint32_t> > late;  // (due at, read)
    std::vector<uint32_t> window;
    for (uint32_t r = 0; r < gen.reads; ++r) {
      if (mode == "late") {
        if (mt() % 100 == 0) {
          late.emplace_back(r + 50000, r);
        } else {
          window.push_back(r);
          if (window.size() == 16) {
            std::shuffle(window.begin(), window.end(), mt);
            order.insert(order.end(), window.begin(), window.end());
            window.clear();
          }
        }
        while (!late.empty() && late.front().first <= r) {
          order.push_back(late.front().second);
          late.pop_front();
        }
      } else {
        order.push_back(r);
      }
    }
    order.insert(order.end(), window.begin(), window.end());
    for (const auto& l : late) order.push_back(l.second);
    t0 = clock::now();
    cpu0 = cpu_seconds();
    pair_stream stream = argc >= 6 ? pair_stream(rs, pair_workers(rs), static_cast<uint32_t>(std::atoi(argv[5])))
                                   : pair_stream(rs, pair_workers(rs));
    for (size_t k = 0; k < order.size(); ++k) {
      stream.add(order[k], strands[order[k]], read_obs(order[k]));
      if (k % 4096 == 4095) stream.flush();
    }
    counting_bytes = stream.bytes_held();
    const clock::time_point t1 = clock::now();
    stream.finish();
    finish_s = std::chrono::duration<double>(clock::now() - t1).count();
#endif
  }
  const double s = std::chrono::duration<double>(clock::now() - t0).count(), cpu = cpu_seconds() - cpu0;
  const size_t pairs = rs.sss.size(), bytes = rs.sss.bytes_held();
  std::printf(
      "%s every=%u reads=%u threads=%d: %.3f s, %.3f s CPU, %llu updates, %.1f ns/update, %.1f CPU ns/update, "
      "%zu pairs, %.1f B/pair",
      mode.c_str(), gen.every, gen.reads, rs.settings.threads, s, cpu, static_cast<unsigned long long>(updates),
      s * 1e9 / static_cast<double>(updates), cpu * 1e9 / static_cast<double>(updates), pairs,
      static_cast<double>(bytes) / static_cast<double>(pairs));
  if (finish_s > 0) std::printf(", %.3f s of it in finish", finish_s);
  if (counting_bytes)
    std::printf(", %.1f B/pair before the end", static_cast<double>(counting_bytes) / static_cast<double>(pairs));
  std::printf(", peak %.0f MB\n", static_cast<double>(peak_rss()) / 1e6);
  return 0;
}
