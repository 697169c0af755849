#include "cli.hpp"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "allelic.hpp"
#include "candidates.hpp"
#include "error.hpp"
#include "jsam.hpp"
#include "input_files.hpp"
#include "mutual_info.hpp"
#include "output_file.hpp"
#include "pairs.hpp"
#include "pileup.hpp"
#include "report.hpp"
#include "run_facts.hpp"
#include "run_state.hpp"

#ifndef CORVEX_VERSION
#define CORVEX_VERSION "0.0.0"
#endif

namespace corvex {

const char usage_text[] =
    "\n"
    "Usage: corvex [options] in1.bam [in2.bam [...]]\n"
    "\n"
    "Input options:\n"
    "  -f, --fasta-ref  FILE         faidx indexed reference sequence file\n"
    "  -l, --positions  FILE         skip unlisted positions (chr pos) or regions (BED)\n"
    "  -o, --output     FILE         write output to FILE [standard output]\n"
    "  -j, --jsam       FILE/FOLDER  read jsam file, multiple files are separated by \",\"\n"
    "  -m, --min        INT          minimal reads [5]\n"
    "  -p, --paired-end INT          1:paired-end; 0:single-end [1]\n"
    "  -s, --strand     INT          0:non strand specific; 1:read (first read for paired-end) is from sense strand; "
    "2:read(first read for paired-end) is from anti-sense strand [0]\n";

namespace {

enum long_only { opt_help = 1000, opt_version, opt_stats, opt_engine };

const option long_options[] = {
    {"fasta-ref", required_argument, nullptr, 'f'},
    {"positions", required_argument, nullptr, 'l'},
    {"output", required_argument, nullptr, 'o'},
    {"jsam", required_argument, nullptr, 'j'},
    {"bam-list", required_argument, nullptr, 'b'},
    {"max-depth", required_argument, nullptr, 'd'},
    {"min-MQ", required_argument, nullptr, 'q'},
    {"min-mq", required_argument, nullptr, 'q'},
    {"min-BQ", required_argument, nullptr, 'Q'},
    {"min-bq", required_argument, nullptr, 'Q'},
    {"ignore-overlaps", no_argument, nullptr, 'x'},
    {"min", required_argument, nullptr, 'm'},
    {"paired-end", required_argument, nullptr, 'p'},
    {"strand", required_argument, nullptr, 's'},
    {"threads", required_argument, nullptr, '@'},
    {"stats", required_argument, nullptr, opt_stats},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {"engine", required_argument, nullptr, opt_engine},
    {nullptr, 0, nullptr, 0},
};

// More decoding threads than this are not started: beyond it they only cost
// memory.
constexpr int max_threads = 128;

}  // namespace

int parse_options(int argc, char** argv, run_state& rs) {
  run_settings& s = rs.settings;
  optind = 0;  // a fresh scan, also when a test parses several command lines
  int c;
  while ((c = getopt_long(argc, argv, "m:o:p:s:j:b:d:f:l:q:Q:x@:", long_options, nullptr)) >= 0) {
    switch (c) {
      case 'f': s.fasta_ref = optarg; break;
      case 'l': s.positions = optarg; break;
      case 'o': s.output = optarg; break;
      case 'j': s.jsam = optarg; break;
      case 'b': s.bam_list = optarg; break;
      case 'm': rs.MIN_NUM = std::atoi(optarg); break;
      case 'p': rs.PAIR = std::atoi(optarg); break;
      case 's': rs.STR = std::atoi(optarg); break;
      case 'd': s.max_depth = std::atoi(optarg); s.depth_or_quality_given = true; break;
      case 'q': s.min_mq = std::atoi(optarg); s.depth_or_quality_given = true; break;
      case 'Q': s.min_bq = std::atoi(optarg); s.depth_or_quality_given = true; break;
      case '@': s.threads = std::max(0, std::atoi(optarg)); break;
      case opt_stats: s.stats = optarg; break;
      case opt_engine:
        // The pile-up engine is the reference the streaming scan is checked against.
        if (std::strcmp(optarg, "pileup") != 0 && std::strcmp(optarg, "stream") != 0)
          fail(1, "corvex: --engine must be pileup or stream, not \"%s\"\n", optarg);
        s.pileup_engine = std::strcmp(optarg, "pileup") == 0;
        break;
      case opt_help: std::fputs(usage_text, stderr); return 0;
      case opt_version: std::printf("corvex %s\n", CORVEX_VERSION); return 0;
      default: std::fprintf(stderr, "Invalid option: '%c'\n", c); return 1;
    }
  }
  if (argc <= 1) {
    std::fputs(usage_text, stderr);
    return 1;
  }
  for (int i = optind; i < argc; ++i) s.files.emplace_back(argv[i]);
  return -1;
}

int run(int argc, char** argv, run_state& rs) {
  const bool stdout_closed = reopen_closed_standard_streams();
  if (const int status = parse_options(argc, argv, rs); status >= 0) return status;
  run_settings& s = rs.settings;
  if (!s.positions) fail(1, "corvex: no candidate list given; name it with -l FILE (\"-\" for standard input)\n");
  if (s.threads > max_threads) {
    warn("corvex: -@ %d is more than the %d decoding threads allowed; using %d\n", s.threads, max_threads,
         max_threads);
    s.threads = max_threads;
  }
  const bool to_stdout = !s.output || *s.output == "-";
  if (stdout_closed && to_stdout)
    fail(1, "corvex: standard output is closed; name a file for the table with -o\n");
  const std::vector<std::string> alignments =
      s.jsam ? std::vector<std::string>{} : s.bam_list ? read_file_list(*s.bam_list) : s.files;
  refuse_repeated_inputs(alignments);
  if (s.stats && (*s.stats == "-" || s.stats == s.output))
    fail(1, "corvex: --stats needs a file of its own; standard output and -o hold the table\n");
  if (!to_stdout || s.stats) {
    const std::vector<std::string> inputs = run_input_files(s, alignments);
    if (!to_stdout) refuse_output_over_input(*s.output, inputs);
    if (s.stats) refuse_output_over_input(*s.stats, inputs);
  }
  output_file out(s.output);
  std::optional<output_file> stats_out;
  if (s.stats) stats_out.emplace(s.stats);

  if (s.jsam) {
    bed_read(rs, *s.positions);
    CX_jsam_read(rs, *s.jsam, s.fasta_ref);
  } else {
    if (s.depth_or_quality_given)
      warn("corvex: -d, -q and -Q are accepted for compatibility and have no effect\n");
    pileup_config_t conf;
    CX_mpileup_init(rs, conf);
    rs.facts.alignments = alignments;
    mpileup(rs, conf, alignments);
  }
  CX_ss_count(rs);
  CX_MI_cal_m(rs);
  CX_allelic_ratio(rs);
  const bool facts_written =
      !stats_out || write_run_facts(rs, std::vector<std::string>(argv, argv + argc), stats_out->stream());
  out.commit(CX_print_snvs(rs, out.stream()));
  if (stats_out) stats_out->commit(facts_written);
  return 0;
}

}  // namespace corvex
