// corvex-candidates: gene lookups, SNV records, known sites, filters and bad
// input, on small GTF and VCF files written here.
#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <htslib/tbx.h>
#include <htslib/vcf.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <utility>

#include "error.hpp"
#include "fixtures.hpp"
#include "gene_annotation.hpp"
#include "gzip.hpp"
#include "hts.hpp"
#include "known_sites.hpp"

namespace corvex {
namespace {

using test::read_file;
using test::run_candidates;
using test::temp_dir;
using test::write_file;

// chr1 and chr2, 6000 bases each; the base at 1-based position p is fixture_base(p).
char fixture_base(int64_t p) { return "ACGTTGCA"[(p - 1) % 8]; }

// Lines are wrapped at 60 bases as in a usual FASTA. Since 6000 is a multiple of 60, the last base
// of chr1 is followed by a line end and the ">chr2" header starts its own line; a chromosome
// length that 60 does not divide would glue the next header to the sequence.
std::string fixture_fasta() {
  std::string fa;
  for (const char* chr : {"chr1", "chr2"}) {
    fa += ">" + std::string(chr) + "\n";
    for (int64_t p = 1; p <= 6000; ++p) {
      fa += fixture_base(p);
      if (p % 60 == 0) fa += '\n';
    }
  }
  return fa;
}

// Genes on both strands, nested genes, and a gene on chr2 (1-based closed spans).
const char fixture_gtf[] =
    "#!genome-build fixture\n"
    "chr1\tt\tgene\t100\t200\t.\t+\t.\tgene_id \"G1\"; gene_name \"PlusA\";\n"
    "chr1\tt\texon\t100\t200\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\"; gene_name \"PlusA\";\n"
    "chr1\tt\tgene\t150\t300\t.\t-\t.\tgene_id \"G2\"; gene_name \"MinusB\";\n"
    "chr1\tt\tgene\t120\t180\t.\t+\t.\tgene_id \"G3\"; gene_name \"PlusC\";\n"
    "chr1\tt\tgene\t1000\t5000\t.\t+\t.\tgene_id \"G4\"; gene_name \"Long\";\n"
    "chr1\tt\tgene\t1200\t1300\t.\t-\t.\tgene_id \"G5\"; gene_name \"Short\";\n"
    "chr2\tt\tgene\t10\t20\t.\t+\t.\tgene_id \"G6\";\n";

// Gene names with their strand appended, in the order containing() yields them, so one vector
// comparison checks which genes cover the position, their strands and their order at once. Two
// genes that differ only in strand stay distinct.
std::vector<std::string> names_at(const gene_annotation& a, const std::string& chr, int64_t pos) {
  std::vector<std::string> out;
  for (const annotated_gene* g : a.containing(chr, pos)) out.push_back(g->name + g->strand);
  return out;
}

// The table walks the edges of the spans. PlusA covers 100 to 200, so 99 finds nothing, 100 and
// 200 find it, and 201 leaves MinusB alone.
TEST(GeneAnnotation, GenesContainingAPositionOnClosedSpans) {
  temp_dir d;
  write_file(d / "g.gtf", fixture_gtf);
  const gene_annotation a = gene_annotation::read(d / "g.gtf");
  // Seven annotation lines give six genes: the exon line of G1 belongs to a gene that has its own
  // gene line and adds no entry.
  EXPECT_EQ(6u, a.size());
  struct {
    const char* chr;
    int64_t pos;
    std::vector<std::string> genes;
  } cases[] = {
      {"chr1", 99, {}},
      {"chr1", 100, {"PlusA+"}},                       // first base of a gene
      {"chr1", 160, {"PlusA+", "MinusB-", "PlusC+"}},  // annotation order
      {"chr1", 200, {"PlusA+", "MinusB-"}},            // last base of PlusA
      {"chr1", 201, {"MinusB-"}},
      {"chr1", 300, {"MinusB-"}},
      {"chr1", 301, {}},
      {"chr1", 1250, {"Long+", "Short-"}},
      {"chr1", 4000, {"Long+"}},  // past a nested gene that ends earlier
      {"chr1", 5001, {}},
      {"chr2", 15, {"G6+"}},  // no gene_name: the gene_id
      {"chr3", 15, {}},
  };
  // Position 4000 guards the search by start: Short (1200 to 1300) is the last gene that starts
  // before it but has already ended, so a lookup that stopped at that gene would miss Long, which
  // still runs to 5000. A chromosome the annotation lacks, chr3, gives an empty list and no error.
  for (const auto& c : cases) EXPECT_EQ(c.genes, names_at(a, c.chr, c.pos)) << c.chr << ":" << c.pos;
}

// The same reader takes both formats and plain or gzip text. The GTF half has no gene features, so
// the genes must be put together from the exon and CDS lines that carry a gene_id.
TEST(GeneAnnotation, ReadsGff3GzipAndGtfWithoutGeneLines) {
  temp_dir d;
  // GFF3: Name preferred, "*_gene" types, CRLF endings, sequences after ##FASTA.
  write_file(d / "g.gff3",
             "##gff-version 3\r\n"
             "chr1\tt\tgene\t100\t200\t.\t+\t.\tID=gene:G1;Name=PlusA\r\n"
             "chr1\tt\tmRNA\t100\t200\t.\t+\t.\tID=transcript:T1;Parent=gene:G1\r\n"
             "chr1\tt\tncRNA_gene\t150\t300\t.\t-\t.\tID=gene:G2\r\n"
             "chr1\tt\tgene\t160\t170\t.\t+\t.\tID=gene:G3;Name=two words\r\n"
             "##FASTA\r\n>chr1\r\nACGT\r\n");
  // Position 160 is the first base of the third gene and lies inside the other two. G2 has no
  // Name, so its ID is used whole, "gene:" prefix included. The blank in "two words" comes back as
  // an underscore, and the mRNA line adds no gene of its own.
  const gene_annotation gff = gene_annotation::read(d / "g.gff3");
  EXPECT_EQ((std::vector<std::string>{"PlusA+", "gene:G2-", "two_words+"}), names_at(gff, "chr1", 160));

  // A GTF of exons alone: each gene_id spans its lines.
  const std::string exons =
      "chr1\tt\texon\t100\t150\t.\t-\t.\tgene_id \"E1\"; transcript_id \"T1\";\n"
      "chr1\tt\texon\t400\t500\t.\t-\t.\tgene_id \"E1\"; transcript_id \"T1\";\n"
      "chr1\tt\tCDS\t600\t700\t.\t.\t.\tgene_id \"E2\"; gene_name \"NoStrand\";\n";
  write_file(d / "e.gtf", exons);
  gz_ptr gz(gzopen((d / "e.gtf.gz").c_str(), "w"));
  gzwrite(gz.get(), exons.data(), static_cast<unsigned>(exons.size()));
  // Resetting the pointer closes the stream, which writes out what zlib still buffers. Without it
  // the read below would meet an unfinished gzip file.
  gz.reset();
  for (const char* name : {"e.gtf", "e.gtf.gz"}) {
    const gene_annotation e = gene_annotation::read(d / name);
    // E1 has exons 100 to 150 and 400 to 500. Position 300 is in neither, yet it is inside the
    // gene, because the span runs from the smallest start to the largest end.
    EXPECT_EQ((std::vector<std::string>{"E1-"}), names_at(e, "chr1", 300)) << name;  // inside the intron
    EXPECT_EQ((std::vector<std::string>{}), names_at(e, "chr1", 501)) << name;
    // A strand column of "." becomes '#', the same mark the candidate list uses for a site without
    // a strand.
    EXPECT_EQ((std::vector<std::string>{"NoStrand#"}), names_at(e, "chr1", 650)) << name;
  }
}

// Genes come from whatever lines name them: gene features, and the gene_id
// spans of genes that have none (assembled transcripts appended to a
// reference annotation); quoted values keep their ';'; GFF3 names are
// percent-decoded.
TEST(GeneAnnotation, GenesFromEveryKindOfLineAndQuotedOrEscapedNames) {
  // In the first case STRG.1 joins 500-900 with 950-1000, so 1000 is inside and 1001 is not. In
  // the second the gene line's 90-200 replaces what the earlier exon alone would give, so 95 finds
  // Ref. In the third the gene feature answers to both X and Y: the exon of Y at 300-320 makes no
  // second gene, and 310 finds nothing.
  struct {
    const char* name;
    std::string text;
    std::vector<std::pair<int64_t, std::vector<std::string>>> at;  // chr1 position: genes
  } cases[] = {
      {"transcripts appended after genes",
       "chr1\tt\tgene\t100\t200\t.\t+\t.\tgene_id \"G1\"; gene_name \"Ref\";\n"
       "chr1\tt\ttranscript\t100\t200\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\";\n"
       "chr1\tt\texon\t100\t150\t.\t+\t.\tgene_id \"G1\"; transcript_id \"T1\";\n"
       "chr1\tas\ttranscript\t500\t900\t.\t-\t.\tgene_id \"STRG.1\"; transcript_id \"STRG.1.1\";\n"
       "chr1\tas\texon\t500\t600\t.\t-\t.\tgene_id \"STRG.1\"; transcript_id \"STRG.1.1\";\n"
       "chr1\tas\texon\t950\t1000\t.\t-\t.\tgene_id \"STRG.1\"; transcript_id \"STRG.1.2\";\n",
       {{150, {"Ref+"}}, {700, {"STRG.1-"}}, {1000, {"STRG.1-"}}, {1001, {}}}},
      {"transcripts before genes, and a gene's own lines before its gene line",
       "chr1\tas\texon\t150\t300\t.\t+\t.\tgene_id \"New\"; gene_name \"Novel\";\n"
       "chr1\tt\texon\t100\t120\t.\t+\t.\tgene_id \"G1\";\n"
       "chr1\tt\tgene\t90\t200\t.\t+\t.\tgene_id \"G1\"; gene_name \"Ref\";\n",
       {{95, {"Ref+"}}, {160, {"Novel+", "Ref+"}}, {250, {"Novel+"}}}},
      {"a gene feature whose ID, not its gene_id, names earlier lines",
       "chr1\tt\texon\t100\t120\t.\t+\t.\tgene_id \"X\";\n"
       "chr1\tt\tgene\t90\t200\t.\t+\t.\tID=X;gene_id=Y;Name=Ref\n"
       "chr1\tt\texon\t300\t320\t.\t+\t.\tgene_id \"Y\";\n",
       {{95, {"Ref+"}}, {310, {}}}},
      {"a ';' inside quotes",
       "chr1\tt\tgene\t100\t200\t.\t+\t.\tgene_id \"G;1\"; gene_name \"A;B\"; note \"x\";\n"
       "chr1\tt\texon\t300\t400\t.\t-\t.\tgene_id \"E;2\"; transcript_id \"t;1\";\n",
       {{150, {"A;B+"}}, {350, {"E;2-"}}}},
      {"GFF3 escapes",
       "chr1\tt\tgene\t100\t200\t.\t+\t.\tID=gene1;Name=A%3BB%2CC%20D%09E%3dF%zz%4\n"
       "chr1\tt\tgene\t300\t400\t.\t+\t.\tID=g%3B2\n",
       {{150, {"A;B,C_D_E=F%zz%4+"}}, {350, {"g;2+"}}}},
  };
  temp_dir d;
  // In the escape case, %3B, %2C and the lower-case %3d decode to ';', ',' and '='. %20 and %09
  // decode to a blank and a tab, which then turn into underscores. "%zz" is not hexadecimal and
  // "%4" is a digit short, so both stay as written.
  for (const auto& c : cases) {
    write_file(d / "g.gtf", c.text);
    const gene_annotation a = gene_annotation::read(d / "g.gtf");
    for (const auto& [pos, genes] : c.at) EXPECT_EQ(genes, names_at(a, "chr1", pos)) << c.name << ": " << pos;
  }
}

// Errors arrive as fatal_error exceptions here, since the reader is called directly and not
// through the program. Line numbers count comment lines too: in the first case the line with
// blanks instead of tabs is the third of the file, after a comment and a good gene.
TEST(GeneAnnotation, BadLinesNameFileAndLine) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"#c\nchr1\tt\tgene\t1\t2\t.\t+\t.\tgene_id \"A\";\nchr1 t gene 1 2 . + . gene_id \"B\";\n",
       "corvex-candidates: line 3 of @ has 1 columns; GTF and GFF3 lines have 9, separated by tabs\n"},
      {"chr1\tt\tgene\t1\t2\t.\t+\t.\tgene_id \"A\";\textra\n",
       "corvex-candidates: line 1 of @ has 10 columns; GTF and GFF3 lines have 9, separated by tabs\n"},
      {"chr1\tt\tgene\t20\t10\t.\t+\t.\tgene_id \"A\";\n",
       "corvex-candidates: line 1 of @: start and end must be positions with start <= end\n"},
      {"chr1\tt\tgene\t0\t10\t.\t+\t.\tgene_id \"A\";\n",
       "corvex-candidates: line 1 of @: start and end must be positions with start <= end\n"},
      {"chr1\tt\tgene\tx\t10\t.\t+\t.\tgene_id \"A\";\n",
       "corvex-candidates: line 1 of @: start and end must be positions with start <= end\n"},
      {"chr1\tt\tgene\t1\t10\t.\t+\t.\tnote \"A\";\n",
       "corvex-candidates: line 1 of @: a gene without gene_name, Name, gene_id or ID\n"},
      {"# only comments\n",
       "corvex-candidates: found no genes in the annotation @ (no gene features and no gene_id)\n"},
  };
  temp_dir d;
  const std::string path = d / "bad.gtf";
  for (const auto& c : cases) {
    write_file(path, c.text);
    std::string want = c.message;
    // The '@' in the expected text marks where the path goes, which is known only at run time.
    // Only the first one is replaced, and a message without one would make replace() throw, so a
    // new case must contain exactly one.
    want.replace(want.find('@'), 1, path);
    try {
      gene_annotation::read(path);
      // Reached only when the reader accepts the bad text. Without this line a case that throws
      // nothing would pass unnoticed, because the checks are all in the catch block.
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const fatal_error& e) {
      EXPECT_EQ(want, e.message);
      EXPECT_EQ(1, e.status);
    }
  }
}

