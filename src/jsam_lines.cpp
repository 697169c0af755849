/*
 * Cuts jsam text into lines and blank-separated fields, and turns the lines that qualify into
 * observations and notes. The scan computes bit masks for 64 bytes at a time, walks only the
 * marked bytes, and passes each line with twelve fields through the checks, the block list
 * reading, the chromosome lookup and the site search. Line numbers and serials count from the
 * start of the chunk, so chunks can be decoded apart; writing the notes and recording then add
 * what came before, and need the chunks in file order. A decoder keeps scratch vectors and its
 * last chromosome between lines, so threads cannot share one.
 */
#include "jsam_lines.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "error.hpp"
#include "run_state.hpp"

namespace corvex {

namespace {

// The strand of field 2 as a leading decimal integer: 0, or text that does not
// start with a number, is '+'; any other value is '-'.
char strand_of(std::string_view flag) {
  // No value is built up, so a long number cannot overflow: the first nonzero digit decides. "16"
  // gives '-', while "0", "-0" and "0x10" give '+', the last because reading stops at the x.
  size_t i = 0;
  if (i < flag.size() && (flag[i] == '+' || flag[i] == '-')) ++i;
  for (; i < flag.size() && flag[i] >= '0' && flag[i] <= '9'; ++i)
    if (flag[i] != '0') return '-';
  return '+';
}

// A block coordinate: decimal digits only, 1..4294967295.
bool parse_coordinate(std::string_view s, uint32_t* out) {
  // Ten digits are enough for 4294967295 and keep v far below the limit of 64 bits; the range
  // check below then rejects 4294967296. Leading zeros count towards the ten.
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A block coordinate read up to the first byte that is not a digit: *p
// moves there. False unless 1..10 digits of value 1..4294967295 (as
// parse_coordinate takes them).
inline bool read_coordinate(const char** p, const char* end, uint32_t* out) {
  const char* q = *p;
  uint64_t v = 0;
  // The loop may take an eleventh digit, so that a number that is too long shows as q - *p == 11
  // and fails below, with v still far from overflow. The unsigned cast turns bytes below '0' into
  // large values, so one comparison tests both ends.
  while (q < end && static_cast<unsigned char>(*q - '0') < 10 && q - *p <= 10)
    v = v * 10 + static_cast<uint64_t>(*q++ - '0');
  const bool ok = q > *p && q - *p <= 10 && v != 0 && v <= UINT32_MAX;
  *p = q;
  *out = static_cast<uint32_t>(v);
  return ok;
}

// A block list of the common shape, "first:last" items separated by single
// commas, each a valid block; false for anything else (which the general
// reading then handles, messages included).
bool read_plain_blocks(std::string_view text, std::vector<jsam_block_t>& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  for (;;) {
    // "5:9,12:20" gives {5, 9} and {12, 20}. "5:9," fails only after {5, 9} has been pushed, so on
    // false the caller must discard what out holds.
    jsam_block_t b;
    if (!read_coordinate(&p, end, &b.first) || p == end || *p++ != ':' || !read_coordinate(&p, end, &b.last) ||
        b.last < b.first)
      return false;
    out.push_back(b);
    if (p == end) return true;
    if (*p++ != ',' || p == end) return false;
  }
}

// Byte classes of a line: 0 any other byte, 1 a blank (separates fields),
// 2 NUL (ends the line's fields), 3 the line feed.
struct byte_classes {
  // Other control bytes stay in class 0: the low mask marks them too, but the scan passes over
  // them as part of a field.
  uint8_t of[256] = {};
  constexpr byte_classes() {
    for (const char c : {' ', '\t', '\r', '\v', '\f'}) of[static_cast<unsigned char>(c)] = 1;
    of[0] = 2;
    of[static_cast<unsigned char>('\n')] = 3;
  }
};
constexpr byte_classes classes;

// The masks of one 64-byte step, in the ways this machine may compute them:
// each fills out[0, n) for the n steps from p (64 * n bytes readable).
void plain_masks(const char* p, size_t n, jsam_byte_masks* out) {
  // Bit k stands for byte p[k]. The low mask takes every byte up to 0x20, so it includes the tabs
  // and line feeds; the comparison is unsigned, which keeps bytes from 0x80 up out of it.
  for (size_t s = 0; s < n; ++s, p += 64) {
    jsam_byte_masks m;
    for (unsigned k = 0; k < 64; ++k) {
      const auto c = static_cast<unsigned char>(p[k]);
      if (c <= 0x20) m.low |= uint64_t{1} << k;
      if (c == '\t') m.tab |= uint64_t{1} << k;
      if (c == '\n') m.lf |= uint64_t{1} << k;
    }
    out[s] = m;
  }
}

#ifdef __SSE2__
void sse2_masks(const char* p, size_t n, jsam_byte_masks* out) {
  // SSE2 has no unsigned "at most" comparison for bytes, so min(x, 0x20) == x stands in for x <=
  // 0x20. Four 16-bit results, shifted by 0, 16, 32 and 48, make up one 64-bit mask.
  const __m128i space = _mm_set1_epi8(0x20), tab = _mm_set1_epi8('\t'), lf = _mm_set1_epi8('\n');
  const auto bits = [](__m128i v) { return uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(v))}; };
  for (size_t s = 0; s < n; ++s, p += 64) {
    jsam_byte_masks m;
    for (size_t k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      m.low |= bits(_mm_cmpeq_epi8(_mm_min_epu8(x, space), x)) << (16 * k);
      m.tab |= bits(_mm_cmpeq_epi8(x, tab)) << (16 * k);
      m.lf |= bits(_mm_cmpeq_epi8(x, lf)) << (16 * k);
    }
    out[s] = m;
  }
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define CORVEX_WIDE_MASKS 1
// The intrinsic returns a signed int. Without the step through uint32_t, a set bit 31 would be
// sign-extended over the upper half, where the caller puts the bits of bytes 32 to 63.
[[gnu::target("avx2")]] inline uint64_t bits(__m256i v) {
  return uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(v))};
}

