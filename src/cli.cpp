/*
 * Turns a command line into settings and drives one run from input files to result table.
 * Abbreviated long options are first spelled out in argv, then getopt_long fills rs and its
 * settings, and a status of 0 or more ends the run there. After that the inputs and output names
 * are checked, evidence is gathered from either jsam or alignment files, and both routes meet
 * again at the pair stage. The stages hand their results on through rs, so their order is fixed:
 * candidate sites, evidence, pair counts, mutual information, allelic ratios, output. The outputs
 * are committed only at the very end.
 */
#include "cli.hpp"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bam_evidence.hpp"
#include "bam_list.hpp"
#include "candidates.hpp"
#include "error.hpp"
#include "input_files.hpp"
#include "jsam.hpp"
#include "library_checks.hpp"
#include "option_number.hpp"
#include "output_file.hpp"
#include "reference.hpp"
#include "region_option.hpp"
#include "result_table.hpp"
#include "run_facts.hpp"
#include "run_state.hpp"
#include "stats_allelic.hpp"
#include "stats_mutual_info.hpp"
#include "stats_pairs.hpp"
#include "version.hpp"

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

const char help_extra_text[] =
    "\n"
    "Filters (alignment files only):\n"
    "  --min-mapping-quality INT    skip reads below this mapping quality [0]\n"
    "  --min-base-quality    INT    skip bases below this base quality [0]\n"
    "  --max-depth-per-file  INT    reads per file and position the pile-up keeps; 0: no limit [250]\n"
    "  --skip-supplementary         skip supplementary alignments (flag 0x800; on jsam input, field 7)\n"
    "  -r, --region  CHR[:BEG[-END]]  gather evidence in this region only (1-based, inclusive; repeatable)\n"
    "\n"
    "Scoring:\n"
    "  --min-partner-alt     INT    score a pair only when both sites show INT reads of a second base [0: every "
    "pair]\n"
    "\n"
    "Other options:\n"
    "  -b, --bam-list   FILE         read the alignment files named in FILE, one a line\n"
    "  -@, --threads    INT          extra threads: decoding, jsam reading, the pair and MI stages, ranges of indexed "
    "files [0]\n"
    "      --stats      FILE         write the run's facts to FILE as one JSON object\n"
    "  -d, -q, -Q       INT          accepted for compatibility, no effect\n"
    "      --engine     pileup       a check: scan through htslib's pile-up engine (same table, slower)\n"
    "  -h, --help                    this text, on standard output\n"
    "      --version                 the version\n"
    "\n"
    "Inputs: coordinate-sorted SAM, BAM or CRAM (no index needed; -f for CRAM), or jsam (-j).\n"
    "The candidate list (-l) is required, plain or gzip (\"-\": standard input), one site a line:\n"
    "  chr start end gene ifsnp strand   (end: the 1-based position, start: end - 1;\n"
    "  ifsnp 1: a known polymorphism; strand +, -, or #: the reads of both strands).\n"
    "-s by library kit: 2 for dUTP and most Illumina stranded kits (read 1 antisense),\n"
    "  1 for ligation (directional) kits (read 1 sense), 0 for unstranded libraries.\n"
    "-m counts reads per pair of sites: a pair that fewer reads cover together gets no MI.\n"
    "-o NAME.gz writes the table as BGZF.\n"
    "\n"
    "Companions: corvex-candidates makes the list from a VCF, a GTF and known SNPs;\n"
    "corvex-report turns the table into editing candidates, a summary and a figure;\n"
    "the cohort workflow (workflow/Snakefile; installed in share/corvex/workflow) runs\n"
    "every sample of a sheet and merges their tables.\n";

