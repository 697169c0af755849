/*
 * Writes a summary of a run as one JSON object. The helpers each return a finished JSON value,
 * quotes or null included, so the big format string places their results without quotes of its
 * own. write_run_facts first tallies the variants and joins the skip reasons, then formats the
 * whole text in memory and writes it with a single call.
 */
#include "run_facts.hpp"

#include <cmath>
#include <optional>

#include "error.hpp"
#include "run_state.hpp"
#include "stats_mutual_info.hpp"
#include "version.hpp"

namespace corvex {

namespace {

// A float as the "%f" of the background line shows it, or null where that
// shows no number.
std::string json_number(float v) {
  // JSON has no spelling for the "nan" or "inf" that %f would print.
  if (!std::isfinite(v)) return "null";
  return format("%f", double{v});
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out.append(i ? ", " : "").append(json_string(items[i]));
  return out + "]";
}

// An absent path becomes a bare null, while a present but empty one becomes an empty string in
// quotes.
std::string json_optional(const std::optional<std::string>& path) { return path ? json_string(*path) : "null"; }

// The temporary strings behind the c_str() calls live until format returns, so the pointers stay
// valid while it reads them.
std::string json_checks(const run_checks& c) {
  return format(
      "{\"strand_hint\": %s, \"suggested_strand\": %s, \"pairing_hint\": %s, \"filter_hint\": %s, "
      "\"unscorable_variants\": %llu}",
      json_optional(c.strand_hint).c_str(), c.suggested_strand ? std::to_string(*c.suggested_strand).c_str() : "null",
      json_optional(c.pairing_hint).c_str(), json_optional(c.filter_hint).c_str(),
      static_cast<unsigned long long>(c.unscorable_variants));
}

}  // namespace

// Walks the bytes and copies a whole UTF-8 sequence at once, so multi-byte characters stay
// readable instead of being escaped.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      out += format("\\u%04x", c);
      ++i;
    } else if (const size_t n = utf8_length(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      // Replaces a single byte and resumes at the next one, so two stray bytes give two
      // replacement characters.
      out += "\\ufffd";
      ++i;
    }
  }
  return out + "\"";
}

bool write_run_facts(const run_state& rs, const std::vector<std::string>& command, FILE* out) {
  const run_settings& s = rs.settings;
  const run_facts& f = rs.facts;
  uint64_t rows = 0, with_mi = 0;
  for (const site_t& site : rs.snvs)
    for (const snv_t& v : site.variants) {
      ++rows;
      // Counts variants, not sites: a site with two variants whose ifmi is above 0 adds two.
      if (v.ifmi > 0) ++with_mi;
    }
  // Holds only the members of the "skipped" object; the format string supplies the braces, so no
  // reasons at all gives {}.
  std::string skipped;
  for (const auto& [reason, n] : f.reads_skipped)
    skipped += format("%s%s: %llu", skipped.empty() ? "" : ", ", json_string(reason).c_str(),
                      static_cast<unsigned long long>(n));

  // Arguments match the placeholders by position alone, so a new field needs both at the same
  // place. The casts give %llu the exact type it expects on every platform.
  const std::string text = format(
      "{\n"
      "  \"version\": %s,\n"
      "  \"command\": %s,\n"
      "  \"inputs\": {\"candidates\": %s, \"reference\": %s, \"alignments\": %s, \"jsam\": %s},\n"
      "  \"settings\": {\"min_reads\": %d, \"paired\": %d, \"strand\": %d, \"threads\": %d, "
      "\"min_partner_alt\": %d},\n"
      "  \"background\": {\"mean\": %s, \"sd\": %s, \"pairs\": %u, \"state\": %s, \"weak_below\": %u},\n"
      "  \"checks\": %s,\n"
      "  \"rows\": %llu,\n"
      "  \"sites_with_mi\": %llu,\n"
      "  \"reads\": {\"accepted\": %llu, \"supplementary_accepted\": %llu, \"cross_chromosome_reads\": %llu, "
      "\"skipped\": {%s}, \"scope\": \"%s\"}\n"
      "}\n",
      json_string(program_version).c_str(), json_list(command).c_str(), json_optional(s.positions).c_str(),
      json_optional(s.fasta_ref).c_str(), json_list(f.alignments).c_str(), json_list(f.jsam).c_str(), rs.MIN_NUM,
      rs.PAIR, rs.STR, s.threads, s.min_partner_alt, json_number(f.background_mean).c_str(),
      json_number(f.background_sd).c_str(), f.background_pairs, json_string(f.background_state).c_str(),
      weak_background_below, json_checks(f.checks).c_str(), static_cast<unsigned long long>(rows),
      static_cast<unsigned long long>(with_mi), static_cast<unsigned long long>(f.reads_accepted),
      static_cast<unsigned long long>(f.supplementary_accepted),
      static_cast<unsigned long long>(f.cross_chromosome_reads), skipped.c_str(),
      f.reads_whole_files ? "whole files" : "indexed regions");
  // True means the stream took the text; buffered output can still fail when the caller flushes or
  // closes it.
  return std::fputs(text.c_str(), out) >= 0;
}

}  // namespace corvex
