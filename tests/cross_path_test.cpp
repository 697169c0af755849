// The jsam path against two independent readings of the same simulated reads:
// samtools' own pile-up, and corvex's pile-up path on the BAM the jsam file was
// converted from (scripts/bam_to_jsam.py).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace corvex {
namespace {

using test::run_corvex;
using test::run_result;
using test::run_shell;
using test::split;
using test::temp_dir;
using test::write_file;

struct candidate {
  std::string chr;
  uint32_t coor;
  std::string strands;  // one variant per character
  int ifsnp;
  char alt;
  enum { het, edited, plain } kind;
};

// Simulated RNA reads over a small random genome: sites that are
// heterozygous (the alternative base on one haplotype), edited (the
// alternative base on a third of the fragments) or plain; spliced reads,
// soft clips, deletions and insertions (never next to a site), supplementary
// alignments, and records that every path must pass over.
class simulation {
 public:
  simulation(const std::string& dir, bool paired, uint32_t seed) : dir_(dir), paired_(paired), rng_(seed) {
    chroms_ = {{"chr1", random_bases(30000)}, {"chr2", random_bases(15000)}};
    for (uint32_t i = 5000; i < 5600; ++i) chroms_[0].seq[i] = static_cast<char>(std::tolower(chroms_[0].seq[i]));
    make_sites();
    std::string sam;
    for (const auto& c : chroms_) sam += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.seq.size()) + "\n";
    for (size_t c = 0; c < chroms_.size(); ++c)
      for (uint32_t f = 0, n = static_cast<uint32_t>(chroms_[c].seq.size() / (paired_ ? 6 : 3)); f < n; ++f)
        sam += fragment(c, f);
    write_file(dir_ + "/reads.sam", sam);
    std::string fasta;
    for (const auto& c : chroms_) {
      fasta += ">" + c.name + "\n";
      for (size_t i = 0; i < c.seq.size(); i += 70) fasta += c.seq.substr(i, 70) + "\n";
    }
    write_file(dir_ + "/ref.fa", fasta);
    std::string bed, positions;
    for (const candidate& s : sites_) {
      for (char strand : s.strands)
        bed += s.chr + "\t" + std::to_string(s.coor - 1) + "\t" + std::to_string(s.coor) + "\tg" + s.chr +
               std::to_string(s.coor / 4000) + "\t" + std::to_string(s.ifsnp) + "\t" + strand + "\n";
      positions += s.chr + "\t" + std::to_string(s.coor) + "\n";
    }
    write_file(dir_ + "/sites.bed", bed);
    write_file(dir_ + "/positions.txt", positions);
  }
  const std::vector<candidate>& sites() const { return sites_; }

 private:
  struct chrom {
    std::string name, seq;
  };

  uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  char other_base(char b) {
    const char up = static_cast<char>(std::toupper(b));
    char o;
    do o = "ACGT"[below(4)];
    while (o == up);
    return o;
  }
  std::string random_bases(size_t n) {
    std::string s(n, 'A');
    for (char& b : s) b = "ACGT"[below(4)];
    return s;
  }

  void make_sites() {
    for (const auto& c : chroms_) {
      for (uint32_t pos = 150 + below(20); pos + 150 < c.seq.size(); pos += 90 + below(30)) {
        static const char* strand_sets[] = {"+", "-", "#", "+-", "-+"};
        candidate s{c.name, pos, strand_sets[below(5)], 0, other_base(c.seq[pos - 1]), candidate::plain};
        const uint32_t k = below(10);
        if (k < 5) {
          s.kind = candidate::het;
          s.ifsnp = k < 4 ? 1 : 2;
        } else if (k < 8) {
          s.kind = candidate::edited;
        }
        site_at_[c.name + ":" + std::to_string(pos)] = sites_.size();
        sites_.push_back(s);
      }
    }
  }
  bool site_near(const std::string& chr, uint32_t pos, uint32_t before, uint32_t after) const {
    for (uint32_t p = pos > before ? pos - before : 1; p <= pos + after; ++p)
      if (site_at_.count(chr + ":" + std::to_string(p))) return true;
    return false;
  }

