// The quick reading of stretches of jsam lines against the plain statement of
// the rules (lines cut at line feeds, CX_jsam_parse_line for the fields, the
// general block reading), on generated lines full of the shapes that the
// quick reading treats apart: runs of blanks, CR, NUL and other control
// bytes, missing fields, odd block lists, sequences shorter than their blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "candidates.hpp"
#include "fixtures.hpp"
#include "jsam.hpp"
#include "jsam_lines.hpp"
#include "run_state.hpp"

namespace corvex {
namespace {

using test::temp_dir;
using test::write_file;

class line_maker {
 public:
  explicit line_maker(uint32_t seed) : rng_(seed) {}

  // A text of n lines, the last one perhaps without its line feed.
  std::string text(int n) {
    std::string t;
    for (int i = 0; i < n; ++i) t += line() + (below(20) == 0 ? "\r\n" : "\n");
    if (below(3) == 0 && !t.empty()) t.pop_back();
    return t;
  }

 private:
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  template <size_t N>
  std::string pick(const char* const (&from)[N]) {
    return from[below(N)];
  }

  std::string coordinate() {
    static const char* const c[] = {"1",     "2",     "5",     "9",     "10",         "17",         "29",
                                    "30",    "31",    "45",    "60",    "0",          "007",        "9999",
                                    "10000", "10001", "19999", "20000", "4294967295", "4294967296", "99999999999",
                                    "",      "x3",    "-4",    "+5"};
    return pick(c);
  }
  std::string block() {
    switch (below(12)) {
      case 0: return coordinate();                                            // no colon
      case 1: return coordinate() + ":" + coordinate() + ":" + coordinate();  // three parts
      case 2: return ":" + coordinate();
      case 3: return coordinate() + "::" + coordinate();
      default: return coordinate() + ":" + coordinate();
    }
  }
  std::string blocks() {
    std::string b = below(8) == 0 ? "," : "";
    for (uint32_t i = 0, n = 1 + below(4); i < n; ++i) b += (i ? (below(10) == 0 ? ",," : ",") : "") + block();
    if (below(8) == 0) b += ",";
    return b;
  }
  std::string bases() {
    std::string s;
    for (uint32_t i = 0, n = below(40); i < n; ++i) s += "ACGTNacgt="[below(10)];
    return s;
  }
  std::string separator() {
    static const char* const s[] = {"\t", "\t", "\t", "\t", "\t", "\t", " ", "\t\t", " \t", "\r", "\v", "\f", "  "};
    return pick(s);
  }

  std::string line() {
    static const char* const names[] = {"r1/1",
                                        "r1/2",
                                        "r2/1",
                                        "r2/2",
                                        "ab",
                                        "abc",
                                        "x",
                                        "pair.7/1",
                                        "pair.7/2",
                                        "q/3",
                                        "long_read_name_that_goes_on_for_a_while/1"};
    static const char* const flags[] = {"0", "16", "00", "-0", "+5", "abc", "256", "0x10"};
    static const char* const chroms[] = {"chr1", "chr1", "chr1", "chr2", "chrZ", "chr1x"};
    std::vector<std::string> f;
    for (uint32_t i = 0, n = 9 + below(14); i < n; ++i) {
      switch (i) {
        case 0: f.push_back(pick(names)); break;
        case 1: f.push_back(pick(flags)); break;
        case 2: f.push_back(pick(chroms)); break;
        case 9: f.push_back(bases()); break;
        case 11: f.push_back(blocks()); break;
        default: f.push_back(below(6) == 0 ? "" : std::string("fld") + std::to_string(i)); break;
      }
    }
    std::string l = below(10) == 0 ? separator() : "";
    for (size_t i = 0; i < f.size(); ++i) l += (i ? separator() : "") + f[i];
    if (below(15) == 0 && !l.empty()) l.insert(below(static_cast<uint32_t>(l.size())), 1, '\0');
    if (below(15) == 0 && !l.empty()) l.insert(below(static_cast<uint32_t>(l.size())), 1, '\x01');
    if (below(25) == 0) l.clear();
    return l;
  }

