#pragma once
// Regions named on the command line (-r chr, chr:beg or chr:beg-end, 1-based
// and inclusive): when any is given, evidence is gathered inside them only.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

class name_table;
struct region_index_t;

// One region, 0-based and half-open.
struct region_option_t {
  std::string chr;
  int64_t beg = 0;
  int64_t end = INT64_MAX;  // INT64_MAX: to the end of the chromosome
};

// Reads "chr", "chr:beg" or "chr:beg-end" (digits, commas allowed between
// them, a '+' before them; 1 <= beg <= end). A name that itself holds a colon is taken whole
// when what follows its last colon is not a range. False when the text is not
// a region.
bool parse_region_option(std::string_view text, region_option_t* out);

// True when no region is given, or when [beg, end) of chr overlaps one.
bool in_region_options(const std::vector<region_option_t>& regions, std::string_view chr, int64_t beg, int64_t end);

// Cuts every interval of the candidate region index to the regions (none
// given: unchanged), so that only what lies in both is looked at; re-indexes.
void restrict_to_region_options(region_index_t& idx, const name_table& chroms,
                                const std::vector<region_option_t>& regions);

// Regions whose chromosome the inputs do not name (named tells; where says
// which input, e.g. "the header of F"; example is a name it does give): one
// line for each, or, when no region names one, fatal_error (status 1). Does
// nothing when the inputs name no chromosome at all (example empty).
void check_region_chromosomes(const std::vector<region_option_t>& regions,
                              const std::function<bool(const std::string&)>& named, const std::string& where,
                              const std::string& example);

// The region as htslib's region syntax writes it ("chr:beg-end", 1-based).
std::string region_text(const region_option_t& r);

}  // namespace corvex