  // The bases the fragment shows on reference positions [b, e) (0-based).
  std::string bases(size_t c, uint32_t b, uint32_t e, int hap, const std::vector<bool>& edits) {
    std::string s;
    for (uint32_t p = b; p < e; ++p) {
      char x = static_cast<char>(std::toupper(chroms_[c].seq[p]));
      const auto it = site_at_.find(chroms_[c].name + ":" + std::to_string(p + 1));
      if (it != site_at_.end()) {
        const candidate& site = sites_[it->second];
        if ((site.kind == candidate::het && hap) || (site.kind == candidate::edited && edits[it->second])) x = site.alt;
      }
      s += x;
    }
    return s;
  }

  // One alignment record of 75 aligned reference positions from ref0 (0-based),
  // with one of a few CIGAR shapes.
  std::string record(const std::string& name, int flag, size_t c, uint32_t ref0, int hap,
                     const std::vector<bool>& edits, const std::string& mate_fields) {
    const std::string& chr = chroms_[c].name;
    std::string cigar = "75M", seq;
    const uint32_t shape = below(12), cut = 20 + below(35);
    const uint32_t before_gap = ref0 + cut;  // 1-based position of the last base before a gap
    const bool gap_ok = !site_near(chr, before_gap, 3, 5);
    if (shape == 0 && gap_ok && ref0 + 75 + 400 < chroms_[c].seq.size()) {
      cigar = std::to_string(cut) + "M400N" + std::to_string(75 - cut) + "M";
      seq = bases(c, ref0, ref0 + cut, hap, edits) + bases(c, ref0 + cut + 400, ref0 + 475, hap, edits);
    } else if (shape == 1 && gap_ok) {
      cigar = std::to_string(cut) + "M2D" + std::to_string(73 - cut) + "M";
      seq = bases(c, ref0, ref0 + cut, hap, edits) + bases(c, ref0 + cut + 2, ref0 + 75, hap, edits);
    } else if (shape == 2 && gap_ok) {
      cigar = std::to_string(cut) + "M2I" + std::to_string(73 - cut) + "M";
      const std::string b = bases(c, ref0, ref0 + 73, hap, edits);
      seq = b.substr(0, cut) + "GA" + b.substr(cut);
    } else if (shape == 3) {
      cigar = "4S71M";
      seq = "TTTT" + bases(c, ref0, ref0 + 71, hap, edits);
    } else {
      seq = bases(c, ref0, ref0 + 75, hap, edits);
    }
    for (char& b : seq)
      if (below(200) == 0) b = other_base(b);  // sequencing errors
    return name + "\t" + std::to_string(flag) + "\t" + chr + "\t" + std::to_string(ref0 + 1) + "\t" +
           std::to_string(below(61)) + "\t" + cigar + "\t" + mate_fields + "\t" + seq + "\t*\n";
  }

  std::string fragment(size_t c, uint32_t f) {
    const std::string name = chroms_[c].name + "_f" + std::to_string(f);
    const uint32_t len = 180 + below(220);
    const uint32_t start = below(static_cast<uint32_t>(chroms_[c].seq.size()) - len - 500);
    const int hap = static_cast<int>(below(2));
    std::vector<bool> edits(sites_.size());
    for (size_t i = 0; i < edits.size(); ++i) edits[i] = below(3) == 0;
    const bool reverse = below(2);
    // Records that every path passes over: duplicate, secondary, QC-failed,
    // unmapped, and (paired) not properly paired.
    const uint32_t kind = below(40);
    const int pass_over[] = {0x400, 0x100, 0x200, 0x4};
    const int extra = kind < 4 ? pass_over[kind] : 0;
    const std::string chr = chroms_[c].name;
    std::string out;
    if (!paired_) {
      out = record(name, (reverse ? 0x10 : 0) | extra, c, start, hap, edits, "*\t0\t0");
    } else {
      const uint32_t left = start, right = start + len - 75;
      const int proper = kind == 4 ? 0 : 0x2;
      const std::string to_right = "=\t" + std::to_string(right + 1) + "\t" + std::to_string(len);
      const std::string to_left = "=\t" + std::to_string(left + 1) + "\t-" + std::to_string(len);
      // Forward fragment: first mate on the left, forward; reverse fragment:
      // first mate on the right, reverse.
      const int first_left = reverse ? 0x80 : 0x40, first_right = reverse ? 0x40 : 0x80;
      out = record(name, 0x1 | proper | 0x20 | first_left | extra, c, left, hap, edits, to_right);
      out += record(name, 0x1 | proper | 0x10 | first_right | extra, c, right, hap, edits, to_left);
    }
    if (kind == 5) {  // a supplementary piece of the first mate somewhere else on the chromosome
      const uint32_t at = below(static_cast<uint32_t>(chroms_[c].seq.size()) - 600);
      out += record(name, 0x800 | (paired_ ? 0x1 | 0x2 | 0x40 : 0), c, at, hap, edits, "*\t0\t0");
    }
    return out;
  }