// A VCF with two samples (or only s1); records are "chr pos ref alt [filter [info [s1 [s2]]]]" lines, tabs
// inserted.
std::string vcf_text(const std::vector<std::string>& records, const std::string& chr_prefix = "chr", int samples = 2) {
  // The header declares what the records may use: the q10 filter, INFO DP4 and AD, and FORMAT AD.
  // A test record with another tag needs its own line here, or htslib has to invent a definition
  // for it and complains.
  std::string v =
      "##fileformat=VCFv4.2\n"
      "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
      "##FILTER=<ID=q10,Description=\"Quality below 10\">\n"
      "##INFO=<ID=DP4,Number=4,Type=Integer,Description=\"ref+, ref-, alt+, alt- reads\">\n"
      "##INFO=<ID=AD,Number=R,Type=Integer,Description=\"Reads per allele\">\n"
      "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Reads per allele\">\n";
  // The prefix changes only the declared contig names; records spell their chromosome themselves.
  // With an empty prefix the contigs are 1 and 2, and the records must then start with "1" or "2"
  // as well.
  for (const char* c : {"1", "2"}) v += "##contig=<ID=" + chr_prefix + c + ",length=6000>\n";
  v += samples == 2 ? "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\n"
                    : "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\n";
  for (const std::string& r : records) {
    std::istringstream in(r);
    std::vector<std::string> f;
    for (std::string w; in >> w;) f.push_back(w);
    // Fields left off the end become ".", the VCF mark for no value. "chr1 1500 T G" has four
    // words, so FILTER, INFO and both sample columns are filled in. Words beyond the eighth would
    // be dropped.
    f.resize(8, ".");
    // QUAL is fixed at 30 and FORMAT at AD, so a sample column is just its list of read counts. In
    // a file of one sample the eighth word is left out, which lets a test reuse the same records
    // for both layouts.
    std::string line = f[0] + "\t" + f[1] + "\t.\t" + f[2] + "\t" + f[3] + "\t30\t" + f[4] + "\t" + f[5] + "\tAD\t" +
                       f[6] + (samples == 2 ? "\t" + f[7] : "");
    v += line + "\n";
  }
  return v;
}

