#include "gzip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"
#include "hts.hpp"

namespace corvex {

namespace {

// A BGZF block is a gzip member with one extra subfield "BC" of 2 bytes.
constexpr unsigned char bgzf_start[16] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
constexpr unsigned char eof_block[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C',
                                         2,    0,    0x1b, 0,    3, 0, 0, 0, 0, 0,    0, 0, 0,   0};
constexpr size_t head_size = sizeof bgzf_start, tail_size = sizeof eof_block;

// Whether a file's first bytes are those of BGZF. Bytes 4 to 9 (time,
// flags, system) may be anything.
bool starts_bgzf(const unsigned char* head) {
  return std::memcmp(head, bgzf_start, 4) == 0 && std::memcmp(head + 10, bgzf_start + 10, 6) == 0;
}

// bgzf_cut_short for a file that htslib reads by URL (file://, https:// ...).
bool url_cut_short(const std::string& url) {
  const hfile_ptr h(hopen(url.c_str(), "r"));
  unsigned char head[head_size], tail[tail_size];
  if (!h || hread(h.get(), head, head_size) != static_cast<ssize_t>(head_size) || !starts_bgzf(head)) return false;
  if (hseek(h.get(), -static_cast<off_t>(tail_size), SEEK_END) < 0) return errno == EINVAL;  // shorter than a block
  return hread(h.get(), tail, tail_size) == static_cast<ssize_t>(tail_size) &&
         std::memcmp(tail, eof_block, tail_size) != 0;
}

}  // namespace

bool bgzf_cut_short(int fd) {
  unsigned char head[head_size], tail[tail_size];
  if (pread(fd, head, head_size, 0) != static_cast<ssize_t>(head_size) || !starts_bgzf(head)) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < static_cast<off_t>(tail_size)) return true;
  if (pread(fd, tail, tail_size, st.st_size - static_cast<off_t>(tail_size)) != static_cast<ssize_t>(tail_size))
    return false;
  return std::memcmp(tail, eof_block, tail_size) != 0;
}

bool bgzf_cut_short(const std::string& path) {
  if (path == "-") return bgzf_cut_short(STDIN_FILENO);
  // O_NONBLOCK: a FIFO without a writer is not waited for (and pread cannot read one).
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return url_cut_short(path);
  const bool cut = bgzf_cut_short(fd);
  close(fd);
  return cut;
}

bool line_reader::next(std::string_view* line) {
  for (;;) {
    const char* const b = buf_.data() + beg_;
    if (const void* nl = std::memchr(b, '\n', end_ - beg_)) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - b);
      *line = std::string_view(b, n);
      beg_ += n + 1;
      line_ended_ = true;
      return true;
    }
    if (eof_) {
      if (beg_ == end_) return false;
      *line = std::string_view(b, end_ - beg_);
      beg_ = end_;
      line_ended_ = false;
      return true;
    }
    fill();
  }
}

size_t gz_read_some(gzFile f, char* to, size_t n, const std::string& path, const char* failure_format) {
  const int got = gzread(f, to, static_cast<unsigned>(std::min<size_t>(n, 1 << 30)));
  // A compressed stream cut short ends without an error from gzread; ask.
  int errnum = Z_OK;
  const char* what = got <= 0 ? gzerror(f, &errnum) : "";
  if (const char* at = std::strstr(what, ">: "); at && std::strncmp(what, "<fd:", 4) == 0) what = at + 3;
  if (got < 0 || (errnum != Z_OK && errnum != Z_STREAM_END)) {
    const int err_no = errnum == Z_ERRNO ? errno : 0;
    fail_errno(1, err_no, failure_format, path.c_str(), err_no ? std::strerror(err_no) : what);
  }
  return static_cast<size_t>(got);
}

void line_reader::fill() {
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  const size_t got = gz_read_some(f_, buf_.data() + end_, buf_.size() - end_, path_, failure_format_);
  if (got == 0) eof_ = true;
  end_ += got;
}

bool lines_reader::next(std::vector<char>& out, size_t* size, size_t want) {
  if (failed_) std::rethrow_exception(failed_);
  want = std::max<size_t>(want, 1);
  size_t n = carry_.size();
  if (out.size() < std::max(n, want)) out.resize(std::max(n, want));
  if (n) std::memcpy(out.data(), carry_.data(), n);
  carry_.clear();
  while (!eof_) {
    if (n >= want) {
      if (const void* nl = memrchr(out.data(), '\n', n)) {
        const size_t keep = static_cast<size_t>(static_cast<const char*>(nl) - out.data()) + 1;
        carry_.assign(out.data() + keep, out.data() + n);
        *size = keep;
        return true;
      }
      want = n * 2;  // one line longer than all read so far: read it whole
      if (out.size() < want) out.resize(want);
    }
    try {
      const size_t got = gz_read_some(f_, out.data() + n, want - n, path_, failure_format_);
      if (got == 0) eof_ = true;
      n += got;
    } catch (const fatal_error&) {
      // Hand over the whole lines read before the failure first.
      failed_ = std::current_exception();
      const void* nl = n ? memrchr(out.data(), '\n', n) : nullptr;
      if (!nl) throw;
      *size = static_cast<size_t>(static_cast<const char*>(nl) - out.data()) + 1;
      return true;
    }
  }
  *size = n;
  return n > 0;
}

}  // namespace corvex
