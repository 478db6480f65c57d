#include "safe_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "error.h"

namespace kxpcm_tool {
namespace {

// Temporary files to remove if a signal ends the process. A slot's path is
// written before it is marked active, and only read by the handler while
// active.
struct cleanup_slot {
  std::atomic<bool> active{false};
  char path[4096] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int slot_count = 4;
cleanup_slot g_slots[slot_count];

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void on_fatal_signal(int sig) {
  bool removed = false;
  for (cleanup_slot &s : g_slots)
    if (s.active.load()) {
      ::unlink(s.path);
      removed = true;
    }
  static const char note[] = "\nkxpcm: interrupted; the unfinished output was removed\n";
  static const char plain[] = "\nkxpcm: interrupted\n";
  ssize_t ignored = removed ? ::write(2, note, sizeof note - 1) : ::write(2, plain, sizeof plain - 1);
  (void)ignored;
  // End by the same signal, so that the parent sees why.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Blocks the cleanup signals while a temporary file is created and
// registered, so that no signal falls between the two.
class signal_block {
public:
  signal_block() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~signal_block() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  signal_block(const signal_block &) = delete;
  signal_block &operator=(const signal_block &) = delete;

private:
  sigset_t old_;
};

int register_slot(const std::string &path) {
  if (path.size() >= sizeof g_slots[0].path) return -1;
  for (int i = 0; i < slot_count; ++i)
    if (!g_slots[i].active.load()) {
      std::memcpy(g_slots[i].path, path.c_str(), path.size() + 1);
      g_slots[i].active.store(true);
      return i;
    }
  return -1;
}

void release_slot(int &slot) {
  if (slot >= 0) g_slots[slot].active.store(false);
  slot = -1;
}

std::string cause(int err) { return std::strerror(err); }

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

} // namespace

void install_cleanup_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : cleanup_signals) sigaddset(&sa.sa_mask, sig);
  for (int sig : cleanup_signals) {
    struct sigaction old;
    // A signal ignored by the parent (nohup, background jobs) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
  // A full pipe or a file size limit is an error of write(), not a death.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

safe_file::safe_file(std::string path, size_t buffer_bytes)
    : path_(std::move(path)), buf_(buffer_bytes) {
  if (path_ == "-") {
    fd_ = 1;
    close_fd_ = false;
    path_ = "standard output";
    return;
  }
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(exit_failure, path_ + ": cannot write: " + cause(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe: no temporary file, and never replace it.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd_ < 0) fail(exit_failure, path_ + ": cannot open: " + cause(errno));
      return;
    }
  }
  const size_t slash = path_.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
  const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  if (base.empty()) fail(exit_failure, path_ + ": cannot write: " + cause(EISDIR));
  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + ".kxpcm-XXXXXX";
  {
    signal_block block;
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) fail(exit_failure, path_ + ": cannot create: " + cause(errno));
    temp_ = tmpl;
    slot_ = register_slot(temp_);
  }
  if (::fchmod(fd_, creation_mode()) != 0) {
    const int err = errno;
    discard();
    fail(exit_failure, path_ + ": cannot create: " + cause(err));
  }
}

safe_file::~safe_file() {
  if (!committed_) discard();
}

void safe_file::discard() {
  if (fd_ >= 0 && close_fd_) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  release_slot(slot_);
}

bool safe_file::flush() {
  const unsigned char *p = buf_.data();
  size_t left = used_;
  while (left > 0 && errno_ == 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
    } else if (n == 0) {
      errno_ = EIO;
    } else {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  used_ = 0;
  return errno_ == 0;
}

bool safe_file::write(const void *bytes, size_t count) {
  if (errno_ != 0 || fd_ < 0) return false;
  const auto *p = static_cast<const unsigned char *>(bytes);
  while (count > 0) {
    if (used_ == buf_.size() && !flush()) return false;
    const size_t n = std::min(count, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    p += n;
    count -= n;
    bytes_ += n;
  }
  return true;
}

void safe_file::throw_if_failed() const {
  if (errno_ != 0) fail(exit_failure, path_ + ": cannot write: " + cause(errno_));
}

void safe_file::finish() {
  if (finished_) return;
  if (!flush()) {
    const int err = errno_;
    discard();
    fail(exit_failure, path_ + ": cannot write: " + cause(err));
  }
  if (!temp_.empty() && ::fsync(fd_) != 0 && errno != EINVAL) {
    const int err = errno;
    discard();
    fail(exit_failure, path_ + ": cannot write: " + cause(err));
  }
  if (close_fd_) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) {
      const int err = errno;
      discard();
      fail(exit_failure, path_ + ": cannot write: " + cause(err));
    }
  }
  fd_ = -1;
  finished_ = true;
}

void safe_file::publish() {
  if (committed_) return;
  finish();
  if (!temp_.empty()) {
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
      const int err = errno;
      discard();
      fail(exit_failure, path_ + ": cannot rename the finished file into place: " + cause(err));
    }
    release_slot(slot_);
    // Make the rename itself durable; a failure here loses nothing written.
    const size_t slash = path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path_.substr(0, slash));
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  committed_ = true;
}

} // namespace kxpcm_tool
