#include "library_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixtures.hpp"
#include "run_facts.hpp"
#include "run_state.hpp"
#include "stats_support.hpp"

namespace corvex {
namespace {

// Which mode the line suggests ("" for none), for counts of what -s 1 and -s 2 would count.
std::string suggestion(int32_t STR, uint64_t sense, uint64_t antisense) {
  const std::string line = strand_mode_advice(STR, sense, antisense);
  if (line.empty()) return "";
  EXPECT_EQ('\n', line.back());
  EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << line;
  return line.substr(line.rfind("use -s ") + 7, 1);
}

TEST(StrandCheck, SuggestsTheModeThatCountsTheReads) {
  struct {
    int32_t STR;
    uint64_t sense, antisense;
    const char* suggested;
  } cases[] = {
      {1, 936, 42390, "2"},                        // the demo's antisense library under -s 1
      {2, 936, 42390, ""},  {0, 936, 42390, "2"},  // stranded, counted as unstranded
      {2, 42390, 936, "1"}, {1, 42390, 936, ""},  {0, 42390, 936, "1"},
      {0, 500, 520, ""},                                            // unstranded
      {1, 500, 520, "0"},   {2, 500, 520, "0"},   {1, 20, 80, ""},  // 20% is the edge: not below it
      {1, 3289, 3344, "0"}, {2, 3289, 3344, "0"},                   // the bundled single-end sample
      {2, 35, 65, "0"},     {1, 65, 35, "0"},     {2, 34, 66, ""},
      {1, 66, 34, ""},                       // 35% is the edge of unstranded
      {1, 19, 81, "2"},     {1, 0, 99, ""},  // too few bases to tell
      {1, 0, 100, "2"},     {2, 0, 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.suggested, suggestion(c.STR, c.sense, c.antisense))
        << "-s " << c.STR << " " << c.sense << "/" << c.antisense;
  EXPECT_EQ(
      "corvex: -s 1 counts only 19.0% of the bases at +/- sites (-s 1: 19, -s 2: 81): the library looks "
      "antisense-stranded (read 1 from the antisense strand, as with dUTP kits, RF, fr-firststrand); use -s 2\n",
      strand_mode_advice(1, 19, 81));
  EXPECT_EQ(
      "corvex: -s 2 counts 50.4% of the bases at +/- sites and -s 1 would count 49.6% (-s 1: 3289, -s 2: 3344): the "
      "library looks unstranded; use -s 0\n",
      strand_mode_advice(2, 3289, 3344));
  // Counted as -p 0 would count them, the advice says so.
  const strand_advice after = advise_strand(0, 120, 0, true);
  EXPECT_EQ(1, after.suggested);
  EXPECT_EQ(
      "corvex: -s 0 is in effect, but of the bases at +/- sites -s 1 would count 100.0% (120) and -s 2 0.0% (0): the "
      "library looks sense-stranded (read 1 from the sense strand, as with ligation kits, FR, fr-secondstrand); use "
      "-s 1 with -p 0\n",
      after.line);
}

TEST(FilterCheck, NamesTheReasonsWhenAlmostNothingIsKept) {
  using reasons = std::vector<std::pair<std::string, uint64_t>>;
  const reasons improper = {{"unmapped", 3}, {"duplicate", 0}, {"outside_candidates", 5000}, {"improper_pair", 997}};
  EXPECT_EQ(
      "corvex: the read filter kept 0 of 1000 alignment records (those outside the candidate regions aside; dropped: "
      "unmapped 3, improper_pair 997): paired records (flag 0x1) count only when properly paired (0x2): check how the "
      "aligner paired the mates, "
      "or, to take every read on its own, clear the flag (samtools view --remove-flags 0x1) and run with -p 0\n",
      filter_advice(0, improper));
  struct {
    uint64_t accepted;
    reasons skipped;
    const char* starts;  // the remedy's first words, or "" for no line
  } cases[] = {
      {49, {{"duplicate", 951}}, "records marked as duplicates"},
      {50, {{"duplicate", 950}}, ""},             // 5% kept is enough
      {0, {{"outside_candidates", 100000}}, ""},  // nothing reaches the candidates: another check's business
      {0, {{"improper_pair", 99}}, ""},           // too few records to tell
      {0, {{"low_mapping_quality", 100}}, "lower --min-mapping-quality"},
      {0, {{"unmapped", 60}, {"secondary", 70}}, "only primary alignments"},
      {2, {{"fewer_than_12_fields", 300}, {"short_read_name", 1}}, "check that the input"},  // jsam lines
      {27669, {{"duplicate", 10699}, {"outside_candidates", 39794}}, ""},                    // the bundled example
  };
  for (const auto& c : cases) {
    const std::string line = filter_advice(c.accepted, c.skipped);
    if (*c.starts == 0) {
      EXPECT_EQ("", line) << c.accepted;
    } else {
      EXPECT_NE(std::string::npos, line.find("): " + std::string(c.starts))) << line;
    }
  }
}

TEST(UnscorableVariants, HashVariantsWithoutAStrandedSibling) {
  run_state rs;
  test::load_candidates(rs,
                        "c\t0\t10\tInte\t0\t#\n"                     // alone: never scored by strand
                        "c\t0\t20\tg\t0\t+\nc\t0\t20\tInte\t0\t#\n"  // takes the credit of its + sibling
                        "c\t0\t30\tg\t0\t-\n"
                        "c\t0\t40\tInte\t0\t#\n");
  for (const int32_t STR : {0, 1, 2}) {
    rs.STR = STR;
    EXPECT_EQ(STR == 0 ? 0u : 2u, unscorable_variants(rs)) << "-s " << STR;
  }
}

// Through the program: every hint that applies is written, one line each,
// and kept in --stats' "checks".
class LibraryHints : public ::testing::Test {
 protected:
  void SetUp() override {
    test::write_file(dir / "ref.fa", test::small_ref_fa);
    test::write_file(dir / "list.txt", "chr1\t8\t9\tg\t0\t+\nchr1\t11\t12\tg\t0\t+\nchr1\t19\t20\tInte\t0\t#\n");
  }
  // 150 records over positions 5-24, as SAM: of one flag, or, with `mates`,
  // the odd ones of flag `mates` (the even ones of `flag`).
  std::string sam(int flag, int mates = -1) {
    std::string text = std::string("@HD\tVN:1.6\tSO:coordinate\n") + test::small_ref_sq;
    for (int i = 0; i < 150; ++i)
      text += test::ungapped_record("r" + std::to_string(i), 5, "ACGTAGGTACGTACGTACGT", "chr1",
                                    mates >= 0 && i % 2 ? mates : flag);
    test::write_file(dir / "in.sam", text);
    return dir / "in.sam";
  }
  test::run_result run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-f", dir / "ref.fa", "-l", dir / "list.txt", "--stats", dir / "f.json"});
    return test::run_corvex(args);
  }
  std::string facts() const { return test::read_file(dir / "f.json"); }
  test::temp_dir dir;
};

// Stranded single-end reads (long reads, say) under the default -p 1: the
// pairing line used to hide the strand line.
TEST_F(LibraryHints, PairingAndStrandHintsBothShow) {
  const auto r = run({sam(0)});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string pairing =
      "corvex: -p 1 (paired-end) is in effect, but none of the 150 alignment records read is paired; for single-end "
      "reads use -p 0";
  const std::string strand =
      "corvex: -s 0 is in effect, but of the bases at +/- sites -s 1 would count 100.0% (300) and -s 2 0.0% (0): the "
      "library looks sense-stranded (read 1 from the sense strand, as with ligation kits, FR, fr-secondstrand); use "
      "-s 1 with -p 0";
  EXPECT_NE(std::string::npos, r.err.find(pairing + "\n" + strand + "\n")) << r.err;
  const std::string json = facts();
  EXPECT_NE(std::string::npos, json.find("\"checks\": {\"strand_hint\": " + json_string(strand) +
                                         ", \"suggested_strand\": 1, \"pairing_hint\": " + json_string(pairing) +
                                         ", \"filter_hint\": null, \"unscorable_variants\": 0}"))
      << json;
  // With -p 0 and -s 1 nothing is left to say but the '#' site that -s 1 cannot score.
  const auto fitted = run({"-p", "0", "-s", "1", dir / "in.sam"});
  EXPECT_EQ(std::string::npos, fitted.err.find("corvex: -")) << fitted.err;
  EXPECT_NE(std::string::npos,
            fitted.err.find("corvex: 1 variant(s) with strand # cannot get an MI value under -s 1, which scores reads "
                            "by strand; for a stranded library list the sites outside genes on both strands "
                            "(corvex-candidates --stranded)\n"))
      << fitted.err;
  EXPECT_NE(std::string::npos, facts().find("\"suggested_strand\": null, \"pairing_hint\": null, \"filter_hint\": "
                                            "null, \"unscorable_variants\": 1}"))
      << facts();
}

// Paired records under -p 0: each mate counts on its own strand, so a stranded
// library shows half of its bases to each mode; only the pairing is named.
TEST_F(LibraryHints, MatesTakenApartAreNotAnUnstrandedLibrary) {
  const int first_forward = 0x1 | 0x2 | 0x40 | 0x20, second_reverse = 0x1 | 0x2 | 0x80 | 0x10;
  const std::string in = sam(first_forward, second_reverse);
  const auto apart = run({"-p", "0", "-s", "1", in});
  ASSERT_EQ(0, apart.status) << apart.err;
  EXPECT_NE(std::string::npos, apart.err.find("corvex: -p 0 (single-end) is given, but 150 of the 150 alignment "
                                              "records read are paired; for paired-end reads use -p 1\n"))
      << apart.err;
  EXPECT_EQ(std::string::npos, apart.err.find("unstranded")) << apart.err;
  EXPECT_NE(std::string::npos, facts().find("\"checks\": {\"strand_hint\": null, \"suggested_strand\": null"))
      << facts();
  // The same records as pairs: read 1 on the sense strand, and -s 1 fits.
  const auto paired = run({"-s", "1", in});
  EXPECT_EQ(std::string::npos, paired.err.find("corvex: -")) << paired.err;
}

// Every record paired but none properly paired, as in public files whose
// table came out all zero: the run says what dropped them and what to try.
TEST_F(LibraryHints, AFilterThatDropsEveryRecordIsNamed) {
  const auto r = run({sam(0x1 | 0x40 | 0x20)});
  ASSERT_EQ(0, r.status) << r.err;
  const std::string line =
      "corvex: the read filter kept 0 of 150 alignment records (those outside the candidate regions aside; dropped: "
      "improper_pair 150): paired records (flag 0x1) count only when properly paired (0x2): check how the aligner "
      "paired the mates, or, to take every read on its own, clear the flag (samtools view --remove-flags 0x1) and run "
      "with -p 0";
  EXPECT_NE(std::string::npos, r.err.find(line + "\n")) << r.err;
  EXPECT_NE(std::string::npos, facts().find("\"filter_hint\": " + json_string(line))) << facts();
  // Properly paired, the same records pass and nothing is said.
  const auto proper = run({sam(0x1 | 0x2 | 0x40 | 0x20)});
  EXPECT_EQ(std::string::npos, proper.err.find("read filter")) << proper.err;
  EXPECT_NE(std::string::npos, facts().find("\"filter_hint\": null")) << facts();
}

}  // namespace
}  // namespace corvex
