#pragma once
// Feeding one jsam file to the run's tables in stretches of whole lines. With
// extra threads, the stretches' evidence is found on those threads, which
// also count the bases into the sites and record the reads into the read
// table's parts (each part takes the stretches in file order); this thread
// writes the messages and keeps the creation order of the reads, in file
// order, and works between those steps. So the tables and the messages are
// the same at every thread count:
// - a plain file is cut into byte ranges at line ends (a line belongs to the
//   range in which it starts), and each thread reads (pread) the ranges it
//   takes; on this thread alone the file is mapped;
// - a gzip stream (or anything that is not a regular file) is read a
//   stretch at a time, in file order, by the thread that then finds that
//   stretch's evidence.
#include <cstddef>
#include <string>

namespace corvex {

struct run_state;
class site_finder;
struct jsam_totals;

// Reads the open jsam file fd, named path, and records the evidence of its
// lines; threads is the number of extra threads (0: all on this one), and
// stretch_bytes the size of a stretch (a line longer than that is still read
// whole). Adds the file's line counts to totals. Closes fd. Throws
// fatal_error (status 1) when the file cannot be read to its end, once the
// lines before the failure have been recorded.
void jsam_feed_file(run_state& rs, const site_finder& finder, int fd, const std::string& path, int threads,
                    size_t stretch_bytes, jsam_totals& totals);

}  // namespace corvex
