#pragma once
// Evidence from jsam text alignments.
#include <optional>
#include <string>

namespace corvex {

struct run_state;

// Reads every file and folder of the comma-separated list, then finalises
// every site from the reference.
void CX_jsam_read(run_state& rs, const std::string& items, const std::optional<std::string>& ref_path);

}  // namespace corvex
