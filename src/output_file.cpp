#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "error.hpp"
#include "signals.hpp"

namespace corvex {

namespace {

// The file a path finally names: symbolic links followed, the last one
// possibly dangling (its target is then created).
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return path;
    link.resize(static_cast<size_t>(n));
    if (link.empty() || link[0] == '/') {
      path = link;
    } else {
      const size_t slash = path.rfind('/');
      path.resize(slash == std::string::npos ? 0 : slash + 1);  // the folder of the link, or nothing
      path += link;
    }
  }
  return path;  // a loop: opening it reports ELOOP
}

extern "C" ssize_t write_to_bgzf(void* cookie, const char* buf, size_t size) {
  return bgzf_write(static_cast<BGZF*>(cookie), buf, size);  // -1 marks the stream as failed
}

}  // namespace

output_format format_for_name(const std::optional<std::string>& path) {
  return path && path->size() > 3 && path->ends_with(".gz") ? output_format::bgzf : output_format::plain;
}

void output_file::cannot_open(int err_no) const {
  if (program_) fail(1, "%s: cannot create %s: %s\n", program_, name_.c_str(), std::strerror(err_no));
  fail(1, "Can't open %s!\ncorvex: %s: %s\n", name_.c_str(), name_.c_str(), std::strerror(err_no));
}

output_file::output_file(const std::optional<std::string>& path, output_format format, const char* program,
                         const char* contents)
    : program_(program), contents_(contents) {
  open_target(path);
  if (format == output_format::bgzf) start_bgzf();
}

void output_file::start_bgzf() {
  const int fd = dup(fileno(out_));
  if (fd < 0) {
    const int err_no = errno;
    discard();
    cannot_open(err_no);
  }
  bgzf_.reset(bgzf_dopen(fd, "w"));
  if (!bgzf_) {
    const int err_no = errno ? errno : ENOMEM;
    close(fd);
    discard();
    cannot_open(err_no);
  }
  bgzf_fd_ = fd;
  compressing_ = fopencookie(bgzf_.get(), "w", cookie_io_functions_t{nullptr, write_to_bgzf, nullptr, nullptr});
  if (!compressing_) {
    discard();
    throw std::bad_alloc();
  }
}

// Flushes the compressing stream and writes the end-of-file block; false
// when a byte was lost.
bool output_file::finish_bgzf() noexcept {
  if (!bgzf_) return true;
  bool ok = std::fflush(compressing_) == 0 && !std::ferror(compressing_);
  ok = std::fclose(compressing_) == 0 && ok;
  compressing_ = nullptr;
  ok = bgzf_close(bgzf_.release()) == 0 && ok;
  bgzf_fd_ = -1;
  return ok;
}

void output_file::open_target(const std::optional<std::string>& path) {
  if (!path || *path == "-") {
    name_ = "standard output";
    out_ = stdout;
    return;
  }
  name_ = *path;
  target_ = follow_links(*path);
  struct stat st;
  const bool exists = stat(target_.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) cannot_open(EISDIR);
  if (exists && !S_ISREG(st.st_mode)) {  // a device, FIFO or terminal: nothing to replace
    out_ = std::fopen(path->c_str(), "w");
    if (!out_) cannot_open(errno);
    owns_stream_ = true;
    return;
  }
  const size_t slash = target_.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string tmp = folder + "." + base + ".corvex-XXXXXX";
  // A stop signal between creating the temporary and registering it would
  // leave it behind: hold the signals back until it is registered.
  stop_signals_held held;
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  const int mkstemp_errno = errno;
  if (fd >= 0) remove_on_stop(tmp);
  held.release();
  errno = mkstemp_errno;
  if (fd < 0) {
    const int err_no = errno;
    // An existing file in a folder that takes no new file (a folder the user
    // may not write, a virtual file system): written in place, as the only way.
    if (!exists) cannot_open(err_no);
    out_ = std::fopen(path->c_str(), "w");
    if (!out_) cannot_open(errno);
    owns_stream_ = remove_on_fail_ = true;
    return;
  }
  temporary_ = tmp;
  // The file keeps the mode of the one it replaces; a new one gets the usual
  // mode less the umask, as a plain open would give it.
  mode_t mode = 0;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  fchmod(fd, mode);
  out_ = fdopen(fd, "w");
  if (!out_) {
    const int err_no = errno;
    close(fd);
    discard();
    cannot_open(err_no);
  }
  owns_stream_ = true;
}

output_file::~output_file() { discard(); }

void output_file::discard() noexcept {
  if (bgzf_) {
    // What the BGZF writer still holds, and its end-of-file block, must not
    // reach a file written in place or a FIFO: a cut table would then read
    // as a whole one. Its descriptor now leads to /dev/null.
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
      dup2(null_fd, bgzf_fd_);
      close(null_fd);
    }
  }
  if (compressing_) std::fclose(compressing_);
  compressing_ = nullptr;
  bgzf_.reset();
  bgzf_fd_ = -1;
  if (owns_stream_ && out_) std::fclose(out_);
  if (owns_stream_) out_ = nullptr;
  owns_stream_ = false;
  if (!temporary_.empty()) {
    unlink(temporary_.c_str());
    keep_on_stop(temporary_);
    temporary_.clear();
  }
  if (remove_on_fail_) std::remove(target_.c_str());
  remove_on_fail_ = false;
}

void output_file::write_failed(int err_no) {
  discard();
  if (program_) fail(1, "%s: failed to write %s: %s\n", program_, name_.c_str(), std::strerror(err_no));
  fail(1, "error:failed to write %s to %s: %s\n", contents_, name_.c_str(), std::strerror(err_no));
}

void output_file::finish(bool written) {
  errno = 0;
  bool ok = finish_bgzf() && written;
  ok = ok && out_ && std::fflush(out_) == 0 && !std::ferror(out_);
  if (ok && !temporary_.empty() && fsync(fileno(out_)) != 0) ok = false;
  if (owns_stream_) {
    ok = (std::fclose(out_) == 0) && ok;
    out_ = nullptr;
    owns_stream_ = false;
  }
  if (!ok) write_failed(errno ? errno : EIO);
}

bool output_file::publish() noexcept {
  if (!temporary_.empty() && std::rename(temporary_.c_str(), target_.c_str()) != 0) return false;
  if (!temporary_.empty()) keep_on_stop(temporary_);
  temporary_.clear();
  remove_on_fail_ = false;
  return true;
}

void output_file::commit_together(std::initializer_list<output_file*> files, std::initializer_list<bool> written) {
  const bool* w = written.begin();
  for (output_file* f : files) f->finish(*w++);
  // A stop signal between two renames would leave a mix of old and new files.
  stop_signals_held held;
  for (output_file* f : files) {
    errno = 0;
    if (!f->publish()) {
      const int err_no = errno ? errno : EIO;
      held.release();
      f->write_failed(err_no);
    }
  }
  held.release();
}

bool reopen_closed_standard_streams() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 1) stdout_closed = true;
    // open returns the lowest free descriptor: this one.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) close(opened);
  }
  return stdout_closed;
}

}  // namespace corvex
