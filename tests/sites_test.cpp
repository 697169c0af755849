// The site table against a plain map on the same keys, across its growth and
// its storage blocks; a site's variants in place and beyond.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sites.hpp"

namespace corvex {
namespace {

// What a site and its first variant take: a variant holds only what cannot
// be worked out again, and the site's own fields lie in the tail of its list.
static_assert(sizeof(snv_t) == 36);
static_assert(sizeof(site_t) == 56);

TEST(SiteTable, FindsWhatAPlainMapFindsAcrossGrowthAndFitting) {
  // Runs of neighbouring positions, the same position on many chromosomes,
  // and scattered 32-bit coordinates up to the largest.
  std::vector<std::pair<uint32_t, uint32_t>> keys;
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t p = 1; p <= 20000; ++p) keys.emplace_back(c, p);
  for (uint32_t c = 3; c < 2000; ++c) keys.emplace_back(c, 777);
  std::mt19937 rng(3);
  for (int i = 0; i < 40000; ++i) keys.emplace_back(rng() % 50, rng());
  keys.emplace_back(0, UINT32_MAX);

  site_table t;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> reference;
  std::vector<const site_t*> addresses;
  auto add_keys = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      const auto [chr, coor] = keys[k];
      if (reference.count({chr, coor})) continue;
      ASSERT_EQ(no_id, t.find(chr, coor)) << chr << ":" << coor;
      site_t s;
      s.chr = chr;
      s.coor = coor;
      s.ifsnp = static_cast<int32_t>(reference.size() % 3);
      const uint32_t i = t.add(std::move(s));
      ASSERT_EQ(reference.size(), i);
      reference[{chr, coor}] = i;
      addresses.push_back(&t[i]);
    }
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    ASSERT_EQ(reference.size(), t.size());
    for (const auto& [key, i] : reference) {
      ASSERT_EQ(i, t.find(key.first, key.second)) << key.first << ":" << key.second;
      // Records never move while the table grows.
      ASSERT_EQ(addresses[i], t.lookup(key.first, key.second));
    }
    // Absent keys: neighbours of present ones.
    for (const auto& [key, i] : reference) {
      const std::pair<uint32_t, uint32_t> next{key.first, key.second + 1}, other{key.first + 5000, key.second};
      ASSERT_EQ(reference.count(next) ? reference[next] : no_id, t.find(next.first, next.second));
      ASSERT_EQ(no_id, t.find(other.first, other.second));
    }
    // Iteration in insertion order.
    uint32_t n = 0;
    for (const site_t& s : t) {
      ASSERT_EQ(n, reference.at({s.chr, s.coor}));
      ++n;
    }
    EXPECT_EQ(n, t.size());
  };
  // Grown, cut to its entries (the slots of four fifths full), grown again
  // past that, and cut again.
  add_keys(0, keys.size() / 2);
  check("grown");
  const size_t grown = t.bytes_held();
  t.fit();
  EXPECT_LT(t.bytes_held(), grown);
  check("fitted");
  add_keys(keys.size() / 2, keys.size());
  check("grown after fitting");
  t.fit();
  check("fitted again");
  EXPECT_EQ(no_id, site_table().find(0, 1));
  site_table empty;
  empty.fit();
  EXPECT_EQ(no_id, empty.find(0, 1));
}

TEST(SiteTable, VariantsKeepTheirOrderInPlaceAndBeyond) {
  site_t s;
  EXPECT_TRUE(s.variants.empty());
  EXPECT_EQ(nullptr, s.variant('+'));
  for (const char strand : {'+', '-', '#'}) {
    snv_t v;
    v.strand = strand;
    v.gene = static_cast<unsigned char>(strand);
    s.variants.push_back(v);
  }
  s.variants.emplace_back().strand = 'x';
  ASSERT_EQ(4u, s.variants.size());
  std::string order;
  for (const snv_t& v : s.variants) order += v.strand;
  EXPECT_EQ("+-#x", order);
  EXPECT_EQ(static_cast<unsigned char>('-'), s.variant('-')->gene);
  EXPECT_EQ(&s.variants[2], s.variant('#'));
  EXPECT_EQ('x', s.variants.back().strand);

  // A copy has variants of its own; a moved-to site keeps them.
  site_t copy = s;
  copy.variant('-')->ACGT[2] = 7;
  copy.variant('+')->ACGT[3] = 8;
  EXPECT_EQ(0u, s.variant('-')->totN());
  EXPECT_EQ(0u, s.variant('+')->totN());
  site_t moved = std::move(copy);
  ASSERT_EQ(4u, moved.variants.size());
  EXPECT_EQ(7u, moved.variant('-')->totN());
  EXPECT_EQ(8u, moved.variant('+')->totN());
  // The two columns that never change.
  EXPECT_EQ(0, moved.variants[0].iflm);
  EXPECT_EQ(0.0, moved.variants[3].lmp);
}

TEST(GeneTable, FindsWhatAPlainMapFindsAcrossGrowthAndFitting) {
  // A name a line, as some lists have: short and long names, names that
  // differ in their last byte, the empty name and one with a zero byte.
  std::vector<std::string> names = {"", std::string("a\0b", 3), "Inte"};
  for (int i = 0; i < 30000; ++i) names.push_back("site" + std::to_string(i));
  for (int i = 0; i < 3000; ++i) names.push_back("ENSG000001234567890." + std::to_string(i));
  gene_table t;
  std::map<std::string, uint32_t> reference;
  auto add_names = [&](size_t from, size_t to) {
    for (size_t k = from; k < to; ++k) {
      ASSERT_EQ(no_id, t.find(names[k])) << names[k];
      gene_t g;
      g.name = names[k];
      const uint32_t i = t.add(std::move(g));
      ASSERT_EQ(reference.size(), i);
      reference[names[k]] = i;
    }
  };
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [name, i] : reference) {
      ASSERT_EQ(i, t.find(name)) << name;
      ASSERT_EQ(name, t[i].name);
      ASSERT_EQ(no_id, t.find(name + "x")) << name;
    }
    EXPECT_EQ(no_id, t.find("a"));
  };
  add_names(0, names.size() / 2);
  check("grown");
  t.fit();
  check("fitted");
  add_names(names.size() / 2, names.size());
  check("grown after fitting");
}

TEST(BinSites, ReadAsThePlainListOfTheirSites) {
  const std::vector<std::vector<uint32_t>> cases = {
      {},
      {7},
      {0, 1, 2, 3},       // one run: only its first and length are kept
      {4, 5, 9, 10, 11},  // a run, then a gap
      {3, 8},             // a gap at once
      {UINT32_MAX - 2, UINT32_MAX - 1, UINT32_MAX},
  };
  for (const std::vector<uint32_t>& c : cases) {
    bin_sites b;
    for (const uint32_t s : c) b.push_back(s);
    b.shrink_to_fit();
    ASSERT_EQ(c.size(), b.size());
    EXPECT_EQ(c.empty(), b.empty());
    std::vector<uint32_t> walked;
    for (const uint32_t s : b) walked.push_back(s);
    EXPECT_EQ(c, walked);
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(c[i], b[i]);
    const std::vector<uint32_t> converted = b;
    EXPECT_EQ(c, converted);
    EXPECT_TRUE(c == b);
    std::vector<uint32_t> other = c;
    other.push_back(1);
    EXPECT_FALSE(other == b);
  }
}

}  // namespace
}  // namespace corvex
