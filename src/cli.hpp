#pragma once
// The command line and the run sequence.

namespace corvex {

struct run_state;

// The usage text, written to standard error.
extern const char usage_text[];

// Parses argv into rs's switches and settings. Returns -1 to go on with the
// run, or the exit status when the command line ends it (usage, --help,
// --version, an invalid option). Messages go to standard error.
int parse_options(int argc, char** argv, run_state& rs);

// One whole run: options, evidence, statistics, table. Returns the exit
// status; throws fatal_error or std::bad_alloc when a stage fails.
int run(int argc, char** argv, run_state& rs);

}  // namespace corvex