namespace {

// Values start at 1000, above the code of any option letter, so getopt_long's return value tells a
// long-only option from a short one in the same switch.
enum long_only {
  opt_help = 1000,
  opt_version,
  opt_stats,
  opt_min_mapping_quality,
  opt_min_base_quality,
  opt_max_depth_per_file,
  opt_engine,
  opt_skip_supplementary,
  opt_min_partner_alt
};

// A colon after a letter means that the option takes an argument. expand_abbreviations reads this
// string too, so a letter added here is handled in both places.
const char short_options[] = "m:o:p:s:j:b:d:f:l:q:Q:x@:hr:";

// The order of the entries matters: resolve_long searches only the first first_later_option of
// them to learn what an abbreviation used to mean. A new name therefore belongs after the note
// below, and entries must not move across it.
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
    // Names added later than the ones above: an abbreviation that named one
    // of those alone keeps naming it (see expand_abbreviations).
    {"min-mapping-quality", required_argument, nullptr, opt_min_mapping_quality},
    {"min-base-quality", required_argument, nullptr, opt_min_base_quality},
    {"max-depth-per-file", required_argument, nullptr, opt_max_depth_per_file},
    {"region", required_argument, nullptr, 'r'},
    {"engine", required_argument, nullptr, opt_engine},
    {"skip-supplementary", no_argument, nullptr, opt_skip_supplementary},
    {"min-partner-alt", required_argument, nullptr, opt_min_partner_alt},
    {nullptr, 0, nullptr, 0},
};
// The all-zero entry that ends the table for getopt_long is not counted.
constexpr size_t all_options = sizeof long_options / sizeof long_options[0] - 1;
// The 7 is the number of entries below the note in the table and must grow with each name added
// there. With 25 names in all, the earlier ones are entries 0 to 17.
constexpr size_t first_later_option = all_options - 7;

// More decoding threads than this are not started: beyond it they only cost
// memory.
constexpr int max_threads = 128;

// The long option an abbreviation names among the first `count` entries, if
// it names exactly one option there; an exact name wins.
const option* resolve_long(std::string_view name, size_t count) {
  const option* found = nullptr;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view full = long_options[i].name;
    if (full == name) return &long_options[i];
    if (full.substr(0, name.size()) != name) continue;
    // Two names with the same val are spellings of one option, as min-MQ and min-mq both give 'q',
    // so they do not make an abbreviation ambiguous. Names with different vals do, and the result
    // is then null.
    if (found && found->val != long_options[i].val) return nullptr;
    if (!found) found = &long_options[i];
  }
  return found;
}

// Spells out, in argv, every abbreviation that named one option before the
// later names existed and would now be ambiguous ("--max" was --max-depth),
// so that command lines written then keep working. storage holds the texts.
void expand_abbreviations(int argc, char** argv, std::vector<std::string>& storage) {
  // Room for one text per argument is set aside up front, because argv is pointed into these
  // strings. If the vector grew and moved them, pointers stored earlier would dangle.
  storage.reserve(static_cast<size_t>(argc));
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Words after a bare "--" are operands, even when they begin with dashes, and stay as typed.
    if (arg == "--") return;
    if (arg.size() > 2 && arg.substr(0, 2) == "--") {
      const size_t eq = arg.find('=');
      // The name is what stands between the dashes and a possible '='. For "--max=9", eq is 5 and
      // the name is "max".
      const std::string_view name = arg.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      const option* now = resolve_long(name, all_options);
      const option* then = resolve_long(name, first_later_option);
      // Only a name that is unclear now but was clear among the earlier entries is rewritten.
      // "max" fits both max-depth and max-depth-per-file today but only max-depth before, so
      // "--max=9" becomes "--max-depth=9", the tail being copied from the '=' on.
      if (!now && then) {
        storage.push_back("--" + std::string(then->name) + std::string(arg.substr(name.size() + 2)));
        argv[i] = storage.back().data();
        now = then;
      }
      // Stepping over a separate argument keeps a value from being taken for an option: in
      // "--output --max" the second word is a file name and must not be rewritten.
      if (now && now->has_arg == required_argument && eq == std::string_view::npos) ++i;  // its argument
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Letters can be bundled, so the word is walked up to the first letter that takes an
      // argument. In "-hm5" the h is passed, and m claims the rest of the word; in "-m 5" the m is
      // last, so the next word is skipped.
      for (size_t k = 1; k < arg.size(); ++k) {
        const char* letter = std::strchr(short_options, arg[k]);
        if (letter && letter[1] == ':') {
          if (k + 1 == arg.size()) ++i;  // the argument is the next word
          break;
        }
      }
    }
  }
}

