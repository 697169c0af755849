/*
 * Puts the shared test helpers to work: temporary folders, child processes, text inputs and
 * lookups in a run state. Program runs end in run_argv, which gives the child plain files in a
 * temp_dir as its three standard streams and reads them back once it has exited. Shell lines go
 * the same way through run_shell, and the samtools helpers and the tool probes build on that.
 * Setup that fails mostly throws std::runtime_error, so a test stops there instead of running on
 * incomplete input.
 */
#include "fixtures.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "run_state.hpp"

namespace corvex::test {

temp_dir::temp_dir() {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string; the
  // finished name is in tmpl afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvex-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

temp_dir::~temp_dir() {
  // The error_code overloads keep the destructor from throwing. Permissions are added to an entry
  // before increment steps into it, so a folder left without read or search rights can still be
  // entered.
  std::error_code ec;
  // Tests may leave read-only or unreadable entries behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> output_leftovers(const std::string& folder) {
  std::vector<std::string> found;
  // Looks at direct entries, not subfolders, and in no particular order; a folder that cannot be
  // opened throws.
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().find(".corvex-") != std::string::npos) found.push_back(e.path());
  return found;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields an empty string, the same as an empty file, so callers
  // cannot tell the two apart here.
  s << f.rdbuf();
  return s.str();
}

namespace {

run_result run_argv(const std::vector<std::string>& argv, const std::string& stdin_bytes) {
  // Files rather than pipes: the child can write any amount to both outputs without blocking on a
  // reader. The folder goes when this function returns, after both outputs have been copied into
  // the result.
  temp_dir io;
  const std::string in = io / "in", out = io / "out", err = io / "err";
  write_file(in, stdin_bytes);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fi = open(in.c_str(), O_RDONLY);
    const int fo = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int fe = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fi, 0);
    dup2(fo, 1);
    dup2(fe, 2);
    // execvp wants a null-terminated array of char*; the pointers borrow from argv, which outlives
    // the call.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached when execvp fails; 127 is the shell's status for a command not found. _exit skips
    // the exit handlers and stdio flushing inherited from the test process, which would otherwise
    // run a second time in the child.
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  run_result r;
  // Death by a signal is reported as a shell does: signal 11 gives 128 + 11 = 139.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_file(out);
  r.err = read_file(err);
  return r;
}

}  // namespace

run_result run_corvex(const std::vector<std::string>& args, const std::string& stdin_bytes) {
  std::vector<std::string> argv{CORVEX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, stdin_bytes);
}

run_result run_candidates(const std::vector<std::string>& args, const std::string& stdin_bytes) {
  std::vector<std::string> argv{CORVEX_CANDIDATES_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_argv(argv, stdin_bytes);
}

// The command is one argument to sh, so quoting, pipes and redirections in it are the shell's
// work. Standard input is an empty file, so a command that reads it meets end of file at once.
run_result run_shell(const std::string& command) { return run_argv({"/bin/sh", "-c", command}, ""); }

// rfind(prefix, 0) can match at position 0 alone, which makes it a starts-with test. Kept lines
// get a line feed back, so a last line that lacked one gains it.
std::string without_summary(const std::string& err) {
  std::string out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("meanMI:", 0) != 0 && line.rfind("corvex: no background: ", 0) != 0 &&
        line.rfind("corvex: weak background: ", 0) != 0)
      out += line + "\n";
  return out;
}

std::string without_advice(const std::string& err) {
  std::string out;
  std::istringstream in(without_summary(err));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("[mpileup] no reference given (-f)", 0) != 0 && line.rfind("corvex: -p 1 (paired-end)", 0) != 0 &&
        !line.ends_with("with -p 0"))  // the strand line that follows the -p 1 line
      out += line + "\n";
  return out;
}

