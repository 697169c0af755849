#include "gene_annotation.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "error.hpp"
#include "gzip.hpp"

namespace corvex {

namespace {

bool is_gene_feature(std::string_view type) {
  return type == "gene" || type == "pseudogene" || (type.size() > 5 && type.ends_with("_gene"));
}

// A value of an attribute column as the file writes it; in GFF3 form
// (key=value) it may hold percent-escapes.
struct attribute_value {
  std::string_view text;  // empty when the key is absent
  bool escaped = false;   // GFF3 form: decode %XX
};

// The value of key in a GTF (key "value"; ...) or GFF3 (key=value;...)
// attribute column. A value in double quotes runs to its closing quote, so a
// ';' inside it stays in the value.
attribute_value attribute(std::string_view attrs, std::string_view key) {
  const size_t n = attrs.size();
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < n && (attrs[i] == ' ' || attrs[i] == '\t')) ++i;
  };
  while (i < n) {
    skip_blanks();
    const size_t key_begin = i;
    while (i < n && attrs[i] != ' ' && attrs[i] != '=' && attrs[i] != ';') ++i;
    const std::string_view k = attrs.substr(key_begin, i - key_begin);
    if (i == n || attrs[i] == ';') {  // an item without a value
      ++i;
      continue;
    }
    const bool escaped = attrs[i] == '=';
    ++i;
    skip_blanks();
    std::string_view value;
    const size_t close = i < n && attrs[i] == '"' ? attrs.find('"', i + 1) : std::string_view::npos;
    if (close != std::string_view::npos) {
      value = attrs.substr(i + 1, close - i - 1);
      i = attrs.find(';', close);
    } else {
      const size_t semi = attrs.find(';', i);
      value = attrs.substr(i, semi == std::string_view::npos ? std::string_view::npos : semi - i);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      i = semi;
    }
    if (k == key) return {value, escaped};
    if (i == std::string_view::npos) break;
    ++i;
  }
  return {};
}

attribute_value first_attribute(std::string_view attrs, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys)
    if (const attribute_value v = attribute(attrs, k); !v.text.empty()) return v;
  return {};
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The name as the candidate list can carry it: GFF3's percent-escapes
// decoded; that list is separated by white space, so white space (and a
// decoded NUL) inside a name becomes '_'.
std::string list_name(attribute_value name) {
  std::string out;
  out.reserve(name.text.size());
  const std::string_view t = name.text;
  for (size_t i = 0; i < t.size(); ++i) {
    int hi = -1, lo = -1;
    if (name.escaped && t[i] == '%' && i + 2 < t.size() && (hi = hex_digit(t[i + 1])) >= 0 &&
        (lo = hex_digit(t[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += t[i];
    }
  }
  for (char& c : out)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '\0') c = '_';
  return out;
}

bool parse_position(std::string_view s, int64_t* out) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size() && *out >= 1;
}

// Genes in the order of their first line: the gene features, and the span
// over all lines of each gene_id that has no gene feature (transcripts
// assembled and appended to a reference annotation have none).
class gene_collector {
 public:
  // A gene feature at line_no; ids are its gene_id and its ID (empty when absent).
  void add_feature(annotated_gene g, std::initializer_list<std::string_view> ids, uint64_t line_no) {
    // Lines of the gene seen before its feature gave a span: the feature replaces it.
    size_t at = entries_.size();
    for (std::string_view id : ids) {
      const auto it = id.empty() ? by_id_.end() : by_id_.find(key_of(g.chrom, id));
      if (it != by_id_.end() && !entries_[it->second].from_feature) {
        at = it->second;
        break;
      }
    }
    for (std::string_view id : ids)
      if (!id.empty()) by_id_.try_emplace(key_of(g.chrom, id), at);
    entry e{std::move(g), line_no, true};
    if (at == entries_.size()) {
      entries_.push_back(std::move(e));
    } else {
      entries_[at] = std::move(e);
    }
  }

  // Another line, with attribute column attrs: it widens the span of its
  // gene_id unless that gene has a feature.
  void add_line(std::string_view chrom, std::string_view attrs, int64_t start, int64_t end, char strand,
                uint64_t line_no) {
    const attribute_value gene_id = attribute(attrs, "gene_id");
    const std::string_view id = gene_id.text;
    if (id.empty()) return;
    // The lines of one gene mostly come together: look up only a new gene_id.
    if (id != last_id_ || chrom != last_chrom_ || last_id_.empty()) {
      const auto [it, fresh] = by_id_.try_emplace(key_of(chrom, id), entries_.size());
      if (fresh) {
        const attribute_value name = attribute(attrs, "gene_name");
        entries_.push_back({{list_name(name.text.empty() ? gene_id : name), std::string(chrom), start, end, strand, 0},
                            line_no,
                            false});
      }
      last_entry_ = it->second;
      last_chrom_.assign(chrom);
      last_id_.assign(id);
    }
    if (entry& e = entries_[last_entry_]; !e.from_feature) {
      e.gene.start = std::min(e.gene.start, start);
      e.gene.end = std::max(e.gene.end, end);
    }
  }

  bool empty() const { return entries_.empty(); }

  // The genes in the order of their gene feature's line, else their first line.
  std::vector<annotated_gene> genes() && {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const entry& a, const entry& b) { return a.line_no < b.line_no; });
    std::vector<annotated_gene> out;
    out.reserve(entries_.size());
    for (entry& e : entries_) out.push_back(std::move(e.gene));
    return out;
  }

 private:
  struct entry {
    annotated_gene gene;
    uint64_t line_no;   // its gene feature's line, else its first line
    bool from_feature;  // a gene feature, not a span of other lines
  };
  const std::string& key_of(std::string_view chrom, std::string_view id) {
    key_.assign(chrom);
    key_ += '\t';
    key_ += id;
    return key_;
  }

  std::vector<entry> entries_;
  std::unordered_map<std::string, size_t> by_id_;  // chrom '\t' gene_id (or a feature's ID) -> entries_
  std::string key_;
  std::string last_chrom_, last_id_;  // the gene_id of the last other line, and its chromosome
  size_t last_entry_ = 0;             // its entry
};

