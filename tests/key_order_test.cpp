// The order of items by a 32-bit key against a stable comparison sort of the
// same keys: in order, backwards, nearly in order (as reads come to the pair
// stage), spread over the whole 32 bits, with ties, and of no or one item.
#include "key_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace corvex {
namespace {

std::vector<uint32_t> stable_order(const std::vector<uint32_t>& keys) {
  std::vector<uint32_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return keys[x] < keys[y]; });
  return order;
}

TEST(KeyOrder, OrdersAsAStableSortOfTheKeys) {
  std::mt19937 rng(7);
  const auto keys_of = [&](size_t n, auto&& make) {
    std::vector<uint32_t> keys(n);
    for (size_t k = 0; k < n; ++k) keys[k] = static_cast<uint32_t>(make(static_cast<uint32_t>(k)));
    return keys;
  };
  struct row {
    const char* what;
    std::vector<uint32_t> keys;
  };
  const std::vector<row> rows = {
      {"none", {}},
      {"one", {42}},
      {"in order", keys_of(5000, [](uint32_t k) { return 1000 + 3 * k; })},
      {"backwards", keys_of(5000, [](uint32_t k) { return 90000 - k; })},
      {"nearly in order", keys_of(40000, [&](uint32_t k) { return rng() % 16 == 0 ? k / 2 : k + 7; })},
      {"over 32 bits", keys_of(20000, [&](uint32_t) { return static_cast<uint32_t>(rng()); })},
      {"the largest keys", {UINT32_MAX, 0, UINT32_MAX - 1, 1, UINT32_MAX}},
      {"ties", keys_of(30000, [&](uint32_t) { return static_cast<uint32_t>(rng() % 50); })},
      {"a spread of one bit", {6, 5, 6, 5}},
      {"a spread of twelve bits: a second pass of one bit",
       keys_of(9000, [&](uint32_t k) { return k == 0 ? 4095 : rng() % 4096; })},
      {"more than the radix sort takes, with ties",
       keys_of(radix_sort_most + 5000, [&](uint32_t k) { return rng() % 16 == 0 ? k / 2 : k / 3; })},
      {"ties at one digit's edge", keys_of(9000, [&](uint32_t) { return (rng() % 3) << 11 | (rng() % 2047); })},
  };
  std::vector<uint32_t> order(3, 9);  // what the last call left
  std::vector<uint64_t> room;
  for (const row& r : rows) {
    order_by_key(
        static_cast<uint32_t>(r.keys.size()), [&](uint32_t k) { return r.keys[k]; }, order, room);
    EXPECT_EQ(order, stable_order(r.keys)) << r.what;
  }
}

}  // namespace
}  // namespace corvex
