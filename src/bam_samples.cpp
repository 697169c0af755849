/*
 * Turns header text into sample numbers: bam_smpl_add cuts ID and SM values out of the text, and
 * add_pair numbers each new name and ties the key to it.
 */
#include "bam_samples.hpp"

#include <cstring>

namespace corvex {

void add_pair(sample_map_t& map, const std::string& key, std::string_view sample, bool from_read_group) {
  if (map.group_samples.count(key)) return;
  std::string name(sample);
  // The next free number is the current length of names, so the push_backs below must follow for
  // every name added.
  auto [it, added] = map.sample_ids.emplace(name, map.count());
  if (added) {
    map.names.push_back(std::move(name));
    map.named_by_read_group.push_back(false);
  }
  // Also reached for a known name, so one first seen as a file name can be marked later.
  if (from_read_group) map.named_by_read_group[static_cast<size_t>(it->second)] = true;
  map.group_samples.emplace(key, it->second);
}

int bam_smpl_add(sample_map_t& map, const std::string& file, const char* text) {
  if (!text) {
    add_pair(map, file, file);
    return 0;
  }
  int groups = 0;
  std::string first;
  for (const char* p = text; (p = std::strstr(p, "@RG")) != nullptr;) {
    p += 3;
    const char* id = std::strstr(p, "\tID:");
    const char* sm = std::strstr(p, "\tSM:");
    if (!id || !sm) break;
    id += 4;
    sm += 4;
    const std::string_view id_text(id, std::strcspn(id, "\t\n"));
    const std::string_view sm_text(sm, std::strcspn(sm, "\t\n"));
    add_pair(map, file + "/" + std::string(id_text), sm_text, true);
    if (groups++ == 0) first = sm_text;
    p = id > sm ? id : sm;
  }
  if (groups == 0) add_pair(map, file, file);
  // With one group, "a.bam/1" and plain "a.bam" give the same sample; with several, no plain key
  // is added.
  if (groups == 1) add_pair(map, file, first);
  return 0;
}

}  // namespace corvex
