#pragma once
// The vocabulary the tests share: temporary folders and files, runs of the
// built binaries with standard output, standard error and status apart,
// alignment records and jsam lines written as text, the small reference most
// fixtures align to, the bundled example, and the sites and variants of a run
// state looked up by chromosome name.
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace corvex {
struct run_state;
struct site_t;
struct snv_t;
}  // namespace corvex

namespace corvex::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// The entries of folder that are temporaries of an output file (".NAME.corvex-XXXXXX").
std::vector<std::string> output_leftovers(const std::string& folder);

struct run_result {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the corvex binary with args; stdin_bytes (if any) is its standard input.
run_result run_corvex(const std::vector<std::string>& args, const std::string& stdin_bytes = "");

// Runs the corvex-candidates binary with args; stdin_bytes (if any) is its standard input.
run_result run_candidates(const std::vector<std::string>& args, const std::string& stdin_bytes = "");

// Runs a shell command line; returns its status and output.
run_result run_shell(const std::string& command);

// Standard error less the statistics summary ("meanMI:..." and the line on
// a weak or missing background), for tests of the messages of the evidence
// stages.
std::string without_summary(const std::string& err);

// What an evidence stage left in rs, as text for comparing two runs: every
// read record in order with its observations, and every variant's counts and
// summary columns.
std::string evidence_text(const run_state& rs);

// Standard error less the summary and the advice lines that most small
// fixtures bring about: no reference given (-f), and -p 1 meeting single-end
// records (with the strand line worked out for -p 0 that may follow it).
// Tests of those lines look at the whole text.
std::string without_advice(const std::string& err);

// Two chromosomes of 30 and 20 bases: chr1 position 10 is a lower-case 'g',
// 9 is 'A' and 11 is 'G'; chr2 is all 'T'.
inline constexpr char small_ref_fa[] = ">chr1\nACGTACGTAgGTACGTACGTACGTACGTAC\n>chr2\nTTTTTTTTTTTTTTTTTTTT\n";
// The @SQ lines of small_ref_fa.
inline constexpr char small_ref_sq[] = "@SQ\tSN:chr1\tLN:30\n@SQ\tSN:chr2\tLN:20\n";

// The bundled example (reference, candidate list, BAM files) in the source tree.
inline const std::string demo_dir = std::string(CORVEX_SOURCE_DIR) + "/examples/demo";

// The pieces of text between separators, as std::getline cuts them: an
// empty text gives none, and a separator at the very end adds no empty piece.
std::vector<std::string> split(const std::string& text, char sep);

// One SAM record with its line feed: no mate and no base qualities.
std::string sam_record(const std::string& name, int flag, int64_t pos, const std::string& cigar, const std::string& seq,
                       const std::string& chr = "chr1", int mapq = 60);

// One SAM record aligned without gaps: CIGAR <length of seq>M, mapping quality 60.
std::string ungapped_record(const std::string& name, int64_t pos, const std::string& seq,
                            const std::string& chr = "chr1", int flag = 0);

// The smallest run's inputs in folder dir: ref.fa (one chromosome c of 40
// bases, not yet indexed), the candidate list `list` (one site, c:5) and
// reads.sam (two reads over it).
void write_two_read_inputs(const std::string& dir);

// One jsam line with its line feed: the fields the reader uses (1 the name,
// 2 the flag, 3 the chromosome, 7 the SAM flag, 10 the sequence, 12 the
// blocks), placeholders in fields 4 to 6, 8, 9 and 11, "NM:i:0" in field 13
// and "*" in every field after it, up to `fields` fields in all (12 to 20).
std::string jsam_line(const std::string& name, const std::string& flag, const std::string& chr, const std::string& seq,
                      const std::string& blocks, int fields = 20, const std::string& sam_flag = "*");

// One generated alignment record: its chromosome (an index into the
// sample's), 0-based start and SAM line (without the line feed).
struct generated_record {
  int tid;
  int64_t pos;
  std::string line;
};
// A chromosome of a generated sample: its name and bases.
struct generated_chromosome {
  std::string name;
  std::string bases;
};
// Writes a generated sample into folder d: each file's records in
// coordinate order (records with one start keep the order given) as
// in<N>.bam, indexed when `indexed`; the chromosomes as ref.fa with its
// .fai; sites as sites.bed. Returns the BAM names. Needs samtools.
std::vector<std::string> write_generated_sample(const temp_dir& d, const std::vector<generated_chromosome>& chroms,
                                                const std::vector<std::vector<generated_record>>& files,
                                                const std::string& sites, bool indexed = false);

// n starts drawn uniformly from [lo, hi], sorted: the read starts of a
// generated coordinate-sorted file.
std::vector<int64_t> sorted_random_starts(std::mt19937& rng, int n, int64_t lo, int64_t hi);
// n bases, each drawn as "ACGT"[rng() % 4].
std::string random_bases(std::mt19937& rng, int n);

// Runs the corvex binary with args through the shell: with the file `piped`
// (if any) on its standard input through a pipe, and, when `unprivileged` and
// the tests run as root, as user and group 65534, since permissions do not
// stop the superuser.
run_result run_corvex_via_shell(const std::vector<std::string>& args, bool unprivileged, const std::string& piped = "");

// True when every named program answers `NAME --version` (the field tools
// that oracle tests call).
bool have_programs(std::initializer_list<const char*> names);
// True when /usr/bin/python3 imports pysam.
bool have_pysam();

// The number `samtools view -c OPTIONS` prints; throws std::runtime_error
// when samtools fails.
uint64_t samtools_count(const std::string& options);

// The site or the variant at chr:coor; throws std::runtime_error, which fails
// the test, when the run state has none.
site_t& site_at(run_state& rs, const std::string& chr, uint32_t coor);
const site_t& site_at(const run_state& rs, const std::string& chr, uint32_t coor);
snv_t& variant_at(run_state& rs, const std::string& chr, uint32_t coor, char strand);
const snv_t& variant_at(const run_state& rs, const std::string& chr, uint32_t coor, char strand);

}  // namespace corvex::test
