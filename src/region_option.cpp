/*
 * Turns region texts into 0-based half-open spans, tests ranges against them and cuts the
 * candidate intervals down to them. A region without an end carries INT64_MAX, so overlap tests
 * and clipping treat it like any other and only region_text has to look for it. An empty region
 * list means no restriction, and the functions that take a list return early on it.
 */
#include "region_option.hpp"

#include <algorithm>

#include "error.hpp"

#include "regions.hpp"
#include "sites.hpp"

namespace corvex {

namespace {

// A 1-based position: digits with optional thousands commas, 1..2^31-1 (the
// region index holds 32-bit positions; no chromosome is longer), after an
// optional '+' as samtools' region syntax allows.
bool parse_position(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  bool digit = false;
  for (const char c : s) {
    // Commas are skipped wherever a digit came before, without checking groups of three: "1,000"
    // and "10,00" both give 1000, while ",5" is refused.
    if (c == ',' && digit) continue;
    if (c < '0' || c > '9') return false;
    digit = true;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v never exceeds INT32_MAX before the next multiplication and
    // cannot overflow, however long the text is.
    if (v > INT32_MAX) return false;
  }
  if (!digit || v < 1) return false;
  *out = v;
  return true;
}

}  // namespace

bool parse_region_option(std::string_view text, region_option_t* out) {
  if (text.empty() || text[0] == ':') return false;
  region_option_t r;
  // The last colon splits the text, so "a:b:5-9" gives the name "a:b" and the range 5-9.
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && colon > 0) {
    const std::string_view range = text.substr(colon + 1);
    const size_t dash = range.find('-');
    int64_t beg = 0, end = 0;
    const bool whole_range = dash == std::string_view::npos ? parse_position(range, &beg)
                                                            : parse_position(range.substr(0, dash), &beg) &&
                                                                  parse_position(range.substr(dash + 1), &end);
    if (whole_range) {
      // A reversed range such as "chr1:9-5" is refused here instead of being taken as a name.
      if (dash != std::string_view::npos && end < beg) return false;
      r.chr.assign(text.substr(0, colon));
      // Only the start shifts, because a 1-based inclusive end equals a 0-based exclusive one:
      // "chr1:5-9" becomes [4, 9), five bases.
      r.beg = beg - 1;
      r.end = dash == std::string_view::npos ? INT64_MAX : end;
      *out = std::move(r);
      return true;
    }
    // "chr:" followed by nothing, or by something that starts like a range but is not one.
    if (range.empty() || (range[0] >= '0' && range[0] <= '9') || range[0] == '-' || range[0] == '+') return false;
  }
  if (text.find_first_of(" \t\n") != std::string_view::npos) return false;
  r.chr.assign(text);
  *out = std::move(r);
  return true;
}

bool in_region_options(const std::vector<region_option_t>& regions, std::string_view chr, int64_t beg, int64_t end) {
  if (regions.empty()) return true;
  for (const region_option_t& r : regions)
    if (r.chr == chr && r.beg < end && beg < r.end) return true;
  return false;
}

void restrict_to_region_options(region_index_t& idx, const name_table& chroms,
                                const std::vector<region_option_t>& regions) {
  if (regions.empty()) return;
  for (size_t chr = 0; chr < idx.lists.size(); ++chr) {
    const std::string& name = chroms.name(static_cast<uint32_t>(chr));
    std::vector<uint64_t> kept;
    for (const uint64_t iv : idx.lists[chr].intervals) {
      const int64_t b = static_cast<int64_t>(iv >> 32), e = static_cast<uint32_t>(iv);
      for (const region_option_t& r : regions) {
        if (r.chr != name) continue;
        // The overlap of interval and region: [100, 200) cut to [149, INT64_MAX) leaves [149,
        // 200). Since ce is at most e, both ends still fit the 32-bit halves packed below.
        const int64_t cb = std::max(b, r.beg), ce = std::min(e, r.end);
        if (cb < ce) kept.push_back(static_cast<uint64_t>(cb) << 32 | static_cast<uint64_t>(ce));
      }
    }
    idx.lists[chr].intervals = std::move(kept);
  }
  // The kept intervals follow the order of the regions and the old index entries number the uncut
  // list, so both sorting and indexing must be redone.
  bed_index(idx);
}

void check_region_chromosomes(const std::vector<region_option_t>& regions,
                              const std::function<bool(const std::string&)>& named, const std::string& where,
                              const std::string& example) {
  if (regions.empty() || example.empty()) return;  // inputs that name nothing give no evidence anyway
  std::vector<const std::string*> unnamed;
  for (const region_option_t& r : regions)
    if (!named(r.chr) &&
        std::none_of(unnamed.begin(), unnamed.end(), [&](const std::string* c) { return *c == r.chr; }))
      unnamed.push_back(&r.chr);
  // The early return above matters here: all_of is true for an empty list.
  const bool none =
      std::all_of(regions.begin(), regions.end(), [&](const region_option_t& r) { return !named(r.chr); });
  if (none)
    fail(1, "corvex: no -r region names a chromosome of %s (it names \"%s\", ...); nothing would be counted\n",
         where.c_str(), example.c_str());
  for (const std::string* c : unnamed)
    warn(
        "corvex: -r names the chromosome \"%s\", which %s does not name (it names \"%s\", ...); no evidence comes "
        "from that region\n",
        c->c_str(), where.c_str(), example.c_str());
}

// [4, 9) on chr1 gives "chr1:5-9"; an open end is left out, so a whole chromosome reads "chr1:1".
std::string region_text(const region_option_t& r) {
  std::string s = r.chr + ":" + std::to_string(r.beg + 1);
  if (r.end != INT64_MAX) s += "-" + std::to_string(r.end);
  return s;
}

}  // namespace corvex