  std::string dir_;
  bool paired_;
  std::mt19937 rng_;
  std::vector<chrom> chroms_;
  std::vector<candidate> sites_;
  std::map<std::string, size_t> site_at_;
};

// A simulated sample as BAM and as jsam.
struct sample {
  temp_dir dir;
  std::unique_ptr<simulation> sim;
  std::string bam, jsam;

  explicit sample(bool paired) {
    sim = std::make_unique<simulation>(dir.path(), paired, paired ? 7 : 11);
    bam = dir / "reads.bam";
    jsam = dir / "reads.jsam";
    const run_result r =
        run_shell("samtools sort -o " + bam + " " + (dir / "reads.sam") + " && samtools faidx " + (dir / "ref.fa") +
                  " && /usr/bin/python3 " + CORVEX_SOURCE_DIR + "/scripts/bam_to_jsam.py " + bam + " " + jsam);
    if (r.status != 0) throw std::runtime_error("preparing the sample failed: " + r.err);
  }
  run_result run(bool via_jsam, int pair, int str, const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"-f", dir / "ref.fa",       "-l", dir / "sites.bed",
                                  "-p", std::to_string(pair), "-s", std::to_string(str)};
    args.insert(args.end(), extra.begin(), extra.end());
    if (via_jsam) {
      args.insert(args.end(), {"-j", jsam});
    } else {
      args.push_back(bam);
    }
    return run_corvex(args);
  }
};

const sample& paired_sample() {
  static const sample s(true);
  return s;
}
const sample& single_sample() {
  static const sample s(false);
  return s;
}

// Columns of the result table.
enum {
  c_chr,
  c_coor,
  c_strand,
  c_ifsnp,
  c_gene,
  c_refB,
  c_upB,
  c_downB,
  c_majorB,
  c_majorN,
  c_totN,
  c_majorR,
  c_ifmi,
  c_mi,
  c_mip,
  c_ar,
  c_ifneg,
  c_iflm,
  c_lmp,
  c_type,
  c_A,
  c_C,
  c_G,
  c_T,
  n_columns
};

std::vector<std::vector<std::string>> rows_of(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : split(table, '\n'))
    if (line.rfind("chr\tcoor\t", 0) != 0) rows.push_back(split(line + "\t", '\t'));
  return rows;
}

