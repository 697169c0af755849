#include "fixtures.hpp"

#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "run_state.hpp"

namespace corvex::test {

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

std::string sam_record(const std::string& name, int flag, int64_t pos, const std::string& cigar, const std::string& seq,
                       const std::string& chr, int mapq) {
  return name + '\t' + std::to_string(flag) + '\t' + chr + '\t' + std::to_string(pos) + '\t' + std::to_string(mapq) +
         '\t' + cigar + "\t*\t0\t0\t" + seq + "\t*\n";
}

std::string ungapped_record(const std::string& name, int64_t pos, const std::string& seq, const std::string& chr,
                            int flag) {
  return sam_record(name, flag, pos, std::to_string(seq.size()) + "M", seq, chr);
}

std::string jsam_line(const std::string& name, const std::string& flag, const std::string& chr, const std::string& seq,
                      const std::string& blocks, int fields) {
  if (fields < 12 || fields > 20) throw std::invalid_argument("a jsam line of " + std::to_string(fields) + " fields");
  std::string line = name + '\t' + flag + '\t' + chr + "\t1\t255\t*\t*\t0\t0\t" + seq + "\t*\t" + blocks;
  if (fields >= 13) line += "\tNM:i:0";
  for (int i = 14; i <= fields; ++i) line += "\t*";
  return line + '\n';
}

run_result run_corvex_via_shell(const std::vector<std::string>& args, bool unprivileged, const std::string& piped) {
  std::string line = piped.empty() ? "" : "cat '" + piped + "' | ";
  if (unprivileged && geteuid() == 0) line += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  line += CORVEX_BIN;
  for (const std::string& a : args) line += " '" + a + "'";
  return run_shell(line);
}

bool have_programs(std::initializer_list<const char*> names) {
  std::string test = "true";
  for (const char* name : names) test += std::string(" && ") + name + " --version >/dev/null 2>&1";
  return run_shell(test).status == 0;
}

bool have_pysam() { return run_shell("/usr/bin/python3 -c 'import pysam' 2>/dev/null").status == 0; }

uint64_t samtools_count(const std::string& options) {
  const run_result r = run_shell("samtools view -c " + options);
  if (r.status != 0 || r.out.empty()) throw std::runtime_error("samtools view -c " + options + " failed: " + r.err);
  return std::stoull(r.out);
}

const site_t& site_at(const run_state& rs, const std::string& chr, uint32_t coor) {
  const site_t* s = rs.snvs.lookup(rs.chroms.find(chr), coor);
  if (!s) throw std::runtime_error("no site " + chr + ":" + std::to_string(coor));
  return *s;
}

site_t& site_at(run_state& rs, const std::string& chr, uint32_t coor) {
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

}  // namespace corvex::test
