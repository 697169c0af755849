/*
 * Opens an indexed FASTA file, plain or bgzip-compressed, checks that its index still fits it, and
 * hands out stretches of bases. The .fai entries are used twice: to probe a few bytes per sequence
 * for signs of a stale index, and to build layouts that turn a base position into a text offset. A
 * fetch clamps its range, then reads through such a layout where one exists, and otherwise, or
 * when that read fails, goes through htslib's faidx. The direct path is optional: setup that stops
 * early leaves it unset and faidx does all the work.
 */
#include "reference.hpp"

#include <fcntl.h>
#include <htslib/bgzf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "error.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

// The folder of a path, for the question whether an index can be written there.
std::string folder_of(const std::string& path) {
  // A bare "ref.fa" gives ".", "/ref.fa" gives "/", and "data/ref.fa" gives "data".
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// One line of a .fai file.
struct fai_entry {
  std::string name;
  int64_t length = 0, offset = 0, line_bases = 0, line_bytes = 0;
};

// A file that cannot be opened gives an empty list. A line without four numbers after its name is
// skipped, and further columns are ignored.
std::vector<fai_entry> read_fai_entries(const std::string& fai_path) {
  std::vector<fai_entry> entries;
  std::ifstream in(fai_path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream cells(line);
    fai_entry e;
    std::getline(cells, e.name, '\t');
    if (cells >> e.length >> e.offset >> e.line_bases >> e.line_bytes) entries.push_back(std::move(e));
  }
  return entries;
}

bool line_end(int c) { return c == '\n' || c == '\r'; }
// A byte htslib keeps as a base (isgraph in the C locale).
bool graph_byte(char c) { return c > ' ' && c < 0x7f; }
// The high bit of every byte of w (little-endian) that is no such byte: of
// the lowest one exactly, of those above it perhaps more (the borrow and
// carry of the word-wide arithmetic); zero when all eight are bases.
uint64_t non_graph_bytes(uint64_t w) {
  // A newline, 0x0a, minus 0x21 wraps to 0xe9, whose high bit marks it; 0x7f plus 1 gives 0x80,
  // marked too; 'A' gives 0x20 and 0x42, so no mark. A borrow starts only at a byte below 0x21 and
  // a carry only at 0xff, both marked themselves, so a false mark can only lie above a true one.
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const uint64_t below = (w - ones * 0x21) & ~w & highs;  // below '!'
  const uint64_t above = ((w + ones) | w) & highs;        // above '~'
  return below | above;
}
// Takes the int that fasta_text::at returns, so its negative results fail the first test just as
// blanks and line ends do.
bool sequence_byte(int c) { return c > ' ' && c != '>'; }

// Why the entry does not describe the file, or nullptr when it does.
const char* layout_fault(fasta_text& bytes, const fai_entry& e, bool final) {
  if (e.length <= 0) return nullptr;
  if (e.line_bases <= 0 || e.line_bytes <= e.line_bases) return "its line lengths are impossible";
  // An offset of 0 fails here as well, since at(-1) returns -1.
  if (bytes.at(e.offset - 1) != '\n') return "its first base does not follow a header line";
  if (!sequence_byte(bytes.at(e.offset))) return "its first base is not a base";
  // Only a sequence longer than one line must have a full first line. With 60 bases in 62 bytes,
  // the byte at 60 may be '\r' and the one at 61 must be '\n'.
  if (e.length > e.line_bases) {
    if (!sequence_byte(bytes.at(e.offset + e.line_bases - 1)) || !line_end(bytes.at(e.offset + e.line_bases)) ||
        bytes.at(e.offset + e.line_bytes - 1) != '\n')
      return "its first line is not as long as the index says";
  }
  // Length 130 in lines of 60 bases and 61 bytes: the last base is number 129, two full lines and
  // 9 bases in, so it lies at offset + 2 * 61 + 9 = offset + 131.
  const int64_t last = e.offset + (e.length - 1) / e.line_bases * e.line_bytes + (e.length - 1) % e.line_bases;
  if (!sequence_byte(bytes.at(last))) return "its last base is not where the index puts it";
  // -1 is the end of the text, accepted because the last line may lack a newline.
  const int after = bytes.at(last + 1);
  if (after != -1 && !line_end(after)) return "it goes on after its last base as the index gives it";
  // After the last sequence at most four bytes may follow, the first a line end and the others
  // line ends or blanks. Anything more means that the text has grown beyond what the index names.
  if (final) {
    for (int64_t k = 2; k <= 4; ++k) {
      const int c = bytes.at(last + k);
      if (c == -1) return nullptr;
      if (!line_end(c) && c != ' ' && c != '\t') return "the file goes on after it, the last sequence the index names";
    }
    if (bytes.at(last + 5) != -1) return "the file goes on after it, the last sequence the index names";
  }
  return nullptr;
}

}  // namespace