// Bases are cast to int to print as numbers. The type column is read up to a zero byte or three
// characters, so it need not be terminated.
std::string evidence_text(const run_state& rs) {
  std::ostringstream out;
  rs.reads.visit([&](const read_t& r) {
    out << r.name << ' ' << r.strand << ' ' << r.chr << ':';
    for (const read_allele_t& a : r.alleles) out << ' ' << a.coor << '=' << static_cast<int>(a.base);
    out << '\n';
  });
  for (const site_t& site : rs.snvs)
    for (const snv_t& v : site.variants)
      out << site.chr << ':' << site.coor << v.strand << ' ' << v.ACGT[0] << ',' << v.ACGT[1] << ',' << v.ACGT[2] << ','
          << v.ACGT[3] << ' ' << v.refB << v.upB << v.downB << v.majorB() << ' ' << v.majorN() << '/' << v.totN() << ' '
          << v.majorR() << ' ' << std::string(v.type, strnlen(v.type, 3)) << '\n';
  return out.str();
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // Adjacent separators do give an empty piece: "a,,b," cut at ',' becomes "a", "", "b".
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

std::string sam_record(const std::string& name, int flag, int64_t pos, const std::string& cigar, const std::string& seq,
                       const std::string& chr, int mapq) {
  // pos is written as given, so it is SAM's 1-based position, unlike the 0-based pos of
  // generated_record.
  return name + '\t' + std::to_string(flag) + '\t' + chr + '\t' + std::to_string(pos) + '\t' + std::to_string(mapq) +
         '\t' + cigar + "\t*\t0\t0\t" + seq + "\t*\n";
}

std::string ungapped_record(const std::string& name, int64_t pos, const std::string& seq, const std::string& chr,
                            int flag) {
  return sam_record(name, flag, pos, std::to_string(seq.size()) + "M", seq, chr);
}

void write_two_read_inputs(const std::string& dir) {
  write_file(dir + "/ref.fa", ">c\nACGTACGTACGTACGTACGTACGTACGTACGTACGTACGT\n");
  // Start 4 and end 5 name position 5, an A in the reference. r1 covers 1 to 10 and r2 covers 3 to
  // 12, so both span it, and both carry the reference base there.
  write_file(dir + "/list", "c 4 5 g 1 +\n");
  write_file(dir + "/reads.sam", "@SQ\tSN:c\tLN:40\n" + ungapped_record("r1", 1, "ACGTACGTAC", "c") +
                                     ungapped_record("r2", 3, "GTACGTACGT", "c"));
}

std::string jsam_line(const std::string& name, const std::string& flag, const std::string& chr, const std::string& seq,
                      const std::string& blocks, int fields, const std::string& sam_flag) {
  if (fields < 12 || fields > 20) throw std::invalid_argument("a jsam line of " + std::to_string(fields) + " fields");
  // These are the 12 fields a line has at least. With fields = 20, NM:i:0 makes 13 and the loop
  // adds seven stars for 14 to 20.
  std::string line = name + '\t' + flag + '\t' + chr + "\t1\t255\t*\t" + sam_flag + "\t0\t0\t" + seq + "\t*\t" + blocks;
  if (fields >= 13) line += "\tNM:i:0";
  for (int i = 14; i <= fields; ++i) line += "\t*";
  return line + '\n';
}

// Arguments and the piped name are wrapped in single quotes, so they must not contain one. setpriv
// stands after the pipe and applies to corvex alone, not to cat; the status returned is that of
// corvex, the last command of the pipeline.
run_result run_corvex_via_shell(const std::vector<std::string>& args, bool unprivileged, const std::string& piped) {
  std::string line = piped.empty() ? "" : "cat '" + piped + "' | ";
  if (unprivileged && geteuid() == 0) line += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  line += CORVEX_BIN;
  for (const std::string& a : args) line += " '" + a + "'";
  return run_shell(line);
}

bool have_programs(std::initializer_list<const char*> names) {
  // Starting from "true" lets each name be appended with &&, and an empty list succeeds.
  std::string test = "true";
  for (const char* name : names) test += std::string(" && ") + name + " --version >/dev/null 2>&1";
  return run_shell(test).status == 0;
}

bool have_pysam() { return run_shell("/usr/bin/python3 -c 'import pysam' 2>/dev/null").status == 0; }

uint64_t samtools_count(const std::string& options) {
  const run_result r = run_shell("samtools view -c " + options);
  // Checking for empty output here keeps samtools' own message in the error; std::stoull would
  // throw without it. The parse stops at the line feed after the number.
  if (r.status != 0 || r.out.empty()) throw std::runtime_error("samtools view -c " + options + " failed: " + r.err);
  return std::stoull(r.out);
}

const site_t& site_at(const run_state& rs, const std::string& chr, uint32_t coor) {
  const site_t* s = rs.snvs.lookup(rs.chroms.find(chr), coor);
  if (!s) throw std::runtime_error("no site " + chr + ":" + std::to_string(coor));
  return *s;
}

site_t& site_at(run_state& rs, const std::string& chr, uint32_t coor) {
  // The cast to const selects the other overload; without it this function would call itself.
  // Dropping const from the result suits a caller whose rs is itself mutable.
  return const_cast<site_t&>(site_at(static_cast<const run_state&>(rs), chr, coor));
}

const snv_t& variant_at(const run_state& rs, const std::string& chr, uint32_t coor, char strand) {
  const snv_t* v = site_at(rs, chr, coor).variant(strand);
  if (!v) throw std::runtime_error("no variant " + chr + ":" + std::to_string(coor) + strand);
  return *v;
}

snv_t& variant_at(run_state& rs, const std::string& chr, uint32_t coor, char strand) {
  return const_cast<snv_t&>(variant_at(static_cast<const run_state&>(rs), chr, coor, strand));
}

std::vector<std::string> write_generated_sample(const temp_dir& d, const std::vector<generated_chromosome>& chroms,
                                                const std::vector<std::vector<generated_record>>& files,
                                                const std::string& sites, bool indexed) {
  // The files share one header, with @SQ lines in the order of chroms, so a record's tid counts
  // those lines from 0.
  std::string header;
  for (const generated_chromosome& c : chroms)
    header += "@SQ\tSN:" + c.name + "\tLN:" + std::to_string(c.bases.size()) + "\n";
  std::vector<std::string> names;
  for (size_t f = 0; f < files.size(); ++f) {
    std::vector<generated_record> recs = files[f];
    // Indexing needs coordinate order. The sort uses tid and pos while samtools reads the line, so
    // the two must agree: pos 9 goes with 10 in the line's position field.
    std::stable_sort(recs.begin(), recs.end(), [](const generated_record& a, const generated_record& b) {
      return a.tid != b.tid ? a.tid < b.tid : a.pos < b.pos;
    });
    std::string sam = header;
    for (const generated_record& r : recs) sam += r.line + "\n";
    const std::string base = d / ("in" + std::to_string(f));
    write_file(base + ".sam", sam);
    const std::string index = indexed ? " && samtools index " + base + ".bam" : "";
    // The parentheses send the messages of both commands to standard output, which the exception
    // quotes. Indexing runs only if the conversion succeeded.
    const run_result r = run_shell("(samtools view -b -o " + base + ".bam " + base + ".sam" + index + ") 2>&1");
    if (r.status != 0) throw std::runtime_error("samtools failed on " + base + ".sam: " + r.out);
    names.push_back(base + ".bam");
  }
  std::string fasta;
  for (const generated_chromosome& c : chroms) fasta += ">" + c.name + "\n" + c.bases + "\n";
  write_file(d / "ref.fa", fasta);
  if (run_shell("samtools faidx " + (d / "ref.fa")).status != 0) throw std::runtime_error("samtools faidx failed");
  write_file(d / "sites.bed", sites);
  return names;
}

std::vector<int64_t> sorted_random_starts(std::mt19937& rng, int n, int64_t lo, int64_t hi) {
  std::vector<int64_t> starts;
  starts.reserve(static_cast<size_t>(n));
  // Both bounds can be drawn. The standard does not fix the distribution's algorithm, so one seed
  // may give other starts under another standard library.
  for (int i = 0; i < n; ++i) starts.push_back(std::uniform_int_distribution<int64_t>(lo, hi)(rng));
  std::sort(starts.begin(), starts.end());
  return starts;
}

std::string random_bases(std::mt19937& rng, int n) {
  std::string bases;
  // The engine's output is fixed by the standard, so a seed gives the same bases everywhere; a
  // draw of 6 gives 6 % 4 = 2, a 'G'.
  for (int k = 0; k < n; ++k) bases += "ACGT"[rng() % 4];
  return bases;
}

}  // namespace corvex::test
