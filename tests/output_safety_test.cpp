// The table never destroys a file: not an input, not the previous table, not
// the target of a link, whatever stops the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace corvex {
namespace {

namespace fs = std::filesystem;
using test::demo_dir;
using test::read_file;
using test::run_corvex;
using test::run_shell;
using test::temp_dir;
using test::write_file;

using test::output_leftovers;

// A folder with a small BAM (and its index), its SAM, a reference, a list,
// a -b list and a jsam file and folder.
struct inputs {
  temp_dir dir;
  inputs() {
    test::write_two_read_inputs(dir.path());
    const auto made = run_shell("cd " + dir.path() +
                                " && samtools faidx ref.fa && samtools view -b -o reads.bam reads.sam"
                                " && samtools index reads.bam && echo " +
                                (dir / "reads.bam") + " > bams");
    if (made.status != 0) throw std::runtime_error(made.err);
    write_file(dir / "reads.jsam", "r1/1 0 c 0 0 0 0 0 0 ACGTACGTAC 0 1:10\n");
    fs::create_directory(dir / "jsams");
    write_file(dir / "jsams/a.jsam", "r1/1 0 c 0 0 0 0 0 0 ACGTACGTAC 0 1:10\n");
  }
};

TEST(OracleOutputSafety, AnOutputThatNamesAnInputIsRefusedAndNothingIsTouched) {
  inputs in;
  const auto& d = in.dir;
  fs::create_hard_link(d / "list", d / "list-hardlink");
  fs::create_symlink(d / "reads.bam", d / "bam-symlink");
  const std::vector<std::string> bam_run = {"-l", d / "list", "-f", d / "ref.fa", d / "reads.bam"};
  const std::vector<std::string> jsam_run = {"-l", d / "list", "-f", d / "ref.fa", "-j", d / "reads.jsam"};
  struct {
    std::vector<std::string> run;
    std::string output, input;  // -o, and the input it is
  } cases[] = {
      {bam_run, d / "list", d / "list"},
      {bam_run, d / "list-hardlink", d / "list"},
      {bam_run, d / "ref.fa", d / "ref.fa"},
      {bam_run, d / "ref.fa.fai", d / "ref.fa.fai"},
      {bam_run, d / "reads.bam", d / "reads.bam"},
      {bam_run, d / "bam-symlink", d / "reads.bam"},
      {bam_run, d / "reads.bam.bai", d / "reads.bam.bai"},
      {{"-l", d / "list", "-b", d / "bams"}, d / "bams", d / "bams"},
      {{"-l", d / "list", "-b", d / "bams"}, d / "reads.bam", d / "reads.bam"},
      {jsam_run, d / "reads.jsam", d / "reads.jsam"},
      {{"-l", d / "list", "-j", d / "jsams"}, d / "jsams/a.jsam", d / "jsams/a.jsam"},
  };
  for (const auto& c : cases) {
    const std::string before = read_file(c.input);
    std::vector<std::string> args = c.run;
    args.insert(args.end(), {"-o", c.output});
    const auto r = run_corvex(args);
    EXPECT_EQ(1, r.status) << c.output;
    EXPECT_NE(std::string::npos, r.err.find("corvex: the output " + c.output + " is the input ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("; refusing to write over it\n")) << r.err;
    EXPECT_EQ(before, read_file(c.input)) << c.output;
    EXPECT_TRUE(output_leftovers(d.path()).empty());
  }
  EXPECT_TRUE(fs::is_symlink(d / "bam-symlink"));
  // Standard output may be the same file as an input only by the user's own redirection.
  EXPECT_EQ(0, run_corvex({"-l", d / "list", "-f", d / "ref.fa", d / "reads.bam", "-o", "/dev/null"}).status);
}

TEST(OracleOutputSafety, TheSameAlignmentFileTwiceIsRefused) {
  inputs in;
  const auto& d = in.dir;
  fs::create_hard_link(d / "reads.bam", d / "again.bam");
  write_file(d / "bams2", d / "reads.bam\n" + d / "again.bam\n");
  for (const auto& args : {std::vector<std::string>{"-l", d / "list", d / "reads.bam", d / "reads.bam"},
                           std::vector<std::string>{"-l", d / "list", d / "reads.bam", d / "again.bam"},
                           std::vector<std::string>{"-l", d / "list", "-b", d / "bams2"}}) {
    const auto r = run_corvex(args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(" are the same file; its reads would be counted twice\n")) << r.err;
  }
}

// A failed run leaves the previous table; a completed one replaces it whole,
// through a symbolic link, keeping the link and the file's mode.
TEST(OracleOutputSafety, TheTableReplacesTheTargetOnlyWhenComplete) {
  inputs in;
  const auto& d = in.dir;
  const std::vector<std::string> run = {"-l", d / "list", "-f", d / "ref.fa", d / "reads.bam"};
  const std::string table = run_corvex(run).out;
  ASSERT_FALSE(table.empty());

  write_file(d / "old.tsv", "yesterday's table\n");
  chmod((d / "old.tsv").c_str(), 0640);
  auto failed = run_corvex({"-l", d / "missing-list", d / "reads.bam", "-o", d / "old.tsv"});
  EXPECT_EQ(1, failed.status);
  EXPECT_EQ("yesterday's table\n", read_file(d / "old.tsv"));

  fs::create_directory(d / "results");
  write_file(d / "results/real.tsv", "old\n");
  fs::create_symlink("results/real.tsv", d / "link.tsv");  // relative, as users make them
  std::vector<std::string> args = run;
  args.insert(args.end(), {"-o", d / "link.tsv"});
  EXPECT_EQ(0, run_corvex(args).status);
  EXPECT_TRUE(fs::is_symlink(d / "link.tsv"));
  EXPECT_EQ(table, read_file(d / "results/real.tsv"));
  EXPECT_TRUE(output_leftovers(d / "results").empty());
  EXPECT_TRUE(output_leftovers(d.path()).empty());

  args = run;
  args.insert(args.end(), {"-o", d / "old.tsv"});
  EXPECT_EQ(0, run_corvex(args).status);
  EXPECT_EQ(table, read_file(d / "old.tsv"));
  struct stat st;
  ASSERT_EQ(0, stat((d / "old.tsv").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);

  // "-" is standard output, as "-l -" is standard input.
  args = run;
  args.insert(args.end(), {"-o", "-"});
  const auto dash = run_corvex(args);
  EXPECT_EQ(0, dash.status);
  EXPECT_EQ(table, dash.out);
  EXPECT_FALSE(fs::exists("-"));
}

TEST(OracleOutputSafety, ClosedStandardStreamsAndThreadCounts) {
  inputs in;
  const auto& d = in.dir;
  const std::string cmd = std::string(CORVEX_BIN) + " -l " + (d / "list") + " " + (d / "reads.bam");
  // With standard error closed, no message may land in the table.
  ASSERT_EQ(0, run_shell(cmd + " -o " + (d / "t.tsv") + " 2>&-").status);
  EXPECT_EQ(run_corvex({"-l", d / "list", d / "reads.bam"}).out, read_file(d / "t.tsv"));
  const auto closed_out = run_shell(cmd + " >&-");
  EXPECT_EQ(1, closed_out.status);
  EXPECT_EQ("corvex: standard output is closed; name a file for the table with -o\n", closed_out.err);
  const auto many = run_corvex({"-@", "100000", "-l", d / "list", d / "reads.bam"});
  EXPECT_EQ(0, many.status) << many.err;
  EXPECT_NE(std::string::npos,
            many.err.find("corvex: -@ 100000 is more than the 128 decoding threads allowed; using 128\n"));
}

// The table and the facts of one run are put in place together: when either
// cannot be written, both targets keep their previous files, and the message
// names the one that failed.
TEST(OutputSafety, TheTableAndTheFactsAreCommittedTogether) {
  temp_dir d;
  write_file(d / "list", "c 1 2 G 1 +\n");
  write_file(d / "reads.jsam", "r1/1 0 c 0 0 0 0 0 0 ACGTACGTAC 0 1:10\n");
  struct {
    std::string table, facts, message;  // -o, --stats, the last line of standard error
  } cases[] = {
      {d / "t.tsv", "/dev/full", "error:failed to write the run's facts to /dev/full: No space left on device\n"},
      {"/dev/full", d / "s.json", "error:failed to write the result table to /dev/full: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table + " " + c.facts);
    write_file(d / "t.tsv", "old table\n");
    write_file(d / "s.json", "old facts\n");
    const auto r = run_corvex({"-l", d / "list", "-j", d / "reads.jsam", "-o", c.table, "--stats", c.facts});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(c.message, r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1));
    EXPECT_EQ("old table\n", read_file(d / "t.tsv"));
    EXPECT_EQ("old facts\n", read_file(d / "s.json"));
    EXPECT_TRUE(output_leftovers(d.path()).empty());
  }
}

// Runs stopped by SIGINT at random moments: each leaves either the previous
// table and facts or the complete new pair, never a mix, and no temporary.
TEST(OutputSafety, InterruptedRunsLeaveTheOldFilesOrTheWholeNewOnes) {
  temp_dir d;
  const std::string target = d / "table.tsv", facts = d / "facts.json";
  const std::vector<std::string> run = {
      "-s",   "2",       "-l", demo_dir + "/candidates.txt", "-f", demo_dir + "/ref.fa", demo_dir + "/sample.bam", "-o",
      target, "--stats", facts};
  ASSERT_EQ(0, run_corvex(run).status);
  const std::string table = read_file(target), new_facts = read_file(facts);
  ASSERT_GT(table.size(), 10000u);
  std::mt19937 rng(11);
  int old_kept = 0, replaced = 0;
  for (int round = 0; round < 30; ++round) {
    const std::string old_table = "old " + std::to_string(round) + "\n", old_facts = "old facts\n";
    write_file(target, old_table);
    write_file(facts, old_facts);
    const pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stderr);
      std::vector<std::string> args = run;
      args.insert(args.begin(), CORVEX_BIN);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    usleep(std::uniform_int_distribution<useconds_t>(0, 150000)(rng));
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string now = read_file(target), now_facts = read_file(facts);
    if (now == table) {
      EXPECT_EQ(new_facts, now_facts) << "round " << round;
      ++replaced;
    } else {
      EXPECT_EQ(old_table, now) << "round " << round;
      EXPECT_EQ(old_facts, now_facts) << "round " << round;
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "round " << round;
      ++old_kept;
    }
    EXPECT_TRUE(output_leftovers(d.path()).empty()) << "round " << round;
  }
  std::printf("%d runs stopped before the rename, %d completed\n", old_kept, replaced);
}

}  // namespace
}  // namespace corvex