// Returns an empty string when there is no obstacle, else the message to show. The checks of file
// names come first, so the FASTA file itself is opened only when all of them point to a hazard.
std::string reference_loader_hazard(const std::string& path) {
  const std::string gzi = path + ".gzi", fai = path + ".fai";
  // errno is read only after access has failed on the .gzi, so a failure other than absence does
  // not count as a missing index.
  if (access(gzi.c_str(), F_OK) == 0 || errno != ENOENT || access(fai.c_str(), F_OK) != 0) return {};
  const std::string folder = folder_of(path);
  if (access(folder.c_str(), W_OK) == 0) return {};
  // Saved at once, because opening the file below may overwrite the reason the folder cannot be
  // written.
  const int err = errno;
  hts_file_ptr fp(hts_open(path.c_str(), "r"));
  if (!fp || hts_get_format(fp.get())->compression != bgzf) return {};
  return path +
         " is compressed with bgzip and has a .fai index but no .gzi index, which cannot be made in its "
         "folder: " +
         std::strerror(err);
}

reference open_reference(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    fail(1, "corvex: cannot use the reference %s: %s\n", path.c_str(), std::strerror(errno));
  if (S_ISDIR(st.st_mode)) fail(1, "corvex: cannot use the reference %s: %s\n", path.c_str(), std::strerror(EISDIR));
  // Cleared so that an open that fails without setting errno is reported as EIO rather than with a
  // leftover reason.
  errno = 0;
  bgzf_ptr fp(bgzf_open(path.c_str(), "r"));
  if (!fp) fail(1, "corvex: cannot use the reference %s: %s\n", path.c_str(), std::strerror(errno ? errno : EIO));
  const int compression = bgzf_compression(fp.get());  // 0 plain, 1 gzip, 2 bgzip
  if (compression == 1)
    fail(1,
         "corvex: the reference %s is compressed with gzip, whose bases cannot be fetched by position; decompress it, "
         "or recompress it with bgzip\n",
         path.c_str());
  // bgzf_getc gives -1 at the end and -2 on an error, which keeps an empty file apart from a
  // corrupt one.
  const int first = bgzf_getc(fp.get());
  if (first == -2) fail(1, "corvex: cannot read the reference %s: the file is corrupt\n", path.c_str());
  if (first != '>')
    fail(1, "corvex: the reference %s is not a FASTA file: it %s\n", path.c_str(),
         first < 0 ? "is empty" : "does not begin with '>'");
  fp.reset();

  // Missing index files are written beside the FASTA file.
  const std::string folder = folder_of(path);
  for (const char* ext : {".fai", ".gzi"}) {
    if (std::strcmp(ext, ".gzi") == 0 && compression != 2) continue;
    const std::string index = path + ext;
    // Either an existing index or a writable folder is enough. When both tests fail, errno comes
    // from the second, so the message gives the reason for the folder.
    if (access(index.c_str(), F_OK) == 0 || access(folder.c_str(), W_OK) == 0) continue;
    fail(1,
         "corvex: the reference %s has no index %s, and none can be written in %s: %s; index it with samtools faidx "
         "where it can be written\n",
         path.c_str(), index.c_str(), folder.c_str(), std::strerror(errno));
  }
  fai_ptr fai;
  {
    // fai_load builds a missing index itself, which is why the folder was checked above.
    const quiet_htslib quiet;
    errno = 0;
    fai.reset(fai_load(path.c_str()));
  }
  // Tested first, so that a lack of memory is not reported as a bad index.
  if (!fai) throw_if_out_of_memory(errno);
  if (!fai)
    fail(1, "corvex: cannot load the index %s.fai of the reference %s; rebuild it with samtools faidx\n", path.c_str(),
         path.c_str());
  return reference(path, std::move(fai));
}

