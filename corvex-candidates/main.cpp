// corvex-candidates: the candidate list for corvex from a VCF, a gene
// annotation and a known-SNP set. The work is in candidate_builder.
#include <getopt.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "candidate_builder.hpp"
#include "error.hpp"
#include "input_files.hpp"
#include "option_number.hpp"
#include "output_file.hpp"
#include "program_entry.hpp"
#include "version.hpp"

namespace {

// Printed to standard output with status 0 for --help, and to standard error with status 1 when
// the program is run without arguments.
const char usage_text[] =
    "\n"
    "Usage: corvex-candidates -v calls.vcf[.gz]|.bcf -a genes.gtf[.gz]|.gff3[.gz] [options] > list\n"
    "\n"
    "Writes corvex's candidate list (chr start end gene ifsnp strand): one line per SNV record and\n"
    "strand of the genes that contain it, gene Inte and strand # outside every gene.\n"
    "\n"
    "  -v, --vcf FILE          variants called on the sample (VCF, VCF.gz or BCF; \"-\": standard input)\n"
    "  -a, --annotation FILE   genes (GTF or GFF3, plain or gzip)\n"
    "  -k, --known FILE        known polymorphisms, bgzipped VCF or BCF with its index: ifsnp 1 where a\n"
    "                          record has the same position and REF\n"
    "  -f, --fasta-ref FILE    faidx-indexed reference: REF must equal its base\n"
    "  -o, --output FILE       the list [standard output]; BGZF-compressed when FILE ends in .gz\n"
    "      --match-alt         a known record must also share an ALT base\n"
    "      --unstranded        strand # on every line (one line per site)\n"
    "      --stranded          a site outside every gene on both strands (gene Inte, strands + and -):\n"
    "                          for corvex -s 1 or -s 2, where strand # gets no MI\n"
    "      --pass-only         drop records with a failed FILTER (PASS and . are kept)\n"
    "      --min-alt-reads N   keep records with at least N reads of ALT bases [0]\n"
    "      --min-alt-frac F    keep records whose ALT reads are at least F of all reads [0]\n"
    "      --sample NAME       whose FORMAT/AD to count [the first sample; in a file of one sample,\n"
    "                          else INFO/DP4 or INFO/AD]\n"
    "      --help, --version\n";

// The values start at 1000, above any character code, so in run's switch they cannot collide with
// the short option letters or with the '?' getopt_long returns for an error.
enum long_only {
  opt_match_alt = 1000,
  opt_unstranded,
  opt_stranded,
  opt_pass_only,
  opt_min_alt_reads,
  opt_min_alt_frac,
  opt_sample,
  opt_help,
  opt_version
};

// An option with a short form returns that letter, so both spellings reach the same case in run.
// The all-null entry ends the table; getopt_long would read past the array without it.
const option long_options[] = {
    {"vcf", required_argument, nullptr, 'v'},
    {"annotation", required_argument, nullptr, 'a'},
    {"known", required_argument, nullptr, 'k'},
    {"fasta-ref", required_argument, nullptr, 'f'},
    {"output", required_argument, nullptr, 'o'},
    {"match-alt", no_argument, nullptr, opt_match_alt},
    {"unstranded", no_argument, nullptr, opt_unstranded},
    {"stranded", no_argument, nullptr, opt_stranded},
    {"pass-only", no_argument, nullptr, opt_pass_only},
    {"min-alt-reads", required_argument, nullptr, opt_min_alt_reads},
    {"min-alt-frac", required_argument, nullptr, opt_min_alt_frac},
    {"sample", required_argument, nullptr, opt_sample},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// The option's value as a number in [lo, hi]; range names that range in the message.
template <class T>
T number(const char* option, const char* text, T lo, T hi, const char* range) {
  // An empty optional means the text was refused. The dereference below relies on fail not
  // returning.
  const std::optional<T> v = corvex::option_number<T>(text, lo, hi);
  if (!v) corvex::fail(1, "corvex-candidates: %s wants %s, not \"%s\"\n", option, range, text);
  return *v;
}

// Works in a fixed order: parse, check the options against each other, build the whole list in
// memory, write it, commit it, then report the summary. An option given twice keeps its last
// value, since each case simply assigns.
int run(int argc, char** argv) {
  corvex::candidate_options opt;
  std::optional<std::string> output;
  int c;
  opterr = 0;  // one line of our own instead of getopt's
  // corvex's --strand takes a strand mode: neither it nor another
  // abbreviation is taken for --stranded here.
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    // Without an '=' find gives npos and substr keeps the whole argument; "--strand=1" is cut to
    // "--strand", so both forms meet the test below.
    const std::string_view a(argv[i]), name = a.substr(0, a.find('='));
    // Refuses prefixes of 4 to 9 characters, "--st" to "--strande", which getopt_long would
    // otherwise complete to --stranded. The full word has 10 and passes; "--s" is left to
    // getopt_long, which finds it ambiguous with --sample.
    if (name.size() >= 4 && name.size() < std::strlen("--stranded") && std::string_view("--stranded").starts_with(name))
      corvex::fail(1, "corvex-candidates: unknown option, or one without its value: %s (see --help)\n", argv[i]);
  }
  while ((c = getopt_long(argc, argv, "v:a:k:f:o:", long_options, nullptr)) >= 0) {
    switch (c) {
      case 'v': opt.calls = optarg; break;
      case 'a': opt.annotation = optarg; break;
      case 'k': opt.known = optarg; break;
      case 'f': opt.reference = optarg; break;
      case 'o': output = optarg; break;
      case opt_match_alt: opt.match_alt = true; break;
      case opt_unstranded: opt.unstranded = true; break;
      case opt_stranded: opt.stranded = true; break;
      case opt_pass_only: opt.pass_only = true; break;
      case opt_min_alt_reads:
        // The type is spelled out because the bounds alone would deduce int, not int64_t.
        opt.min_alt_reads =
            number<int64_t>("--min-alt-reads", optarg, 0, INT32_MAX, "a whole number of reads, 0 or more");
        break;
      case opt_min_alt_frac:
        opt.min_alt_frac = number<double>("--min-alt-frac", optarg, 0.0, 1.0, "a fraction from 0 to 1");
        break;
      case opt_sample: opt.sample = optarg; break;
      // Returns at once, as --version does, so neither needs -v or -a and later options are not
      // parsed.
      case opt_help: std::fputs(usage_text, stdout); return 0;
      case opt_version: std::printf("corvex-candidates %s\n", corvex::program_version); return 0;
      default:
        corvex::fail(1, "corvex-candidates: unknown option, or one without its value: %s (see --help)\n",
                     argv[optind - 1]);
    }
  }
  // Asked before the checks for missing files, so that a bare call shows the whole usage and not
  // just the line about -v.
  if (argc <= 1) {
    std::fputs(usage_text, stderr);
    return 1;
  }
  // GNU getopt_long moves words that are not options behind the options, so the first stray one
  // stands at optind wherever it was typed.
  if (optind < argc) corvex::fail(1, "corvex-candidates: unexpected argument \"%s\"\n", argv[optind]);
  // An empty value, as in -v "", counts as not given; the same holds for -a below.
  if (opt.calls.empty()) corvex::fail(1, "corvex-candidates: no calls given; name the VCF with -v FILE\n");
  if (opt.annotation.empty())
    corvex::fail(1, "corvex-candidates: no annotation given; name the GTF or GFF3 with -a FILE\n");
  // Standard input can be read through only once, so the two inputs cannot share it.
  if (opt.calls == "-" && opt.annotation == "-")
    corvex::fail(1, "corvex-candidates: -v - and -a - both name standard input; give a file for one of them\n");
  if (opt.stranded && opt.unstranded)
    corvex::fail(1, "corvex-candidates: --stranded and --unstranded exclude each other\n");
  // Must come before the output_file is made, so that a path that is also an input is refused
  // before any output is begun. Standard output, named or by default, has no path to compare.
  if (output && *output != "-")
    corvex::refuse_output_over_input(*output, corvex::candidate_input_files(opt), "corvex-candidates");
  // Written beside its target and renamed when complete, as corvex's table.
  corvex::output_file out(output, corvex::format_for_name(output), "corvex-candidates");
  // The list is complete in memory before its first byte is written, so an exception from
  // build_candidates leaves no partial list in the output.
  std::string list;
  const corvex::candidate_summary s = corvex::build_candidates(opt, list);
  // The reason of a failed write is errno now: flushing again would find it gone.
  errno = 0;
  // An item size of 1 makes fwrite return bytes, so a short write shows; an empty list gives 0 ==
  // 0 and passes. The flush brings out errors the buffer would hide until after the commit. A
  // short fwrite skips the flush, which keeps its errno, and EIO stands in when errno was not set.
  if (std::fwrite(list.data(), 1, list.size(), out.stream()) != list.size() || std::fflush(out.stream()) != 0)
    corvex::fail(1, "corvex-candidates: failed to write %s: %s\n", out.name().c_str(),
                 std::strerror(errno ? errno : EIO));
  // Reached only after the whole list was written and flushed; an earlier failure leaves the
  // output uncommitted.
  out.commit(true);
  // Goes to standard error, so that it never mixes with a list on standard output.
  std::fputs(corvex::summary_text(opt, s).c_str(), stderr);
  return 0;
}

}  // namespace

// corvex-candidates writes its fatal messages as they stand; its warnings
// go through the message sink, which escapes them.
int main(int argc, char** argv) {
  return corvex::run_program("corvex-candidates", corvex::fatal_text::as_is, [&] { return run(argc, argv); });
}