// The target attribute compiles this for AVX2 whatever the build's baseline is, so it may run only
// on a processor that has it; the same holds for the AVX-512 variant and its own features.
[[gnu::target("avx2")]] void avx2_masks(const char* p, size_t n, jsam_byte_masks* out) {
  const __m256i space = _mm256_set1_epi8(0x20), tab = _mm256_set1_epi8('\t'), lf = _mm256_set1_epi8('\n');
  for (size_t s = 0; s < n; ++s, p += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    out[s].low = bits(_mm256_cmpeq_epi8(_mm256_min_epu8(a, space), a)) |
                 bits(_mm256_cmpeq_epi8(_mm256_min_epu8(b, space), b)) << 32;
    out[s].tab = bits(_mm256_cmpeq_epi8(a, tab)) | bits(_mm256_cmpeq_epi8(b, tab)) << 32;
    out[s].lf = bits(_mm256_cmpeq_epi8(a, lf)) | bits(_mm256_cmpeq_epi8(b, lf)) << 32;
  }
}

[[gnu::target("avx512f,avx512bw")]] void avx512_masks(const char* p, size_t n, jsam_byte_masks* out) {
  const __m512i space = _mm512_set1_epi8(0x20), tab = _mm512_set1_epi8('\t'), lf = _mm512_set1_epi8('\n');
  for (size_t s = 0; s < n; ++s, p += 64) {
    const __m512i x = _mm512_loadu_si512(p);
    out[s].low = _mm512_cmple_epu8_mask(x, space);
    out[s].tab = _mm512_cmpeq_epi8_mask(x, tab);
    out[s].lf = _mm512_cmpeq_epi8_mask(x, lf);
  }
}
#endif

using masks_fn = void (*)(const char*, size_t, jsam_byte_masks*);

// A way that this build does not include falls back to the plain loop. Whether the processor
// supports the way is not checked here; jsam_best_mask_way does that.
masks_fn masks_of_way(jsam_mask_way way) {
  switch (way) {
#ifdef CORVEX_WIDE_MASKS
    case jsam_mask_way::avx512: return avx512_masks;
    case jsam_mask_way::avx2: return avx2_masks;
#endif
#ifdef __SSE2__
    case jsam_mask_way::sse2: return sse2_masks;
#endif
    default: return plain_masks;
  }
}

// The bits of low from the first line feed of lf in it on: a line that has
// every field it needs goes on to its end.
inline uint64_t to_line_end(uint64_t low, uint64_t lf) {
  // ahead & (0 - ahead) isolates the lowest line feed, and subtracting 1 gives the bits below it.
  // With low 101100 and lf 001000, the result is 101000. With no line feed ahead, 0 - 1 is all
  // ones and the result is 0, which drops the rest of the step.
  const uint64_t ahead = low & lf;
  return low & ~((ahead & (0 - ahead)) - 1);
}

