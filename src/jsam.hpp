#pragma once
// Evidence from jsam text alignments: one alignment per line, whitespace-
// separated fields, of which the tool uses 1 (read name with a two-character
// mate suffix), 2 (strand flag: 0 is '+', anything else '-'), 3 (chromosome),
// 10 (the aligned bases, block after block) and 12 (the blocks, "first:last"
// separated by commas, 1-based and inclusive).
//
// What a line that does not fit gets:
// - fewer than 12 fields, or a read name shorter than 3 characters: the line
//   is skipped with a message naming file and line;
// - a sequence "*" (none): the line gives no observation and no count;
// - a block of three or more parts: "error:regin has three boundary!", and
//   its first two parts are used;
// - a block that is not two decimal coordinates in 1..4294967295 with first
//   <= last (a block without a colon, for instance): a message naming file,
//   line and block; the blocks before it are decoded, it and every later
//   block are skipped, since their bases cannot be placed in the sequence
//   without its length;
// - a covered site whose sequence index lies beyond the end of field 10: no
//   observation and no count for it, one message for the line.
// Field 7, when it is a decimal number, is the alignment's SAM flag: a line
// whose flag has 0x800 is a supplementary alignment (counted; skipped under
// --skip-supplementary). Any other field 7 marks nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "input_files.hpp"
#include "jsam_decode.hpp"
#include "jsam_lines.hpp"

namespace corvex {

struct run_state;

// The fields of one line that the tool uses: views into the line, valid until
// the next line is read.
struct jsam_record_t {
  std::string_view name, flag, chr, seq, blocks;  // fields 1, 2, 3, 10, 12
  std::string_view sam_flag;                      // field 7
  const char* path = "";                          // the file of the line, for messages
  uint64_t line = 0;                              // its 1-based number
};

// Cuts a line into its fields: runs of blanks (space, tab, CR, LF, VT, FF)
// separate them, as the fields of a line never hold blanks; a NUL byte ends
// the line. Returns false when fewer than 12 fields are there; rec's fields
// are then empty. The reading of whole files cuts lines its own, faster way
// (jsam_line_decoder::scan, 64 bytes a step); this one is the plain
// statement of the rule, a loop over the bytes, that the other is checked
// against.
bool CX_jsam_parse_line(std::string_view line, jsam_record_t& rec);

// Decodes lines into rs's read table and variant counts. Keeps its working
// space from line to line; the site tables must not change while it lives.
// Each kind of per-line message is written at most 100 times; when it goes,
// it says how many more there were.
class jsam_decoder {
 public:
  explicit jsam_decoder(run_state& rs);
  jsam_decoder(const jsam_decoder&) = delete;
  jsam_decoder& operator=(const jsam_decoder&) = delete;

  // The line-by-line reference path, that the reading of whole files
  // (CX_jsam_file_read: stretches cut the quick way, on threads, recorded in
  // parts) is checked against. CX_jsam_add decodes one parsed line the plain
  // way (its block list split at commas and colons, its sites walked by
  // CX_jsam_align_add) and records what it gives at once, messages included;
  // CX_jsam_lines_add adds the text of one file at path so, each line (cut
  // at line feeds) cut by CX_jsam_parse_line, then writes "after read".
  void CX_jsam_add(const jsam_record_t& rec);
  void CX_jsam_lines_add(std::string_view text, const std::string& path);
  // Reads one jsam file (plain or gzip-compressed), on rs.settings.threads
  // extra threads, then writes "after read". A file that cannot be opened
  // gets its messages, adds nothing and returns false; a folder yields no
  // lines. Throws fatal_error (status 1) when reading fails part way.
  bool CX_jsam_file_read(const std::string& path);

  // Lines decoded, and lines skipped, and the limits on the messages.
  jsam_totals totals;

 private:
  run_state& rs_;
  site_finder finder_;
  jsam_line_decoder lines_;  // the checks of CX_jsam_add's line, blocks read the general way
  jsam_chunk_t line_;        // what CX_jsam_add's line gives
};

// Fills every variant's reference bases and count summary from its counts and
// the indexed FASTA at ref_path. Without a path, or when its index cannot be
// loaded, one message is written and every reference base is 'N'.
void CX_jsam_snv_final(run_state& rs, const std::optional<std::string>& ref_path);

// Reads every file and folder of items, in the order given (a folder's
// entries in listing order, not descended into; an entry that is neither
// file nor folder, a FIFO for one, is skipped with a message naming it), then
// finalises every site from the reference. The second form reads the items
// of a comma-separated list (jsam_items).
void CX_jsam_read(run_state& rs, const std::vector<jsam_item>& items, const std::optional<std::string>& ref_path);
void CX_jsam_read(run_state& rs, const std::string& items, const std::optional<std::string>& ref_path);

}  // namespace corvex
