// The model of the pile-up engine against the engine itself: the same reads
// through htslib's bam_plp and through depth_limit and cigar_cursor give the
// same reads at every position, in the same order, with the same entries.
#include "bam_engine_model.hpp"

#include <gtest/gtest.h>

#include <htslib/sam.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hts.hpp"

namespace corvex {
namespace {

constexpr int64_t chr_len = 120;

// An engine entry as text: the read's name, qpos, is_del, is_refskip, indel
// and is_head.
std::string entry_text(const bam1_t* b, const bam_pileup1_t& p) {
  std::ostringstream out;
  out << bam_get_qname(b) << ':' << p.qpos << ',' << p.is_del << ',' << p.is_refskip << ',' << p.indel << ','
      << p.is_head;
  return out.str();
}

struct record_feed {
  const std::vector<bam1_ptr>* records;
  size_t next = 0;
};

int feed_record(void* data, bam1_t* b) {
  auto* f = static_cast<record_feed*>(data);
  if (f->next == f->records->size()) return -1;
  return bam_copy1(b, (*f->records)[f->next++].get()) ? 0 : -2;
}

// Every position's entries, one line a position ("pos: entry entry ...").
std::string engine_entries(const std::vector<bam1_ptr>& records, int max_depth) {
  record_feed feed{&records};
  bam_plp_t plp = bam_plp_init(feed_record, &feed);
  bam_plp_set_maxcnt(plp, max_depth);
  std::string out;
  int tid = 0, pos = 0, n = 0;
  while (const bam_pileup1_t* e = bam_plp_auto(plp, &tid, &pos, &n)) {
    if (n == 0) continue;
    out += std::to_string(pos) + ":";
    for (int i = 0; i < n; ++i) out += " " + entry_text(e[i].b, e[i]);
    out += "\n";
  }
  bam_plp_destroy(plp);
  return out;
}

std::string model_entries(const std::vector<bam1_ptr>& records, int max_depth) {
  struct held {
    const bam1_t* b;
    int64_t end;
    cigar_cursor cursor;
  };
  depth_limit limit(max_depth);
  std::vector<held> reads;
  for (const bam1_ptr& r : records) {
    const bam1_t* b = r.get();
    const int64_t end = b->core.pos + bam_cigar2rlen(static_cast<int>(b->core.n_cigar), bam_get_cigar(b));
    if (limit.admit(b->core.tid, b->core.pos, end) && end > b->core.pos) reads.push_back({b, end, cigar_cursor(b)});
  }
  std::string out;
  for (int64_t pos = 0; pos < chr_len + 60; ++pos) {
    std::string line;
    for (held& h : reads) {
      if (h.b->core.pos > pos || h.end <= pos) continue;
      bam_pileup1_t p{};
      h.cursor.entry(h.b, pos, p);
      line += " " + entry_text(h.b, p);
    }
    if (!line.empty()) out += std::to_string(pos) + ":" + line + "\n";
  }
  return out;
}

// Reads of mixed CIGARs (zero-length operations, insertions at the ends,
// reference skips, deletions, a lone non-base operation, no reference
// length at all), several at each start, in coordinate order.
std::vector<bam1_ptr> random_records(uint32_t seed, sam_hdr_t* hdr) {
  static const char* const cigars[] = {"10M",    "3S7M",       "4M2I4M",     "4M0D4M", "2M3N5M",  "5M2D0M3M",
                                       "2I6M",   "6M2I",       "4D",         "3N",     "5S",      "0M",
                                       "3M0I3M", "1M1D1M1N1M", "2S3M4D3M1S", "8M4N0M", "3M1I1D3M"};
  std::mt19937 rng(seed);
  std::vector<bam1_ptr> out;
  int64_t pos = 0;
  for (int i = 0; i < 60; ++i) {
    pos += static_cast<int64_t>(rng() % 4 == 0 ? rng() % 5 : 0);
    if (pos >= chr_len - 20) break;
    const std::string cigar = cigars[rng() % (sizeof cigars / sizeof cigars[0])];
    bam1_ptr b(bam_init1());
    const std::string line =
        "r" + std::to_string(i) + "\t0\tc\t" + std::to_string(pos + 1) + "\t60\t" + cigar + "\t*\t0\t0\t*\t*";
    kstring_t ks{line.size(), line.size() + 1, const_cast<char*>(line.c_str())};
    EXPECT_GE(sam_parse1(&ks, hdr, b.get()), 0) << line;
    out.push_back(std::move(b));
  }
  return out;
}

TEST(EngineModel, HoldsAndResolvesReadsAsTheEngine) {
  const std::string text = "@SQ\tSN:c\tLN:" + std::to_string(chr_len) + "\n";
  sam_hdr_ptr hdr(sam_hdr_parse(text.size(), text.c_str()));
  ASSERT_TRUE(hdr);
  for (const int max_depth : {INT32_MAX, 1, 2, 5})
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      const std::vector<bam1_ptr> records = random_records(seed, hdr.get());
      const std::string engine = engine_entries(records, max_depth);
      ASSERT_FALSE(engine.empty());
      ASSERT_EQ(model_entries(records, max_depth), engine) << "seed " << seed << ", depth " << max_depth;
    }
}

// The depth limit as bam_plp_push keeps it, a heap of every counted read's
// end: the reference the limit's wheel is checked against.
class heap_depth_limit {
 public:
  explicit heap_depth_limit(int32_t max_depth) : max_depth_(max_depth) {}
  bool admit(int32_t tid, int64_t beg, int64_t end) {
    if (tid == tid_ && beg == pos_ && static_cast<int64_t>(ends_.size()) + 1 > max_depth_) return false;
    if (!(end > pos_ || tid > tid_)) return false;
    if (tid != tid_) {
      ends_.clear();
      tid_ = tid;
      pos_ = beg;
    } else if (beg > pos_) {
      while (!ends_.empty() && ends_.front() < beg) {
        std::pop_heap(ends_.begin(), ends_.end(), std::greater<>());
        ends_.pop_back();
      }
      pos_ = beg;
    }
    ends_.push_back(end);
    std::push_heap(ends_.begin(), ends_.end(), std::greater<>());
    return true;
  }
  void restart(int32_t tid, int64_t pos) {
    tid_ = tid;
    pos_ = pos;
    ends_.clear();
  }
  size_t held() const { return ends_.size(); }