// Base counts per variant ("chr:coor:strand" -> A, C, G, T) that the jsam path
// must give, read off samtools' pile-up of the BAM with the names and flags
// of its reads: a base goes to every '#' variant and, by strand mode, to the
// variant of its fragment's strand (STR 1) or the opposite one (STR 2). The
// fragment's strand is the first mate's; a single-end read, named as a first
// mate by the converter, is its own.
std::map<std::string, std::vector<uint32_t>> samtools_counts(const sample& s, int pair, int str) {
  const run_result r = run_shell("samtools mpileup -B -Q 0 -q 0 -d 100000 --output-extra QNAME,FLAG -l " +
                                 (s.dir / "positions.txt") + " " + s.bam + " 2>/dev/null");
  EXPECT_EQ(0, r.status) << r.err;
  std::map<std::string, std::vector<uint32_t>> counts;
  for (const candidate& site : s.sim->sites())
    for (char v : site.strands) counts[site.chr + ":" + std::to_string(site.coor) + ":" + v] = {0, 0, 0, 0};
  for (const std::string& line : split(r.out, '\n')) {
    const std::vector<std::string> f = split(line, '\t');
    if (f.size() < 8) continue;
    const std::string& pile = f[4];
    const std::vector<std::string> flags = split(f[7], ',');
    size_t entry = 0;
    for (size_t i = 0; i < pile.size(); ++i) {
      const char ch = pile[i];
      if (ch == '^') {
        ++i;
        continue;
      }
      if (ch == '$') continue;
      if (ch == '+' || ch == '-') {
        size_t n = 0;
        while (i + 1 < pile.size() && std::isdigit(static_cast<unsigned char>(pile[i + 1])))
          n = n * 10 + static_cast<size_t>(pile[++i] - '0');
        i += n;
        continue;
      }
      const int flag = std::stoi(flags.at(entry++));
      const char base = static_cast<char>(std::toupper(ch));
      const int k = base == 'A' ? 0 : base == 'C' ? 1 : base == 'G' ? 2 : base == 'T' ? 3 : -1;
      if (k < 0) continue;
      const bool second_mate = (flag & 0x80) && !(flag & 0x40);
      char fragment = (flag & 0x10) ? '-' : '+';
      if (pair == 1 && second_mate) fragment = fragment == '+' ? '-' : '+';
      for (char v : {'+', '-', '#'}) {
        auto it = counts.find(f[0] + ":" + f[1] + ":" + v);
        if (it == counts.end()) continue;
        if (str == 0 || v == '#' || (str == 1) == (v == fragment)) ++it->second[static_cast<size_t>(k)];
      }
    }
    EXPECT_EQ(flags.size(), entry) << line;
  }
  return counts;
}

TEST(OracleJsamCrossPath, CountsMatchSamtoolsPileupOfTheConvertedBam) {
  struct {
    bool paired;
    int pair, str;
  } cases[] = {{true, 1, 0}, {true, 1, 1}, {true, 1, 2}, {false, 0, 1}, {false, 0, 2}};
  for (const auto& c : cases) {
    const sample& s = c.paired ? paired_sample() : single_sample();
    const run_result r = s.run(true, c.pair, c.str);
    ASSERT_EQ(0, r.status) << r.err;
    const auto expected = samtools_counts(s, c.pair, c.str);
    const auto rows = rows_of(r.out);
    ASSERT_EQ(expected.size(), rows.size());
    uint64_t total = 0;
    for (const auto& row : rows) {
      ASSERT_EQ(size_t{n_columns}, row.size());
      const std::string key = row[c_chr] + ":" + row[c_coor] + ":" + row[c_strand];
      const std::vector<uint32_t> got = {
          static_cast<uint32_t>(std::stoul(row[c_A])), static_cast<uint32_t>(std::stoul(row[c_C])),
          static_cast<uint32_t>(std::stoul(row[c_G])), static_cast<uint32_t>(std::stoul(row[c_T]))};
      EXPECT_EQ(expected.at(key), got) << key << " PAIR " << c.pair << " STR " << c.str;
      total += got[0] + got[1] + got[2] + got[3];
    }
    EXPECT_GT(total, 1000u);  // the sample does reach the sites
  }
}

