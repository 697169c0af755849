#include "jsam.hpp"

#include "run_state.hpp"

namespace corvex {

void CX_jsam_read(run_state&, const std::string&, const std::optional<std::string>&) {}

}  // namespace corvex
