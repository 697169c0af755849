// The candidate spans the streaming scan walks: a chromosome's intervals as
// sorted, disjoint spans, overlapping and touching ones joined, empty ones
// left out; and a range's end, found as the scan goes.
#include "bam_held_reads.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bam_evidence.hpp"
#include "bam_open.hpp"
#include "fixtures.hpp"
#include "hts.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

uint64_t interval(uint32_t beg, uint32_t end) { return static_cast<uint64_t>(beg) << 32 | end; }

TEST(HeldReads, CandidateSpansJoinOverlappingAndTouchingIntervals) {
  struct row {
    const char* what;
    std::vector<uint64_t> intervals;  // sorted by start, as the region index keeps them
    spans_t spans;
  };
  const std::vector<row> rows = {
      {"none", {}, {}},
      {"one site", {interval(9, 10)}, {{9, 10}}},
      {"apart", {interval(0, 2), interval(5, 7)}, {{0, 2}, {5, 7}}},
      {"touching", {interval(0, 2), interval(2, 4)}, {{0, 4}}},
      {"overlapping", {interval(0, 5), interval(3, 4), interval(4, 9)}, {{0, 9}}},
      {"inside a longer one", {interval(0, 20), interval(5, 6), interval(21, 22)}, {{0, 20}, {21, 22}}},
      {"empty intervals left out", {interval(3, 3), interval(4, 2), interval(6, 8)}, {{6, 8}}},
      {"a dense list, a span a site", {interval(1, 2), interval(3, 4), interval(5, 6)}, {{1, 2}, {3, 4}, {5, 6}}},
  };
  for (const row& r : rows) {
    region_index_t regions;
    regions.lists.resize(2);
    regions.lists[1].intervals = r.intervals;
    EXPECT_EQ(candidate_spans(regions, 1), r.spans) << r.what;
    EXPECT_TRUE(candidate_spans(regions, 0).empty()) << r.what;
    EXPECT_TRUE(candidate_spans(regions, 7).empty()) << r.what << ": a chromosome past the lists";
  }
}

// One read reaches 2,000 bases past a range's end at 100 (a 2 kb intron), and
// reads of 20 bases start every 50 bases, so the first clean position at or
// after 100 is 2,071 (one past the raw end of the read at 2,050). Scanned to
// there, the range gives what a scan of the whole chromosome gives before it,
// and no position looks over a read that starts past it (the reads up to the
// end wait in the file until the scan gets to them).
TEST(HeldReads, ARangeEndsAtTheFirstCleanPositionReadingNothingAhead) {
  std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:4000\n", sites;
  sam += test::sam_record("long", 0, 50, "10M2000N10M", std::string(20, 'A'));
  for (int start = 100; start <= 2500; start += 50)
    sam += test::sam_record("s" + std::to_string(start), 0, start + 1, "20M", std::string(20, 'C'));
  for (int p = 10; p < 3000; p += 10)
    sites += "chr1\t" + std::to_string(p) + "\t" + std::to_string(p + 1) + "\tg\t0\t+\n";
  test::temp_dir dir;
  test::write_file(dir / "cand.txt", sites);
  test::write_file(dir / "in.sam", sam);
  run_state rs;
  rs.settings.positions = dir / "cand.txt";
  pileup_config_t conf;
  CX_mpileup_init(rs, conf);

  struct seen_at {
    int64_t pos;
    int entries;
    bool operator==(const seen_at&) const = default;
  };
  // Scans [0, the first clean position at or after upto).
  auto scan = [&](int64_t upto) {
    hts_file_ptr fp(hts_open((dir / "in.sam").c_str(), "r"));
    sam_hdr_ptr h(sam_hdr_read(fp.get()));
    const std::vector<uint32_t> ids = candidate_ids(rs, h.get());
    std::vector<pileup_input_t> inputs;
    inputs.emplace_back(dir / "in.sam", fp.get(), h.get(), conf, ids);
    std::vector<file_stream> files;
    files.emplace_back(inputs[0], inputs, conf.max_depth);
    std::vector<std::vector<bam_pileup1_t>> entries(1);
    std::vector<seen_at> seen;
    scan_positions(files, 0, candidate_spans(conf.regions, ids[0]), 0, upto, entries,
                   [&](int32_t, int64_t pos, const int* n, const bam_pileup1_t* const*) {
                     seen.push_back({pos, n[0]});
                     for (const held_read& r : files[0].held) EXPECT_LE(r.b->core.pos, pos) << "read ahead at " << pos;
                   });
    return seen;
  };
  const std::vector<seen_at> range = scan(100);
  std::vector<seen_at> whole = scan(no_pos);
  ASSERT_FALSE(range.empty());
  EXPECT_LT(range.back().pos, 2071);
  std::erase_if(whole, [](const seen_at& s) { return s.pos >= 2071; });
  EXPECT_EQ(range, whole);
  EXPECT_GT(whole.size(), 100u);
}

}  // namespace
}  // namespace corvex
