#include "jsam_feed.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "error.hpp"
#include "gzip.hpp"
#include "jsam_lines.hpp"
#include "ordered_work.hpp"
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
  jsam_chunk_t chunk;
  read_batch batch;                      // its observations for the read table
  std::vector<read_key_buffer> unnamed;  // the keys of its reads without a name
  library_evidence evidence;             // what its observations add to the strand evidence
};

// Stretches in flight on several threads. Each goes through these steps:
// a worker (or this thread, while it waits with nothing else to do) finds its
// evidence and counts its bases into the sites (counts add up in any order);
// this thread, in file order, writes its messages and gives it its serials
// (ready); each group of parts of the read table records it, part by part in
// file order, in a task on whichever thread takes it (this one too, while it
// waits); this thread then adds its new reads to the table's creation order,
// in file order, and releases its slot. Stretch k uses slot k % K, which the
// pool keeps free for it, so at most K stretches are held at once. K is four
// a thread and eight more: a part of the read table that grows its index
// holds up the release of the stretches after it for a few milliseconds,
// and with two a thread the threads then sat waiting a sixth of the time or
// more (the benchmark sample's jsam copy at -@ 4); a slot holds about 1.5 MB.
class parallel_feed {
 public:
  // Reads the ranges of file (open as fd), or else the stream of reader.
  parallel_feed(run_state& rs, const site_finder& finder, const std::string& path, size_t stretch_bytes, int threads,
                jsam_totals& totals, const mapped_file* file, int fd, lines_reader* reader)
      : rs_(rs),
        path_(path),
        stretch_(stretch_bytes),
        totals_(totals),
        file_(file),
        fd_(fd),
        reader_(reader),
        decoders_(size_t(threads) + 1, jsam_line_decoder(rs, finder)),
        slots_(4 * size_t(threads) + 8),
        parts_(rs.reads.parts()),
        groups_(std::min<uint32_t>(parts_, static_cast<uint32_t>(threads) + 1)),
        next_group_stretch_(groups_, 0),
        group_busy_(groups_, false) {
    const uint64_t stretches = file ? (file->size() + stretch_ - 1) / stretch_ : ordered_work::unknown;
    pool_.emplace(
        static_cast<unsigned>(threads), stretches, ordered_work::bounds{slots_.size(), slots_.size()},
        [this](uint64_t k, unsigned w) { return find(k, w); }, true);
    try {
      pool_->start();
    } catch (const std::system_error& e) {
      throw_if_out_of_memory(e.code().value(), true);
      fail(1, "Error : cannot start the threads to read %s\n", path_.c_str());
    }
  }

  // Takes every stretch through its steps in file order; raises the first
  // failure in that order, once the stretches before it are in the tables.
  void record_all() {
    uint64_t lines = 0;
    for (uint64_t k = 0; pool_->take(k); ++k) {
      slot_t& s = slot(k);
      jsam_write_notes(s.chunk, path_, lines, totals_);
      lines += s.chunk.lines;
      s.batch.raise_unnamed_serials(totals_.counts.decoded);
      totals_.counts += s.chunk.counts;
      rs_.evidence.sense += s.evidence.sense;
      rs_.evidence.antisense += s.evidence.antisense;
      ++readied_;
      for (uint32_t g = 0; g < groups_; ++g)
        if (!group_busy_[g]) record_group(g);
    }
    pool_->settle();
  }

 private:
  slot_t& slot(uint64_t k) { return slots_[k % slots_.size()]; }

  // Finds the evidence of stretch k (a range of the file, or the next of the
  // stream) in its slot and counts it, on thread w.
  size_t find(uint64_t k, unsigned w) {
    slot_t& s = slot(k);
    s.chunk.reset();
    if (file_) {
      read_range(fd_, file_->size(), k * stretch_, stretch_, s.chunk);
    } else {
      bool more = false;
      const bool read = pool_->in_turn(k, [&] {
        more = reader_->next(s.chunk.buffer, &s.chunk.size, stretch_);
        if (!more) pool_->end_at(k);
      });
      if (!read || !more) return 0;
      s.chunk.data = s.chunk.buffer.data();
    }
    decoders_[w].scan(s.chunk);
    s.evidence = {};
    jsam_obs_count(rs_, s.chunk.obs, s.evidence);
    jsam_obs_batch(rs_, s.chunk.obs, s.batch, s.unnamed);
    return 0;
  }

  // Has group g (the parts g, g + groups_, ...: a task for each part would
  // cost more in hand-overs than the recording) record the ready stretches
  // it has not recorded, in a task.
  void record_group(uint32_t g) {
    const uint64_t first = next_group_stretch_[g], last = readied_;
    if (first >= last) return;
    group_busy_[g] = true;
    pool_->post(
        [this, g, first, last] {
          for (uint32_t p = g; p < parts_; p += groups_)
            for (uint64_t k = first; k < last; ++k) rs_.reads.record_part(p, slot(k).batch);
        },
        [this, g, last] { group_recorded(g, last); });
  }

  // Group g has recorded the stretches before last: those every group has
  // recorded join the creation order, and their slots are released.
  void group_recorded(uint32_t g, uint64_t last) {
    next_group_stretch_[g] = last;
    group_busy_[g] = false;
    const uint64_t all = *std::min_element(next_group_stretch_.begin(), next_group_stretch_.end());
    for (; logged_ < all; ++logged_) {
      rs_.reads.log_batch(slot(logged_).batch);
      pool_->release();
    }
    record_group(g);
  }

  run_state& rs_;
  const std::string& path_;
  const size_t stretch_;
  jsam_totals& totals_;
  const mapped_file* const file_;            // the file whose ranges are read, or none (a stream)
  const int fd_;                             // the same file, open
  lines_reader* const reader_;               // the stream, read by one stretch at a time in file order
  std::vector<jsam_line_decoder> decoders_;  // one per worker, and the last for this thread
  std::vector<slot_t> slots_;
  const uint32_t parts_, groups_;
  // Only on this thread: per group of parts of the read table, the next
  // stretch it records and whether a task records it now.
  std::vector<uint64_t> next_group_stretch_;
  std::vector<bool> group_busy_;
  uint64_t readied_ = 0;              // stretches made ready
  uint64_t logged_ = 0;               // stretches whose new reads joined the creation order (slots released)
  std::optional<ordered_work> pool_;  // last: its threads stop before the rest goes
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
        parallel_feed feed(rs, finder, path, stretch_bytes, threads, totals, &f, fd, nullptr);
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
  lines_reader reader(f.get(), path, read_failure);
  if (threads > 0) {
    parallel_feed feed(rs, finder, path, stretch_bytes, threads, totals, nullptr, -1, &reader);
    feed.record_all();
    return;
  }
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