// Reads a numeric option; false (after one line naming the option and what
// it takes) when the value is not one of them.
bool read_count(const char* option_name, const char* accepted, const char* text, int32_t lowest, int32_t highest,
                int32_t* out) {
  // The target is written only on success, so a rejected value leaves the default or an earlier
  // setting in place.
  if (const std::optional<int32_t> v = option_count(text, lowest, highest)) {
    *out = *v;
    return true;
  }
  warn("corvex: %s takes %s, not \"%s\"\n", option_name, accepted, text);
  return false;
}

}  // namespace

// Options take effect in the order given: a repeated single-value option keeps its last value,
// while each -r adds a region. The first value that is refused ends the parse with status 1, and
// what was stored before it stays in rs.
int parse_options(int argc, char** argv, run_state& rs) {
  run_settings& s = rs.settings;
  std::vector<std::string> expanded;
  expand_abbreviations(argc, argv, expanded);
  optind = 0;  // a fresh scan, also when a test parses several command lines
  const char* const whole_number = "a whole number from 0 up";
  int c;
  while ((c = getopt_long(argc, argv, short_options, long_options, nullptr)) >= 0) {
    bool ok = true;
    switch (c) {
      case 'f': s.fasta_ref = optarg; break;
      case 'l': s.positions = optarg; break;
      case 'o': s.output = optarg; break;
      case 'j': s.jsam = optarg; break;
      case 'b': s.bam_list = optarg; break;
      case 'm': ok = read_count("-m", "a whole number of reads from 0 up", optarg, 0, INT32_MAX, &rs.MIN_NUM); break;
      case 'p': ok = read_count("-p", "1 (paired-end) or 0 (single-end)", optarg, 0, 1, &rs.PAIR); break;
      case 's':
        ok = read_count("-s",
                        "0 (not strand specific), 1 (read 1 from the sense strand) or 2 (read 1 from the antisense "
                        "strand)",
                        optarg, 0, 2, &rs.STR);
        break;
      // These arguments are not even checked, so "-d abc" is accepted; the flag only leads to a
      // notice later, on the alignment route.
      case 'd':
      case 'q':
      case 'Q': s.depth_or_quality_given = true; break;  // their values have no effect
      case '@': ok = read_count("-@", "a whole number of threads from 0 up", optarg, 0, INT32_MAX, &s.threads); break;
      case opt_stats: s.stats = optarg; break;
      case opt_engine:
        // The pile-up engine is the reference the streaming scan is checked against.
        if (std::strcmp(optarg, "pileup") != 0 && std::strcmp(optarg, "stream") != 0) {
          warn("corvex: --engine must be pileup or stream, not \"%s\"\n", optarg);
          ok = false;
        }
        s.pileup_engine = std::strcmp(optarg, "pileup") == 0;
        break;
      case opt_min_mapping_quality:
        ok = read_count("--min-mapping-quality", whole_number, optarg, 0, INT32_MAX, &s.min_mapping_quality);
        // The name is noted whatever the value, 0 included, so that run can list the options that
        // do nothing on jsam input.
        s.quality_options_given.emplace_back("--min-mapping-quality");
        break;
      case opt_min_base_quality:
        ok = read_count("--min-base-quality", whole_number, optarg, 0, INT32_MAX, &s.min_base_quality);
        s.quality_options_given.emplace_back("--min-base-quality");
        break;
      case opt_max_depth_per_file:
        ok = read_count("--max-depth-per-file", "a whole number of reads from 0 up (0: no limit)", optarg, 0, INT32_MAX,
                        &s.max_depth_per_file);
        s.quality_options_given.emplace_back("--max-depth-per-file");
        break;
      case opt_skip_supplementary: s.skip_supplementary = true; break;
      case opt_min_partner_alt:
        ok = read_count("--min-partner-alt", "a whole number of reads from 0 up (0: every pair)", optarg, 0, INT32_MAX,
                        &s.min_partner_alt);
        break;
      case 'r':
        // The region is declared in the if itself, so it lives just long enough to be parsed and
        // moved into the list.
        if (region_option_t r; parse_region_option(optarg, &r)) {
          s.regions.push_back(std::move(r));
        } else {
          warn("corvex: -r takes a region chr:beg-end (1-based, inclusive), chr:beg or chr, not \"%s\"\n", optarg);
          ok = false;
        }
        break;
      case 'h':
      case opt_help:
        std::fputs(usage_text, stdout);
        std::fputs(help_extra_text, stdout);
        return 0;
      case opt_version: std::printf("corvex %s\n", program_version); return 0;
      // For an unknown option or a lacking argument getopt_long returns '?', and that is then the
      // character shown.
      default: warn("Invalid option: '%c'\n", c); return 1;
    }
    if (!ok) return 1;
  }
  // Reached only when no option ended the parse, so this prints the short usage for a bare command
  // and counts it as an error. A command with options but no files goes on, and run decides what
  // is absent.
  if (argc <= 1) {
    std::fputs(usage_text, stderr);
    return 1;
  }
  // GNU getopt_long moves the operands behind the options, so files named before or between
  // options are collected here as well.
  for (int i = optind; i < argc; ++i) s.files.emplace_back(argv[i]);
  return -1;
}

