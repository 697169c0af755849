#pragma once
// Small vocabulary shared by the tests: temporary folders, files, and runs of
// the built binary with standard output, standard error and status apart.
#include <string>
#include <vector>

namespace corvex {
struct run_state;
}

namespace corvex::test {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  // path()/name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

struct run_result {
  int status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs the corvex binary with args; stdin_bytes (if any) is its standard input.
run_result run_corvex(const std::vector<std::string>& args, const std::string& stdin_bytes = "");

// Runs the corvex-candidates binary with args; stdin_bytes (if any) is its standard input.
run_result run_candidates(const std::vector<std::string>& args, const std::string& stdin_bytes = "");

// Runs a shell command line; returns its status and output.
run_result run_shell(const std::string& command);

// Standard error less the statistics summary line ("meanMI:..."), for tests
// of the messages of the evidence stages.
std::string without_summary(const std::string& err);

// What an evidence stage left in rs, as text for comparing two runs: every
// read record in order with its observations, and every variant's counts and
// summary columns.
std::string evidence_text(const run_state& rs);

// Standard error less the summary line and the two advice lines that most
// small fixtures bring about: no reference given (-f), and -p 1 meeting
// single-end records. Tests of those lines look at the whole text.
std::string without_advice(const std::string& err);

// The folder of text fixtures.
std::string data_path(const std::string& name);

}  // namespace corvex::test