// Which kept field a field number fills, or none.
using field_member = std::string_view jsam_fields_t::*;
// Indexed from 0, so entry 6 is the seventh field. A null entry is counted as a field but not
// stored.
constexpr field_member kept_field[12] = {&jsam_fields_t::name,
                                         &jsam_fields_t::flag,
                                         &jsam_fields_t::chr,
                                         nullptr,
                                         nullptr,
                                         nullptr,
                                         &jsam_fields_t::sam_flag,
                                         nullptr,
                                         nullptr,
                                         &jsam_fields_t::seq,
                                         nullptr,
                                         &jsam_fields_t::blocks};

// Whether field 7 is a decimal SAM flag with the supplementary bit (0x800).
bool supplementary_flag(std::string_view f) {
  // Nine digits at most keep v within 32 bits. 2064 (0x810) has the bit and 16 does not; text that
  // is empty or not all digits counts as not supplementary.
  if (f.empty() || f.size() > 9) return false;
  uint32_t v = 0;
  for (const char c : f) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return (v & 0x800) != 0;
}

}  // namespace

jsam_mask_way jsam_best_mask_way() {
#ifdef CORVEX_WIDE_MASKS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw")) return jsam_mask_way::avx512;
  if (__builtin_cpu_supports("avx2")) return jsam_mask_way::avx2;
#endif
#ifdef __SSE2__
  return jsam_mask_way::sse2;
#else
  return jsam_mask_way::plain;
#endif
}

void jsam_masks(jsam_mask_way way, const char* p, size_t steps, jsam_byte_masks* out) {
  masks_of_way(way)(p, steps, out);
}

// The buffer is left alone, so its memory serves the next stretch. Null data with size 0 is a
// valid empty chunk: a range in which no line starts stays that way, and the scan finds no lines
// in it.
void jsam_chunk_t::reset() {
  data = nullptr;
  size = 0;
  lines = 0;
  counts = {};
  obs.clear();
  notes.clear();
  failure = nullptr;
}

void jsam_line_decoder::scan(jsam_chunk_t& chunk) {
  chunk.lines = 0;
  chunk.counts = {};
  chunk.obs.clear();
  chunk.notes.clear();
  const char* const text = chunk.data;
  const size_t size = chunk.size;
  // Not cleared between lines: it is read only when the line had at least twelve fields, and by
  // then that line has overwritten each kept member.
  jsam_fields_t kept;
  size_t fields = 0, field_start = 0, line_start = 0;
  bool ended = false;  // a NUL ended the fields of this line
  auto field_to = [&](size_t i) {
    // A run of blanks leaves nothing between two of them, so it makes no empty field: "a", two
    // tabs and "b" are two fields.
    if (i > field_start) {
      if (fields < 12 && kept_field[fields]) kept.*kept_field[fields] = {text + field_start, i - field_start};
      ++fields;
    }
    field_start = i + 1;
  };
  auto line_done = [&]() {
    const uint64_t line = ++chunk.lines;
    if (fields < 12) {
      jsam_note_short_line(chunk, line);
    } else {
      decode_fields(kept, line, chunk);
    }
    fields = 0;
    ended = false;
  };
  // The masks are worked out a window of steps at a time, ahead of the
  // cutting that reads them.
  constexpr size_t window = 64;
  static const masks_fn best_masks = masks_of_way(jsam_best_mask_way());
  jsam_byte_masks masks[window];
  size_t in_window = 0, next_mask = 0;
  for (size_t at = 0; at < size; at += 64) {
    if (next_mask == in_window) {
      next_mask = 0;
      // Only whole steps go straight to the mask function. For 200 bytes, the first window holds 3
      // steps, and the 8 bytes left at 192 are copied into tail, whose 'x' padding sets no bit in
      // any mask.
      in_window = std::min(window, (size - at) / 64);
      if (in_window > 0) {
        best_masks(text + at, in_window, masks);
      } else {  // the text may end a mapped file: read no byte past it
        char tail[64];
        std::memset(tail, 'x', sizeof tail);
        std::memcpy(tail, text + at, size - at);
        best_masks(tail, 1, masks);
        in_window = 1;
      }
    }
    // Read field by field: a copy of the whole struct waits for the stores
    // that filled it.
    uint64_t low = masks[next_mask].low;
    const uint64_t tab = masks[next_mask].tab, lf = masks[next_mask].lf;
    ++next_mask;
    if ((low & ~(tab | lf)) == 0) {
      // Only tabs and line feeds, as in nearly every block: no byte to look at.
      while (low != 0) {
        const uint64_t bit = low & (0 - low);
        const size_t i = at + static_cast<size_t>(__builtin_ctzll(low));
        low ^= bit;
        if (!ended) field_to(i);
        if (lf & bit) {
          // Needed besides field_to, which is not called when a NUL has ended the line;
          // field_start would otherwise still point into the old line.
          field_start = line_start = i + 1;
          line_done();
        } else if (fields >= 12) {
          // Twelve fields are complete, so the other blanks of this line can be skipped. If the
          // line runs into the next step, its first blank there comes back here and skips again.
          low = to_line_end(low, lf);
        }
      }
      continue;
    }
    // The step holds some other low byte, so each marked byte is classified. A carriage return
    // before the line feed is a blank, so it never becomes part of the last field.
    while (low != 0) {
      const size_t i = at + static_cast<size_t>(__builtin_ctzll(low));
      low &= low - 1;
      switch (classes.of[static_cast<unsigned char>(text[i])]) {
        case 1:
          if (!ended) field_to(i);
          if (fields >= 12) low = to_line_end(low, lf);
          break;
        case 2:
          if (!ended) field_to(i);
          ended = true;
          break;
        case 3:
          if (!ended) field_to(i);
          field_start = line_start = i + 1;
          line_done();
          break;
        default: break;
      }
    }
  }
  // Text that ends in a line feed has line_start == size and gets no extra empty line.
  if (line_start < size) {  // a last line without its line feed
    if (!ended) field_to(size);
    line_done();
  }
}

