#pragma once
// Owner of a zlib gzip stream (which passes plain text through unchanged).
#include <zlib.h>

#include <memory>

namespace corvex {

struct gz_closer {
  void operator()(gzFile f) const noexcept { gzclose(f); }
};
using gz_ptr = std::unique_ptr<gzFile_s, gz_closer>;

}  // namespace corvex