  std::mt19937 rng_;
};

// The evidence of text found the plain way: line by line.
jsam_chunk_t by_lines(const run_state& rs, const site_finder& finder, const std::string& text) {
  jsam_line_decoder general(rs, finder, false);
  jsam_chunk_t out;
  jsam_record_t rec;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    ++out.lines;
    if (CX_jsam_parse_line(std::string_view(text).substr(at, nl - at), rec))
      general.decode(rec.name, rec.flag, rec.chr, rec.seq, rec.blocks, out.lines, out);
    else
      out.notes.push_back({jsam_note_t::short_line, out.lines, "fewer than 12 fields; line skipped\n"});
    at = nl + 1;
  }
  return out;
}

// The quick reading's evidence of text (chunk) is what the line-by-line
// rules find (expected): the same lines, messages and observations.
void expect_same_evidence(const jsam_chunk_t& expected, const jsam_chunk_t& chunk, const std::string& text) {
  ASSERT_EQ(expected.lines, chunk.lines) << testing::PrintToString(text);
  ASSERT_EQ(expected.notes.size(), chunk.notes.size()) << testing::PrintToString(text);
  for (size_t i = 0; i < chunk.notes.size(); ++i) {
    EXPECT_EQ(expected.notes[i].kind, chunk.notes[i].kind) << testing::PrintToString(text);
    EXPECT_EQ(expected.notes[i].line, chunk.notes[i].line) << testing::PrintToString(text);
    EXPECT_EQ(expected.notes[i].text, chunk.notes[i].text) << testing::PrintToString(text);
  }
  ASSERT_EQ(expected.obs.size(), chunk.obs.size()) << testing::PrintToString(text);
  for (size_t i = 0; i < chunk.obs.size(); ++i) {
    const jsam_obs_t &e = expected.obs[i], &g = chunk.obs[i];
    EXPECT_EQ(e.name, g.name) << testing::PrintToString(text);
    EXPECT_EQ(e.key_hash, g.key_hash);
    EXPECT_EQ(e.site, g.site) << testing::PrintToString(text);
    EXPECT_EQ(e.chr, g.chr);
    EXPECT_EQ(e.base, g.base) << testing::PrintToString(text);
    EXPECT_EQ(e.strand, g.strand) << testing::PrintToString(text);
  }
}

// Scans exactly the bytes of text (so that a read past its end is caught
// under AddressSanitizer), checks the evidence against the line-by-line
// rules and gives the number of observations.
size_t scan_checked(jsam_line_decoder& quick, const run_state& rs, const site_finder& finder, const std::string& text) {
  const std::vector<char> bytes(text.begin(), text.end());
  jsam_chunk_t chunk;
  chunk.data = bytes.data();
  chunk.size = bytes.size();
  quick.scan(chunk);
  expect_same_evidence(by_lines(rs, finder, text), chunk, text);
  return chunk.obs.size();
}

TEST(JsamLines, QuickReadingFindsWhatTheLineByLineRulesFind) {
  temp_dir dir;
  std::string sites;
  for (const char* chr : {"chr1", "chr2"})
    for (uint32_t c : {2u, 5u, 10u, 30u, 45u, 60u, 9999u, 10000u, 20000u})
      for (const char* strand : {"+", "-", "#"})
        if ((c + static_cast<unsigned char>(strand[0])) % 3 != 0)
          sites +=
              std::string(chr) + "\t" + std::to_string(c - 1) + "\t" + std::to_string(c) + "\tG\t0\t" + strand + "\n";
  write_file(dir / "sites.bed", sites);
  run_state rs;
  bed_read(rs, dir / "sites.bed");
  const site_finder finder(rs);
  jsam_line_decoder quick(rs, finder);

  size_t observations = 0, notes = 0;
  line_maker make(17);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = make.text(1 + round % 40);
    // Exactly the text's bytes, so that a read past its end is caught under
    // AddressSanitizer.
    const std::vector<char> bytes(text.begin(), text.end());
    jsam_chunk_t chunk;
    chunk.data = bytes.data();
    chunk.size = bytes.size();
    quick.scan(chunk);
    const jsam_chunk_t expected = by_lines(rs, finder, text);

    expect_same_evidence(expected, chunk, text);
    if (testing::Test::HasFailure()) break;
    observations += chunk.obs.size();
    notes += chunk.notes.size();
  }
  // The generated lines do reach sites, and do go wrong in every way.
  EXPECT_GT(observations, 1000u) << notes;
  EXPECT_GT(notes, 2000u);
}