// The function returns void because the ASSERT macros of GoogleTest leave by a plain return. A
// failure here ends only this helper; the test that called it is marked failed but carries on.
void bgzip_to(const std::string& text, const std::string& path) {
  BGZF* f = bgzf_open(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  ASSERT_EQ(static_cast<ssize_t>(text.size()), bgzf_write(f, text.data(), text.size()));
  // Closing also writes the empty block that marks the end of a BGZF file. The tests for cut files
  // later take exactly that block away again.
  ASSERT_EQ(0, bgzf_close(f));
}

// path.vcf.gz with a tabix (min_shift 0) or CSI (14) index.
void indexed_vcf(const std::string& text, const std::string& path, int min_shift = 0) {
  bgzip_to(text, path);
  // The index is built after the data is closed, so it is not older than the file it describes.
  // The program compares these two times before it trusts an index, so the order matters to tests
  // that expect no warning.
  ASSERT_EQ(0, tbx_index_build(path.c_str(), min_shift, &tbx_conf_vcf));
}

// The same records as an indexed BCF.
void indexed_bcf(const std::string& vcf_path, const std::string& bcf_path) {
  // htslib recognises the input format itself, so the source may be plain or compressed VCF.
  // Copying header and records, rather than writing the text again, keeps the BCF equal in content
  // to the VCF it is compared with.
  hts_file_ptr in(hts_open(vcf_path.c_str(), "r"));
  ASSERT_TRUE(in);
  bcf_hdr_t* hdr = bcf_hdr_read(in.get());
  ASSERT_NE(nullptr, hdr);
  hts_file_ptr out(hts_open(bcf_path.c_str(), "wb"));
  ASSERT_EQ(0, bcf_hdr_write(out.get(), hdr));
  bcf1_t* rec = bcf_init();
  while (bcf_read(in.get(), hdr, rec) >= 0) ASSERT_EQ(0, bcf_write(out.get(), hdr, rec));
  bcf_destroy(rec);
  bcf_hdr_destroy(hdr);
  // The output must be closed before it is indexed: the last block and the end-of-file marker
  // reach the disk only then, and bcf_index_build opens the file anew by its name.
  out.reset();
  ASSERT_EQ(0, bcf_index_build(bcf_path.c_str(), 14));
}

// The list's lines without its header line.
std::string body(const std::string& list) {
  // The header line is checked on each call, so tests that compare bodies also pin the column
  // names. The check does not stop the test, and a list without a line end gives an empty body, so
  // a failed run shows up as a mismatch rather than a crash.
  const size_t nl = list.find('\n');
  EXPECT_EQ("#chr\tstart\tend\tgene\tifsnp\tstrand", list.substr(0, nl));
  return nl == std::string::npos ? "" : list.substr(nl + 1);
}

// GoogleTest makes a new fixture object for each test, so each starts with its own directory
// holding just g.gtf and ref.fa, and no test can rely on files another one wrote.
class CandidateBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(d / "g.gtf", fixture_gtf);
    write_file(d / "ref.fa", fixture_fasta());
  }
  // Runs on these records (as plain VCF of two samples, or of one) with the fixture annotation.
  test::run_result build(const std::vector<std::string>& records, std::vector<std::string> options = {},
                         int samples = 2) {
    // Each call overwrites calls.vcf, so a test that builds twice compares two results, not two
    // files. Tests that need several call files side by side write them under other names and
    // start the program themselves.
    write_file(d / "calls.vcf", vcf_text(records, "chr", samples));
    std::vector<std::string> args{"-v", d / "calls.vcf", "-a", d / "g.gtf"};
    // Options come after the two required arguments and are passed on unchanged. The reference is
    // not given by default, so REF bases are checked against it only in tests that add -f; this is
    // what lets other tests use a REF the fixture does not have.
    args.insert(args.end(), options.begin(), options.end());
    return run_candidates(args);
  }
  temp_dir d;
};

// A record at position p of chr1 with the fixture's REF and ALT alt.
std::string at1(int64_t p, const std::string& alt, const std::string& rest = "") {
  // The rest argument holds FILTER, INFO and the sample columns, split by blanks. When it is empty
  // the string ends in a blank, which the word split in vcf_text ignores. The alternative base
  // must differ from fixture_base(p) to make a real SNV.
  return "chr1 " + std::to_string(p) + " " + fixture_base(p) + " " + alt + " " + rest;
}

