#pragma once
// Result files that are never left half-written. A regular file (or a name
// that does not exist yet) is written to a temporary file in the folder of
// its final target, symbolic links followed, and renamed over the target only
// once the last byte was written and flushed; a run that fails, or that is
// stopped by SIGINT, SIGTERM, SIGHUP or SIGPIPE, removes the temporary and leaves the
// target as it was (the route of each signal: signals.hpp). Standard output ("-" or no name) and special files
// (/dev/null, a FIFO, a terminal) are written directly. A BGZF output is
// compressed on the way: the caller still prints to a FILE*.
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "hts.hpp"

namespace corvex {

enum class output_format { plain, bgzf };

// BGZF for a file name ending in ".gz", plain text for any other name and
// for standard output.
output_format format_for_name(const std::optional<std::string>& path);

// Threads: the thread of the run sequence; the signals unit removes its
// temporaries on a stop signal.
class output_file {
 public:
  // Opens the output at once, so that a bad path fails before any evidence
  // is read: "Can't open PATH!" and a second line with the system's reason
  // (fatal_error, status 1). No path, or "-", is standard output. Another
  // program of the project names itself in program: its messages are then
  // "PROGRAM: cannot create PATH: REASON" and "PROGRAM: failed to write PATH:
  // REASON". contents names what corvex writes there in its message of a
  // failed write ("error:failed to write CONTENTS to PATH: REASON").
  explicit output_file(const std::optional<std::string>& path, output_format format = output_format::plain,
                       const char* program = nullptr, const char* contents = "the result table");
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // Without a successful commit(): removes the temporary (or, for a regular
  // file written in place, the partial file); the target stays as it was.
  ~output_file();

  // Where the caller prints: the file itself, or the compressing stream.
  FILE* stream() const { return compressing_ ? compressing_ : out_; }
  // The name given, or "standard output".
  const std::string& name() const { return name_; }

  // Flushes and closes the stream and puts the file in place. written is
  // false when the caller's own writes failed. Throws fatal_error (status 1)
  // when anything written was lost; the target is then untouched.
  void commit(bool written) { commit_together({this}, {written}); }

  // Commits the outputs of one run together: all of them are flushed, closed
  // and synced first, and only when every one was written whole are they put
  // in place, with the stop signals held back between the first rename and
  // the last, so that the targets hold the previous files or the whole new
  // set. written[i] is false when the caller's own writes to files[i] failed.
  // Throws as commit does, naming the first file that failed; every target
  // is then untouched.
  static void commit_together(std::initializer_list<output_file*> files, std::initializer_list<bool> written);

 private:
  // Everything of commit but the rename; throws as commit does.
  void finish(bool written);
  // Renames the finished temporary over the target; false when that failed.
  bool publish() noexcept;
  [[noreturn]] void write_failed(int err_no);

  void open_target(const std::optional<std::string>& path);
  void start_bgzf();
  bool finish_bgzf() noexcept;
  void discard() noexcept;

  [[noreturn]] void cannot_open(int err_no) const;

  const char* program_;    // the program named in messages, or null for corvex's own texts
  const char* contents_;   // what corvex's own message says was not written
  std::string name_;       // as given, for messages
  std::string target_;     // the file finally written (symbolic links followed)
  std::string temporary_;  // the temporary beside target_, or empty when written directly
  FILE* out_ = nullptr;
  bgzf_ptr bgzf_;                // the BGZF writer over a duplicate of out_'s descriptor
  int bgzf_fd_ = -1;             // that duplicate, while bgzf_ owns it
  FILE* compressing_ = nullptr;  // a stream that hands its bytes to bgzf_
  bool owns_stream_ = false;     // out_ is ours to close (not standard output)
  bool remove_on_fail_ = false;  // a regular file written in place: a partial one is removed
};

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that a
// file opened later never takes their place. Returns whether standard output
// was closed.
bool reopen_closed_standard_streams();

}  // namespace corvex
