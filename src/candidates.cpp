#include "candidates.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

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
  // Whether the column just read ended there: "2.5" or "2e9" reads 2 and stops.
  bool at_column_end() const { return at >= s.size() || is_blank(s[at]); }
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

// What the reader noticed on the way, reported once the list is read.
struct list_notes {
  uint32_t odd_flags = 0, first_odd_flag_line = 0;
  int32_t first_odd_flag = 0;
  uint32_t repeats = 0;
  std::string first_repeats;  // "chr:coor (strand) at line N", the first five
  message_limit repeat_messages{"error: repeat snv"};
};

// Whatever the last line that had columns 4 to 6 left; lines without them
// take these values.
struct carried_columns {
  std::string gene = intergenic_gene;
  int32_t ifsnp = 0;
  char strand = '#';
};

[[noreturn]] void read_failure(const std::string& path, int err_no) {
  fail_errno(1, err_no, "[bed_read] Error reading %s : %s\n", path.c_str(), std::strerror(err_no));
}

void store_line(run_state& rs, region_index_t& regions, std::string_view chr_name, uint32_t start, uint32_t end,
                const carried_columns& col, uint32_t line_no, list_notes& notes) {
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

  snv_t variant;
  variant.strand = col.strand;
  variant.gene = gene;
  // A site keeps the flag of its first line, and only a member at a site
  // flagged 1 can enter the gene's ratio: the others are not kept.
  if (site_t* site = rs.snvs.lookup(chr, end)) {
    if (site->ifsnp == 1) g.members.push_back(gene_member_t{end, chr});
    if (site->variant(col.strand)) {
      notes.repeat_messages.warn("error: repeat snv\n");
      if (++notes.repeats <= 5)
        notes.first_repeats += format("%s%.*s:%u (%c) at line %u", notes.first_repeats.empty() ? "" : ", ",
                                      static_cast<int>(chr_name.size()), chr_name.data(), end, col.strand, line_no);
    } else
      site->variants.push_back(variant);
    return;
  }
  if (col.ifsnp == 1) g.members.push_back(gene_member_t{end, chr});
  site_t site;
  site.coor = end;
  site.chr = chr;
  site.ifsnp = col.ifsnp;
  site.variants.push_back(variant);
  const uint32_t index = rs.snvs.add(std::move(site));
  rs.snvis[chr].find_or_add_bin(bin_of(end)).sites.push_back(index);
}

// The start of a VCF file: its first line, or its column header.
bool is_vcf_line(std::string_view line, uint32_t line_no) {
  if (line_no == 1 && line.substr(0, 16) == "##fileformat=VCF") return true;
  return line.substr(0, 6) == "#CHROM" && line.size() > 6 && is_blank(line[6]) &&
         line.find("POS") != std::string_view::npos && line.find("REF") != std::string_view::npos;
}

// A BED header line, skipped unless it reads as a site.
bool is_header(std::string_view first_column) { return first_column == "track" || first_column == "browser"; }

// Parses one line; returns nullptr, or on a parse error what is wrong with it.
const char* parse_line(run_state& rs, region_index_t& regions, std::string_view line, carried_columns& col,
                       uint32_t line_no, list_notes& notes) {
  size_t b = 0;
  while (b < line.size() && is_blank(line[b])) ++b;
  if (b == line.size() || line[b] == '#') return nullptr;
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
    if (!r.at_column_end()) return is_header(chr) ? nullptr : "column 2 is not a whole number";
    if (r.read_unsigned(&second)) {
      n = 2;
      if (!r.at_column_end()) return is_header(chr) ? nullptr : "column 3 is not a whole number";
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
  if (n == 0 || end < start) {
    if (is_header(chr)) return nullptr;
    if (r.out_of_range) return "a number does not fit its column (negative, or beyond 32 bits)";
    if (n == 0) return e == line.size() ? "only one column" : "column 2 is not a number";
    return n == 1 ? "the position is 0" : "the end (column 3) is smaller than the start (column 2)";
  }
  if (r.out_of_range) return "a number does not fit its column (negative, or beyond 32 bits)";
  if (n >= 3) col.gene.assign(gene);
  if (n >= 4) {
    col.ifsnp = flag;
    if (flag != 0 && flag != 1 && notes.odd_flags++ == 0) {
      notes.first_odd_flag_line = line_no;
      notes.first_odd_flag = flag;
    }
  }
  if (n >= 5) col.strand = strand;
  store_line(rs, regions, chr, start, end, col, line_no, notes);
  return nullptr;
}

// The line as it can be shown in a message: at most 60 characters, bytes
// that do not print written as \xNN.
std::string shown_line(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size() && i < 60; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c >= 0x20 && c < 0x7f && c != '"')
      out += static_cast<char>(c);
    else if (c == '\t')
      out += "\\t";
    else
      out += format("\\x%02x", c);
  }
  if (line.size() > 60) out += "...";
  return out;
}

