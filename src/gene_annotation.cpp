/*
 * Turns a GTF or GFF3 annotation into a list of genes and finds those that cover a position.
 * Reading takes genes from gene features or, when there are none, from the joint extent of the
 * lines that share a gene_id on one chromosome. The constructor then numbers the genes in reading
 * order and, per chromosome, sorts their indices by start beside a running maximum of their ends.
 * Lookups depend on both: a binary search bounds the starts, and the maximum tells when to stop
 * walking back.
 */
#include "gene_annotation.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "error.hpp"
#include "gzip.hpp"

namespace corvex {

namespace {

// Takes types such as "ncRNA_gene" too; the size test keeps out a bare "_gene", which has nothing
// before the suffix.
bool is_gene_feature(std::string_view type) {
  return type == "gene" || type == "pseudogene" || (type.size() > 5 && type.ends_with("_gene"));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The value of key in a GTF (key "value"; ...) or GFF3 (key=value;...)
// attribute column; empty when absent.
std::string_view attribute(std::string_view attrs, std::string_view key) {
  while (!attrs.empty()) {
    const size_t semi = attrs.find(';');
    std::string_view item = trim(attrs.substr(0, semi));
    attrs = semi == std::string_view::npos ? std::string_view() : attrs.substr(semi + 1);
    const size_t cut = item.find_first_of(" =");
    // Passes over pieces without a separator, such as the empty one between two semicolons. The
    // first item with the key decides, even when its value is empty.
    if (cut == std::string_view::npos || item.substr(0, cut) != key) continue;
    std::string_view value = trim(item.substr(cut + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

// Tries the keys in the order given; one whose value is empty counts as absent, so the next is
// tried.
std::string_view first_attribute(std::string_view attrs, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (std::string_view v = attribute(attrs, k); !v.empty()) return v;
  return {};
}

// The name as the candidate list can carry it: that list is separated by
// white space, so white space inside a name becomes '_'.
std::string list_name(std::string_view name) {
  std::string out(name);
  // Tab and line feed need no case here: a name comes from one column of one line, already split
  // at both.
  for (char& c : out)
    if (c == ' ' || c == '\v' || c == '\f' || c == '\r') c = '_';
  return out;
}

bool parse_position(std::string_view s, int64_t* out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // The whole field must be a number: "12x" stops before the end, an empty field or one too large
  // for int64_t sets ec, and 0 or a negative number fails the last test.
  return ec == std::errc() && p == s.data() + s.size() && *out >= 1;
}

}  // namespace

gene_annotation gene_annotation::read(const std::string& path) {
  gz_ptr in(path == "-" ? gzdopen(0, "r") : gzopen(path.c_str(), "r"));
  if (!in) fail(1, "corvex-candidates: cannot open the annotation %s\n", path.c_str());
  line_reader lines(in.get(), path, "corvex-candidates: failed to read the annotation %s: %s\n");

  std::vector<annotated_gene> genes;          // from gene features
  std::vector<annotated_gene> spans;          // per gene_id, for a GTF without gene features
  std::unordered_map<std::string, size_t> span_of;
  std::string_view line;
  uint64_t line_no = 0;
  while (lines.next(&line)) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Has to come before the '#' test, which would skip this line as a comment and leave the
    // sequence lines to fail the column count.
    if (line.starts_with("##FASTA")) break;  // GFF3: sequences follow
    if (line.empty() || line.front() == '#') continue;
    std::string_view col[9];
    size_t n = 0;
    for (std::string_view rest = line;; ++n) {
      const size_t tab = rest.find('\t');
      // Counting goes on past the ninth column without storing, so that the message below gives
      // the true number.
      if (n < 9) col[n] = rest.substr(0, tab);
      if (tab == std::string_view::npos) {
        ++n;
        break;
      }
      rest.remove_prefix(tab + 1);
    }
    if (n != 9)
      fail(1, "corvex-candidates: line %llu of %s has %zu columns; GTF and GFF3 lines have 9, separated by tabs\n",
           static_cast<unsigned long long>(line_no), path.c_str(), n);
    int64_t start = 0, end = 0;
    if (!parse_position(col[3], &start) || !parse_position(col[4], &end) || end < start)
      fail(1, "corvex-candidates: line %llu of %s: start and end must be positions with start <= end\n",
           static_cast<unsigned long long>(line_no), path.c_str());
    const char strand = col[6] == "+" ? '+' : col[6] == "-" ? '-' : '#';
    if (is_gene_feature(col[2])) {
      const std::string_view name = first_attribute(col[8], {"gene_name", "Name", "gene_id", "ID"});
      if (name.empty())
        fail(1, "corvex-candidates: line %llu of %s: a gene without gene_name, Name, gene_id or ID\n",
             static_cast<unsigned long long>(line_no), path.c_str());
      genes.push_back({list_name(name), std::string(col[0]), start, end, strand, 0});
    } else if (genes.empty()) {
      // Only worth gathering while no gene feature has been seen.
      const std::string_view id = attribute(col[8], "gene_id");
      if (id.empty()) continue;
      // A column cannot hold a tab, so the joined key is unambiguous, and one gene_id on two
      // chromosomes gives two spans.
      std::string key = std::string(col[0]) + '\t' + std::string(id);
      const auto [it, fresh] = span_of.try_emplace(std::move(key), spans.size());
      if (fresh) {
        std::string_view name = attribute(col[8], "gene_name");
        spans.push_back({list_name(name.empty() ? id : name), std::string(col[0]), start, end, strand, 0});
      } else {
        // Widens the span to take in this line: 100-200 followed by 150-400 becomes 100-400. Name
        // and strand stay those of the first line with this id.
        annotated_gene& g = spans[it->second];
        g.start = std::min(g.start, start);
        g.end = std::max(g.end, end);
      }
    }
  }
  // Spans gathered before the first gene feature are dropped here, since genes is then not empty.
  if (genes.empty()) genes = std::move(spans);
  if (genes.empty())
    fail(1, "corvex-candidates: found no genes in the annotation %s (no gene features and no gene_id)\n",
         path.c_str());
  return gene_annotation(std::move(genes));
}

gene_annotation::gene_annotation(std::vector<annotated_gene> genes) : genes_(std::move(genes)) {
  for (uint32_t i = 0; i < genes_.size(); ++i) {
    genes_[i].order = i;
    by_chrom_[genes_[i].chrom].by_start.push_back(i);
  }
  for (auto& [chrom, c] : by_chrom_) {
    // The running maximum below follows this order, so max_end[k] is the largest end among the
    // first k + 1 genes: ends 900, 300, 500 give 900, 900, 900.
    std::stable_sort(c.by_start.begin(), c.by_start.end(),
                     [&](uint32_t a, uint32_t b) { return genes_[a].start < genes_[b].start; });
    int64_t m = 0;
    c.max_end.reserve(c.by_start.size());
    for (uint32_t i : c.by_start) c.max_end.push_back(m = std::max(m, genes_[i].end));
  }
}

// The pointers returned lead into genes_, so they must not outlive this object. An unknown
// chromosome gives an empty list.
std::vector<const annotated_gene*> gene_annotation::containing(const std::string& chrom, int64_t pos) const {
  std::vector<const annotated_gene*> out;
  const auto it = by_chrom_.find(chrom);
  if (it == by_chrom_.end()) return out;
  const chrom_genes& c = it->second;
  // Genes starting at or before pos; walk back while one of them may still reach it.
  size_t i = static_cast<size_t>(std::upper_bound(c.by_start.begin(), c.by_start.end(), pos,
                                                  [&](int64_t p, uint32_t g) { return p < genes_[g].start; }) -
                                 c.by_start.begin());
  // With genes 100-900, 200-300 and 400-500, position 450 visits all three, and the end test drops
  // 200-300. Were the first gene 100-250, the maximum before the third would be 300, and the walk
  // would stop there.
  while (i > 0 && c.max_end[i - 1] >= pos) {
    --i;
    if (genes_[c.by_start[i]].end >= pos) out.push_back(&genes_[c.by_start[i]]);
  }
  // The walk collects genes from the last start to the first; this puts them back in reading
  // order.
  std::sort(out.begin(), out.end(), [](const annotated_gene* a, const annotated_gene* b) { return a->order < b->order; });
  return out;
}

std::string gene_annotation::some_chrom() const { return genes_.empty() ? std::string() : genes_.front().chrom; }

}  // namespace corvex