// On reads without an indel next to a site, and below the pile-up's depth
// limit, both evidence paths give the same table, except where the pile-up
// path never reached a site (no reference bases) or counted nothing there
// (type left empty rather than "NN"). The two paths meet the reads in
// different orders, so sums of MI values may differ in the last bits of a
// float.
TEST(OracleJsamCrossPath, BothEvidencePathsGiveTheSameTable) {
  // -r restricts both paths alike: two regions, one of them cutting through
  // reads, and a chromosome of its own.
  const std::vector<std::string> regions = {"-r", "chr1:4001-9000", "-r", "chr1:20000-20600", "-r", "chr2"};
  struct {
    bool paired;
    int pair, str;
    std::vector<std::string> extra;
  } cases[] = {{true, 1, 0, {}},  {true, 1, 1, {}},      {true, 1, 2, {}},      {false, 0, 0, {}},
               {false, 0, 1, {}}, {true, 1, 2, regions}, {false, 0, 0, regions}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.empty() ? "whole" : "regions");
    const sample& s = c.paired ? paired_sample() : single_sample();
    const run_result pile = s.run(false, c.pair, c.str, c.extra), jsam = s.run(true, c.pair, c.str, c.extra);
    ASSERT_EQ(0, pile.status) << pile.err;
    ASSERT_EQ(0, jsam.status) << jsam.err;
    const auto prow = rows_of(pile.out), jrow = rows_of(jsam.out);
    ASSERT_EQ(prow.size(), jrow.size());
    bool pile_counted = false;
    for (const auto& row : prow) pile_counted = pile_counted || (row.size() > c_totN && row[c_totN] != "0");
    ASSERT_TRUE(pile_counted) << "the pile-up path counted nothing: there is nothing to compare";

    auto close = [](const std::string& a, const std::string& b) {
      if (a == b) return true;
      const double x = std::stod(a), y = std::stod(b);
      return std::fabs(x - y) <= 2e-6 + 1e-5 * std::fabs(x);
    };
    for (size_t i = 0; i < prow.size(); ++i) {
      const auto &p = prow[i], &j = jrow[i];
      ASSERT_EQ(size_t{n_columns}, p.size());
      ASSERT_EQ(size_t{n_columns}, j.size());
      const std::string where = j[c_chr] + ":" + j[c_coor] + ":" + j[c_strand] + " PAIR " + std::to_string(c.pair) +
                                " STR " + std::to_string(c.str);
      for (size_t col = 0; col < n_columns; ++col) {
        if (col == c_mi || col == c_mip) {
          EXPECT_TRUE(close(p[col], j[col])) << where << " column " << col << ": " << p[col] << " vs " << j[col];
        } else if (j[c_totN] == "0" && col == c_type) {
          EXPECT_EQ("NN", j[col]) << where;
          EXPECT_TRUE(p[col].empty() || p[col] == "NN") << where << " type " << p[col];
        } else if (j[c_totN] == "0" && (col == c_refB || col == c_upB || col == c_downB)) {
          EXPECT_TRUE(p[col] == "N" || p[col] == j[col]) << where << " column " << col;
        } else {
          EXPECT_EQ(p[col], j[col]) << where << " column " << col;
        }
      }
    }
    // The background line: "meanMI:%f\tsdMI:%f".
    const auto background = [](const std::string& err) {
      const size_t at = err.find("meanMI:");
      if (at == std::string::npos) return std::vector<std::string>{};
      const std::vector<std::string> f = split(err.substr(at + 7, err.find('\n', at) - at - 7), '\t');
      return f.size() == 2 && f[1].rfind("sdMI:", 0) == 0 ? std::vector<std::string>{f[0], f[1].substr(5)}
                                                          : std::vector<std::string>{err.substr(at)};
    };
    const auto pb = background(pile.err), jb = background(jsam.err);
    ASSERT_EQ(pb.size(), jb.size()) << pile.err << "\n" << jsam.err;
    for (size_t k = 0; k < pb.size(); ++k) EXPECT_TRUE(close(pb[k], jb[k])) << pb[k] << " vs " << jb[k];
  }
}

// The jsam path's table and messages do not depend on its threads.
TEST(OracleJsamCrossPath, JsamTablesAreTheSameAtEveryThreadCount) {
  struct {
    bool paired;
    int pair, str;
  } cases[] = {{true, 1, 1}, {false, 0, 2}};
  for (const auto& c : cases) {
    const sample& s = c.paired ? paired_sample() : single_sample();
    const run_result one = s.run(true, c.pair, c.str);
    ASSERT_EQ(0, one.status) << one.err;
    for (int threads : {1, 4, 8}) {
      const run_result r = s.run(true, c.pair, c.str, {"-@", std::to_string(threads)});
      EXPECT_EQ(0, r.status) << r.err;
      EXPECT_TRUE(one.out == r.out) << "-@ " << threads << ": the tables differ";
      EXPECT_EQ(one.err, r.err) << "-@ " << threads;
    }
  }
}

}  // namespace
}  // namespace corvex