// Probes the sequences that rs knows and the one lying last in the file. A .fai without readable
// entries ends the check with no complaint.
void check_reference_layout(const std::string& path, const run_state& rs) {
  const std::vector<fai_entry> entries = read_fai_entries(path + ".fai");
  if (entries.empty()) return;
  bgzf_ptr probe(bgzf_open(path.c_str(), "r"));
  const bool compressed = probe && bgzf_compression(probe.get()) == 2;
  probe.reset();
  fasta_text bytes(path, compressed);
  if (!bytes.ok()) fail(1, "corvex: cannot read the reference %s\n", path.c_str());
  // The last sequence is found by offset, not by its line in the .fai, because the test for
  // trailing text holds only for the one that lies furthest on.
  size_t last = 0;
  for (size_t i = 1; i < entries.size(); ++i)
    if (entries[i].offset > entries[last].offset) last = i;
  for (size_t i = 0; i < entries.size(); ++i) {
    const fai_entry& e = entries[i];
    if (i != last && !rs.find_chrom(e.name)) continue;
    if (const char* fault = layout_fault(bytes, e, i == last))
      fail(1,
           "corvex: the index %s.fai does not match the reference %s (sequence %s: %s); the file has changed since it "
           "was indexed: rebuild the index with samtools faidx\n",
           path.c_str(), path.c_str(), e.name.c_str(), fault);
  }
}

// Closes the descriptor held so far and leaves -1 in the source, so that one owner closes each
// descriptor. Without the self-test, assigning an object to itself would close its own file.
owned_fd& owned_fd::operator=(owned_fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

owned_fd::~owned_fd() {
  if (fd_ >= 0) close(fd_);
}

fasta_text::fasta_text(const std::string& path, bool compressed) : compressed_(compressed) {
  if (!compressed_) {
    fd_ = owned_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return;
  }
  fp_.reset(bgzf_open(path.c_str(), "r"));
  // bgzf_useek needs this index to find a text offset, so without it the handle is dropped.
  if (fp_ && bgzf_index_load(fp_.get(), path.c_str(), ".gzi") != 0) fp_.reset();
  if (!fp_) return;
  // The text's length: where the .gzi's last block starts in it, and what
  // that block and any after it hold.
  std::ifstream gzi(path + ".gzi", std::ios::binary);
  unsigned char head[8], entry[16];
  const auto little_endian = [](const unsigned char* b) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = v << 8 | b[k];
    return v;
  };
  if (!gzi.read(reinterpret_cast<char*>(head), sizeof head)) return;
  const uint64_t blocks = little_endian(head);
  uint64_t last = 0;
  // The .gzi holds a count of 8 bytes, then 16 bytes per block: the compressed offset and the text
  // offset. With 3 blocks the last entry starts at byte 8 + 2 * 16 = 40, and its second half is
  // the one wanted. The bound on the count keeps this product far from overflow; with no entries,
  // counting starts at 0.
  if (blocks > 0) {
    if (blocks > (uint64_t{1} << 40) || !gzi.seekg(static_cast<std::streamoff>(8 + (blocks - 1) * 16))
                                             .read(reinterpret_cast<char*>(entry), sizeof entry))
      return;
    last = little_endian(entry + 8);
  }
  const quiet_htslib quiet;
  if (last > INT64_MAX || bgzf_useek(fp_.get(), static_cast<off_t>(last), SEEK_SET) < 0) return;
  int64_t length = static_cast<int64_t>(last);
  std::vector<char> buf(1 << 16);
  // Moves the handle to the end of the text, which is harmless because at() and read() seek before
  // they read. A failed read returns before end_ is set.
  for (ssize_t n; (n = bgzf_read(fp_.get(), buf.data(), buf.size())) != 0; length += n)
    if (n < 0) return;
  end_ = length;
}

