#pragma once
// Every signal handler of the process, and the route a signal takes.
//
// SIGINT, SIGTERM, SIGHUP, SIGPIPE (the stop signals; SIGPIPE comes when
// standard error or output is a pipe whose reader has gone, as in
// `corvex ... 2>&1 | head -1`): while at least one result temporary is
// registered (remove_on_stop), their handler removes every registered
// temporary, puts back the default action and raises the signal again, so
// that the process dies of it and its caller sees how the run ended (status
// 128 + N in a shell: 130, 143, 129, 141). A stop signal that was
// ignored when the first temporary was registered (nohup) stays ignored;
// when the last is released, the earlier actions come back. Code that must
// not be cut between two steps (creating and registering a temporary, the
// renames of one commit) holds the stop signals back in its thread
// (stop_signals_held); one that came meanwhile is taken when they are let go.
//
// SIGBUS: while a mapped file is read (a bus_error_scope lives), a file cut
// shorter meanwhile raises SIGBUS at the first page past its new end. The
// handler writes the scope's one line to standard error and raises SIGTERM,
// which takes the route above: the temporaries are removed and the process
// dies of SIGTERM (status 143). Should SIGTERM not end it (ignored), the
// process ends with status 1. A second thread that meets the cut while the
// first ends the run waits for it. Code that finds the cut without a signal
// (a read that ends early) takes the same route through end_cut_short.
//
// The handlers only reach static storage (fixed buffers, volatile
// sig_atomic_t flags, a lock-free atomic) and call only async-signal-safe
// functions: unlink, write, signal, raise, pause and _exit.
#include <csignal>
#include <string>

namespace corvex {

// Registers a temporary for removal on a stop signal, installing the stop
// handlers with the first one. Returns false when it cannot be registered
// (a path longer than PATH_MAX, or too many at once); it is then only
// removed by its owner.
bool remove_on_stop(const std::string& path);
// Releases a temporary registered by remove_on_stop (it was renamed or
// removed); with the last one the earlier actions come back.
void keep_on_stop(const std::string& path);

// Holds the stop signals back in the calling thread from construction to
// release() (or destruction).
class stop_signals_held {
 public:
  stop_signals_held();
  stop_signals_held(const stop_signals_held&) = delete;
  stop_signals_held& operator=(const stop_signals_held&) = delete;
  ~stop_signals_held() { release(); }
  // Lets the stop signals go; one that came meanwhile is taken now.
  void release() noexcept;

 private:
  sigset_t before_;
  bool held_ = true;
};

// While it lives, SIGBUS ends the run with message (one line, cut to 4095
// bytes) through SIGTERM. One at a time.
class bus_error_scope {
 public:
  explicit bus_error_scope(const std::string& message);
  bus_error_scope(const bus_error_scope&) = delete;
  bus_error_scope& operator=(const bus_error_scope&) = delete;
  ~bus_error_scope();

 private:
  struct sigaction previous_ {};
};

// Ends the run as SIGBUS does inside a bus_error_scope: its message, then
// SIGTERM. Only called while one lives.
[[noreturn]] void end_cut_short();

}  // namespace corvex