// The lines written once the list is read.
void report_notes(const run_state& rs, const std::string& path, const list_notes& notes) {
  if (notes.odd_flags > 0)
    warn(
        "[bed_read] %u line(s) of %s have a flag (column 5) other than 0 and 1, the first at line %u (%d); only 1 "
        "marks a known polymorphism (a BED score column is no flag)\n",
        notes.odd_flags, path.c_str(), notes.first_odd_flag_line, notes.first_odd_flag);
  if (notes.repeats > 0)
    warn(
        "[bed_read] %u line(s) of %s repeat the chromosome, position and strand of an earlier line and were "
        "dropped: %s%s\n",
        notes.repeats, path.c_str(), notes.first_repeats.c_str(), notes.repeats > 5 ? ", ..." : "");
  if (rs.STR != 0 && rs.snvs.size() > 0) {
    for (const site_t& site : rs.snvs)
      for (const snv_t& v : site.variants)
        if (v.strand != '#') return;
    warn(
        "[bed_read] every candidate of %s has strand #, and under -s %d no MI value can be credited to a # variant; "
        "give the candidates their strands (+ or -), or run with -s 0\n",
        path.c_str(), rs.STR);
  }
}

// The "[timing] sites" line: what the list's tables hold, with their spare room.
void report_list_bytes(const run_state& rs, const region_index_t& regions) {
  size_t variants = 0, bins = 0, list = 0, members = 0;
  for (const site_t& site : rs.snvs) variants += site.variants.size();
  for (const chrom_t& chrom : rs.snvis) {
    bins += chrom.bins.capacity() * sizeof(bin_t);
    for (const bin_t& bin : chrom.bins) bins += bin.sites.bytes_held();
  }
  for (const region_list_t& l : regions.lists) list += (l.intervals.capacity() + l.index.capacity()) * sizeof(uint64_t);
  for (const gene_t& g : rs.genes) members += g.members.capacity() * sizeof(gene_member_t);
  const size_t sites = rs.snvs.bytes_held(), genes = rs.genes.bytes_held(), all = sites + bins + list + genes + members;
  warn(
      "[timing] sites: %zu sites, %zu variants in %zu bytes (%.1f bytes a site): sites and their index %zu, bins "
      "%zu, regions %zu, genes %zu, gene members %zu\n",
      rs.snvs.size(), variants, all,
      rs.snvs.size() ? static_cast<double>(all) / static_cast<double>(rs.snvs.size()) : 0.0, sites, bins, list, genes,
      members);
}

}  // namespace

region_index_t bed_read(run_state& rs, const std::string& path) {
  gz_ptr in;
  const int fd = path == "-" ? dup(STDIN_FILENO) : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) read_failure(path, errno);
  errno = 0;
  in.reset(gzdopen(fd, "rb"));
  if (!in) {
    const int err = errno ? errno : ENOMEM;
    close(fd);
    read_failure(path, err);
  }
  if (bgzf_cut_short(fd)) fail(1, "[bed_read] Error reading %s : %s\n", path.c_str(), bgzf_cut_reason);
  gzbuffer(in.get(), 1 << 17);

  region_index_t regions;
  carried_columns col;
  list_notes notes;
  line_reader lines(in.get(), path, "[bed_read] Error reading %s : %s\n");
  uint32_t line_no = 0;
  for (std::string_view line; lines.next(&line);) {
    ++line_no;
    if (line.size() > 1 && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 1 && line[0] == '#' && is_vcf_line(line, line_no))
      fail(1,
           "[bed_read] %s is a VCF file (line %u), not a candidate list; make a candidate list from it with "
           "corvex-candidates (see \"Making a candidate list\" in the README)\n",
           path.c_str(), line_no);
    if (const char* fault = parse_line(rs, regions, line, col, line_no, notes))
      fail(1,
           "[bed_read] Parse error reading %s at line %u\n"
           "[bed_read] line %u should be: chromosome, start, end, gene, flag (0 or 1), strand (+, - or #), separated "
           "by blanks; it is \"%s\": %s\n",
           path.c_str(), line_no, line_no, shown_line(line).c_str(), fault);
  }
  bed_index(regions);
  rs.snvs.fit();
  rs.genes.fit();
  for (chrom_t& chrom : rs.snvis)  // the list is read: its bins take no more sites
    for (bin_t& bin : chrom.bins) bin.sites.shrink_to_fit();
  if (rs.settings.timing) report_list_bytes(rs, regions);
  report_notes(rs, path, notes);
  return regions;
}

}  // namespace corvex
