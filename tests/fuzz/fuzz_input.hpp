#pragma once
// Hands fuzz inputs to code that reads files: the bytes go into an anonymous
// in-memory file whose /proc path the reader opens like any other. Targets
// that make whole runs share one small reference and candidate list.
#include <htslib/faidx.h>
#include <htslib/hts_log.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace corvex::fuzz {

class memory_file {
 public:
  memory_file(const uint8_t* data, size_t size) : fd_(memfd_create("corvex-fuzz", 0)) {
    for (size_t done = 0; fd_ >= 0 && done < size;) {
      const ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~memory_file() {
    if (fd_ >= 0) close(fd_);
  }
  memory_file(const memory_file&) = delete;
  memory_file& operator=(const memory_file&) = delete;
  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// A temporary folder with an indexed two-chromosome reference (ref.fa) and a
// candidate list over it (cand.txt), removed with the object; htslib's own
// messages are turned off.
struct run_inputs {
  std::string dir;
  run_inputs() {
    char tmpl[] = "/tmp/corvex-fuzz-XXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/ref.fa") << ">chr1\nACGTACGTAgGTACGTACGTACGTACGTACACGTACGTAC\n>chr2\nTTTTTTTTTTGGGGGGGGGG\n";
    if (fai_build((dir + "/ref.fa").c_str()) != 0) std::abort();
    std::ofstream(dir + "/cand.txt") << "chr1\t0\t1\tg\t1\t+\nchr1\t9\t10\tg\t1\t+\nchr1\t9\t10\tg\t0\t-\n"
                                        "chr1\t14\t15\th\t0\t#\nchr1\t29\t30\th\t1\t+\nchr2\t4\t5\tInte\t0\t+\n";
    hts_set_log_level(HTS_LOG_OFF);
  }
  ~run_inputs() {
    std::remove((dir + "/ref.fa").c_str());
    std::remove((dir + "/ref.fa.fai").c_str());
    std::remove((dir + "/cand.txt").c_str());
    rmdir(dir.c_str());
  }
  run_inputs(const run_inputs&) = delete;
  run_inputs& operator=(const run_inputs&) = delete;
};

}  // namespace corvex::fuzz