// Leaves the blocks in blocks_. The result tells only whether the quick reading took the list:
// false also covers lists that the general reading accepted in full. The second clear drops blocks
// that the quick reading pushed before it gave up.
bool jsam_line_decoder::read_blocks(std::string_view blocks, uint64_t line, jsam_chunk_t& chunk) {
  blocks_.clear();
  if (plain_blocks_ && read_plain_blocks(blocks, blocks_)) return true;
  blocks_.clear();
  CX_split_string(blocks, ",", items_);
  for (const std::string_view item : items_) {
    CX_split_string(item, ":", parts_);
    // Such an item is noted, yet its first two parts are still taken as a block if they are valid.
    if (parts_.size() >= 3)
      chunk.notes.push_back({jsam_note_t::three_parts, line, "error:regin has three boundary!\n"});
    jsam_block_t b;
    if (parts_.size() < 2 || !parse_coordinate(parts_[0], &b.first) || !parse_coordinate(parts_[1], &b.last) ||
        b.last < b.first) {
      chunk.notes.push_back({jsam_note_t::bad_block, line,
                             format("block \"%.*s\" is not first:last with 1 <= first <= last <= 4294967295; "
                                    "it and the later blocks of the line are skipped\n",
                                    static_cast<int>(item.size()), item.data())});
      break;
    }
    blocks_.push_back(b);
  }
  return false;
}

uint32_t jsam_line_decoder::chrom_id(std::string_view chr) {
  // Lines come sorted by chromosome, as a rule: one comparison instead of a
  // hash lookup.
  if (!have_last_chr_ || chr != last_chr_) {
    // The name is copied, since chr points into the chunk's text, which may be gone by the next
    // call. A failed lookup is remembered too, so a run of lines on an unknown chromosome costs
    // one lookup.
    last_chr_.assign(chr);
    const uint32_t id = rs_.chroms.find(chr);
    last_chr_id_ = id != no_id && id < rs_.snvis.size() ? id : no_id;
    have_last_chr_ = true;
  }
  return last_chr_id_;
}

void jsam_note_short_line(jsam_chunk_t& chunk, uint64_t line) {
  chunk.notes.push_back({jsam_note_t::short_line, line, "fewer than 12 fields; line skipped\n"});
  ++chunk.counts.short_lines;
}

void jsam_note_beyond(jsam_chunk_t& chunk, uint64_t line, std::string_view name, uint32_t beyond) {
  chunk.notes.push_back({jsam_note_t::beyond, line,
                         format("the sequence of %.*s is shorter than its blocks; %u covered site(s) beyond its end "
                                "skipped\n",
                                static_cast<int>(name.size()), name.data(), beyond)});
}

