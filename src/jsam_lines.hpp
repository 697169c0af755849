#pragma once
// The evidence of a stretch of whole jsam lines, found apart from the run's
// tables and recorded into them later: threads find the evidence of
// different stretches at once, and the stretches are recorded in file order
// (jsam_feed.hpp), so the tables and messages come out as if the lines were
// read one by one.
//
// Finding touches no table. The common line is cut into fields in one pass
// over its bytes (every byte of at most 0x20 is looked at, the others are
// passed 64 at a time), its block list is read without splitting, and only a
// line whose blocks cover a candidate site gives an observation; nothing is
// copied or allocated per line.
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jsam_decode.hpp"
#include "message_limit.hpp"
#include "sites.hpp"

namespace corvex {

struct run_state;

// A message about one line, kept until its stretch is recorded (the stretch
// does not know how many lines come before it).
struct jsam_note_t {
  enum kind_t : uint8_t {
    short_line,   // fewer than 12 fields
    short_name,   // a read name shorter than 3 characters
    three_parts,  // a block of three or more parts; text is the whole message
    bad_block,    // a block that is not first:last
    beyond,       // covered sites beyond the end of the sequence
  };
  kind_t kind;
  uint64_t line;     // 1-based within the stretch
  std::string text;  // what follows "error : FILE line N: ", or the whole message for three_parts
};

// How many lines were decoded (and of them, how many supplementary
// alignments), and how many skipped for too few fields, a read name shorter
// than 3 characters or, under --skip-supplementary, a supplementary flag.
struct jsam_line_counts {
  uint64_t decoded = 0, short_lines = 0, short_names = 0;
  uint64_t supplementary = 0, skipped_supplementary = 0;
  jsam_line_counts& operator+=(const jsam_line_counts& o) {
    decoded += o.decoded;
    short_lines += o.short_lines;
    short_names += o.short_names;
    supplementary += o.supplementary;
    skipped_supplementary += o.skipped_supplementary;
    return *this;
  }
};

// What the reading of every jsam input keeps from stretch to stretch: the
// line counts (the count of decoded lines is also the serial of the last,
// which tells reads without a name apart) and, for each kind of message, the
// limit on how often it is written (each says, when it goes, how many more
// there were).
struct jsam_totals {
  jsam_line_counts counts;
  message_limit few_fields{"fewer than 12 fields; line skipped"};
  message_limit short_name{"read name is shorter than 3 characters; line skipped"};
  message_limit three_parts{"error:regin has three boundary!"};
  message_limit bad_block{"block is not first:last; it and the later blocks of the line are skipped"};
  message_limit beyond{"the sequence is shorter than its blocks"};
};

// A stretch of whole lines of one file, and what they give, in line order.
// The text must stay until the stretch is recorded: observations view it.
struct jsam_chunk_t {
  const char* data = nullptr;  // the lines: data[0, size); each ends in '\n' except perhaps the file's last
  size_t size = 0;
  std::vector<char> buffer;        // the text, when the stretch holds its own copy
  uint64_t lines = 0;              // lines in the stretch
  jsam_line_counts counts;         // of those lines
  std::vector<jsam_obs_t> obs;     // observations, in recording order
  std::vector<jsam_note_t> notes;  // messages, in order
  std::exception_ptr failure;      // reading it failed: raised when its turn to be recorded comes

