#include "jsam.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>

#include "bases.hpp"
#include "error.hpp"
#include "jsam_feed.hpp"
#include "reference.hpp"
#include "run_state.hpp"
#include "timing.hpp"

namespace corvex {

namespace {

// Character classes of a line: 1 separates fields, 2 (NUL) ends the line.
struct char_classes {
  uint8_t of[256] = {};
  constexpr char_classes() {
    for (const char c : {' ', '\t', '\r', '\n', '\v', '\f'}) of[static_cast<unsigned char>(c)] = 1;
    of[0] = 2;
  }
};
constexpr char_classes classes;

// The end of the field that starts at p: its first blank or NUL, or end.
// One byte at a time: this is the rule the quick cutting is held to.
const char* field_end(const char* p, const char* end) {
  while (p != end && classes.of[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

}  // namespace

bool CX_jsam_parse_line(std::string_view line, jsam_record_t& rec) {
  const char* p = line.data();
  const char* const end = p + line.size();
  int n = 0;
  for (; n < 12; ++n) {
    while (p < end && classes.of[static_cast<unsigned char>(*p)] == 1) ++p;
    if (p == end || *p == '\0') break;
    const char* b = p;
    p = field_end(p, end);
    const std::string_view field(b, static_cast<size_t>(p - b));
    switch (n) {
      case 0: rec.name = field; break;
      case 1: rec.flag = field; break;
      case 2: rec.chr = field; break;
      case 6: rec.sam_flag = field; break;
      case 9: rec.seq = field; break;
      case 11: rec.blocks = field; break;
      default: break;
    }
  }
  if (n < 12) {
    rec.name = rec.flag = rec.chr = rec.seq = rec.blocks = rec.sam_flag = {};
    return false;
  }
  return true;
}

jsam_decoder::jsam_decoder(run_state& rs) : rs_(rs), finder_(rs), lines_(rs, finder_, false) {
  // With threads, the read table is filled by parts, several per thread so
  // that they share the work evenly.
  if (rs.settings.threads > 0) rs.reads.set_parts(std::bit_ceil(4 * static_cast<uint32_t>(rs.settings.threads)));
}

void jsam_decoder::CX_jsam_add(const jsam_record_t& rec) {
  line_.reset();
  jsam_alignment_t a;
  if (lines_.check(rec.name, rec.flag, rec.chr, rec.seq, rec.blocks, 1, line_, rec.sam_flag, a)) {
    const uint32_t beyond =
        CX_jsam_align_add(rs_, a.blocks, a.chr, a.name, a.seq, a.strand, totals.counts.decoded + a.serial);
    if (beyond > 0) jsam_note_beyond(line_, 1, a.name, beyond);
  }
  jsam_record_chunk(rs_, line_, rec.path, rec.line - 1, totals);
}

void jsam_decoder::CX_jsam_lines_add(std::string_view text, const std::string& path) {
  jsam_record_t rec;
  rec.path = path.c_str();
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    ++rec.line;
    if (CX_jsam_parse_line(text.substr(at, nl - at), rec)) {
      CX_jsam_add(rec);
    } else {
      line_.reset();
      jsam_note_short_line(line_, 1);
      jsam_record_chunk(rs_, line_, path, rec.line - 1, totals);
    }
    at = nl + 1;
  }
  warn("after read\n");
}

bool jsam_decoder::CX_jsam_file_read(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    warn("Error : Failed to open %s\n", path.c_str());
    warn("error : Read jsam file error\n");
    warn("after read\n");
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {  // a folder holds no lines
    close(fd);
    warn("after read\n");
    return true;
  }
  jsam_feed_file(rs_, finder_, fd, path, rs_.settings.threads, rs_.settings.jsam_stretch_bytes, totals);
  warn("after read\n");
  return true;
}

void CX_jsam_snv_final(run_state& rs, const std::optional<std::string>& ref_path) {
  std::optional<reference> ref;
  if (!ref_path) {
    warn("Error : no reference given (-f); every reference base is N\n");
  } else {
    ref.emplace(*ref_path);
    if (!ref->loaded())
      warn("Error : Failed to load the index of the reference %s; every reference base is N\n", ref_path->c_str());
  }
  // Sites at most this far apart are fetched together.
  constexpr uint32_t fetch_gap = 16;
  std::vector<std::pair<uint32_t, uint32_t>> by_coor;  // a bin's sites: coordinate, index into snvs
  for (size_t chr = 0; chr < rs.snvis.size(); ++chr) {
    const chrom_t& chrom = rs.snvis[chr];
    const std::string& name = rs.chroms.name(static_cast<uint32_t>(chr));
    const bool present = ref && ref->has(name);
    if (ref && ref->loaded() && !present)
      warn("Error : %s is not in the reference %s; its reference bases are N\n", name.c_str(), ref_path->c_str());
    for (const bin_t& bin : chrom.bins) {
      // Each site needs the 0-based positions c - 2 to c. Sites close to one
      // another share a fetch; the bases between far ones are not read.
      by_coor.clear();
      for (const uint32_t s : bin.sites) by_coor.push_back({rs.snvs[s].coor, s});
      std::sort(by_coor.begin(), by_coor.end());
      for (size_t i = 0; i < by_coor.size();) {
        size_t j = i + 1;
        while (j < by_coor.size() && by_coor[j].first - by_coor[j - 1].first <= fetch_gap) ++j;
        const int64_t first = by_coor[i].first, last = by_coor[j - 1].first;
        const ref_window window = present ? ref->fetch(name, first - 2, last + 1) : ref_window{};
        for (; i < j; ++i) {
          site_t& site = rs.snvs[by_coor[i].second];
          const int64_t c = site.coor;
          const char refB = window.upper_at(c - 1), upB = window.upper_at(c - 2), downB = window.upper_at(c);
          for (snv_t& v : site.variants) summarise_variant(v, refB, upB, downB, "NN");  // without reads: type NN
        }
      }
    }
  }
}

void CX_jsam_read(run_state& rs, const std::string& items, const std::optional<std::string>& ref_path) {
  CX_jsam_read(rs, jsam_items(items), ref_path);
}

void CX_jsam_read(run_state& rs, const std::vector<jsam_item>& items, const std::optional<std::string>& ref_path) {
  const stage_timer timer("CX_jsam_read", rs.settings.timing);
  unsigned unreadable = 0;
  {  // the decoder writes the counts of the messages it held back when it goes
    jsam_decoder decoder(rs);
    for (const jsam_item& item : items) {
      if (!item.folder) {
        warn("Reading %s...\n", item.name.c_str());
        if (!decoder.CX_jsam_file_read(item.name)) ++unreadable;
        continue;
      }
      warn("%s is a directory!\n", item.name.c_str());
      if (!item.listed) {
        warn("Error : Failed to open input directory\n");
        ++unreadable;
        continue;
      }
      for (const jsam_entry& entry : item.entries) {
        if (entry.skipped) {
          warn("error : %s is not a regular file; skipped\n", entry.path.c_str());
          continue;
        }
        warn("Reading %s...\n", entry.path.c_str());
        if (!decoder.CX_jsam_file_read(entry.path)) ++unreadable;
      }
    }
    const jsam_line_counts& counts = decoder.totals.counts;
    rs.facts.reads_accepted = counts.decoded;
    rs.facts.supplementary_accepted = counts.supplementary;
    rs.facts.reads_skipped = {{"fewer_than_12_fields", counts.short_lines},
                              {"short_read_name", counts.short_names},
                              {"supplementary", counts.skipped_supplementary}};
  }
  // Every input is tried, so that all of them are named; but a table that
  // lacks the reads of an input must not pass for a complete one.
  if (rs.settings.timing) {
    const size_t observations = rs.reads.observations(), bytes = rs.reads.bytes_held();
    warn(
        "[timing] jsam: %zu reads (%zu of one observation, left out of the pair stage), %zu observations in %zu "
        "bytes (%.1f bytes per observation), in %u part(s)\n",
        rs.reads.size(), rs.reads.single_observation_reads(), observations, bytes,
        observations ? static_cast<double>(bytes) / static_cast<double>(observations) : 0.0, rs.reads.parts());
  }
  if (unreadable > 0) fail(1, "error : %u jsam input(s) could not be read; no table written\n", unreadable);
  CX_jsam_snv_final(rs, ref_path);
}

}  // namespace corvex
