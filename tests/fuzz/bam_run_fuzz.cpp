// A whole run on a BAM input, with a small reference and candidate list: it
// either writes its table or throws a fatal_error; it never crashes, hangs or
// reads out of bounds. The input is the BAM's uncompressed stream, so that
// mutations reach the binary records; the target compresses it into BGZF
// blocks (with the end-of-file block) before the run. An input that already
// starts as gzip is handed over as it is, to reach the BGZF reader too.
#include <htslib/bgzf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cli.hpp"
#include "error.hpp"
#include "fuzz_input.hpp"
#include "run_state.hpp"

namespace {

// The bytes as one BGZF file in memory, at /proc/self/fd/N.
class bgzf_memory_file {
 public:
  bgzf_memory_file(const uint8_t* data, size_t size) : fd_(memfd_create("corvex-fuzz-bam", 0)) {
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    if (fd_ < 0) return;
    const int w = dup(fd_);
    BGZF* z = w < 0 ? nullptr : bgzf_dopen(w, "w1");
    if (!z) {
      if (w >= 0) close(w);
      return;
    }
    const bool written = size == 0 || bgzf_write(z, data, size) == static_cast<ssize_t>(size);
    if (bgzf_close(z) != 0 || !written) path_.clear();  // closes w; writes the end-of-file block
  }
  ~bgzf_memory_file() {
    if (fd_ >= 0) close(fd_);
  }
  bgzf_memory_file(const bgzf_memory_file&) = delete;
  bgzf_memory_file& operator=(const bgzf_memory_file&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

void run_on(const std::string& bam, const corvex::fuzz::run_inputs& f, size_t size) {
  if (bam.empty()) return;
  const std::string ref = f.dir + "/ref.fa", cand = f.dir + "/cand.txt";
  const std::string strand = std::to_string(size % 3), paired = std::to_string((size / 3) % 2);
  const char* argv[] = {"corvex", "-f",           ref.c_str(), "-l",           cand.c_str(), "-o", "/dev/null",
                        "-s",     strand.c_str(), "-p",        paired.c_str(), "-m",         "1",  bam.c_str()};
  corvex::run_state rs;
  try {
    corvex::run(static_cast<int>(sizeof argv / sizeof argv[0]), const_cast<char**>(argv), rs);
  } catch (const corvex::fatal_error&) {
  }
}

// True when an uncompressed BAM header declares more header text or more
// reference sequences than the input could hold (a sequence takes at least 9
// bytes): htslib allocates for the declared counts before it finds the input
// short, and such an allocation of gigabytes only stops the fuzzer.
bool declares_more_than_it_holds(const uint8_t* data, size_t size) {
  auto int32_at = [&](size_t at) {
    return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
           static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
  };
  if (size < 8 || std::memcmp(data, "BAM\1", 4) != 0) return false;
  const uint32_t l_text = int32_at(4);
  if (l_text > size) return true;
  if (size < 12 + size_t{l_text}) return false;
  return int32_at(8 + l_text) > size / 9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const corvex::fuzz::run_inputs f;
  if (declares_more_than_it_holds(data, size)) return 0;
  if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
    const corvex::fuzz::memory_file raw(data, size);
    run_on(raw.path(), f, size);
  } else {
    const bgzf_memory_file bam(data, size);
    run_on(bam.path(), f, size);
  }
  return 0;
}
