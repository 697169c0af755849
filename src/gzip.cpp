#include "gzip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.hpp"

namespace corvex {

bool line_reader::next(std::string_view* line) {
  for (;;) {
    const char* const b = buf_.data() + beg_;
    if (const void* nl = std::memchr(b, '\n', end_ - beg_)) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - b);
      *line = std::string_view(b, n);
      beg_ += n + 1;
      return true;
    }
    if (eof_) {
      if (beg_ == end_) return false;
      *line = std::string_view(b, end_ - beg_);
      beg_ = end_;
      return true;
    }
    fill();
  }
}

void line_reader::fill() {
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
  const size_t room = std::min<size_t>(buf_.size() - end_, 1 << 30);
  const int got = gzread(f_, buf_.data() + end_, static_cast<unsigned>(room));
  // A compressed stream cut short ends without an error from gzread; ask.
  int errnum = Z_OK;
  const char* what = got <= 0 ? gzerror(f_, &errnum) : "";
  if (const char* at = std::strstr(what, ">: "); at && std::strncmp(what, "<fd:", 4) == 0) what = at + 3;
  if (got < 0 || (errnum != Z_OK && errnum != Z_STREAM_END)) {
    const int err_no = errnum == Z_ERRNO ? errno : 0;
    fail_errno(1, err_no, failure_format_, path_.c_str(), err_no ? std::strerror(err_no) : what);
  }
  if (got == 0) eof_ = true;
  end_ += static_cast<size_t>(got);
}

}  // namespace corvex
