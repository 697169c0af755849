#include "jsam_feed.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"
#include "gzip.hpp"
#include "jsam_lines.hpp"
#include "run_state.hpp"
#include "signals.hpp"

namespace corvex {

namespace {

const char read_failure[] = "Error : Failed to read %s: %s\n";

// A plain file mapped whole, read-only; empty when it cannot be mapped.
class mapped_file {
 public:
  mapped_file(int fd, size_t size) : size_(size) {
    if (size == 0) return;
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return;
    data_ = static_cast<const char*>(p);
  }
  mapped_file(const mapped_file&) = delete;
  mapped_file& operator=(const mapped_file&) = delete;
  ~mapped_file() {
    if (data_) munmap(const_cast<char*>(data_), size_);
  }
  bool mapped() const { return data_ != nullptr; }
  // Gives back the pages that hold [p, p + n) once it has been read (the
  // page cache keeps them; a page touched again is simply mapped again).
  void release(const char* p, size_t n) const {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t lead = reinterpret_cast<uintptr_t>(p) % page;  // from the page's start to p
    const size_t len = (lead + n + page - 1) / page * page;
    if (len > 0) madvise(const_cast<char*>(p - lead), len, MADV_DONTNEED);
  }
  const char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const char* data_ = nullptr;
  size_t size_;
};

// A mapped file cut shorter while it is read ends the run with one line
// (signals.hpp: SIGBUS, then SIGTERM, so that the result's temporary is
// removed as on any stop). One file is mapped at a time.
const char* cut_file_path = "";  // the mapped file, for the messages of its reads

class bus_error_guard {
 public:
  explicit bus_error_guard(const std::string& path)
      : scope_(format(read_failure, path.c_str(), "it was cut short while it was read")) {
    cut_file_path = path.c_str();
  }