// The two cuttings on buffers whose lines have every length from empty to
// past two of the quick cutting's 64-byte steps, so that every separator,
// CR, NUL and line feed falls at every place of a step: each line's name,
// strand and base show where its fields were cut. Each buffer holds the line
// after lines that put its start at every offset of a step, with and without
// a final line feed.
TEST(JsamLines, BothCuttingsCutLinesOfEveryLengthAlike) {
  const std::string sites = "chr1\t9\t10\tG\t0\t+\nchr1\t19\t20\tG\t0\t-\nchr1\t29\t30\tG\t0\t#\n";
  temp_dir dir;
  write_file(dir / "sites.bed", sites);
  run_state rs;
  bed_read(rs, dir / "sites.bed");
  const site_finder finder(rs);
  jsam_line_decoder quick(rs, finder);

  // A line of exactly length bytes (before its end) in the given shape.
  enum shape_t { plain, cr, nul_in, spaces, too_few, empty };
  const auto line_of = [](size_t length, shape_t shape, size_t salt) {
    if (shape == empty) return std::string(length % 3 == 0 ? "" : length % 3 == 1 ? "\r" : " ");
    const std::string name = "r" + std::to_string(salt) + (salt % 2 ? "/1" : "/2");
    const std::string seq = std::string("ACGTACGTAC").substr(salt % 4) + "GTACGTACGTACGTACGTAC";
    const std::string sep = shape == spaces ? " \t" : "\t";
    std::string l = name + sep + (salt % 3 ? "0" : "16") + sep + "chr1";
    for (int f = 4; f <= 9; ++f) l += sep + (f == 7 ? std::string(salt % 5 ? "0" : "2048") : "f");
    l += sep + seq + sep + "q" + sep + std::to_string(1 + salt % 4) + ":" + std::to_string(seq.size() + salt % 4);
    if (shape == too_few) l = l.substr(0, l.find(sep + seq));
    // Pad the name's field 4 to reach the length asked for (lines shorter
    // than the fields need stay as short as they can be).
    const size_t at = l.find("chr1") + 4;
    const size_t pad_to = shape == cr ? length - std::min(length, size_t{1}) : length;
    if (l.size() < pad_to) l.insert(at + sep.size() + 1, pad_to - l.size(), 'p');
    if (shape == cr) l += '\r';
    if (shape == nul_in) l[std::min(l.size() - 1, length % l.size())] = '\0';
    return l;
  };

  size_t observations = 0, checked = 0;
  const size_t leads[] = {0, 1, 15, 16, 17, 31, 47, 63, 64, 65};
  for (size_t length = 0; length <= 140; ++length)
    for (const shape_t shape : {plain, cr, nul_in, spaces, too_few, empty})
      for (const size_t lead : leads)
        for (const bool final_lf : {true, false}) {
          // A first line of lead bytes (a short line, or one empty line), then
          // two lines of the length, then perhaps no final line feed.
          std::string text = lead == 0 ? "" : std::string(lead - 1, 'x') + "\n";
          text += line_of(length, shape, length + lead) + "\n" + line_of(length, shape, length + lead + 1);
          if (final_lf) text += "\n";
          observations += scan_checked(quick, rs, finder, text);
          if (testing::Test::HasFailure()) return;
          ++checked;
        }
  // The long lines do reach the sites.
  EXPECT_GT(observations, checked);
}

// Stretches of many kilobytes: the cutter works out its masks a window of
// steps at a time, and lines cross from window to window.
TEST(JsamLines, LongStretchesCutAcrossTheirWindowsAlike) {
  temp_dir dir;
  write_file(dir / "sites.bed", "chr1\t4\t5\tG\t0\t+\nchr1\t29\t30\tG\t0\t-\nchr2\t9\t10\tG\t0\t+\n");
  run_state rs;
  bed_read(rs, dir / "sites.bed");
  const site_finder finder(rs);
  jsam_line_decoder quick(rs, finder);
  line_maker make(23);
  size_t observations = 0, longest = 0;
  for (int round = 0; round < 12; ++round) {
    const std::string text = make.text(200 + 150 * round);
    observations += scan_checked(quick, rs, finder, text);
    if (testing::Test::HasFailure()) return;
    longest = std::max(longest, text.size());
  }
  EXPECT_GT(longest, size_t{16384});
  EXPECT_GT(observations, 100u);
}