// Returns the byte as 0 to 255, or a negative value. A compressed text can also give bgzf_getc's
// -2 for a read error, which layout_fault does not mistake for the end of the text.
int fasta_text::at(int64_t offset) {
  if (offset < 0 || beyond_end(offset)) return -1;
  if (compressed_) {
    if (bgzf_useek(fp_.get(), offset, SEEK_SET) < 0) return -1;
    return bgzf_getc(fp_.get());
  }
  unsigned char c;
  return pread(fd_.get(), &c, 1, offset) == 1 ? c : -1;
}

// Returns the number of bytes read, perhaps fewer than n, 0 at the end, or -1 on failure. On a
// compressed text the seek and the read share one handle, so two calls must not overlap.
int64_t fasta_text::read(char* buf, size_t n, int64_t offset) {
  if (beyond_end(offset)) return 0;
  if (compressed_) {
    const quiet_htslib quiet;  // a failure is the caller's to report
    if (bgzf_useek(fp_.get(), offset, SEEK_SET) < 0) return -1;
    const ssize_t got = bgzf_read(fp_.get(), buf, n);
    return got < 0 ? -1 : got;
  }
  for (;;) {
    const ssize_t got = pread(fd_.get(), buf, n, static_cast<off_t>(offset));
    // A read interrupted by a signal is tried again; other errors become -1.
    if (got >= 0 || errno != EINTR) return got < 0 ? -1 : got;
  }
}

namespace {

// Where base pos of a sequence laid out as layout lies in the text.
int64_t text_offset(const fasta_layout& layout, int64_t pos) {
  // With offset 6 and lines of 60 bases in 61 bytes, base 125 lies at 6 + 2 * 61 + 5 = 133.
  return layout.offset + pos / layout.line_bases * layout.line_bytes + pos % layout.line_bases;
}

}  // namespace

// Needs beg < end and a positive line_bases. Returns null when memory runs out, a read fails or
// the text ends before enough bases are found. Line ends are recognised by their bytes, so the
// layout decides only where reading starts and how large the buffer is.
hts_chars_ptr read_fasta_bases(fasta_text& text, const fasta_layout& layout, int64_t beg, int64_t end) {
  const int64_t need = end - beg;
  hts_chars_ptr out(static_cast<char*>(std::malloc(static_cast<size_t>(need) + 2)));
  if (!out) return {};
  char* const dst = out.get();
  int64_t got = 0;
  int64_t at = text_offset(layout, beg);
  // The bytes from the first base to the last as the layout places them: one
  // read when the file is as indexed, more pieces when it is not.
  const int64_t last = text_offset(layout, end - 1);
  constexpr int64_t piece = int64_t{1} << 20;
  // The buffer covers the expected span but stays between 64 KiB and 1 MiB; a longer stretch takes
  // several turns of the loop.
  std::vector<char> buf(static_cast<size_t>(std::min(piece, std::max<int64_t>(last + 1 - at, 1 << 16))));
  while (got < need) {
    const int64_t n = text.read(buf.data(), buf.size(), at);
    if (n <= 0) return {};
    at += n;
    const char* p = buf.data();
    const char* const e = p + n;
    while (p < e && got < need) {
      // Eight bytes at a time: those before the first that is no base are
      // copied, and that one is passed over.
      if (std::endian::native == std::endian::little && e - p >= 8 && need - got >= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const uint64_t bad = non_graph_bytes(w);
        // For "ACGT\nTTA" the lowest mark is bit 39, and 39 / 8 = 4: four bases are kept and p
        // moves on by five, past the newline.
        const int keep = bad == 0 ? 8 : std::countr_zero(bad) / 8;
        std::memcpy(dst + got, p, sizeof w);  // room for need + 2 bytes: the bytes past keep are written over
        got += keep;
        p += keep + (keep < 8);
        continue;
      }
      // Finishes byte by byte when fewer than eight bytes remain in the buffer or fewer than eight
      // bases are wanted, and does all the work on a big-endian machine.
      for (; p < e && got < need; ++p)
        if (graph_byte(*p)) dst[got++] = *p;
    }
  }
  dst[got] = '\0';
  return out;
}

