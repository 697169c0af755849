#include "jsam_feed.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"
#include "gzip.hpp"
#include "jsam_lines.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

const char read_failure[] = "Error : Failed to read %s: %s\n";
constexpr size_t slack = 64;  // readable bytes after a stretch's text, for the scan's 64-byte loads

// Reads into chunk the lines of the file (size bytes) that start in
// [begin, begin + len): from the first line start at or after begin to the
// line feed that ends the last of them.
void read_range(int fd, uint64_t size, uint64_t begin, uint64_t len, jsam_chunk_t& chunk, const std::string& path) {
  const uint64_t from = begin == 0 ? 0 : begin - 1;  // the byte before: does a line start at begin?
  const uint64_t stop = std::min(size, begin + len);
  size_t n = 0;
  auto read_to = [&](uint64_t upto) {  // reads [from + n, upto); false at the file's end
    chunk.reserve(upto - from);
    while (from + n < upto) {
      const ssize_t got = pread(fd, chunk.text.data() + n, upto - from - n, static_cast<off_t>(from + n));
      if (got < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        throw fatal_error{1, format(read_failure, path.c_str(), std::strerror(e)), e};
      }
      if (got == 0) return false;
      n += static_cast<size_t>(got);
    }
    return true;
  };
  chunk.size = 0;
  if (!read_to(stop)) size = from + n;  // the file ended early: it is shorter now
  size_t start = 0;
  if (begin > 0) {
    const void* nl = std::memchr(chunk.text.data(), '\n', n);
    start = nl ? static_cast<size_t>(static_cast<const char*>(nl) - chunk.text.data()) + 1 : n;
    if (from + start >= stop) return;  // no line starts in the range
  }
  // The last line that starts in the range ends at the first line feed from
  // stop - 1 on.
  size_t searched = stop - from - 1 < n ? stop - from - 1 : n;
  for (;;) {
    if (const void* nl = std::memchr(chunk.text.data() + searched, '\n', n - searched)) {
      n = static_cast<size_t>(static_cast<const char*>(nl) - chunk.text.data()) + 1;
      break;
    }
    searched = n;
    if (from + n >= size || !read_to(std::min(size, from + n + std::max<uint64_t>(n, 1 << 16)))) break;
  }
  // The scan reads the text from its start: move the lines there.
  if (start > 0) std::memmove(chunk.text.data(), chunk.text.data() + start, n - start);
  chunk.size = n - start;
}

struct slot_t {
  enum state_t { free, filled, busy, done };
  jsam_chunk_t chunk;
  state_t state = free;
  uint64_t index = 0;
};

// Stretches in flight on several threads, recorded in order.
class parallel_feed {
 public:
  parallel_feed(run_state& rs, const site_finder& finder, const std::string& path, size_t stretch_bytes, int threads)
      : rs_(rs), finder_(finder), path_(path), stretch_(stretch_bytes), slots_(2 * size_t(threads) + 2) {}
  parallel_feed(const parallel_feed&) = delete;
  parallel_feed& operator=(const parallel_feed&) = delete;
  ~parallel_feed() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Every thread reads the ranges it takes of the plain file fd (size bytes).
  void start_ranges(int fd, uint64_t size, int threads) {
    total_ = (size + stretch_ - 1) / stretch_;
    for (int i = 0; i < threads; ++i) start([this, fd, size] { range_worker(fd, size); });
  }

  // One thread reads the stream f, the others find its stretches' evidence.
  void start_stream(gzFile f, int threads) {
    start([this, f] { stream_reader(f); });
    for (int i = 0; i < std::max(1, threads - 1); ++i) start([this] { stream_worker(); });
  }