// Every way of working out the cutter's byte masks that this processor runs
// gives what the byte-by-byte way gives, on bytes of every value (the blanks,
// NUL, tab and line feed among them, and bytes of 0x80 and more, which a
// signed comparison would take for low ones) at every place of a step.
TEST(JsamLines, EveryWayOfMaskingBytesAgrees) {
  std::mt19937 rng(5);
  const char common[] = {'\t', '\n', ' ', '\r', '\0', '\x1f', '\x20', '\x21', 'A', '\x7f', '\x80', '\xff'};
  constexpr size_t steps = 9;
  std::vector<char> bytes(64 * steps);
  for (int round = 0; round < 200; ++round) {
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = rng() % 2 ? common[rng() % sizeof common] : static_cast<char>(rng() % 256);
    if (round == 0)
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 256);
    std::vector<jsam_byte_masks> want(steps), got(steps);
    jsam_masks(jsam_mask_way::plain, bytes.data(), steps, want.data());
    for (uint64_t bit = 0; bit < 64; ++bit) {  // the plain way against the bytes themselves
      const auto c = static_cast<unsigned char>(bytes[bit]);
      ASSERT_EQ(c <= 0x20, (want[0].low >> bit) & 1) << bit;
      ASSERT_EQ(c == '\t', (want[0].tab >> bit) & 1) << bit;
      ASSERT_EQ(c == '\n', (want[0].lf >> bit) & 1) << bit;
    }
    for (auto way = static_cast<int>(jsam_mask_way::sse2); way <= static_cast<int>(jsam_best_mask_way()); ++way) {
      jsam_masks(static_cast<jsam_mask_way>(way), bytes.data(), steps, got.data());
      for (size_t k = 0; k < steps; ++k) {
        ASSERT_EQ(want[k].low, got[k].low) << "way " << way << " step " << k;
        ASSERT_EQ(want[k].tab, got[k].tab) << "way " << way << " step " << k;
        ASSERT_EQ(want[k].lf, got[k].lf) << "way " << way << " step " << k;
      }
    }
  }
}

}  // namespace
}  // namespace corvex

namespace corvex {
namespace {

// The quick test of whether a block may cover a site never misses one (that
// would lose its observations) and, for blocks that touch at most 64
// windows of 64 positions, says no exactly when none of those windows holds
// a site: checked against
// a look at every site for every block from each of a set of starts (either
// side of each site, of every window edge and of every word of windows)
// with many widths, on a chromosome whose sites sit at those edges, one
// with a single site, one with a single site near the top of the range (no
// bits: never a miss is all it owes), and a name that has none.
TEST(JsamLines, BlockCoverTestMatchesTheSitesInside) {
  const std::vector<uint32_t> coors = {1, 63, 64, 65, 127, 128, 4095, 4096, 4100, 8191, 8192, 20000, 20063, 40000};
  std::string sites;
  for (const uint32_t c : coors) sites += "chr1\t" + std::to_string(c - 1) + "\t" + std::to_string(c) + "\tG\t0\t+\n";
  sites += "chr2\t4999\t5000\tG\t0\t+\n";
  sites += "chr3\t4294967000\t4294967001\tG\t0\t+\n";  // one site far out: no bits, every block may cover it
  temp_dir dir;
  write_file(dir / "sites.bed", sites);
  run_state rs;
  bed_read(rs, dir / "sites.bed");
  const site_finder finder(rs);
  const uint32_t chr1 = rs.chroms.find("chr1"), chr2 = rs.chroms.find("chr2"), chr3 = rs.chroms.find("chr3");
  ASSERT_NE(no_id, chr1);
  ASSERT_NE(no_id, chr2);
  ASSERT_NE(no_id, chr3);

  std::vector<uint32_t> starts = {1, 2, 100, 30000, 39999, 40000, 40001, 50000, 4294960000u, 4294967001u};
  for (const uint32_t c : coors)
    for (const uint32_t d : {0u, 1u, 2u, 63u, 64u, 65u})
      for (const uint32_t at : {c - std::min(c - 1, d), c + d}) starts.push_back(at);
  for (uint32_t w = 1; w < 700; ++w) starts.push_back(64 * w - (w % 3));
  const std::vector<uint32_t> widths = {0, 1, 2, 62, 63, 64, 65, 127, 128, 500, 4031, 4032, 4033, 4095, 4096, 9000};
  size_t yes = 0, no = 0;
  for (const uint32_t chr : {chr1, chr2, chr3})
    for (const uint32_t first : starts)
      for (const uint32_t width : widths) {
        const uint32_t last = first + std::min(width, UINT32_MAX - first);
        bool inside = false, near = false;  // a site in the block; in the windows it touches
        for (uint32_t s = 0; s < rs.snvs.size(); ++s) {
          const site_t& site = rs.snvs[s];
          inside = inside || (site.chr == chr && site.coor >= first && site.coor <= last);
          near = near || (site.chr == chr && site.coor >> 6 >= first >> 6 && site.coor >> 6 <= last >> 6);
        }
        const bool may = finder.may_cover(chr, first, last);
        if (inside) {
          EXPECT_TRUE(may) << chr << " " << first << "-" << last;
        }
        if (chr != chr3 && (last >> 6) - (first >> 6) < 64) {
          EXPECT_EQ(near, may) << chr << " " << first << "-" << last;
        }
        (may ? yes : no) += 1;
      }
  EXPECT_GT(yes, 1000u);
  EXPECT_GT(no, 1000u);
  EXPECT_FALSE(finder.may_cover(static_cast<uint32_t>(rs.snvis.size()), 1, 100000));  // a chromosome without sites
}

}  // namespace
}  // namespace corvex