// Positions turn from 1-based in the VCF to a 0-based start and a 1-based end in the list: the
// record at 99 becomes 98 and 99. A site gets at most one line for each strand, named after the
// first gene in annotation order there, and a site outside every gene gets "Inte" with '#'.
TEST_F(CandidateBuilder, OneLinePerStrandOfTheGenesThatContainTheSite) {
  const test::run_result r = build({at1(99, "C"), at1(100, "C"), at1(160, "T"), at1(200, "G"), at1(1250, "A"),
                                    "chr2 15 " + std::string(1, fixture_base(15)) + " A"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "chr1\t98\t99\tInte\t0\t#\n"
      "chr1\t99\t100\tPlusA\t0\t+\n"
      "chr1\t159\t160\tPlusA\t0\t+\n"  // PlusC, also on +, is not named
      "chr1\t159\t160\tMinusB\t0\t-\n"
      "chr1\t199\t200\tPlusA\t0\t+\n"
      "chr1\t199\t200\tMinusB\t0\t-\n"
      "chr1\t1249\t1250\tLong\t0\t+\n"
      "chr1\t1249\t1250\tShort\t0\t-\n"
      "chr2\t14\t15\tG6\t0\t+\n",
      body(r.out));
  // The numbers follow from the six sites. 100, 160, 200, 1250 and chr2:15 are in genes; 160, 200
  // and 1250 have genes on both strands; only 160 has two on the same strand, PlusA and PlusC.
  // Lines add up as 1 + 1 + 2 + 2 + 2 + 1 = 9. The summary goes to standard error, which keeps the
  // list on standard output clean.
  EXPECT_EQ(
      "corvex-candidates: 6 records read from " + (d / "calls.vcf") +
          "\n"
          "corvex-candidates: 6 SNV sites kept: 5 in genes (3 in genes on both strands, 1 in several genes on one "
          "strand), 1 outside genes; no known set given, ifsnp 0\n"
          "corvex-candidates: records skipped: 0 not SNVs (indels, longer or symbolic alleles), 0 without an "
          "alternative "
          "base, 0 with REF not A, C, G or T; 0 merged into a site at the same position\n"
          "corvex-candidates: 9 lines written\n",
      r.err);

  // Without strands a site gets a single line. At 160 that line carries PlusA, the first of its
  // three genes in annotation order, and MinusB disappears from the list.
  const test::run_result u = build({at1(99, "C"), at1(160, "T")}, {"--unstranded"});
  ASSERT_EQ(0, u.status) << u.err;
  EXPECT_EQ("chr1\t98\t99\tInte\t0\t#\nchr1\t159\t160\tPlusA\t0\t#\n", body(u.out));
}

TEST_F(CandidateBuilder, KeepsSnvRecordsAndCountsTheRest) {
  // A record counts as an SNV when REF is one base and each real alternative is one base; the
  // symbolic "other allele" forms are ignored. One longer allele disqualifies the whole record, so
  // "A,AT" is skipped even though its A alone would be kept.
  struct {
    std::string record;
    bool kept;
    const char* reason;  // the summary's words for a skipped record
  } cases[] = {
      {at1(1500, "G"), true, ""},
      {at1(1501, "C,G"), true, ""},    // multi-allelic SNV: one site
      {at1(1502, "A,<*>"), true, ""},  // a pile-up record with its "other allele"
      {at1(1503, "G,<NON_REF>"), true, ""},
      {at1(1504, "<*>"), false, "without an alternative base"},
      {at1(1505, "."), false, "without an alternative base"},
      {at1(1506, "GT"), false, "not SNVs"},    // insertion
      {at1(1507, "A,AT"), false, "not SNVs"},  // SNV and indel in one record
      {"chr1 1508 GT G", false, "not SNVs"},   // deletion
      {"chr1 1509 AC GT", false, "not SNVs"},  // MNV
      {at1(1510, "<DEL>"), false, "not SNVs"},
      {"chr1 1511 N A", false, "with REF not A, C, G or T"},
  };
  // One record for each run, so the counter for its reason must read exactly 1, and the search for
  // "1 " plus the words cannot be satisfied by a different record.
  for (const auto& c : cases) {
    const test::run_result r = build({c.record});
    ASSERT_EQ(0, r.status) << c.record << "\n" << r.err;
    EXPECT_EQ(c.kept, !body(r.out).empty()) << c.record;
    if (!c.kept) {
      EXPECT_NE(std::string::npos, r.err.find(std::string("1 ") + c.reason)) << c.record << "\n" << r.err;
    }
  }
  // Two records at one position (a split multi-allelic site): one site.
  const test::run_result m =
      build({at1(1500, "G"), at1(1500, "C"), "chr1 1500 " + std::string(1, fixture_base(1500)) + "C C"});
  // Three records at 1500: the first makes the site, the second is merged into it, and the third,
  // a deletion, is counted as no SNV before merging is considered. Hence one line, one skipped and
  // one merged.
  ASSERT_EQ(0, m.status) << m.err;
  EXPECT_EQ("chr1\t1499\t1500\tLong\t0\t+\n", body(m.out));
  EXPECT_NE(std::string::npos, m.err.find("1 not SNVs")) << m.err;
  EXPECT_NE(std::string::npos, m.err.find("1 merged into a site at the same position")) << m.err;
}

TEST_F(CandidateBuilder, SitesComeInTheHeadersChromosomeOrder) {
  // The input is out of order twice: chr2 comes before chr1, and 1500 before 99. The list is
  // sorted by the header's contig order and then by position, so callers need not sort their VCF
  // first.
  const test::run_result r =
      build({"chr2 15 " + std::string(1, fixture_base(15)) + " A", at1(1500, "G"), at1(99, "C")});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("chr1\t98\t99\tInte\t0\t#\nchr1\t1499\t1500\tLong\t0\t+\nchr2\t14\t15\tG6\t0\t+\n", body(r.out));
}

TEST_F(CandidateBuilder, KeepsRecordsOfChromosomesTheHeaderDoesNotDeclare) {
  // Neither contig lines nor samples are in this header, so htslib learns the chromosomes only
  // from the records. With no declared order to follow, chr2 stays ahead of chr1.
  write_file(d / "bare.vcf",
             "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
             "chr2\t15\t.\t" +
                 std::string(1, fixture_base(15)) +
                 "\tA\t.\t.\t.\n"
                 "chr1\t160\t.\t" +
                 std::string(1, fixture_base(160)) + "\tT\t.\t.\t.\n");
  const test::run_result r = run_candidates({"-v", d / "bare.vcf", "-a", d / "g.gtf", "-f", d / "ref.fa"});
  ASSERT_EQ(0, r.status) << r.err;
  // In the order the chromosomes first come.
  EXPECT_EQ("chr2\t14\t15\tG6\t0\t+\nchr1\t159\t160\tPlusA\t0\t+\nchr1\t159\t160\tMinusB\t0\t-\n", body(r.out));
  // htslib warns about a contig that is not defined in the header when it reads one. That is
  // expected here and must not reach the user's screen.
  EXPECT_EQ(std::string::npos, r.err.find("not defined")) << r.err;
}

TEST_F(CandidateBuilder, DepthAndFilterOptions) {
  // FORMAT/AD of s1 and s2; in a file of s1 alone, else INFO/DP4, else
  // INFO/AD (those count every sample's reads); "." where nothing is given.
  const std::vector<std::string> records = {
      at1(1500, "G,<*>", "PASS . 7,3,0 9,1,0"),  // s1: 3 alt of 10; s2: 1 of 10
      at1(1501, "C,G", "q10 . 4,1,1 2,4,4"),     // s1: 2 of 6; s2: 8 of 10
      at1(1502, "A", ". DP4=6,2,1,1 ."),         // no AD: DP4 2 of 10
      at1(1503, "G", ". AD=5,5 ."),              // no AD, no DP4: INFO/AD 5 of 10
      at1(1504, "G", ". . . ."),                 // nothing
      at1(1505, "G", "PASS . .,. 0,9"),          // AD missing in s1
  };
  // The limits are inclusive. The record at 1500 has 3 of 10 reads in s1, so 0.3 keeps it and 0.31
  // drops it, while 1501 with 2 of 6 (0.333) passes both. A site without usable counts is dropped
  // once a depth option is set and counted apart from those below the limit. With --pass-only a
  // FILTER of "." is kept; only q10 fails.
  struct {
    int samples;  // in the file
    std::vector<std::string> options;
    std::vector<int64_t> kept;  // positions
    const char* counts;         // a part of the summary
  } cases[] = {
      {2, {}, {1500, 1501, 1502, 1503, 1504, 1505}, "0 merged"},
      {2, {"--pass-only"}, {1500, 1502, 1503, 1504, 1505}, "1 failing FILTER"},
      {2, {"--min-alt-reads", "2"}, {1500, 1501}, "4 without FORMAT/AD of s1, 0 below --min-alt-reads"},
      {2, {"--min-alt-reads", "3"}, {1500}, "4 without FORMAT/AD of s1, 1 below --min-alt-reads"},
      {2,
       {"--min-alt-frac", "0.3"},
       {1500, 1501},
       "4 without FORMAT/AD of s1, 0 below --min-alt-reads, 0 below --min-alt-frac"},
      {2, {"--min-alt-frac", "0.31"}, {1501}, "1 below --min-alt-frac"},
      {2,
       {"--sample", "s2", "--min-alt-reads", "2"},
       {1501, 1505},
       "3 without FORMAT/AD of s2, 1 below --min-alt-reads"},
      {1, {"--min-alt-reads", "2"}, {1500, 1501, 1502, 1503}, "2 without AD or DP4, 0 below --min-alt-reads"},
      {1, {"--min-alt-reads", "3"}, {1500, 1503}, "2 without AD or DP4, 2 below --min-alt-reads"},
      {1,
       {"--min-alt-frac", "0.3"},
       {1500, 1501, 1503},
       "2 without AD or DP4, 0 below --min-alt-reads, 1 below --min-alt-frac"},
      {1, {"--min-alt-frac", "0.31"}, {1501, 1503}, "2 below --min-alt-frac"},
      {1, {"--sample", "s1", "--min-alt-reads", "2"}, {1500, 1501, 1502, 1503}, "2 without AD or DP4"},
  };
  for (const auto& c : cases) {
    const test::run_result r = build(records, c.options, c.samples);
    ASSERT_EQ(0, r.status) << r.err;
    std::string want;
    // The positions used here lie between 1500 and 1505, inside Long and clear of Short, so each
    // kept site gives exactly one line on '+'.
    for (int64_t p : c.kept) want += "chr1\t" + std::to_string(p - 1) + "\t" + std::to_string(p) + "\tLong\t0\t+\n";
    EXPECT_EQ(want, body(r.out)) << c.samples << " " << testing::PrintToString(c.options);
    // Only a part of the summary is compared. The counts tell apart two reasons that give the same
    // list, such as a site without counts and one below the limit.
    EXPECT_NE(std::string::npos, r.err.find(c.counts)) << testing::PrintToString(c.options) << "\n" << r.err;
  }
}

// The depth filters judge a site, not each of its records: a multi-allelic
// site split into one record per ALT base (each repeating the REF reads)
// passes or fails as the record that holds all its bases does.
TEST_F(CandidateBuilder, DepthFiltersJudgeSplitRecordsAsOneSite) {
  // The joint record gives 2 + 2 ALT reads of 24. The split pair must give the same: ALT reads are
  // added up, but the 20 REF reads are counted once.
  const std::string b(1, fixture_base(1500));
  const std::vector<std::string> joint = {at1(1500, "C,G", ". . 20,2,2 0,0,0")};
  const std::vector<std::string> split = {at1(1500, "C", ". . 20,2 0,0"), at1(1500, "G", ". . 20,2 0,0")};
  // The limits sit close around 4 reads and 4/24 = 0.1667. Judging the split records one by one
  // would see 2 reads and 2/22 = 0.09, and counting REF twice would give 4/44 = 0.09; both would
  // fail the 3-read or 0.16 cases that must pass.
  struct {
    std::vector<std::string> options;
    bool kept;  // 4 ALT reads of 24
  } cases[] = {
      {{"--min-alt-reads", "3"}, true},   {{"--min-alt-reads", "4"}, true},    {{"--min-alt-reads", "5"}, false},
      {{"--min-alt-frac", "0.16"}, true}, {{"--min-alt-frac", "0.17"}, false},
  };
  for (const auto& c : cases)
    for (const auto* records : {&joint, &split}) {
      const test::run_result r = build(*records, c.options);
      ASSERT_EQ(0, r.status) << r.err;
      EXPECT_EQ(c.kept ? "chr1\t1499\t1500\tLong\t0\t+\n" : "", body(r.out))
          << records->size() << " records, " << testing::PrintToString(c.options);
    }
  // The merge happens before the filter decides, so the failing site is counted once below the
  // limit, while its second record still appears as merged.
  const test::run_result r = build(split, {"--min-alt-reads", "5"});
  EXPECT_NE(std::string::npos, r.err.find("1 below --min-alt-reads, 0 below --min-alt-frac; 1 merged")) << r.err;
}

// POS 0 (a telomere) and positions past the contig's declared length are no
// sites: corvex would refuse a start of -1, and nothing lies past the end.
TEST_F(CandidateBuilder, SkipsPositionsOutsideTheirChromosome) {
  // 1 and 6000 are the first and last bases and must stay; 0, 6001 and 99999 are dropped, which
  // makes the three in the summary. The limit of 6000 comes from the contig lines, since no
  // reference is given to this run.
  const test::run_result r = build({"chr1 0 A C", at1(1, "C"), at1(6000, "C"), "chr1 6001 A C", "chr2 99999 A C"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("chr1\t0\t1\tInte\t0\t#\nchr1\t5999\t6000\tInte\t0\t#\n", body(r.out));
  EXPECT_NE(std::string::npos,
            r.err.find("with REF not A, C, G or T, 3 at positions outside their chromosome (POS 0 or past its end); "))
      << r.err;
}

// Outside every gene, --stranded lists a site on both strands, so that corvex
// -s 1 or -s 2 credits each strand's reads; sites in genes keep their lines.
TEST_F(CandidateBuilder, StrandedListsSitesOutsideGenesOnBothStrands) {
  // Two sites outside genes (99 and 5500) and two with genes on both strands (160 and 1250) each
  // give two lines, eight in all. The counters describe sites, not lines, so they still say four
  // sites, two of them outside.
  const std::vector<std::string> records = {at1(99, "C"), at1(160, "T"), at1(1250, "A"), at1(5500, "C")};
  const test::run_result plain = build(records);
  const test::run_result r = build(records, {"--stranded"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "chr1\t98\t99\tInte\t0\t+\n"
      "chr1\t98\t99\tInte\t0\t-\n"
      "chr1\t159\t160\tPlusA\t0\t+\n"
      "chr1\t159\t160\tMinusB\t0\t-\n"
      "chr1\t1249\t1250\tLong\t0\t+\n"
      "chr1\t1249\t1250\tShort\t0\t-\n"
      "chr1\t5499\t5500\tInte\t0\t+\n"
      "chr1\t5499\t5500\tInte\t0\t-\n",
      body(r.out));
  ASSERT_EQ(0, plain.status) << plain.err;
  // The first 20 characters are exactly the first line with its line end. The default run is
  // checked to show that '#' is still written when --stranded is not given.
  EXPECT_EQ("chr1\t98\t99\tInte\t0\t#\n", body(plain.out).substr(0, 20));
  EXPECT_NE(std::string::npos,
            r.err.find("4 SNV sites kept: 2 in genes (2 in genes on both strands, 1 in several genes "
                       "on one strand), 2 outside genes"))
      << r.err;
  EXPECT_NE(std::string::npos, r.err.find("corvex-candidates: 8 lines written\n")) << r.err;
  // Contradictory options stop the program before it writes anything, so standard output stays
  // empty, without even the header line.
  const test::run_result both = build(records, {"--stranded", "--unstranded"});
  EXPECT_EQ(1, both.status);
  EXPECT_EQ("corvex-candidates: --stranded and --unstranded exclude each other\n", both.err);
  EXPECT_EQ("", both.out);
}

TEST_F(CandidateBuilder, KnownSitesNeedTheSamePositionAndRef) {
  // Known records: same REF at 1500; another REF at 1501; a deletion at
  // 1502; an SNV one base off at 1504; two records at 1506, the second
  // matching; ALT C only at 1507.
  auto b = [](int64_t p) { return std::string(1, fixture_base(p)); };
  // This must be a base other than the REF of the call at 1501. The fixture has T there, so A is
  // used; the condition keeps the test right if the fixture sequence changes.
  const std::string other = fixture_base(1501) == 'A' ? "C" : "A";
  const std::string known =
      vcf_text({at1(1500, "G"), "chr1 1501 " + other + " G", "chr1 1502 " + b(1502) + "A " + b(1502), at1(1504, "G"),
                "chr1 1506 " + b(1506) + "A " + b(1506), at1(1506, "G"), at1(1507, "C")});
  // The same records in three containers: VCF with a tabix index, VCF with a CSI index, and BCF.
  // The flags expected below must not depend on the container.
  indexed_vcf(known, d / "known.vcf.gz");
  indexed_vcf(known, d / "known_csi.vcf.gz", 14);
  indexed_bcf(d / "known.vcf.gz", d / "known.bcf");
  const std::vector<std::string> calls = {at1(1500, "G"), at1(1501, "G"), at1(1502, "A"), at1(1503, "G"),
                                          at1(1506, "G"), at1(1507, "T"), at1(1508, "G")};
  // The flags of the list as one string, a digit for each line. The last tab stands before the
  // strand, so the character just before that tab is the ifsnp column. This works because ifsnp is
  // a single digit, and each call here lies in one gene, so lines and calls correspond one to one.
  auto flags = [](const std::string& list) {
    std::string f;
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);)
      if (line[0] != '#') f += line.substr(line.rfind('\t') - 1, 1);
    return f;
  };
  for (const char* k : {"known.vcf.gz", "known_csi.vcf.gz", "known.bcf"}) {
    const test::run_result r = build(calls, {"-k", d / k});
    ASSERT_EQ(0, r.status) << k << "\n" << r.err;
    // One digit each for 1500, 1501, 1502, 1503, 1506, 1507 and 1508. 1506 is known although a
    // deletion comes first at that position, so the lookup must go on to later records there. 1503
    // stays 0 although 1504 is known.
    EXPECT_EQ("1000110", flags(r.out)) << k;
    EXPECT_NE(std::string::npos, r.err.find("; 3 known\n")) << r.err;
    const test::run_result a = build(calls, {"-k", d / k, "--match-alt"});
    ASSERT_EQ(0, a.status) << a.err;
    EXPECT_EQ("1000100", flags(a.out)) << k;  // 1507's known ALT is C, the call's T
  }
}

// The known set is read through its index in stretches; every answer must be
// the one a plain scan of all its records gives, near and far apart.
TEST(KnownSites, IndexedLookupsAgreeWithAFullScan) {
  temp_dir d;
  // Fixed seeds make failures repeatable. The engine's output is used directly with a remainder
  // rather than through a distribution, because the standard fixes the numbers of mt19937 but
  // leaves distributions to each library.
  std::mt19937 rng(7);
  const int64_t len = 2000000;
  std::string v =
      "##fileformat=VCFv4.2\n##contig=<ID=c1,length=2000000>\n##contig=<ID=c2,length=2000000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::map<std::pair<std::string, int64_t>, std::set<char>> refs;  // (chr, 0-based pos) -> REF bases
  for (const char* chr : {"c1", "c2"}) {
    int64_t p = 0;
    while (true) {
      // dense stretches and long empty ones
      p += 1 + static_cast<int64_t>((p / 100000) % 3 == 0 ? rng() % 40 : rng() % 3000);
      if (p > len) break;
      const char ref = "ACGT"[rng() % 4];
      // About one position in ten has two records, often with different REF bases, which is why
      // the expectation maps a position to a set. Only the first copy can get a two-base REF, so a
      // position may hold a deletion followed by an SNV.
      const int copies = rng() % 10 == 0 ? 2 : 1;
      for (int k = 0; k < copies; ++k) {
        const char r = k == 0 ? ref : "ACGT"[rng() % 4];
        v += std::string(chr) + "\t" + std::to_string(p) + "\t.\t" + r + (k == 0 && rng() % 7 == 0 ? "T" : "") +
             "\tG\t.\t.\t.\n";
      }
    }
  }
  // Rebuild the expectation from the text itself: single-base REFs only.
  {
    std::istringstream in(v);
    for (std::string line; std::getline(in, line);) {
      if (line[0] == '#') continue;
      std::istringstream f(line);
      std::string chr, pos, id, ref;
      f >> chr >> pos >> id >> ref;
      // The text has 1-based positions and the lookups take 0-based ones, so the key is one less.
      // Records with a longer REF leave no entry, as the lookup must not count them as known.
      if (ref.size() == 1) refs[{chr, std::stoll(pos) - 1}].insert(ref[0]);
    }
  }
  indexed_vcf(v, d / "k.vcf.gz");
  indexed_bcf(d / "k.vcf.gz", d / "k.bcf");
  // Asked: a third of the known positions and random ones, so the steps
  // between asks run from one base to far beyond an index window.
  std::mt19937 q(11);
  // Known positions are sampled on purpose, since random ones would rarely hit in the sparse
  // stretches.
  std::vector<std::pair<std::string, int64_t>> asks;
  for (const auto& [site, bases] : refs)
    if (q() % 3 == 0) asks.push_back(site);
  for (const char* chr : {"c1", "c2"})
    for (int i = 0; i < 3000; ++i) asks.push_back({chr, static_cast<int64_t>(q() % len)});
  // Sorting makes the questions move forward along each chromosome, and duplicates are removed so
  // that each step is at least one base.
  std::sort(asks.begin(), asks.end());
  asks.erase(std::unique(asks.begin(), asks.end()), asks.end());
  for (const char* file : {"k.vcf.gz", "k.bcf"}) {
    known_sites known(d / file);
    size_t held = 0;
    // Seeded anew for each file, so the VCF and the BCF are asked the same questions with the same
    // bases.
    std::mt19937 pick(5);
    for (const auto& [chr, p] : asks) {
      const auto it = refs.find({chr, p});
      // At a known position three questions in four use a REF that is there; the others draw a
      // random base, which may still match by chance. That is why the expected answer on the next
      // line comes from the set and not from the way the base was chosen.
      const char ref = it != refs.end() && pick() % 4 != 0 ? *it->second.begin() : "ACGT"[pick() % 4];
      const bool want = it != refs.end() && it->second.count(ref);
      ASSERT_EQ(want, known.holds(chr, p, ref, base_bit('G'), false)) << file << " " << chr << ":" << p + 1;
      held += want;
    }
    // A chromosome the file does not have is answered with no, not with an error.
    EXPECT_FALSE(known.holds("c3", 10, 'A', 0, false));
    EXPECT_GT(held, asks.size() / 3) << file;  // enough held sites to mean something
  }
}

TEST_F(CandidateBuilder, CompressedBinaryAndStandardInputGiveTheSameList) {
  const std::vector<std::string> records = {at1(99, "C"), at1(160, "T"), at1(1250, "A")};
  const std::string text = vcf_text(records);
  write_file(d / "c.vcf", text);
  indexed_vcf(text, d / "c.vcf.gz");
  indexed_bcf(d / "c.vcf.gz", d / "c.bcf");
  std::string gtf_gz = d / "g.gtf.gz";
  {
    gz_ptr gz(gzopen(gtf_gz.c_str(), "w"));
    // The array ends with a zero byte that is not part of the text, so one is taken off its size.
    // The enclosing braces close the gzip stream before the program reads the file.
    gzwrite(gz.get(), fixture_gtf, sizeof fixture_gtf - 1);
  }
  const test::run_result plain = run_candidates({"-v", d / "c.vcf", "-a", d / "g.gtf"});
  ASSERT_EQ(0, plain.status) << plain.err;
  // The header line, one line for 99, and two each for 160 and 1250 make six. This fixes the list
  // the other runs are compared with, so they cannot agree on an empty one.
  ASSERT_EQ(6, std::count(plain.out.begin(), plain.out.end(), '\n'));
  // The first list spells out its type so that the compiler can work out the element type for the
  // two after it. Between them they cover compressed VCF and GTF, BCF, the long option names, and
  // a run with the reference check switched on.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-v", d / "c.vcf.gz", "-a", gtf_gz},
                                               {"-v", d / "c.bcf", "-a", d / "g.gtf"},
                                               {"--vcf", d / "c.vcf", "--annotation", gtf_gz, "-f", d / "ref.fa"}}) {
    const test::run_result r = run_candidates(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(plain.out, r.out) << args[1];
  }
  const test::run_result in = run_candidates({"-v", "-", "-a", d / "g.gtf"}, text);
  ASSERT_EQ(0, in.status) << in.err;
  EXPECT_EQ(plain.out, in.out);
  // With -o the list goes to the file alone; standard output stays empty, without a header line.
  const test::run_result o = run_candidates({"-v", d / "c.vcf", "-a", d / "g.gtf", "-o", d / "out.list"});
  ASSERT_EQ(0, o.status) << o.err;
  EXPECT_EQ("", o.out);
  EXPECT_EQ(plain.out, read_file(d / "out.list"));
}

// Calls and annotation through pipes (named ones, as <(...) gives them): the
// check for a cut file reads nothing from a pipe, so every byte reaches the
// reader. A plain or gzip annotation lost its first bytes to that check once.
TEST_F(CandidateBuilder, PipesGiveTheSameListAsFiles) {
  const std::string text = vcf_text({at1(99, "C"), at1(160, "T"), at1(1250, "A")});
  write_file(d / "c.vcf", text);
  bgzip_to(text, d / "c.vcf.gz");
  {
    gz_ptr gz(gzopen((d / "g.gtf.gz").c_str(), "w"));
    gzwrite(gz.get(), fixture_gtf, sizeof fixture_gtf - 1);
  }
  const test::run_result plain = run_candidates({"-v", d / "c.vcf", "-a", d / "g.gtf"});
  ASSERT_EQ(0, plain.status) << plain.err;
  const std::pair<const char*, const char*> inputs[] = {
      {"c.vcf", "g.gtf"}, {"c.vcf.gz", "g.gtf"}, {"c.vcf", "g.gtf.gz"}, {"c.vcf.gz", "g.gtf.gz"}};
  // A writer that nobody opens its pipe for gives up after a minute.
  const auto feed = [](const char* file, const char* pipe) {
    // The redirection into the pipe sits inside the quoted shell command because opening a pipe
    // for writing blocks until someone reads it, and the timeout has to cover that wait. Sending
    // the writer's own output to /dev/null keeps it from holding open the streams the test
    // collects.
    return "timeout 60 sh -c 'cat " + std::string(file) + " > " + pipe + "' >/dev/null 2>&1 & ";
  };
  for (const auto& [calls, annotation] : inputs) {
    // The pipes are made anew for each pair, and a failure in that setup ends the command with
    // status 1. The writers run in the background, so both are waiting when the program starts,
    // and the program comes last so that its exit status is the one returned.
    const test::run_result r = test::run_shell(
        "cd " + d.path() + " && rm -f calls.pipe genes.pipe && mkfifo calls.pipe genes.pipe || exit 1; " +
        feed(calls, "calls.pipe") + feed(annotation, "genes.pipe") +
        CORVEX_CANDIDATES_BIN " -v calls.pipe -a genes.pipe");
    EXPECT_EQ(0, r.status) << calls << " " << annotation << ": " << r.err;
    EXPECT_EQ(plain.out, r.out) << calls << " " << annotation;
  }
}

// The list never replaces one of the files it is made from, by its name or
// through a link; nothing is written then.
TEST_F(CandidateBuilder, RefusesToWriteOverItsInputs) {
  namespace fs = std::filesystem;
  write_file(d / "calls.vcf", vcf_text({at1(160, "T")}));
  indexed_vcf(vcf_text({at1(160, "T")}), d / "known.vcf.gz");
  // This first run is needed for its side effect: the .fai case below needs an index that already
  // exists, both to have contents to compare and to be recognised as an input.
  ASSERT_EQ(0,
            run_candidates({"-v", d / "calls.vcf", "-a", d / "g.gtf", "-f", d / "ref.fa"}).status);  // makes ref.fa.fai
  fs::create_symlink(d / "calls.vcf", d / "calls-link");
  fs::create_hard_link(d / "g.gtf", d / "g-hardlink");
  const std::vector<std::string> run = {"-v", d / "calls.vcf",    "-a", d / "g.gtf",
                                        "-k", d / "known.vcf.gz", "-f", d / "ref.fa"};
  // The message names the output as it was given and the input by its own name, so the two differ
  // for the links. Index files count as inputs too, although no option names them.
  struct {
    std::string output, input;
  } cases[] = {
      {d / "calls.vcf", d / "calls.vcf"},
      {d / "g.gtf", d / "g.gtf"},
      {d / "known.vcf.gz", d / "known.vcf.gz"},
      {d / "known.vcf.gz.tbi", d / "known.vcf.gz.tbi"},
      {d / "ref.fa", d / "ref.fa"},
      {d / "ref.fa.fai", d / "ref.fa.fai"},
      {d / "calls-link", d / "calls.vcf"},
      {d / "g-hardlink", d / "g.gtf"},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(c.output);
    std::vector<std::string> args = run;
    args.insert(args.end(), {"-o", c.output});
    const test::run_result r = run_candidates(args);
    EXPECT_EQ(1, r.status) << c.output;
    EXPECT_EQ(
        "corvex-candidates: the output " + c.output + " is the input " + c.input + "; refusing to write over it\n",
        r.err);
    EXPECT_EQ("", r.out);
    // Refusing is not enough: the contents must be unchanged as well.
    EXPECT_EQ(before, read_file(c.output)) << c.output;
    // A list written to a temporary file and renamed into place would replace the link itself and
    // leave its target untouched, which the comparison of contents alone might not reveal.
    EXPECT_TRUE(fs::is_symlink(d / "calls-link"));
  }
  EXPECT_EQ(std::vector<std::string>{}, test::output_leftovers(d.path()));
}

// -o NAME.gz writes BGZF, whole with its end-of-file block; a full disk names
// its reason, and leaves nothing behind.
TEST_F(CandidateBuilder, OutputIsBgzfForGzAndAFullDiskSaysSo) {
  std::vector<std::string> records;
  // The alternative is A except where the reference already is A, then C, so each of the 600
  // records is a real SNV. The number is chosen to make the list longer than one output buffer.
  for (int64_t p = 1; p <= 600; ++p) records.push_back(at1(p, fixture_base(p) == 'A' ? "C" : "A"));
  const test::run_result plain = build(records);
  ASSERT_EQ(0, plain.status) << plain.err;
  ASSERT_GT(plain.out.size(), 8192u);  // more than one stdio buffer
  const test::run_result gz = build(records, {"-o", d / "list.gz"});
  ASSERT_EQ(0, gz.status) << gz.err;
  EXPECT_EQ(plain.err, gz.err);
  {
    const bgzf_ptr f(bgzf_open((d / "list.gz").c_str(), "r"));
    ASSERT_TRUE(f);
    EXPECT_EQ(bgzf, bgzf_compression(f.get()));
    EXPECT_EQ(1, bgzf_check_EOF(f.get()));
    // One byte more than expected is asked for. If the file held extra text, the read would return
    // more than the plain size, and the comparison of lengths would show it.
    std::string text(plain.out.size() + 1, '\0');
    EXPECT_EQ(static_cast<ssize_t>(plain.out.size()), bgzf_read(f.get(), text.data(), text.size()));
    text.resize(plain.out.size());
    EXPECT_EQ(plain.out, text);
  }
  // The long list fills a buffer and meets the write error while lines are still being produced.
  // The list of two records fits into the buffer, so its error appears only when the output is
  // flushed or closed; both have to end in the same message and status.
  for (const std::vector<std::string>& few :
       {records, std::vector<std::string>(records.begin(), records.begin() + 2)}) {
    const test::run_result full = build(few, {"-o", "/dev/full"});
    EXPECT_EQ(1, full.status);
    EXPECT_EQ("corvex-candidates: failed to write /dev/full: No space left on device\n", full.err);
  }
  EXPECT_EQ(std::vector<std::string>{}, test::output_leftovers(d.path()));
}

// A known-SNP index older than its data, or another file's, is said in one
// line and not used: the file is read without it, and answers as with a
// fresh index.
TEST_F(CandidateBuilder, StaleOrForeignKnownIndexIsSaidAndNotUsed) {
  namespace fs = std::filesystem;
  const std::string b15(1, fixture_base(15));
  const std::string before = vcf_text({at1(1500, "G")});                          // indexed once
  // The added chr2 record is what betrays a stale index: an index made from the earlier file knows
  // nothing of chr2, so using it would give that site ifsnp 0 where 1 is expected.
  const std::string after = vcf_text({at1(1500, "G"), "chr2 15 " + b15 + " A"});  // then changed
  write_file(d / "before.vcf", before);
  write_file(d / "after.vcf", after);
  indexed_vcf(before, d / "k_tbi.vcf.gz");
  indexed_vcf(before, d / "k_csi.vcf.gz", 14);
  indexed_vcf(before, d / "b.vcf.gz");
  indexed_bcf(d / "b.vcf.gz", d / "k.bcf");
  indexed_vcf(after, d / "a.vcf.gz");
  indexed_bcf(d / "a.vcf.gz", d / "a.bcf");
  const std::vector<std::pair<std::string, std::string>> stale = {
      {"k_tbi.vcf.gz", ".tbi"}, {"k_csi.vcf.gz", ".csi"}, {"k.bcf", ".csi"}};
  for (const auto& [file, ext] : stale) {
    fs::copy_file(d / (file.ends_with(".bcf") ? "a.bcf" : "a.vcf.gz"), d / file, fs::copy_options::overwrite_existing);
    // The index is set ten seconds back by hand. File times can be coarse, and writing the two
    // files one after the other might give them the same time, which would not count as older.
    fs::last_write_time(d / (file + ext), fs::last_write_time(d / file) - std::chrono::seconds(10));
  }
  const std::vector<std::string> calls = {at1(1500, "G"), "chr2 15 " + b15 + " A"};
  for (const auto& [file, ext] : stale) {
    const test::run_result r = build(calls, {"-k", d / file});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("chr1\t1499\t1500\tLong\t1\t+\nchr2\t14\t15\tG6\t1\t+\n", body(r.out)) << file;
    // Finding the text at position 0, with the usual summary right behind the warning, shows that
    // it is said once and that nothing else is printed before it.
    EXPECT_EQ(0u,
              r.err.find("corvex-candidates: the index " + (d / (file + ext)) + " is older than the known-SNP file " +
                         (d / file) + "; reading the file without it\ncorvex-candidates: 2 records read"))
        << r.err;
  }
  // A fresh index: no word.
  const test::run_result fresh = build(calls, {"-k", d / "a.vcf.gz"});
  EXPECT_EQ(0u, fresh.err.find("corvex-candidates: 2 records read")) << fresh.err;

  // Another file's index, newer than the file: it names a chromosome the header lacks.
  std::string other =
      "##fileformat=VCFv4.2\n##contig=<ID=chrZ,length=6000>\n##contig=<ID=chr1,length=6000>\n"
      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  // The records of chrZ come first so that the index lists that chromosome and places chr1 at
  // offsets that do not fit the other file.
  for (int p = 1; p <= 400; ++p) other += "chrZ\t" + std::to_string(p) + "\t.\tA\tC\t.\t.\t.\n";
  other += "chr1\t1500\t.\tA\tC\t.\t.\t.\n";
  indexed_vcf(other, d / "other.vcf.gz");
  fs::copy_file(d / "a.vcf.gz", d / "k_foreign.vcf.gz");
  fs::copy_file(d / "other.vcf.gz.tbi", d / "k_foreign.vcf.gz.tbi");
  const test::run_result foreign = build(calls, {"-k", d / "k_foreign.vcf.gz"});
  ASSERT_EQ(0, foreign.status) << foreign.err;
  EXPECT_EQ("chr1\t1499\t1500\tLong\t1\t+\nchr2\t14\t15\tG6\t1\t+\n", body(foreign.out));
  EXPECT_EQ(0u, foreign.err.find("corvex-candidates: the index " + (d / "k_foreign.vcf.gz.tbi") +
                                 " names chromosome chrZ, which the header of the known-SNP file " +
                                 (d / "k_foreign.vcf.gz") +
                                 " does not: it is another file's index; reading the file without it\n"))
      << foreign.err;
}

// Chromosomes of the sites that the annotation or the known set lacks are
// named in one line each, though others are shared.
TEST_F(CandidateBuilder, NamesChromosomesTheAnnotationOrKnownSetLacks) {
  // The chr2 gene is the last line of the fixture, so cutting at the first "chr2" leaves a whole
  // annotation that ends with a line end.
  const std::string gtf1 = std::string(fixture_gtf).substr(0, std::string(fixture_gtf).find("chr2"));
  write_file(d / "chr1.gtf", gtf1);
  // The header written by vcf_text declares chr2 here as well, but the file has no record on it. A
  // declaration alone does not count: chr2 must still be reported as not named in the known set.
  indexed_vcf(vcf_text({at1(1500, "G")}), d / "known1.vcf.gz");
  const std::string b15(1, fixture_base(15));
  write_file(d / "calls.vcf", vcf_text({at1(1500, "G"), "chr2 15 " + b15 + " A"}));
  const test::run_result r = run_candidates({"-v", d / "calls.vcf", "-a", d / "chr1.gtf", "-k", d / "known1.vcf.gz"});
  ASSERT_EQ(0, r.status) << r.err;
  // The chr2 site is kept, not dropped: with no gene known there it is listed as outside, and its
  // ifsnp is 0.
  EXPECT_EQ("chr1\t1499\t1500\tLong\t1\t+\nchr2\t14\t15\tInte\t0\t#\n", body(r.out));
  EXPECT_EQ(0u, r.err.find("corvex-candidates: chromosomes of " + (d / "calls.vcf") + " not named in the annotation " +
                           (d / "chr1.gtf") + ": 1 of 2 (chr2); their sites are outside every gene\n" +
                           "corvex-candidates: chromosomes of " + (d / "calls.vcf") +
                           " not named in the known-SNP file " + (d / "known1.vcf.gz") +
                           ": 1 of 2 (chr2); their sites get ifsnp 0\n" + "corvex-candidates: 2 records read"))
      << r.err;
  // With an annotation that covers both chromosomes and no known set, the summary is the first
  // thing printed.
  const test::run_result all = build({at1(1500, "G"), "chr2 15 " + b15 + " A"});
  EXPECT_EQ(0u, all.err.find("corvex-candidates: 2 records read")) << all.err;
}

TEST_F(CandidateBuilder, BadInputGetsOneLineAndStatusOne) {
  write_file(d / "calls.vcf", vcf_text({at1(160, "T"), at1(1250, "A")}));
  write_file(d / "text.txt", "not a variant file\n");
  write_file(d / "one.gtf", "1\tt\tgene\t100\t200\t.\t+\t.\tgene_id \"A\";\n");
  write_file(d / "one.fa", ">1\nACGT\n");
  write_file(d / "short.fa", ">chr1\nACGT\n");
  write_file(d / "bad.gtf", "chr1\tt\tgene\t100\t200\t.\t+\n");
  // The fixture has A at 160, so the false REF is C. The record before it, at 100, has the right
  // REF, so the error must name the second site and not simply the first one read.
  const std::string wrong = fixture_base(160) == 'A' ? "C" : "A";
  write_file(d / "wrong_ref.vcf", vcf_text({at1(100, "G"), "chr1 160 " + wrong + " T"}));
  // The empty prefix names the chromosome 1 instead of chr1. Once indexed, this file is sound in
  // itself and fails only because its names do not match those of the calls.
  const std::string known_text = vcf_text({"1 160 A G"}, "");
  write_file(d / "known.vcf", known_text);
  bgzip_to(known_text, d / "noindex.vcf.gz");
  indexed_vcf(known_text, d / "known1.vcf.gz");
  bgzip_to(vcf_text({at1(160, "T")}), d / "cut.vcf.gz");
  bgzip_to(fixture_gtf, d / "cut.gtf.gz");
  indexed_vcf(vcf_text({at1(160, "T")}), d / "cut_known.vcf.gz");
  // The index of cut_known.vcf.gz was built while the file was whole and stays beside it, so the
  // message must come from the shortened data and not from a lack of an index.
  for (const char* name : {"cut.vcf.gz", "cut.gtf.gz", "cut_known.vcf.gz"}) {
    std::string bytes = read_file(d / name);
    write_file(d / name, bytes.substr(0, bytes.size() - 28));  // without the end-of-file block
  }
  {
    // A plain VCF cut inside its last record, after the INFO column.
    const std::string text = vcf_text({at1(160, "T"), at1(1250, "A")});
    // The last "\tAD\t" is the FORMAT column of the second record. Cutting there leaves eight
    // whole columns, which is a valid start of a line, so only the comparison with the two samples
    // in the header shows the cut.
    write_file(d / "cut_line.vcf", text.substr(0, text.rfind("\tAD\t")));
  }
  // A GTF cut inside the attributes of its last line.
  write_file(d / "cut_line.gtf",
             "1\tt\tgene\t100\t200\t.\t+\t.\tgene_id \"A\";\n"
             "1\tt\tgene\t300\t400\t.\t-\t.\tgene_id \"B\"; gene_name \"B-A");
  indexed_vcf(vcf_text({at1(160, "T")}), d / "k.vcf.gz");
  indexed_bcf(d / "k.vcf.gz", d / "noindex.bcf");
  // Building the BCF also makes its index, which is removed again. The advice for BCF names only
  // bcftools, as tabix does not index that format; for a compressed VCF both tools are named.
  std::remove((d / "noindex.bcf.csi").c_str());
  const std::string calls = d / "calls.vcf", gtf = d / "g.gtf";
  // Each case is wrong in one way, apart from which its files work. short.fa has chr1 with 4
  // bases, so position 160 reads as N. "nan" and "-nan" parse as numbers, yet comparing them with
  // 0 or 1 is false both ways, so a check that only looks for values out of range would let them
  // through.
  struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-v", d / "text.txt", "-a", gtf}, "corvex-candidates: the calls " + (d / "text.txt") + " are not VCF or BCF\n"},
      {{"-v", d / "missing.vcf", "-a", gtf},
       "corvex-candidates: cannot open the calls " + (d / "missing.vcf") + ": No such file or directory\n"},
      {{"-v", d / "cut.vcf.gz", "-a", gtf},
       "corvex-candidates: the calls " + (d / "cut.vcf.gz") + " are cut short (no end-of-file marker)\n"},
      {{"-v", calls, "-a", d / "cut.gtf.gz"},
       "corvex-candidates: the annotation " + (d / "cut.gtf.gz") + " is cut short (no end-of-file marker)\n"},
      {{"-v", calls, "-a", gtf, "-k", d / "cut_known.vcf.gz"},
       "corvex-candidates: the known-SNP file " + (d / "cut_known.vcf.gz") + " is cut short (no end-of-file marker)\n"},
      // Files that htslib reads by URL are checked too.
      {{"-v", "file://" + (d / "cut.vcf.gz"), "-a", gtf},
       "corvex-candidates: the calls file://" + (d / "cut.vcf.gz") + " are cut short (no end-of-file marker)\n"},
      {{"-v", calls, "-a", gtf, "-k", "file://" + (d / "cut_known.vcf.gz")},
       "corvex-candidates: the known-SNP file file://" + (d / "cut_known.vcf.gz") +
           " is cut short (no end-of-file marker)\n"},
      {{"-v", d / "cut_line.vcf", "-a", gtf},
       "corvex-candidates: record 2 of " + (d / "cut_line.vcf") +
           " (at chr1:1250) has 0 of the header's 2 samples: the file is cut short or malformed\n"},
      {{"-v", calls, "-a", d / "missing.gtf"},
       "corvex-candidates: cannot open the annotation " + (d / "missing.gtf") + ": No such file or directory\n"},
      {{"-v", calls, "-a", gtf, "-k", d / "missing.vcf.gz"},
       "corvex-candidates: cannot open the known-SNP file " + (d / "missing.vcf.gz") + ": No such file or directory\n"},
      {{"-v", calls, "-a", gtf, "-k", d / "noindex.bcf"},
       "corvex-candidates: the known-SNP file " + (d / "noindex.bcf") +
           " has no index (make one with bcftools index)\n"},
      {{"-v", calls, "-a", gtf, "-f", d / "missing.fa"},
       "corvex-candidates: cannot open the reference " + (d / "missing.fa") + ": No such file or directory\n"},
      {{"-v", "-", "-a", "-"},
       "corvex-candidates: -v - and -a - both name standard input; give a file for one of them\n"},
      {{"-v", calls, "-a", d / "bad.gtf"},
       "corvex-candidates: line 1 of " + (d / "bad.gtf") +
           " has 7 columns; GTF and GFF3 lines have 9, separated by tabs\n"},
      {{"-v", calls, "-a", d / "one.gtf"},
       "corvex-candidates: no chromosome of " + calls + " is named in " + (d / "one.gtf") +
           ": the one names them like \"chr1\", the other like \"1\"\n"},
      {{"-v", calls, "-a", gtf, "-k", d / "known1.vcf.gz"},
       "corvex-candidates: no chromosome of " + calls + " is named in " + (d / "known1.vcf.gz") +
           ": the one names them like \"chr1\", the other like \"1\"\n"},
      {{"-v", calls, "-a", gtf, "-f", d / "one.fa"},
       "corvex-candidates: no chromosome of " + calls + " is named in " + (d / "one.fa") +
           ": the one names them like \"chr1\", the other like \"1\"\n"},
      {{"-v", calls, "-a", gtf, "-k", d / "noindex.vcf.gz"},
       "corvex-candidates: the known-SNP file " + (d / "noindex.vcf.gz") +
           " has no index (make one with tabix -p vcf or bcftools index)\n"},
      {{"-v", calls, "-a", gtf, "-k", d / "known.vcf"},
       "corvex-candidates: the known-SNP file " + (d / "known.vcf") +
           " is not bgzip-compressed, so it cannot be indexed (bgzip it and run tabix -p vcf on it)\n"},
      {{"-v", calls, "-a", gtf, "-k", d / "text.txt"},
       "corvex-candidates: the known-SNP file " + (d / "text.txt") + " is not VCF or BCF\n"},
      {{"-v", d / "wrong_ref.vcf", "-a", gtf, "-f", d / "ref.fa"},
       "corvex-candidates: REF " + wrong + " at chr1:160 in " + (d / "wrong_ref.vcf") + " is " + fixture_base(160) +
           " in the reference " + (d / "ref.fa") + ": were the calls made on another reference?\n"},
      {{"-v", calls, "-a", gtf, "-f", d / "short.fa"},
       "corvex-candidates: REF " + std::string(1, fixture_base(160)) + " at chr1:160 in " + calls +
           " is N in the reference " + (d / "short.fa") + ": were the calls made on another reference?\n"},
      {{"-v", calls, "-a", gtf, "--sample", "s9"}, "corvex-candidates: no sample s9 in " + calls + "\n"},
      {{"-v", calls, "-a", gtf, "--min-alt-frac", "1.5"},
       "corvex-candidates: --min-alt-frac wants a fraction from 0 to 1, not \"1.5\"\n"},
      {{"-v", calls, "-a", d / "cut_line.gtf"},
       "corvex-candidates: line 2 of " + (d / "cut_line.gtf") +
           ", its last, has no line end: the annotation was cut short\n"},
      {{"-v", calls, "-a", gtf, "--min-alt-frac", "nan"},
       "corvex-candidates: --min-alt-frac wants a fraction from 0 to 1, not \"nan\"\n"},
      {{"-v", calls, "-a", gtf, "--min-alt-frac", "-nan"},
       "corvex-candidates: --min-alt-frac wants a fraction from 0 to 1, not \"-nan\"\n"},
      {{"-v", calls, "-a", gtf, "--min-alt-reads", "2x"},
       "corvex-candidates: --min-alt-reads wants a whole number of reads, 0 or more, not \"2x\"\n"},
      {{"-v", calls, "-a", gtf, "--min-alt-reads", "-1"},
       "corvex-candidates: --min-alt-reads wants a whole number of reads, 0 or more, not \"-1\"\n"},
      {{"-v", calls, "-a", gtf, "--strand", "2"},
       "corvex-candidates: unknown option, or one without its value: --strand (see --help)\n"},
      {{"-v", calls, "-a"}, "corvex-candidates: unknown option, or one without its value: -a (see --help)\n"},
      {{"-v", calls, "-a", gtf, "extra.vcf"}, "corvex-candidates: unexpected argument \"extra.vcf\"\n"},
      {{"-a", gtf}, "corvex-candidates: no calls given; name the VCF with -v FILE\n"},
      {{"-v", calls}, "corvex-candidates: no annotation given; name the GTF or GFF3 with -a FILE\n"},
      {{"-v", calls, "-a", gtf, "-o", d / "no/such/dir"},
       "corvex-candidates: cannot create " + (d / "no/such/dir") + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const test::run_result r = run_candidates(c.args);
    EXPECT_EQ(1, r.status) << c.message;
    // The whole of standard error is compared, so a case also fails if htslib adds a message of
    // its own or if a second error follows the first.
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ("", r.out) << c.message;
  }
  // No arguments: the usage on standard error, status 1; --help: the usage on standard output, status 0.
  const test::run_result none = run_candidates({});
  EXPECT_EQ(1, none.status);
  EXPECT_EQ("", none.out);
  EXPECT_NE(std::string::npos, none.err.find("Usage: corvex-candidates -v calls.vcf")) << none.err;
  const test::run_result help = run_candidates({"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ("", help.err);
  // Both ways of asking give the same usage text; they differ only in the stream and the exit
  // status.
  EXPECT_EQ(help.out, none.err);
  const test::run_result v = run_candidates({"--version"});
  EXPECT_EQ(0, v.status);
  // Searching backwards from position 0 tests only the start of the string, so the version number
  // itself is left open.
  EXPECT_EQ(0u, v.out.rfind("corvex-candidates ", 0)) << v.out;
  // Standard input cannot be searched for the end-of-file block: the last block read must be it.
  const test::run_result cut_in = run_candidates({"-v", "-", "-a", gtf}, read_file(d / "cut.vcf.gz"));
  EXPECT_EQ(1, cut_in.status);
  EXPECT_EQ("corvex-candidates: the calls - are cut short (no end-of-file marker)\n", cut_in.err);
  EXPECT_EQ("", cut_in.out);
  bgzip_to(vcf_text({at1(160, "T")}), d / "whole.vcf.gz");
  // The counterpart to the cut stream: the same kind of data with its last block in place is
  // accepted, so the check does not simply refuse compressed standard input.
  const test::run_result whole_in = run_candidates({"-v", "-", "-a", gtf}, read_file(d / "whole.vcf.gz"));
  EXPECT_EQ(0, whole_in.status) << whole_in.err;
  // A failed run leaves no list behind.
  const test::run_result r = run_candidates({"-v", d / "wrong_ref.vcf", "-a", gtf, "-f", d / "ref.fa", "-o", d / "l"});
  EXPECT_EQ(1, r.status);
  EXPECT_FALSE(std::ifstream(d / "l").good());
}

}  // namespace
}  // namespace corvex