  // Forgets the text and what it gave; keeps the memory.
  void reset();
};

// What a line that passes the checks gives: its alignment, views into the
// line and into the decoder's working space (valid until its next line).
struct jsam_alignment_t {
  std::string_view name, chr, seq;
  std::span<const jsam_block_t> blocks;  // the blocks read before the first bad one
  char strand = '+';
  uint64_t serial = 0;  // the line's serial within its stretch
};

// The fields of a line that its evidence needs (fields 1, 2, 3, 10, 12 and
// 7), as views into the line.
struct jsam_fields_t {
  std::string_view name, flag, chr, seq, blocks, sam_flag;
};

// Notes that line line has fewer than 12 fields and is skipped.
void jsam_note_short_line(jsam_chunk_t& chunk, uint64_t line);

// Notes that the sequence of the read name of line line is shorter than its
// blocks, beyond of its covered sites lying past its end.
void jsam_note_beyond(jsam_chunk_t& chunk, uint64_t line, std::string_view name, uint32_t beyond);

// Finds the evidence of lines. One per thread; rs and finder are only read
// and must outlive it.
class jsam_line_decoder {
 public:
  // With plain_blocks false every block list is read the general way
  // (splitting at commas and colons), which the quick reading of the common
  // shape must match: the reference for tests.
  jsam_line_decoder(const run_state& rs, const site_finder& finder, bool plain_blocks = true)
      : rs_(rs), finder_(finder), plain_blocks_(plain_blocks) {}

  // Finds the evidence of chunk.data[0, chunk.size): fills lines, obs and notes.
  void scan(jsam_chunk_t& chunk);

  // Finds the evidence of one line cut into its fields (name, flag, chr, seq,
  // blocks: fields 1, 2, 3, 10, 12; sam_flag: field 7), number line of the
  // stretch, into chunk.
  void decode(std::string_view name, std::string_view flag, std::string_view chr, std::string_view seq,
              std::string_view blocks, uint64_t line, jsam_chunk_t& chunk, std::string_view sam_flag = {});

  // The checks and counts of decode without the finding: notes and counts
  // the line into chunk, and gives its alignment unless it is skipped (a
  // short name, a skipped supplementary alignment, no sequence). The
  // chromosome is not looked up.
  bool check(std::string_view name, std::string_view flag, std::string_view chr, std::string_view seq,
             std::string_view blocks, uint64_t line, jsam_chunk_t& chunk, std::string_view sam_flag,
             jsam_alignment_t& out);

 private:
  // decode and check, with the fields passed whole: the cutter's views are
  // read where it wrote them.
  void decode_fields(const jsam_fields_t& f, uint64_t line, jsam_chunk_t& chunk);
  bool check_fields(const jsam_fields_t& f, uint64_t line, jsam_chunk_t& chunk, jsam_alignment_t& out);
  bool read_blocks(std::string_view blocks, uint64_t line, jsam_chunk_t& chunk);
  uint32_t chrom_id(std::string_view chr);

  const run_state& rs_;
  const site_finder& finder_;
  const bool plain_blocks_;
  std::string last_chr_;  // the chromosome name of the last line, and its id
  uint32_t last_chr_id_ = no_id;
  bool have_last_chr_ = false;
  std::vector<std::string_view> items_, parts_;
  std::vector<jsam_block_t> blocks_;
  std::vector<site_finder::hit_t> sites_;
};

// The line cutter's view of 64 bytes: bit i is set for byte i of at most
// 0x20 (low; every blank, NUL and line feed is one), for a tab, for a line
// feed.
struct jsam_byte_masks {
  uint64_t low = 0, tab = 0, lf = 0;
};
// The ways of working them out, narrowest first; all give the same masks.
enum class jsam_mask_way : uint8_t { plain, sse2, avx2, avx512 };
// The widest way this processor runs (the one scan uses); every way up to
// it runs here too.
jsam_mask_way jsam_best_mask_way();
// Fills out[0, steps) with the masks of the 64-byte steps from p, the way
// given (one this processor runs; a way this build lacks is the plain one).
void jsam_masks(jsam_mask_way way, const char* p, size_t steps, jsam_byte_masks* out);

// Records a stretch whose first line is line first_line + 1 of the file at
// path: writes its messages (through the limits of totals), records its
// observations and adds its line counts to totals. Raises the stretch's
// failure, if it has one, instead.
void jsam_record_chunk(run_state& rs, const jsam_chunk_t& chunk, const std::string& path, uint64_t first_line,
                       jsam_totals& totals);
// Writes the stretch's messages (only), through the limits of totals.
void jsam_write_notes(const jsam_chunk_t& chunk, const std::string& path, uint64_t first_line, jsam_totals& totals);

}  // namespace corvex