 private:
  bus_error_scope scope_;
};

// Points chunk at the lines of the mapped file that start in [begin, begin +
// len): from the first line start at or after begin to the line feed that
// ends the last of them.
void take_range(const mapped_file& f, size_t begin, size_t len, jsam_chunk_t& chunk) {
  const char* const p = f.data();
  const size_t size = f.size(), stop = std::min(size, begin + len);
  auto after_line_feed = [&](size_t from) {  // the position after the first line feed from `from` on
    const void* nl = std::memchr(p + from, '\n', size - from);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - p) + 1 : size;
  };
  const size_t start = begin == 0 ? 0 : after_line_feed(begin - 1);
  if (start >= stop) return;  // no line starts in the range
  chunk.data = p + start;
  chunk.size = after_line_feed(stop - 1) - start;
}

// The same for a file of size bytes read with pread from fd into
// chunk.buffer: threads reading their ranges so copy them, which costs less
// than mapping every page and giving it back. A file found shorter than size
// ends the run as a mapped one does.
void read_range(int fd, size_t size, size_t begin, size_t len, jsam_chunk_t& chunk) {
  const size_t from = begin == 0 ? 0 : begin - 1;  // a line starts at begin when the byte before ends one
  const size_t stop = std::min(size, begin + len);
  if (from >= stop) return;
  std::vector<char>& buf = chunk.buffer;
  size_t got = 0;
  auto read_to = [&](size_t want) {  // reads the bytes [from, from + want)
    buf.resize(want);
    while (got < want) {
      const ssize_t n = pread(fd, buf.data() + got, want - got, static_cast<off_t>(from + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(1, read_failure, cut_file_path, std::strerror(errno));
      if (n == 0) end_cut_short();
      got += static_cast<size_t>(n);
    }
  };
  constexpr size_t margin = size_t{1} << 16;  // for the end of the range's last line
  read_to(std::min(size, stop + margin) - from);
  size_t start = 0;
  if (begin != 0) {
    const void* nl = std::memchr(buf.data(), '\n', stop - from);
    if (!nl) return;  // no line starts in the range
    start = static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
  }
  if (start >= stop - from) return;
  size_t end = 0;
  for (size_t look = stop - 1 - from;;) {
    if (const void* nl = std::memchr(buf.data() + look, '\n', got - look)) {
      end = static_cast<size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
      break;
    }
    if (from + got >= size) {  // the file's last line, without its line feed
      end = got;
      break;
    }
    look = got;
    read_to(std::min(size - from, 2 * got));
  }
  chunk.data = buf.data() + start;
  chunk.size = end - start;
}

struct slot_t {
  enum state_t { free, filled, busy, found, ready };
  jsam_chunk_t chunk;
  read_batch batch;                      // its observations for the read table
  std::vector<read_key_buffer> unnamed;  // the keys of its reads without a name
  library_evidence evidence;             // what its observations add to the strand evidence
  state_t state = free;
  uint64_t index = 0;
  uint32_t parts_left = 0;  // parts of the read table yet to record it, once ready
};

// Stretches in flight on several threads. Each goes through these steps:
// a worker finds its evidence and counts its bases into the sites (counts
// add up in any order); this thread, in file order, writes its messages and
// gives it its serials (ready); each part of the read table records it, part
// by part in file order, on whichever worker takes the part; this thread then
// adds its new reads to the table's creation order, in file order, and frees
// it. Stretch k uses slot k % K and may take it only once stretch k - K has
// been freed, so at most K stretches are held at once.
class parallel_feed {
 public:
  parallel_feed(run_state& rs, const site_finder& finder, const std::string& path, size_t stretch_bytes, int threads,
                jsam_totals& totals)
      : rs_(rs),
        finder_(finder),
        path_(path),
        stretch_(stretch_bytes),
        totals_(totals),
        slots_(2 * size_t(threads) + 2),
        parts_(rs.reads.parts()),
        next_part_stretch_(parts_, 0),
        part_busy_(parts_, false) {}
  parallel_feed(const parallel_feed&) = delete;
  parallel_feed& operator=(const parallel_feed&) = delete;
  ~parallel_feed() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    work_.notify_all();
    main_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  // Every thread takes ranges of the file f (open as fd) in turn.
  void start_ranges(const mapped_file& f, int fd, int threads) {
    total_ = (f.size() + stretch_ - 1) / stretch_;
    file_ = &f;
    fd_ = fd;
    for (int i = 0; i < threads; ++i) start([this, i] { worker(static_cast<uint32_t>(i)); });
  }

  // One thread reads the stream f, the others find its stretches' evidence.
  void start_stream(gzFile f, int threads) {
    start([this, f] { stream_reader(f); });
    for (int i = 0; i < std::max(1, threads - 1); ++i) start([this, i] { worker(static_cast<uint32_t>(i)); });
  }

  // Takes every stretch through its steps in file order; raises the first
  // failure in that order, once the stretches before it are in the tables.
  void record_all() {
    uint64_t lines = 0;
    jsam_line_decoder decoder(rs_, finder_);
    std::unique_lock<std::mutex> l(m_);
    uint32_t from = 0;
    for (;;) {
      const auto due = [&] {
        if (record_failure_ || logged_ >= total_ || (logged_ < readied_ && slot(logged_).parts_left == 0)) return true;
        const slot_t& s = slot(readied_);  // a failure waits until what comes before it is in the tables
        return readied_ < total_ && s.state == slot_t::found && (!s.chunk.failure || logged_ == readied_);
      };
      if (!due()) {
        // Meanwhile this thread works too, a stretch at a time, so that it
        // comes back soon to what only it does.
        if (step(l, decoder, from++, 1)) continue;
        main_.wait(l, due);
      }
      if (record_failure_) std::rethrow_exception(record_failure_);
      if (logged_ >= total_) return;
      if (logged_ < readied_ && slot(logged_).parts_left == 0) {
        slot_t& s = slot(logged_);
        l.unlock();
        rs_.reads.log_batch(s.batch);
        l.lock();
        s.state = slot_t::free;
        ++logged_;
        work_.notify_all();  // a worker or the reader may take the slot
        continue;
      }
      slot_t& s = slot(readied_);
      if (s.chunk.failure) std::rethrow_exception(s.chunk.failure);
      l.unlock();
      jsam_write_notes(s.chunk, path_, lines, totals_);
      lines += s.chunk.lines;
      s.batch.raise_unnamed_serials(totals_.counts.decoded);
      totals_.counts += s.chunk.counts;
      rs_.evidence.sense += s.evidence.sense;
      rs_.evidence.antisense += s.evidence.antisense;
      l.lock();
      s.state = slot_t::ready;
      s.parts_left = parts_;
      ++readied_;
      work_.notify_all();
    }
  }

 private:
  slot_t& slot(uint64_t k) { return slots_[k % slots_.size()]; }

  template <class Fn>
  void start(Fn fn) {
    try {
      threads_.emplace_back(fn);
    } catch (const std::system_error& e) {
      throw_if_out_of_memory(e.code().value(), true);
      fail(1, "Error : cannot start the threads to read %s\n", path_.c_str());
    }
  }

  // Finds the evidence of the stretch in s (its text in place) and counts it.
  void find(jsam_line_decoder& decoder, slot_t& s) {
    try {
      if (file_) read_range(fd_, file_->size(), s.index * stretch_, stretch_, s.chunk);
      decoder.scan(s.chunk);
      s.evidence = {};
      jsam_obs_count(rs_, s.chunk.obs, s.evidence);
      jsam_obs_batch(rs_, s.chunk.obs, s.batch, s.unnamed);
    } catch (...) {
      s.chunk.failure = std::current_exception();
      s.batch.clear();
    }
  }

  // A part of the read table with ready stretches that nobody records; the
  // search starts at part `from`. Marks it busy. parts_ when there is none.
  uint32_t take_part(uint32_t from) {
    for (uint32_t n = 0; n < parts_; ++n) {
      const uint32_t p = (from + n) % parts_;
      if (!part_busy_[p] && next_part_stretch_[p] < readied_) {
        part_busy_[p] = true;
        return p;
      }
    }
    return parts_;
  }

  // Records part p of the ready stretches it has not recorded, at most most
  // of them.
  void record_part(std::unique_lock<std::mutex>& l, uint32_t p, uint64_t most = UINT64_MAX) {
    while (next_part_stretch_[p] < readied_ && most > 0) {
      const uint64_t first = next_part_stretch_[p], last = readied_ - first <= most ? readied_ : first + most;
      most -= last - first;
      l.unlock();
      try {
        for (uint64_t k = first; k < last; ++k) rs_.reads.record_part(p, slot(k).batch);
      } catch (...) {  // a table past its limits, or no memory: the run ends with its message
        l.lock();
        if (!record_failure_) record_failure_ = std::current_exception();
        main_.notify_one();
        return;  // the part stays busy: nothing records it any more
      }
      l.lock();
      next_part_stretch_[p] = last;
      bool any_done = false;
      for (uint64_t k = first; k < last; ++k) any_done |= --slot(k).parts_left == 0;
      if (any_done) main_.notify_one();
    }
    part_busy_[p] = false;
  }

  // One step of work, with l held: recording a part of ready stretches (at
  // most `most` of them; that frees slots) or else finding the evidence of a
  // new stretch (a range of the mapped file, or one the reader filled).
  // False when there is nothing to do now.
  bool step(std::unique_lock<std::mutex>& l, jsam_line_decoder& decoder, uint32_t from, uint64_t most) {
    if (const uint32_t p = take_part(from); p < parts_) {
      record_part(l, p, most);
      return true;
    }
    slot_t* s = nullptr;
    if (file_) {
      if (next_ < total_ && next_ < logged_ + slots_.size()) {
        s = &slot(next_);
        s->chunk.reset();
        s->index = next_++;
      }
    } else {
      for (slot_t& x : slots_)
        if (x.state == slot_t::filled && (!s || x.index < s->index)) s = &x;
    }
    if (!s) return false;
    s->state = slot_t::busy;
    l.unlock();
    find(decoder, *s);
    l.lock();
    s->state = slot_t::found;
    main_.notify_one();
    return true;
  }

  void worker(uint32_t id) {
    jsam_line_decoder decoder(rs_, finder_);
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
      if (stop_ || record_failure_) return;
      if (step(l, decoder, id * 7, UINT64_MAX)) continue;
      bool parts_done = true;
      for (const uint64_t k : next_part_stretch_) parts_done &= k >= total_;
      if (parts_done && (file_ ? next_ >= total_ : total_ != UINT64_MAX)) return;
      work_.wait(l);
    }
  }

  void stream_reader(gzFile f) {
    lines_reader reader(f, path_, read_failure);
    for (uint64_t k = 0;; ++k) {
      slot_t* s;
      {
        std::unique_lock<std::mutex> l(m_);
        work_.wait(l, [&] { return stop_ || k < logged_ + slots_.size(); });
        if (stop_) return;
        s = &slot(k);
        s->state = slot_t::busy;
        s->index = k;
      }
      s->chunk.reset();
      bool more = false, failed = false;
      try {
        more = reader.next(s->chunk.buffer, &s->chunk.size, stretch_);
        s->chunk.data = s->chunk.buffer.data();
      } catch (...) {
        s->chunk.failure = std::current_exception();
        s->batch.clear();
        more = failed = true;
      }
      {
        std::lock_guard<std::mutex> l(m_);
        s->state = !more ? slot_t::free : failed ? slot_t::found : slot_t::filled;
        if (!more || failed) total_ = more ? k + 1 : k;
      }
      if (!more || failed) {  // wake this thread's reader of the stretches, wherever it waits, and every idle worker
        main_.notify_all();
        work_.notify_all();
        return;
      }
      work_.notify_all();
    }
  }

  run_state& rs_;
  const site_finder& finder_;
  const std::string& path_;
  const size_t stretch_;
  jsam_totals& totals_;
  std::mutex m_;                  // guards every slot's state, index and parts_left, and what follows
  std::condition_variable work_;  // work for the workers (or the reader): a stretch ready, a slot freed, a stretch read
  std::condition_variable main_;  // a stretch found, or recorded by every part, or the stream ended
  std::vector<slot_t> slots_;
  const uint32_t parts_;
  const mapped_file* file_ = nullptr;        // the file whose ranges are read, or none (a stream)
  int fd_ = -1;                              // the same file, open
  std::vector<uint64_t> next_part_stretch_;  // per part of the read table, the next stretch it records
  std::vector<bool> part_busy_;              // a worker records the part
  uint64_t next_ = 0;                        // the next range to take
  uint64_t readied_ = 0;                     // stretches made ready
  uint64_t logged_ = 0;                      // stretches whose new reads joined the creation order (slots freed)
  uint64_t total_ = UINT64_MAX;              // the number of stretches, once known
  bool stop_ = false;
  std::exception_ptr record_failure_;  // the first failure to record into the read table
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
                    size_t stretch_bytes, jsam_totals& totals) {
  fd_closer owner{fd};
  stretch_bytes = std::max<size_t>(stretch_bytes, 1);
  // A plain file is read where the page cache holds it, cut into ranges.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && !starts_like_gzip(fd)) {
    const bus_error_guard guard(path);
    const mapped_file f(fd, static_cast<size_t>(st.st_size));
    if (f.mapped()) {
      madvise(const_cast<char*>(f.data()), f.size(), MADV_SEQUENTIAL);
      if (threads > 0) {
        parallel_feed feed(rs, finder, path, stretch_bytes, threads, totals);
        feed.start_ranges(f, fd, threads);
        feed.record_all();
        return;
      }
      jsam_line_decoder decoder(rs, finder);
      jsam_chunk_t chunk;
      uint64_t lines = 0;
      const char* done = nullptr;  // the stretch before: released one stretch late, since finding where
      size_t done_size = 0;        // a stretch starts maps the pages around its first byte again
      for (size_t begin = 0; begin < f.size(); begin += stretch_bytes) {
        chunk.reset();
        take_range(f, begin, stretch_bytes, chunk);
        decoder.scan(chunk);
        jsam_record_chunk(rs, chunk, path, lines, totals);
        lines += chunk.lines;
        if (done_size) f.release(done, done_size);
        done = chunk.data;
        done_size = chunk.size;
      }
      return;
    }
  }
  if (bgzf_cut_short(fd)) fail(1, read_failure, path.c_str(), bgzf_cut_reason);
  gz_ptr f(gzdopen(fd, "r"));
  if (!f) throw std::bad_alloc();
  owner.fd = -1;  // the stream closes it now
  gzbuffer(f.get(), 1 << 18);
  if (threads > 0) {
    parallel_feed feed(rs, finder, path, stretch_bytes, threads, totals);
    feed.start_stream(f.get(), threads);
    feed.record_all();
    return;
  }
  lines_reader reader(f.get(), path, read_failure);
  jsam_line_decoder decoder(rs, finder);
  jsam_chunk_t chunk;
  uint64_t lines = 0;
  while (reader.next(chunk.buffer, &chunk.size, stretch_bytes)) {
    chunk.data = chunk.buffer.data();
    decoder.scan(chunk);
    jsam_record_chunk(rs, chunk, path, lines, totals);
    lines += chunk.lines;
  }
}

}  // namespace corvex