int run(int argc, char** argv, run_state& rs) {
  // Comes before anything opens a file. POSIX hands out the lowest free descriptor, so with
  // standard output closed the next file opened could become descriptor 1 and receive what is
  // printed.
  const bool stdout_closed = reopen_closed_standard_streams();
  if (const int status = parse_options(argc, argv, rs); status >= 0) return status;
  run_settings& s = rs.settings;
  // Being set is enough to switch this on, even with an empty value.
  s.timing = std::getenv("CORVEX_TIMING") != nullptr;
  if (const char* dump = std::getenv("CORVEX_PAIR_DUMP")) s.pair_dump = dump;
  if (!s.positions) fail(1, "corvex: no candidate list given; name it with -l FILE (\"-\" for standard input)\n");
  // Too many threads is not an error: -@ 500 prints a warning and runs with 128.
  if (s.threads > max_threads) {
    warn("corvex: -@ %d is more than the %d decoding threads allowed; using %d\n", s.threads, max_threads, max_threads);
    s.threads = max_threads;
  }
  const bool to_stdout = !s.output || *s.output == "-";
  if (stdout_closed && to_stdout) fail(1, "corvex: standard output is closed; name a file for the table with -o\n");
  // A jsam input outranks a list file, which outranks the operands. With -j the list stays empty,
  // and with -b the operands do not enter it.
  const std::vector<std::string> alignments = s.jsam       ? std::vector<std::string>{}
                                              : s.bam_list ? read_file_list(*s.bam_list)
                                                           : s.files;
  const run_inputs inputs = gather_run_inputs(s, alignments);
  refuse_repeated_inputs(s.jsam ? inputs.jsam_files() : alignments);
  if (s.stats && (*s.stats == "-" || s.stats == s.output))
    fail(1, "corvex: --stats needs a file of its own; standard output and -o hold the table\n");
  // These refusals stand before the output objects are made, so a name that is also an input stops
  // the run first. The full input list is built only when there is a named output to compare with
  // it.
  if (!to_stdout || s.stats) {
    const std::vector<std::string> files = inputs.files();
    if (!to_stdout) refuse_output_over_input(*s.output, files);
    if (s.stats) refuse_output_over_input(*s.stats, files);
  }
  output_file out(s.output, format_for_name(s.output));
  std::optional<output_file> stats_out;
  if (s.stats) stats_out.emplace(s.stats, output_format::plain, nullptr, "the run's facts");

  // Stays empty on the jsam route and when read_table_route is set. The pairing stage tests it to
  // choose between finishing the counts made during the scan and building them from the stored
  // reads with CX_ss_count.
  std::optional<pair_stream> pairs;  // the pair stage fed during the scan
  if (s.jsam) {
    if (!s.quality_options_given.empty()) {
      std::string names;
      // An option given twice is listed once. The substring test is enough because none of the
      // three possible names contains another.
      for (const std::string& n : s.quality_options_given)
        if (names.find(n) == std::string::npos) names += (names.empty() ? "" : ", ") + n;
      warn("corvex: %s: no effect on jsam input, which holds no qualities and no pile-up\n", names.c_str());
    }
    // The region index that bed_read returns is dropped on this route; only the tables it fills in
    // rs are used.
    in_stage("reading the candidate list", [&] { bed_read(rs, *s.positions); });  // into the site tables
    // Has to follow the candidate list, since the chromosomes known to rs are what the -r regions
    // are checked against. The last argument is one known name, or an empty text when the list
    // gave none.
    check_region_chromosomes(
        s.regions, [&](const std::string& c) { return rs.chroms.find(c) != no_id; },
        "the candidate list " + *s.positions, rs.chroms.size() > 0 ? rs.chroms.name(0) : "");
    if (s.fasta_ref)
      in_stage("reading the reference", [&] {
        open_reference(*s.fasta_ref);
        check_reference_layout(*s.fasta_ref, rs);
      });
    // jsam evidence, then every site summarised
    rs.facts.jsam = inputs.jsam_names();
    in_stage("reading the jsam input", [&] { CX_jsam_read(rs, inputs.jsam, s.fasta_ref); });
  } else {
    if (s.depth_or_quality_given)
      warn(
          "corvex: -d, -q and -Q are accepted for compatibility and have no effect; to filter, use "
          "--max-depth-per-file, --min-mapping-quality and --min-base-quality\n");
    // Filled by the init call below and then used by the scan, so the two calls must keep this
    // order.
    pileup_config_t conf;
    // pile-up settings, the reference and the candidate list
    in_stage("reading the candidate list and the reference", [&] { CX_mpileup_init(rs, conf); });
    rs.facts.alignments = alignments;
    // the scan: evidence at every candidate site, each read's pairs counted
    // once the scan is past it (or the reads kept for the pair stage)
    in_stage("reading the alignments", [&] {
      if (!s.read_table_route) pairs.emplace(rs, pair_workers(rs));
      mpileup(rs, conf, alignments, pairs);
    });
  }
  in_stage("pairing the sites of every read", [&] {
    check_library(rs);
    // reads to site pairs and their joint counts
    if (pairs)
      pairs->finish();
    else
      CX_ss_count(rs);
    if (s.pair_dump) write_pair_dump(rs, *s.pair_dump);
  });
  // MI of each pair, its background and every variant's p-value
  in_stage("computing mutual information", [&] { CX_MI_cal_m(rs); });
  in_stage("computing allelic ratios", [&] { CX_allelic_ratio(rs); });
  // Without --stats the facts count as written. Both outputs are written in full before either is
  // committed, so each result is known by then.
  const bool facts_written = !stats_out || in_stage("writing the run's facts", [&] {
    return write_run_facts(rs, std::vector<std::string>(argv, argv + argc), stats_out->stream());
  });
  const bool table_written = in_stage("writing the result table", [&] { return CX_print_snvs(rs, out.stream()); });
  // The flags stand in the same order as the outputs: table first, facts second.
  if (stats_out)
    output_file::commit_together({&out, &*stats_out}, {table_written, facts_written});
  else
    out.commit(table_written);
  return 0;
}

}  // namespace corvex
