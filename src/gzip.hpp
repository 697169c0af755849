#pragma once
// Owner of a zlib gzip stream (which passes plain text through unchanged),
// and a reader of its whole lines, however long.
#include <zlib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvex {

struct gz_closer {
  void operator()(gzFile f) const noexcept { gzclose(f); }
};
using gz_ptr = std::unique_ptr<gzFile_s, gz_closer>;

// Whole lines of a gzip or plain stream, without their line feed; a last
// line without one counts too. Views stay valid until the next call.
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

 private:
  void fill();

  gzFile f_;
  const std::string& path_;
  const char* failure_format_;
  std::vector<char> buf_;
  size_t beg_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace corvex
