#include "candidates.hpp"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unistd.h>

#include "error.hpp"
#include "gzip.hpp"
#include "message_limit.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// A cursor over one line that reads columns the way "%u %u %s %d %c" does,
// except that numbers which do not fit their type are refused outright.
struct column_reader {
  std::string_view s;
  size_t at = 0;
  bool out_of_range = false;  // a number was written but cannot be a value of its column

  void skip_blanks() {
    while (at < s.size() && is_blank(s[at])) ++at;
  }
  // Reads an optionally signed decimal; false when no digit follows.
  bool read_decimal(bool* negative, uint64_t* value) {
    skip_blanks();
    size_t i = at;
    *negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    uint64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (uint64_t{1} << 33)) v = uint64_t{1} << 33;  // saturate: already out of range
    }
    at = i;
    *value = v;
    return true;
  }
  bool read_unsigned(uint32_t* out) {
    bool neg;
    uint64_t v;
    if (!read_decimal(&neg, &v)) return false;
    if ((neg && v != 0) || v > UINT32_MAX) out_of_range = true;
    *out = static_cast<uint32_t>(v);
    return true;
  }
  bool read_signed(int32_t* out) {
    bool neg;
    uint64_t v;
    if (!read_decimal(&neg, &v)) return false;
    if (v > (neg ? uint64_t{1} << 31 : uint64_t{INT32_MAX})) out_of_range = true;
    *out = static_cast<int32_t>(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
    return true;
  }
  bool read_token(std::string_view* out) {
    skip_blanks();
    if (at >= s.size()) return false;
    const size_t b = at;
    while (at < s.size() && !is_blank(s[at])) ++at;
    *out = s.substr(b, at - b);
    return true;
  }
  bool read_char(char* out) {
    skip_blanks();
    if (at >= s.size()) return false;
    *out = s[at++];
    return true;
  }
};

// Whatever the last line that had columns 4 to 6 left; lines without them
// take these values.
struct carried_columns {
  std::string gene = "Inte";
  int32_t ifsnp = 0;
  char strand = '#';
};


[[noreturn]] void read_failure(const std::string& path, int err_no) {
  fail_errno(1, err_no, "[bed_read] Error reading %s : %s\n", path.c_str(), std::strerror(err_no));
}

void store_line(run_state& rs, region_index_t& regions, std::string_view chr_name, uint32_t start, uint32_t end,
                const carried_columns& col, message_limit& repeats) {
  const uint32_t chr = rs.chroms.intern(chr_name);
  while (rs.snvis.size() <= chr) {
    const auto id = static_cast<uint32_t>(rs.snvis.size());
    rs.snvis.emplace_back().chr = id;
  }
  regions.add(chr, start, end);

  uint32_t gene = rs.genes.find(col.gene);
  if (gene == no_id) {
    gene_t g;
    g.name = col.gene;
    g.strand = col.strand;
    gene = rs.genes.add(std::move(g));
  }
  gene_t& g = rs.genes[gene];
  if (col.ifsnp == 1) ++g.nsnp;
  g.members.push_back(gene_member_t{end, chr});

  snv_t variant;
  variant.strand = col.strand;
  variant.gene = gene;
  if (site_t* site = rs.snvs.lookup(chr, end)) {
    if (site->variant(col.strand))
      repeats.warn("error: repeat snv\n");
    else
      site->variants.push_back(variant);
    return;
  }
  site_t site;
  site.coor = end;
  site.chr = chr;
  site.ifsnp = col.ifsnp;
  site.variants.push_back(variant);
  const uint32_t index = rs.snvs.add(std::move(site));
  rs.snvis[chr].bin_of(end / 10000).sites.push_back(index);
}

// Parses one line; returns false on a parse error.
bool parse_line(run_state& rs, region_index_t& regions, std::string_view line, carried_columns& col,
                message_limit& repeats) {
  size_t b = 0;
  while (b < line.size() && is_blank(line[b])) ++b;
  if (b == line.size() || line[b] == '#') return true;
  size_t e = b;
  while (e < line.size() && !is_blank(line[e])) ++e;
  const std::string_view chr = line.substr(b, e - b);

  column_reader r{line.substr(e)};
  uint32_t first = 0, second = 0;
  std::string_view gene;
  int32_t flag = 0;
  char strand = 0;
  int n = 0;
  if (e < line.size() && r.read_unsigned(&first)) {
    n = 1;
    if (r.read_unsigned(&second)) {
      n = 2;
      if (r.read_token(&gene)) {
        n = 3;
        if (r.read_signed(&flag)) {
          n = 4;
          if (r.read_char(&strand)) n = 5;
        }
      }
    }
  }
  uint32_t start = first, end = second;
  if (n == 1) {
    end = first;
    start = first - 1;
  }
  if (n == 0 || end < start) return chr == "track" || chr == "browser";
  if (r.out_of_range) return false;
  if (n >= 3) col.gene.assign(gene);
  if (n >= 4) col.ifsnp = flag;
  if (n >= 5) col.strand = strand;
  store_line(rs, regions, chr, start, end, col, repeats);
  return true;
}

}  // namespace

region_index_t bed_read(run_state& rs, const std::string& path) {
  gz_ptr in;
  if (path == "-") {
    const int fd = dup(STDIN_FILENO);
    if (fd < 0) read_failure(path, errno);
    in.reset(gzdopen(fd, "rb"));
    if (!in) {
      const int err = errno ? errno : ENOMEM;
      close(fd);
      read_failure(path, err);
    }
  } else {
    errno = 0;
    in.reset(gzopen(path.c_str(), "rb"));
    if (!in) read_failure(path, errno ? errno : ENOMEM);
  }
  gzbuffer(in.get(), 1 << 17);

  region_index_t regions;
  carried_columns col;
  message_limit repeats("error: repeat snv");
  line_reader lines(in.get(), path, "[bed_read] Error reading %s : %s\n");
  uint32_t line_no = 0;
  for (std::string_view line; lines.next(&line);) {
    ++line_no;
    if (line.size() > 1 && line.back() == '\r') line.remove_suffix(1);
    if (!parse_line(rs, regions, line, col, repeats))
      fail(1, "[bed_read] Parse error reading %s at line %u\n", path.c_str(), line_no);
  }
  bed_index(regions);
  return regions;
}

}  // namespace corvex
