#include "signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>

namespace corvex {

namespace {

// The temporaries a stop signal must remove, in fixed buffers so that the
// handler calls nothing but unlink.
constexpr int max_pending = 4;
struct pending_slot {
  volatile sig_atomic_t used = 0;
  char path[PATH_MAX + 1] = {};
};
std::array<pending_slot, max_pending> pending;
constexpr std::array<int, 4> stop_signals{SIGINT, SIGTERM, SIGHUP, SIGPIPE};
struct sigaction previous_stop[stop_signals.size()];
int handlers_installed = 0;  // temporaries registered, so handlers are set while > 0

extern "C" void remove_pending_and_stop(int sig) {
  for (pending_slot& slot : pending)
    if (slot.used) unlink(slot.path);
  // Die of the same signal, so that the caller sees how the run ended.
  signal(sig, SIG_DFL);
  raise(sig);
}

// The line SIGBUS writes, prepared by the live bus_error_scope.
char bus_message[4096];
size_t bus_message_size = 0;
std::atomic<bool> bus_error_seen{false};

extern "C" void on_bus_error(int) { end_cut_short(); }

}  // namespace

bool remove_on_stop(const std::string& path) {
  if (path.size() > PATH_MAX) return false;
  for (pending_slot& slot : pending) {
    if (slot.used) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    if (handlers_installed++ == 0) {
      struct sigaction sa {};
      sa.sa_handler = remove_pending_and_stop;
      sigemptyset(&sa.sa_mask);
      for (size_t s = 0; s < stop_signals.size(); ++s) {
        sigaction(stop_signals[s], nullptr, &previous_stop[s]);
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (previous_stop[s].sa_handler != SIG_IGN) sigaction(stop_signals[s], &sa, nullptr);
      }
    }
    slot.used = 1;
    return true;
  }
  return false;
}

void keep_on_stop(const std::string& path) {
  for (pending_slot& slot : pending) {
    if (!slot.used || path != slot.path) continue;
    slot.used = 0;
    if (--handlers_installed == 0)
      for (size_t s = 0; s < stop_signals.size(); ++s)
        if (previous_stop[s].sa_handler != SIG_IGN) sigaction(stop_signals[s], &previous_stop[s], nullptr);
    return;
  }
}

stop_signals_held::stop_signals_held() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : stop_signals) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, &before_);
}

void stop_signals_held::release() noexcept {
  if (!held_) return;
  held_ = false;
  pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bus_error_scope::bus_error_scope(const std::string& message) {
  bus_message_size = std::min(message.size(), sizeof bus_message - 1);
  std::memcpy(bus_message, message.data(), bus_message_size);
  struct sigaction sa {};
  sa.sa_handler = on_bus_error;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGBUS, &sa, &previous_);
}

bus_error_scope::~bus_error_scope() { sigaction(SIGBUS, &previous_, nullptr); }

void end_cut_short() {
  if (bus_error_seen.exchange(true)) {  // another thread met it too: the first one ends the run
    for (;;) pause();
  }
  if (write(STDERR_FILENO, bus_message, bus_message_size) < 0) {
  }
  raise(SIGTERM);
  _exit(1);
}

}  // namespace corvex
