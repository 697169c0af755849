// The route of every signal the process handles, each in a child process
// that sets up what a run would (a registered temporary, a mapped file being
// read) and then meets the signal: how the child ends (its status, as a
// shell shows it), what it wrote to standard error, and which temporaries
// are left.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "fixtures.hpp"
#include "signals.hpp"

namespace corvex {
namespace {

using test::temp_dir;
using test::write_file;

struct ending {
  int status;       // as a shell shows it: 128 + N for death by signal N
  std::string err;  // standard error
};

// Runs body in a child process with standard error into a pipe.
ending in_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDERR_FILENO);
    body();
    _exit(0);
  }
  close(fds[1]);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status), err};
}

// Reads a mapped file of two pages after cutting it to nothing: SIGBUS.
void read_past_a_cut(const std::string& path) {
  const long page = sysconf(_SC_PAGESIZE);
  write_file(path, std::string(2 * static_cast<size_t>(page), 'A'));
  const int fd = open(path.c_str(), O_RDWR);
  auto* p = static_cast<volatile char*>(mmap(nullptr, 2 * static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0));
  if (ftruncate(fd, 0) != 0) _exit(90);
  (void)p[page];
  _exit(91);  // not reached: the read raises SIGBUS
}

TEST(Signals, EachSignalTakesItsRoute) {
  const std::string cut = "Error : Failed to read in.jsam: it was cut short while it was read\n";
  struct {
    const char* what;
    int ignored;  // a stop signal ignored before the run (0: none)
    std::function<void(const std::string& dir)> meet;
    int status;
    std::string err;
    bool temporary_left;
  } cases[] = {
      {"SIGINT with a temporary", 0, [](const std::string&) { raise(SIGINT); }, 130, "", false},
      {"SIGTERM with a temporary", 0, [](const std::string&) { raise(SIGTERM); }, 143, "", false},
      {"SIGHUP with a temporary", 0, [](const std::string&) { raise(SIGHUP); }, 129, "", false},
      {"SIGPIPE: standard error a pipe nobody reads", 0,
       [](const std::string&) {
         int fds[2];
         if (pipe(fds) != 0) _exit(90);
         close(fds[0]);
         dup2(fds[1], STDERR_FILENO);
         if (write(STDERR_FILENO, "lost\n", 5) < 0) _exit(91);  // not reached: the write raises SIGPIPE
       },
       141, "", false},
      {"SIGHUP under nohup stays ignored", SIGHUP, [](const std::string&) { raise(SIGHUP); }, 0, "", true},
      {"SIGBUS in a mapped file: its line, then SIGTERM's route", 0,
       [&](const std::string& dir) {
         const bus_error_scope scope(cut);
         read_past_a_cut(dir + "/in.jsam");
       },
       143, cut, false},
      {"a read that ends early takes the same route", 0,
       [&](const std::string&) {
         const bus_error_scope scope(cut);
         end_cut_short();
       },
       143, cut, false},
      {"SIGBUS with SIGTERM ignored: its line and status 1", SIGTERM,
       [&](const std::string& dir) {
         const bus_error_scope scope(cut);
         read_past_a_cut(dir + "/in.jsam");
       },
       1, cut, true},
      {"a stop signal held back is taken when let go", 0,
       [](const std::string&) {
         stop_signals_held held;
         raise(SIGINT);
         if (write(STDERR_FILENO, "held\n", 5) < 0) _exit(92);
         held.release();
         _exit(93);  // not reached
       },
       130, "held\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer holds a signal raised in a handler until the handler
    // returns, which the SIGBUS handler never does.
    if (std::string(c.what).starts_with("SIGBUS")) continue;
#endif
    temp_dir dir;
    const std::string tmp = dir / ".out.tsv.corvex-XXXXXX";
    const ending e = in_child([&] {
      if (c.ignored) signal(c.ignored, SIG_IGN);
      write_file(tmp, "partial");
      if (!remove_on_stop(tmp)) _exit(94);
      c.meet(dir.path());
    });
    EXPECT_EQ(c.status, e.status);
    EXPECT_EQ(c.err, e.err);
    EXPECT_EQ(c.temporary_left, access(tmp.c_str(), F_OK) == 0);
  }
}

// Once the last temporary is released, a stop signal finds the action that
// was there before, and removes nothing.
TEST(Signals, ReleasingTheLastTemporaryPutsBackTheEarlierActions) {
  temp_dir dir;
  const std::string a = dir / "a", b = dir / "b";
  const ending e = in_child([&] {
    signal(SIGINT, [](int) { _exit(42); });
    write_file(a, "a");
    write_file(b, "b");
    if (!remove_on_stop(a) || !remove_on_stop(b)) _exit(94);
    keep_on_stop(a);
    const std::string too_long(5000, 'x');
    if (remove_on_stop(too_long)) _exit(95);
    keep_on_stop(b);
    raise(SIGINT);
    _exit(96);
  });
  EXPECT_EQ(42, e.status);
  EXPECT_EQ(0, access(a.c_str(), F_OK));
  EXPECT_EQ(0, access(b.c_str(), F_OK));

  // With one still registered, the stop handler is there and removes only it.
  const ending f = in_child([&] {
    if (!remove_on_stop(a) || !remove_on_stop(b)) _exit(94);
    keep_on_stop(a);
    raise(SIGTERM);
    _exit(96);
  });
  EXPECT_EQ(143, f.status);
  EXPECT_EQ(0, access(a.c_str(), F_OK));
  EXPECT_NE(0, access(b.c_str(), F_OK));
}

}  // namespace
}  // namespace corvex