// Fails when path is a BGZF file without its end-of-file block: what a
// killed bgzip leaves reads as a whole file of fewer lines.
void refuse_cut_bgzf(const std::string& path) {
  if (path != "-" && bgzf_cut_short(path))
    fail(1, "corvex-candidates: the annotation %s is cut short (no end-of-file marker)\n", path.c_str());
}

}  // namespace

gene_annotation gene_annotation::read(const std::string& path) {
  errno = 0;
  gz_ptr in(path == "-" ? gzdopen(0, "r") : gzopen(path.c_str(), "r"));
  if (!in)
    fail(1, "corvex-candidates: cannot open the annotation %s: %s\n", path.c_str(), std::strerror(errno ? errno : EIO));
  refuse_cut_bgzf(path);
  line_reader lines(in.get(), path, "corvex-candidates: failed to read the annotation %s: %s\n");

  gene_collector collected;
  std::string_view line;
  uint64_t line_no = 0;
  while (lines.next(&line)) {
    ++line_no;
    // A file cut inside its last line can still read as whole lines (a cut
    // in the attributes): only the missing line feed tells.
    if (!lines.line_ended())
      fail(1, "corvex-candidates: line %llu of %s, its last, has no line end: the annotation was cut short\n",
           static_cast<unsigned long long>(line_no), path.c_str());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("##FASTA")) break;  // GFF3: sequences follow
    if (line.empty() || line.front() == '#') continue;
    std::string_view col[9];
    size_t n = 0;
    for (std::string_view rest = line;; ++n) {
      const size_t tab = rest.find('\t');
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
      const attribute_value name = first_attribute(col[8], {"gene_name", "Name", "gene_id", "ID"});
      if (name.text.empty())
        fail(1, "corvex-candidates: line %llu of %s: a gene without gene_name, Name, gene_id or ID\n",
             static_cast<unsigned long long>(line_no), path.c_str());
      collected.add_feature({list_name(name), std::string(col[0]), start, end, strand, 0},
                            {attribute(col[8], "gene_id").text, attribute(col[8], "ID").text}, line_no);
    } else {
      collected.add_line(col[0], col[8], start, end, strand, line_no);
    }
  }
  if (collected.empty())
    fail(1, "corvex-candidates: found no genes in the annotation %s (no gene features and no gene_id)\n", path.c_str());
  return gene_annotation(std::move(collected).genes());
}

gene_annotation::gene_annotation(std::vector<annotated_gene> genes) : genes_(std::move(genes)) {
  for (uint32_t i = 0; i < genes_.size(); ++i) {
    genes_[i].order = i;
    by_chrom_[genes_[i].chrom].by_start.push_back(i);
  }
  for (auto& [chrom, c] : by_chrom_) {
    std::stable_sort(c.by_start.begin(), c.by_start.end(),
                     [&](uint32_t a, uint32_t b) { return genes_[a].start < genes_[b].start; });
    int64_t m = 0;
    c.max_end.reserve(c.by_start.size());
    for (uint32_t i : c.by_start) c.max_end.push_back(m = std::max(m, genes_[i].end));
  }
}

std::vector<const annotated_gene*> gene_annotation::containing(const std::string& chrom, int64_t pos) const {
  std::vector<const annotated_gene*> out;
  const auto it = by_chrom_.find(chrom);
  if (it == by_chrom_.end()) return out;
  const chrom_genes& c = it->second;
  // Genes starting at or before pos; walk back while one of them may still reach it.
  size_t i = static_cast<size_t>(std::upper_bound(c.by_start.begin(), c.by_start.end(), pos,
                                                  [&](int64_t p, uint32_t g) { return p < genes_[g].start; }) -
                                 c.by_start.begin());
  while (i > 0 && c.max_end[i - 1] >= pos) {
    --i;
    if (genes_[c.by_start[i]].end >= pos) out.push_back(&genes_[c.by_start[i]]);
  }
  std::sort(out.begin(), out.end(),
            [](const annotated_gene* a, const annotated_gene* b) { return a->order < b->order; });
  return out;
}

std::string gene_annotation::some_chrom() const { return genes_.empty() ? std::string() : genes_.front().chrom; }

}  // namespace corvex
