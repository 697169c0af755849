#pragma once
// Genes of a GTF or GFF3 annotation (plain or gzip) and the genes that contain
// a position.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvex {

// One gene: 1-based closed span [start, end] on chrom; strand '+', '-', or
// '#' when the annotation gives none.
struct annotated_gene {
  std::string name;
  std::string chrom;
  int64_t start = 0;
  int64_t end = 0;
  char strand = '#';
  uint32_t order = 0;  // place in the annotation file: ties go to the earlier gene
};

class gene_annotation {
 public:
  // Reads the annotation at path. Genes are the "gene" features (also GFF3's
  // "*_gene" and "pseudogene"), named by gene_name, Name, gene_id or ID in that
  // order of preference, and, for each gene_id of other lines that no gene
  // feature has, the span over all its lines, named by gene_name or gene_id.
  // Quoted values may hold ';'; GFF3 values have their %XX escapes decoded;
  // white space in a name becomes '_'. Throws fatal_error (status 1) naming
  // the file, and the line where it applies, when the file cannot be read (a
  // BGZF file without its end-of-file block included), a line has not nine
  // tab-separated columns or bad coordinates, or no gene is found.
  static gene_annotation read(const std::string& path);

  // Builds an index over genes given directly (for tests and other callers).
  explicit gene_annotation(std::vector<annotated_gene> genes);

  // The genes whose span contains the 1-based position pos on chrom, in
  // annotation order.
  std::vector<const annotated_gene*> containing(const std::string& chrom, int64_t pos) const;

  bool has_chrom(const std::string& chrom) const { return by_chrom_.count(chrom) != 0; }
  // One chromosome name of the annotation (for messages); empty when none.
  std::string some_chrom() const;
  size_t size() const { return genes_.size(); }
  // The i-th gene of the annotation, i < size().
  const annotated_gene& gene(size_t i) const { return genes_[i]; }

 private:
  struct chrom_genes {
    std::vector<uint32_t> by_start;  // indices into genes_, sorted by start
    std::vector<int64_t> max_end;    // running maximum of end over by_start
  };
  std::vector<annotated_gene> genes_;
  std::unordered_map<std::string, chrom_genes> by_chrom_;
};

}  // namespace corvex