  // Records every stretch in file order; raises the first failure in that order.
  void record_all() {
    uint64_t lines = 0;
    for (uint64_t k = 0;; ++k) {
      slot_t& s = slots_[k % slots_.size()];
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return (s.state == slot_t::done && s.index == k) || total_ <= k; });
        if (!(s.state == slot_t::done && s.index == k)) return;
      }
      jsam_record_chunk(rs_, s.chunk, path_, lines);
      lines += s.chunk.lines;
      {
        std::lock_guard<std::mutex> l(m_);
        s.state = slot_t::free;
      }
      cv_.notify_all();
    }
  }

 private:
  template <class Fn>
  void start(Fn fn) {
    try {
      threads_.emplace_back(fn);
    } catch (const std::system_error&) {
      fail(1, "Error : cannot start the threads to read %s\n", path_.c_str());
    }
  }

  // Waits for the slot of stretch k to be free and takes it; nullptr when the
  // feed stops.
  slot_t* take_free(std::unique_lock<std::mutex>& l, uint64_t k) {
    slot_t& s = slots_[k % slots_.size()];
    cv_.wait(l, [&] { return stop_ || s.state == slot_t::free; });
    if (stop_) return nullptr;
    s.state = slot_t::busy;
    s.index = k;
    return &s;
  }

  void finish(slot_t& s) {
    {
      std::lock_guard<std::mutex> l(m_);
      s.state = slot_t::done;
    }
    cv_.notify_all();
  }

  void range_worker(int fd, uint64_t size) {
    jsam_line_decoder decoder(rs_, finder_);
    for (;;) {
      slot_t* s;
      {
        std::unique_lock<std::mutex> l(m_);
        if (next_ >= total_) return;
        const uint64_t k = next_++;
        if (!(s = take_free(l, k))) return;
      }
      s->chunk.reset();
      try {
        read_range(fd, size, s->index * stretch_, stretch_, s->chunk, path_);
        decoder.scan(s->chunk);
      } catch (...) {
        s->chunk.failure = std::current_exception();
      }
      finish(*s);
    }
  }

  void stream_reader(gzFile f) {
    lines_reader reader(f, path_, read_failure);
    for (uint64_t k = 0;; ++k) {
      slot_t* s;
      {
        std::unique_lock<std::mutex> l(m_);
        if (!(s = take_free(l, k))) return;
      }
      s->chunk.reset();
      bool more = false, failed = false;
      try {
        more = reader.next(s->chunk.text, &s->chunk.size, stretch_, slack);
      } catch (...) {
        s->chunk.failure = std::current_exception();
        more = failed = true;
      }
      {
        std::lock_guard<std::mutex> l(m_);
        s->state = !more ? slot_t::free : failed ? slot_t::done : slot_t::filled;
        if (!more || failed) total_ = more ? k + 1 : k;
      }
      cv_.notify_all();
      if (!more || failed) return;
    }
  }

  void stream_worker() {
    jsam_line_decoder decoder(rs_, finder_);
    for (;;) {
      slot_t* s = nullptr;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] {
          if (stop_) return true;
          for (slot_t& x : slots_)
            if (x.state == slot_t::filled) return (s = &x), true;
          return total_ != UINT64_MAX;  // the reader is done and nothing is left
        });
        if (!s) return;
        s->state = slot_t::busy;
      }
      try {
        decoder.scan(s->chunk);
      } catch (...) {
        s->chunk.failure = std::current_exception();
      }
      finish(*s);
    }
  }

  run_state& rs_;
  const site_finder& finder_;
  const std::string& path_;
  const size_t stretch_;
  std::mutex m_;
  std::condition_variable cv_;  // any change of a slot's state, of total_ or of stop_
  std::vector<slot_t> slots_;
  uint64_t next_ = 0;              // the next range to take
  uint64_t total_ = UINT64_MAX;    // the number of stretches, once known
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

struct fd_closer {
  int fd;
  ~fd_closer() {
    if (fd >= 0) close(fd);
  }
};

bool starts_like_gzip(int fd) {
  unsigned char magic[2];
  return pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace

void jsam_feed_file(run_state& rs, const site_finder& finder, int fd, const std::string& path, int threads,
                    size_t stretch_bytes) {
  fd_closer owner{fd};
  stretch_bytes = std::max<size_t>(stretch_bytes, 1);
  struct stat st;
  if (threads > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && !starts_like_gzip(fd)) {
    parallel_feed feed(rs, finder, path, stretch_bytes, threads);
    feed.start_ranges(fd, static_cast<uint64_t>(st.st_size), threads);
    feed.record_all();
    return;
  }
  gz_ptr f(gzdopen(fd, "r"));
  if (!f) throw std::bad_alloc();
  owner.fd = -1;  // the stream closes it now
  gzbuffer(f.get(), 1 << 18);
  if (threads > 0) {
    parallel_feed feed(rs, finder, path, stretch_bytes, threads);
    feed.start_stream(f.get(), threads);
    feed.record_all();
    return;
  }
  lines_reader reader(f.get(), path, read_failure);
  jsam_line_decoder decoder(rs, finder);
  jsam_chunk_t chunk;
  uint64_t lines = 0;
  while (reader.next(chunk.text, &chunk.size, stretch_bytes, slack)) {
    decoder.scan(chunk);
    jsam_record_chunk(rs, chunk, path, lines);
    lines += chunk.lines;
  }
}

}  // namespace corvex
