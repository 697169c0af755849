#include "gzip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "error.hpp"

namespace corvex {

bool bgzf_cut_short(int fd) {
  // A BGZF block is a gzip member with one extra subfield "BC" of 2 bytes.
  static const unsigned char bgzf_start[] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
  static const unsigned char eof_block[28] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C',
                                              2,    0,    0x1b, 0,    3, 0, 0, 0, 0, 0,    0, 0, 0,   0};
  unsigned char head[16], tail[28];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  // Bytes 4 to 9 (time, flags, system) may be anything.
  if (std::memcmp(head, bgzf_start, 4) != 0 || std::memcmp(head + 10, bgzf_start + 10, 6) != 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size < static_cast<off_t>(sizeof tail)) return true;
  if (pread(fd, tail, sizeof tail, st.st_size - static_cast<off_t>(sizeof tail)) != static_cast<ssize_t>(sizeof tail))
    return false;
  return std::memcmp(tail, eof_block, sizeof tail) != 0;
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