// Prepares the direct path of fetch. Each early return leaves text_ unset, so fetch keeps to
// faidx.
void reference::open_direct() {
  if (!fai_) return;
  int compression = -1;  // 0 plain, 1 gzip, 2 bgzip
  {
    const quiet_htslib quiet;
    const bgzf_ptr probe(bgzf_open(path_.c_str(), "r"));
    if (probe) compression = bgzf_compression(probe.get());
  }
  if (compression != 0 && compression != 2) return;
  auto text = std::make_unique<fasta_text>(path_, compression == 2);
  if (!text->ok()) return;
  std::unordered_map<std::string, int> seen;
  const std::vector<fai_entry> entries = read_fai_entries(path_ + ".fai");
  // A name that occurs on two lines gets no layout, as it would be unclear which line is meant.
  for (const fai_entry& e : entries) ++seen[e.name];
  for (const fai_entry& e : entries) {
    // Only a line that htslib's index reads as this one is trusted.
    if (seen[e.name] != 1 || !faidx_has_seq(fai_.get(), e.name.c_str()) ||
        faidx_seq_len(fai_.get(), e.name.c_str()) != e.length || e.offset < 0 || e.line_bases <= 0 ||
        e.line_bytes < e.line_bases || e.line_bytes > INT32_MAX)
      continue;
    layouts_.emplace(e.name, fasta_layout{e.length, e.offset, e.line_bases, e.line_bytes});
  }
  text_ = std::move(text);
}

// When the hazard check gives a message, fai_ stays null: has() is then false for every name and
// fetch returns an empty window.
reference::reference(const std::string& path) : path_(path) {
  if (!reference_loader_hazard(path).empty()) return;  // not loaded
  {
    const quiet_htslib quiet;
    fai_.reset(fai_load(path.c_str()));
  }
  open_direct();
}

bool reference::has(const std::string& chr) const { return fai_ && faidx_has_seq(fai_.get(), chr.c_str()); }

// Call this only after has(chr) has returned true, as fetch does; fai_ is not tested here.
int64_t reference::length(const std::string& chr) const { return faidx_seq_len(fai_.get(), chr.c_str()); }

// Takes a 0-based range without its end and clamps it to the sequence: -5 to 10 becomes 0 to 10.
// An unknown name or an empty range gives an empty window.
ref_window reference::fetch(const std::string& chr, int64_t beg, int64_t end) const {
  if (!has(chr)) return {};
  const int64_t chr_len = length(chr);
  beg = std::max<int64_t>(beg, 0);
  end = std::min<int64_t>(end, chr_len);
  if (beg >= end) return {};
  const auto cannot_read = [&] {
    // The message counts from 1 with the end included, so the range 0 to 10 is shown as 1-10.
    fail(1, "Error : Failed to read %s:%lld-%lld from the reference %s\n", chr.c_str(), static_cast<long long>(beg) + 1,
         static_cast<long long>(end), path_.c_str());
  };
  if (const auto it = layouts_.find(chr); text_ && it != layouts_.end()) {
    if (hts_chars_ptr seq = read_fasta_bases(*text_, it->second, beg, end))
      return ref_window(std::move(seq), beg, end - beg);
    // A failed direct read normally falls through to faidx, but not when the first base would lie
    // past the end of the text.
    if (text_->beyond_end(text_offset(it->second, beg))) cannot_read();
  }
  hts_pos_t len = 0;
  // faidx includes the end position, hence end - 1.
  hts_chars_ptr seq(faidx_fetch_seq64(fai_.get(), chr.c_str(), beg, end - 1, &len));
  if (!seq) throw_if_out_of_memory(errno);
  // Fewer bases than asked for count as a failure, so a window returned from here is never short.
  if (!seq || len < end - beg) cannot_read();
  return ref_window(std::move(seq), beg, len);
}

}  // namespace corvex
