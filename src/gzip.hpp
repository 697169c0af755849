#pragma once
// Owner of a zlib gzip stream (which passes plain text through unchanged),
// and readers of its whole lines, however long: one line at a time, or in
// stretches of many lines.
#include <zlib.h>

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

struct gz_closer {
  void operator()(gzFile f) const noexcept { gzclose(f); }
};
using gz_ptr = std::unique_ptr<gzFile_s, gz_closer>;

// Whether fd holds a BGZF file (blocked gzip, as bgzip writes it) that lacks
// the empty end-of-file block a whole one ends with: what a bgzip stopped
// between two blocks leaves, which zlib reads as a complete stream. False for
// plain text, plain gzip, and what cannot be read at an offset (a pipe). The
// file offset of fd is not moved.
[[nodiscard]] bool bgzf_cut_short(int fd);

// The same for the file named path: "-" is standard input, a name that no
// local file has is taken as a URL that htslib reads (file://, https://),
// and a file that cannot be opened is not cut short (its reader says why).
[[nodiscard]] bool bgzf_cut_short(const std::string& path);

// The reason the read-failure messages give for such a file.
inline constexpr char bgzf_cut_reason[] = "it has no BGZF end-of-file block: the file is truncated";

// Whole lines of a gzip or plain stream, without their line feed; a last
// line without one counts too. Views stay valid until the next call.
// Reads up to n bytes of f into to; returns the count, 0 at the end of the
// stream. Throws fatal_error (status 1, failure_format filled with path and
// the reason) when the stream cannot be read, a compressed stream cut short
// included.
size_t gz_read_some(gzFile f, char* to, size_t n, const std::string& path, const char* failure_format);

class line_reader {
 public:
  // failure_format names the file and the reason (two %s, in that order) in
  // the message of a read error; path must outlive the reader.
  line_reader(gzFile f, const std::string& path, const char* failure_format)
      : f_(f), path_(path), failure_format_(failure_format), buf_(1 << 20) {}

  // The next line; false at the end of the stream. Throws fatal_error
  // (status 1) when the stream cannot be read to its end, a compressed
  // stream cut short included.
  bool next(std::string_view* line);

  // Whether the line next() gave last ended with a line feed: false for the
  // last line of a stream cut inside it.
  bool line_ended() const { return line_ended_; }

 private:
  void fill();

  gzFile f_;
  const std::string& path_;
  const char* failure_format_;
  std::vector<char> buf_;
  size_t beg_ = 0, end_ = 0;
  bool eof_ = false;
  bool line_ended_ = true;
};

// Whole lines of a gzip or plain stream in stretches of at least a given
// size (fewer at the end); the last line of the stream counts without its
// line feed too.
class lines_reader {
 public:
  // As line_reader's.
  lines_reader(gzFile f, const std::string& path, const char* failure_format)
      : f_(f), path_(path), failure_format_(failure_format) {}

  // Puts the next stretch of whole lines, at least want bytes unless the
  // stream ends first, in out[0, *size), growing out as needed. False at the
  // end of the stream. A read failure throws as
  // line_reader's does, but only once the whole lines before it have been
  // handed over.
  bool next(std::vector<char>& out, size_t* size, size_t want);

 private:
  gzFile f_;
  const std::string& path_;
  const char* failure_format_;
  std::vector<char> carry_;  // the start of a line read with the last stretch
  std::exception_ptr failed_;
  bool eof_ = false;
};

}  // namespace corvex
