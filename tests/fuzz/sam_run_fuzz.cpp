// A whole run on a SAM input of arbitrary bytes, with a small reference and
// candidate list: it either writes its table or throws a fatal_error; it
// never crashes, hangs or reads out of bounds.
#include <htslib/faidx.h>
#include <htslib/hts_log.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "cli.hpp"
#include "error.hpp"
#include "fuzz_input.hpp"
#include "run_state.hpp"

namespace {

struct fixture {
  std::string dir;
  fixture() {
    char tmpl[] = "/tmp/corvex-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/ref.fa") << ">chr1\nACGTACGTAgGTACGTACGTACGTACGTACACGTACGTAC\n>chr2\nTTTTTTTTTTGGGGGGGGGG\n";
    if (fai_build((dir + "/ref.fa").c_str()) != 0) std::abort();
    std::ofstream(dir + "/cand.txt") << "chr1\t0\t1\tg\t1\t+\nchr1\t9\t10\tg\t1\t+\nchr1\t9\t10\tg\t0\t-\n"
                                        "chr1\t14\t15\th\t0\t#\nchr1\t29\t30\th\t1\t+\nchr2\t4\t5\tInte\t0\t+\n";
    hts_set_log_level(HTS_LOG_OFF);
  }
  ~fixture() {
    std::remove((dir + "/ref.fa").c_str());
    std::remove((dir + "/ref.fa.fai").c_str());
    std::remove((dir + "/cand.txt").c_str());
    rmdir(dir.c_str());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const fixture f;
  corvex::fuzz::memory_file sam(data, size);
  const std::string ref = f.dir + "/ref.fa", cand = f.dir + "/cand.txt";
  const std::string strand = std::to_string(size % 3), paired = std::to_string((size / 3) % 2);
  const char* argv[] = {"corvex", "-f", ref.c_str(),    "-l", cand.c_str(), "-o", "/dev/null",
                        "-s",     strand.c_str(), "-p", paired.c_str(), "-m", "1", sam.path().c_str()};
  corvex::run_state rs;
  try {
    corvex::run(static_cast<int>(sizeof argv / sizeof argv[0]), const_cast<char**>(argv), rs);
  } catch (const corvex::fatal_error&) {
  }
  return 0;
}