 private:
  int32_t max_depth_;
  int32_t tid_ = 0;
  int64_t pos_ = 0;
  std::vector<int64_t> ends_;
};

// Long runs of reads, deep stacks at one start, lengths 0 to far past the
// wheel (long introns), gaps longer than a turn of it, new chromosomes and
// restarts: the limit holds and drops the reads the heap does, and counts as
// many, at every step.
TEST(EngineModel, DepthLimitCountsAsTheHeapOfEnds) {
  struct row {
    const char* what;
    int32_t max_depth;
    int64_t longest;  // reads up to this long
    int64_t gap;      // starts move on by up to this much
    int stack;        // reads at one start, up to
  };
  const row rows[] = {
      {"shallow, short reads", 250, 150, 4, 3}, {"deep stacks", 5, 150, 2, 12},
      {"long introns", 3, 100000, 3, 6},        {"gaps longer than the wheel", 2, 40000, 70000, 4},
      {"reads of length 0", 2, 2, 1, 5},        {"no limit", INT32_MAX, 30000, 50, 8},
  };
  for (const row& r : rows)
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      std::mt19937_64 rng(seed);
      depth_limit limit(r.max_depth);
      heap_depth_limit reference(r.max_depth);
      int32_t tid = 0;
      int64_t pos = 0;
      std::vector<int64_t> ends;  // of the reads admitted lately: the stacks that start there test the limit at an end
      for (int i = 0; i < 4000; ++i) {
        const uint64_t what = rng() % 200;
        if (what == 0) {
          ++tid;
          pos = static_cast<int64_t>(rng() % 50);
        } else if (what == 1) {
          limit.restart(tid, pos);
          reference.restart(tid, pos);
        } else if (what < 60) {
          pos += static_cast<int64_t>(rng() % static_cast<uint64_t>(r.gap + 1));
        } else if (what < 90 && !ends.empty()) {
          pos = std::max(pos, ends[rng() % ends.size()]);
        }
        const int n = 1 + static_cast<int>(rng() % static_cast<uint64_t>(r.stack));
        for (int k = 0; k < n; ++k) {
          const int64_t len = rng() % 8 == 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(r.longest + 1))
                                             : static_cast<int64_t>(rng() % 151);
          const bool want = reference.admit(tid, pos, pos + len);
          if (want) ends.push_back(pos + len);
          if (ends.size() > 16) ends.erase(ends.begin());
          ASSERT_EQ(limit.admit(tid, pos, pos + len), want) << r.what << ", seed " << seed << ", read " << i;
          ASSERT_EQ(limit.held(), reference.held()) << r.what << ", seed " << seed << ", read " << i;
        }
      }
    }
}

}  // namespace
}  // namespace corvex