bool jsam_line_decoder::check(std::string_view name, std::string_view flag, std::string_view chr, std::string_view seq,
                              std::string_view blocks, uint64_t line, jsam_chunk_t& chunk, std::string_view sam_flag,
                              jsam_alignment_t& out) {
  // The braces fill jsam_fields_t by position, and all its members used here have the same type,
  // so the compiler would not notice a changed order.
  return check_fields({name, flag, chr, seq, blocks, sam_flag}, line, chunk, out);
}

// The order of the checks sets the counts: a line rejected before the serial is given takes none,
// and one whose sequence is "*" leaves neither a note nor a count. Bad blocks do not reject a
// line; it goes on with the blocks before the bad one.
bool jsam_line_decoder::check_fields(const jsam_fields_t& f, uint64_t line, jsam_chunk_t& chunk,
                                     jsam_alignment_t& out) {
  const std::string_view name = f.name;
  if (name.size() < 3) {
    chunk.notes.push_back({jsam_note_t::short_name, line,
                           format("read name \"%.*s\" is shorter than 3 characters; line skipped\n",
                                  static_cast<int>(name.size()), name.data())});
    ++chunk.counts.short_names;
    return false;
  }
  const bool supplementary = supplementary_flag(f.sam_flag);
  if (supplementary && rs_.settings.skip_supplementary) {
    ++chunk.counts.skipped_supplementary;
    return false;
  }
  if (f.seq == "*") return false;  // no sequence: no base to observe or count anywhere
  // Counts from 1 within this chunk; the decoded total of the earlier chunks comes in when the
  // observations are recorded.
  out.serial = ++chunk.counts.decoded;
  chunk.counts.supplementary += supplementary;
  out.strand = strand_of(f.flag);
  read_blocks(f.blocks, line, chunk);
  out.name = name;
  out.chr = f.chr;
  out.seq = f.seq;
  out.blocks = blocks_;
  return true;
}

void jsam_line_decoder::decode(std::string_view name, std::string_view flag, std::string_view chr, std::string_view seq,
                               std::string_view blocks, uint64_t line, jsam_chunk_t& chunk, std::string_view sam_flag) {
  decode_fields({name, flag, chr, seq, blocks, sam_flag}, line, chunk);
}

// check_fields leaves the line's blocks in blocks_, which the site search then reads, so nothing
// may refill it in between. A line on an unknown chromosome stops after the checks, and so keeps
// its serial, its count and its block notes.
void jsam_line_decoder::decode_fields(const jsam_fields_t& f, uint64_t line, jsam_chunk_t& chunk) {
  jsam_alignment_t a;
  if (!check_fields(f, line, chunk, a)) return;
  const uint32_t chr_id = chrom_id(f.chr);
  if (chr_id == no_id) return;
  const uint32_t beyond =
      CX_jsam_align_find(rs_, finder_, blocks_, chr_id, f.name, f.seq, a.strand, a.serial, chunk.obs, sites_);
  if (beyond > 0) jsam_note_beyond(chunk, line, f.name, beyond);
}

void jsam_write_notes(const jsam_chunk_t& chunk, const std::string& path, uint64_t first_line, jsam_totals& totals) {
  for (const jsam_note_t& n : chunk.notes) {
    const unsigned long long line = first_line + n.line;
    switch (n.kind) {
      case jsam_note_t::short_line:
        totals.few_fields.warn("error : %s line %llu: %s", path.c_str(), line, n.text.c_str());
        break;
      case jsam_note_t::short_name:
        totals.short_name.warn("error : %s line %llu: %s", path.c_str(), line, n.text.c_str());
        break;
      case jsam_note_t::three_parts: totals.three_parts.warn("%s", n.text.c_str()); break;
      case jsam_note_t::bad_block:
        totals.bad_block.warn("error : %s line %llu: %s", path.c_str(), line, n.text.c_str());
        break;
      case jsam_note_t::beyond:
        totals.beyond.warn("error : %s line %llu: %s", path.c_str(), line, n.text.c_str());
        break;
    }
  }
}

void jsam_record_chunk(run_state& rs, const jsam_chunk_t& chunk, const std::string& path, uint64_t first_line,
                       jsam_totals& totals) {
  // Comes first, so a failed chunk writes no notes and adds nothing to the tables or totals.
  if (chunk.failure) std::rethrow_exception(chunk.failure);
  jsam_write_notes(chunk, path, first_line, totals);
  // Must run before the counts are added: it needs the decoded total of the earlier chunks alone,
  // as the offset for serials that restart in each chunk.
  CX_jsam_obs_record(rs, chunk.obs, totals.counts.decoded);
  totals.counts += chunk.counts;
}

}  // namespace corvex
