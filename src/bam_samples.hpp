#pragma once
// The sample map: which samples the alignment files hold, from the read-group
// lines of their headers. Each distinct sample name gets a number in order of
// first appearance; reads are not split by sample anywhere.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvex {

struct sample_map_t {
  std::vector<std::string> names;                      // index = sample number
  std::vector<bool> named_by_read_group;               // index = sample number: an SM value, not a file name
  std::unordered_map<std::string, int> group_samples;  // "file/ID" (or "file") -> sample number
  std::unordered_map<std::string, int> sample_ids;     // sample name -> sample number

  int count() const { return static_cast<int>(names.size()); }
};

// Maps a read-group key to a sample, numbering the sample when new; a key
// already mapped is left alone. from_read_group marks the sample as named by
// an SM value.
void add_pair(sample_map_t& map, const std::string& key, std::string_view sample, bool from_read_group = false);

// Registers one file with its header text (nullptr for none): every "@RG" with
// "\tID:" and "\tSM:" maps "file/ID" to its sample; a file without usable read
// groups is one sample named after the file. Returns 0.
int bam_smpl_add(sample_map_t& map, const std::string& file, const char* header_text);

}  // namespace corvex
