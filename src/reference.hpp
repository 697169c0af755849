#pragma once
// Reference bases from an indexed FASTA file, fetched window by window so
// that only the stretch being looked at is held in memory.
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "bases.hpp"
#include "hts.hpp"

namespace corvex {

struct run_state;

// Opens the index of the FASTA file at path for a run that was given it,
// building the index beside the file when it is missing. Throws fatal_error
// (status 1) naming the file and the reason when the file is missing or
// unreadable, is not FASTA, is gzip- rather than bgzip-compressed, or has no
// index and none can be written or read.
class reference;
reference open_reference(const std::string& path);

// Checks cheaply that the index describes the file as it is now: for every
// candidate chromosome of rs that the index holds, and for the sequence the
// index places last, the line ends and the last base lie where the index's
// offsets and line lengths put them (and the file ends after the last one).
// Throws fatal_error (status 1) naming the sequence when they do not.
void check_reference_layout(const std::string& path, const run_state& rs);

// A stretch of one chromosome's bases. Positions are 0-based on the
// chromosome; every position outside the fetched bases reads as 'N'.
// Threads: read on any number of threads once fetched.
class ref_window {
 public:
  ref_window() = default;
  ref_window(hts_chars_ptr seq, int64_t beg, int64_t len) : seq_(std::move(seq)), beg_(beg), len_(len) {}

  // The base at pos as the FASTA file writes it (soft-masked bases stay lower
  // case), or 'N' outside the window.
  char at(int64_t pos) const {
    const int64_t i = pos - beg_;
    return seq_ && i >= 0 && i < len_ ? seq_.get()[i] : 'N';
  }
  // The same base in upper case.
  char upper_at(int64_t pos) const { return upper_base(at(pos)); }
  // The fetched bases (null when none were).
  const char* data() const { return seq_.get(); }

 private:
  hts_chars_ptr seq_;
  int64_t beg_ = 0;  // chromosome position of the first fetched base
  int64_t len_ = 0;  // number of fetched bases
};

// Why htslib's loader must not be given the FASTA file at path, or an empty
// text when it may: a bgzip-compressed file with its .fai but without its
// .gzi, in a folder where the .gzi cannot be made, brings the loader down
// while it tries to rebuild the indexes.
std::string reference_loader_hazard(const std::string& path);

// The sole owner of a file descriptor (-1: none), closed when it goes.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) : fd_(fd) {}
  owned_fd(owned_fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  owned_fd& operator=(owned_fd&& o) noexcept;
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;
  ~owned_fd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// The uncompressed text of a FASTA file, read at any offset: a plain file
// directly, a bgzip one through its .gzi index.
// Threads: one thread (a compressed file's reader keeps its place).
class fasta_text {
 public:
  fasta_text(const std::string& path, bool compressed);
  bool ok() const { return compressed_ ? fp_ != nullptr : fd_.get() >= 0; }
  // The byte at offset: -1 beyond the end or when it cannot be read (-2 on a
  // compressed file's read error).
  int at(int64_t offset);
  // Up to n bytes from offset into buf: how many were read, 0 beyond the
  // end, -1 when they cannot be read.
  int64_t read(char* buf, size_t n, int64_t offset);
  // Whether offset lies beyond the end of a compressed file's text, as its
  // .gzi index and last block tell (htslib's seek must not be asked there:
  // it stops the process). False when that end is not known.
  bool beyond_end(int64_t offset) const { return end_ >= 0 && offset >= end_; }

 private:
  bool compressed_;
  bgzf_ptr fp_;
  owned_fd fd_;
  int64_t end_ = -1;  // the length of a compressed file's text, or -1
};

// Where the bases of one sequence of a FASTA file lie in its uncompressed
// text, as its .fai line gives them.
struct fasta_layout {
  int64_t length = 0, offset = 0, line_bases = 0, line_bytes = 0;
};

// Bases [beg, end) of a sequence laid out as layout in text, read in large
// pieces and kept as htslib's fetch keeps them (every printing byte but the
// blank; line ends and other bytes skipped), or null when fewer than
// end - beg of them follow before the end of the file or a read fails.
// 0 <= beg < end <= layout.length.
hts_chars_ptr read_fasta_bases(fasta_text& text, const fasta_layout& layout, int64_t beg, int64_t end);

// An indexed FASTA reference: the one owner of the index handle, for both
// evidence paths.
// Threads: one thread (an htslib index handle is not shared).
class reference {
 public:
  // The reference of an index loaded by open_reference.
  reference(std::string path, fai_ptr fai) : path_(std::move(path)), fai_(std::move(fai)) { open_direct(); }
  // Loads the index of the FASTA file at path (htslib builds it beside the
  // file when it is missing), unless reference_loader_hazard forbids it. htslib's own complaints are held back; ask
  // loaded() and report the failure in the caller's words.
  explicit reference(const std::string& path);
  bool loaded() const { return fai_ != nullptr; }
  // True when the index holds a chromosome of this name.
  bool has(const std::string& chr) const;
  // The length of chr, which the index must hold.
  int64_t length(const std::string& chr) const;
  const std::string& path() const { return path_; }
  // Bases [beg, end) of chr, clipped to the chromosome's ends; an empty
  // window when the reference is not loaded, the chromosome is absent or
  // nothing of [beg, end) lies on it. Throws fatal_error (status 1) when the
  // FASTA file cannot be read.
  ref_window fetch(const std::string& chr, int64_t beg, int64_t end) const;

 private:
  // The file's text (plain or bgzip) and the layout of every sequence the
  // .fai names once with the length htslib's index gives, so that fetch
  // reads the bases directly. Any other sequence, or a read that comes up
  // short, goes through htslib's fetch.
  void open_direct();

  std::string path_;
  fai_ptr fai_;
  std::unique_ptr<fasta_text> text_;  // or null: every fetch goes through htslib
  std::unordered_map<std::string, fasta_layout> layouts_;
};

}  // namespace corvex
