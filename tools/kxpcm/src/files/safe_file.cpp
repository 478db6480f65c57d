#include "files/safe_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/activity.h"
#include "support/diagnostics.h"
#include "support/error.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KX_HAS_SANITIZER 1
#endif
#endif
#ifndef KX_HAS_SANITIZER
#define KX_HAS_SANITIZER 0
#endif

namespace kxpcm_tool {
namespace {

// Temporary files to remove if a signal ends the process: a name in a held
// folder. A slot's fields are written before it is marked active, and only
// read by the handler while active.
struct cleanup_slot {
  std::atomic<bool> active{false};
  int dir_fd = -1;
  char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int slot_count = 4;
cleanup_slot g_slots[slot_count];

// While finished files are put in place, a signal is held back: it is
// noted here and reported once the publication is done (a flag rather
// than a blocked mask, since a library's thread may take the signal).
std::atomic<bool> g_publishing{false};
std::atomic<int> g_deferred{0};

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void on_fatal_signal(int sig) {
  if (g_publishing.load()) {
    g_deferred.store(sig);
    return;
  }
  bool removed = false;
  for (cleanup_slot &s : g_slots)
    if (s.active.load()) {
      ::unlinkat(s.dir_fd, s.name, 0);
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

// A crash (in a library, say) still takes the temporary files with it.
extern "C" void on_crash_signal(int sig) {
  bool removed = false;
  for (cleanup_slot &s : g_slots)
    if (s.active.load()) {
      ::unlinkat(s.dir_fd, s.name, 0);
      removed = true;
    }
  static const char note[] = "\nkxpcm: internal failure; the unfinished output was removed\n";
  if (removed) {
    ssize_t ignored = ::write(2, note, sizeof note - 1);
    (void)ignored;
  }
  // The handler was reset on entry: the signal now ends the process.
  std::raise(sig);
}

const char *signal_name(int sig) {
  switch (sig) {
  case SIGINT: return "SIGINT";
  case SIGTERM: return "SIGTERM";
  case SIGHUP: return "SIGHUP";
  case SIGQUIT: return "SIGQUIT";
  default: return "a signal";
  }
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

int register_slot(int dir_fd, const std::string &name) {
  if (name.size() >= sizeof g_slots[0].name) return -1;
  for (int i = 0; i < slot_count; ++i)
    if (!g_slots[i].active.load()) {
      g_slots[i].dir_fd = dir_fd;
      std::memcpy(g_slots[i].name, name.c_str(), name.size() + 1);
      g_slots[i].active.store(true);
      return i;
    }
  return -1;
}

void release_slot(int &slot) {
  if (slot >= 0) g_slots[slot].active.store(false);
  slot = -1;
}

// Publication in progress: signals wait for its end. One that came is
// reported by done(); if the publication fails instead, it is raised
// again, and ends the process as it would have.
class publishing_guard {
public:
  publishing_guard() { g_publishing.store(true); }
  ~publishing_guard() {
    g_publishing.store(false);
    const int sig = g_deferred.exchange(0);
    if (sig != 0 && !done_) std::raise(sig);
  }
  publishing_guard(const publishing_guard &) = delete;
  publishing_guard &operator=(const publishing_guard &) = delete;

  void done() {
    done_ = true;
    g_publishing.store(false);
    const int sig = g_deferred.exchange(0);
    if (sig != 0)
      tool_note(std::string(signal_name(sig)) +
                " arrived while the complete output was being published; the publication was finished");
  }

private:
  bool done_ = false;
};

// The test hooks (see safe_file.h): stop the process, or fail an
// allocation, at the named point.
void test_pause(const char *point) {
  const char *pause = std::getenv("KXPCM_TEST_PAUSE");
  if (pause != nullptr && std::strcmp(pause, point) == 0) std::raise(SIGSTOP);
  const char *no_memory = std::getenv("KXPCM_TEST_NO_MEMORY");
  if (no_memory != nullptr && std::strcmp(no_memory, point) == 0) throw std::bad_alloc();
}

std::string cause(int err) { return std::strerror(err); }

mode_t creation_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string leaf_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// At most `max` bytes of `name`, cut before a UTF-8 continuation byte
// rather than through a character.
std::string shortened(const std::string &name, size_t max) {
  if (name.size() <= max) return name;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// Six letters or digits for a temporary name.
std::string random_tag() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[6] = {};
  if (::getrandom(raw, sizeof raw, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof raw)) {
    static uint64_t counter = 0;
    uint64_t x = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ ++counter;
    for (unsigned char &b : raw) {
      x ^= x >> 29;
      x *= 0xBF58476D1CE4E5B9ull;
      b = static_cast<unsigned char>(x >> 56);
    }
  }
  std::string tag;
  for (const unsigned char b : raw) tag += letters[b % (sizeof letters - 1)];
  return tag;
}

// The end of a chain of symbolic links, or the name itself. A link whose
// target does not exist yet gives that target.
std::string follow_links(const std::string &name) {
  std::string p = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) fail(exit_failure, name + ": cannot follow the link: " + cause(errno));
    const std::string to(buf.data(), static_cast<size_t>(n));
    p = to.empty() || to[0] == '/' ? to : folder_of(p) + "/" + to;
  }
  fail(exit_failure, name + ": cannot follow the link: " + cause(ELOOP));
}

bool can_access(const std::string &path, int mode, int &err) {
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return true;
  err = errno;
  return false;
}

// renameat() that never replaces: a name that appeared while the output
// was written stays as it is. Falls back to linkat() and unlinkat() where
// the file system has no RENAME_NOREPLACE.
int rename_no_replace(int dir_fd, const char *from, const char *to) {
  if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::linkat(dir_fd, from, dir_fd, to, 0) != 0) return -1;
  ::unlinkat(dir_fd, from, 0);
  return 0;
}

void sync_folder(int dir_fd) {
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

} // namespace

void install_cleanup_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_RESTART; // a signal held back during publication interrupts no call
  sigemptyset(&sa.sa_mask);
  for (int sig : cleanup_signals) sigaddset(&sa.sa_mask, sig);
  for (int sig : cleanup_signals) {
    struct sigaction old;
    // A signal ignored by the parent (nohup, background jobs) stays ignored.
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &sa, nullptr);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !KX_HAS_SANITIZER
  // (Sanitizers keep their own handlers, and their reports.)
  static char alternate_stack[1 << 16];
  stack_t st;
  std::memset(&st, 0, sizeof st);
  st.ss_sp = alternate_stack;
  st.ss_size = sizeof alternate_stack;
  sigaltstack(&st, nullptr);
  struct sigaction crash;
  std::memset(&crash, 0, sizeof crash);
  crash.sa_handler = on_crash_signal;
  crash.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&crash.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(sig, &crash, nullptr);
#endif
  // A full pipe or a file size limit is an error of write(), not a death.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

file_identity identity_of_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_dev, st.st_ino, {}};
}

file_identity identity_of_path(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_dev, st.st_ino, {}};
}

output_plan plan_output(const std::string &name, const char *option) {
  if (name.empty()) fail_argument(std::string(option) + " needs a file name ('-' for standard output)");
  output_plan plan;
  if (name == "-") {
    plan.what = output_plan::kind::standard_output;
    plan.name = "standard output";
    plan.id = identity_of_fd(1);
    return plan;
  }
  plan.name = name;
  plan.target = follow_links(name);
  struct stat st;
  if (::stat(plan.target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(exit_failure, name + ": cannot write: " + cause(EISDIR));
    if (!S_ISREG(st.st_mode)) {
      plan.what = output_plan::kind::device; // a device or a pipe: written in place, never replaced
      return plan;
    }
    plan.what = output_plan::kind::replace;
    plan.existing = st;
    plan.id = {true, st.st_dev, st.st_ino, {}};
    return plan;
  }
  if (errno != ENOENT) fail(exit_failure, name + ": cannot write: " + cause(errno));
  const std::string leaf = leaf_of(plan.target);
  if (leaf.empty()) fail(exit_failure, name + ": cannot write: " + cause(EISDIR));
  struct stat dir;
  if (::stat(folder_of(plan.target).c_str(), &dir) != 0) fail(exit_failure, name + ": cannot create: " + cause(errno));
  if (!S_ISDIR(dir.st_mode)) fail(exit_failure, name + ": cannot create: " + cause(ENOTDIR));
  plan.what = output_plan::kind::create;
  plan.id = {true, dir.st_dev, dir.st_ino, leaf};
  return plan;
}

void refuse_input_as_output(const output_plan &output, const file_identity &input, const std::string &input_name,
                            bool same_name, const char *what) {
  if (!input.known || output.id != input) return;
  fail(exit_usage, output.name + ": the " + what + " is the input file" + (same_name ? "" : " " + input_name) +
                       "; choose another " + what + " name");
}

void output_plan::permit(bool overwrite) const {
  if (what != kind::create && what != kind::replace) return;
  int err = 0;
  if (what == kind::replace) {
    if (!overwrite) fail(exit_usage, name + " exists; give -y (--overwrite) to replace it");
    if (!can_access(target, W_OK, err)) fail(exit_failure, name + ": cannot replace: " + cause(err));
  }
  const std::string folder = folder_of(target);
  if (!can_access(folder, W_OK | X_OK, err))
    fail(exit_failure, name + ": cannot " + (what == kind::replace ? "replace" : "create") + ": the folder " + folder +
                           ": " + cause(err));
}

safe_file::safe_file(const output_plan &plan, size_t buffer_bytes) : plan_(plan), name_(plan.name), buf_(buffer_bytes) {
  using kind = output_plan::kind;
  if (plan_.what == kind::standard_output) {
    fd_ = 1;
    close_fd_ = false;
    return;
  }
  if (plan_.what == kind::device) {
    fd_ = ::open(plan_.target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) fail(exit_failure, name_ + ": cannot open: " + cause(errno));
    return;
  }
  const std::string folder = folder_path();
  leaf_ = leaf_of(plan_.target);
  dir_fd_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd_ < 0) fail(exit_failure, name_ + ": cannot create: the folder " + folder + ": " + cause(errno));
  struct stat dir;
  if (::fstat(dir_fd_, &dir) != 0) fail(exit_failure, name_ + ": cannot create: " + cause(errno));
  dir_dev_ = dir.st_dev;
  dir_ino_ = dir.st_ino;
  if (plan_.what == kind::create && (dir.st_dev != plan_.id.dev || dir.st_ino != plan_.id.ino))
    fail(exit_failure, name_ + ": the folder " + folder + " changed (moved or replaced); nothing was written");
  // ".NAME.kxpcm-XXXXXX" within the file system's longest name.
  const long longest = ::fpathconf(dir_fd_, _PC_NAME_MAX);
  const size_t name_max = longest > 0 && longest < NAME_MAX ? static_cast<size_t>(longest) : NAME_MAX;
  const std::string suffix = ".kxpcm-";
  const size_t fixed = 1 + suffix.size() + 6;
  const std::string visible = shortened(leaf_, name_max > fixed ? name_max - fixed : 0);
  {
    signal_block block;
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      const std::string candidate = "." + visible + suffix + random_tag();
      fd_ = ::openat(dir_fd_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ >= 0) {
        temp_ = candidate;
        slot_ = register_slot(dir_fd_, temp_);
      } else if (errno != EEXIST) {
        break;
      }
    }
    if (fd_ < 0) {
      const int err = errno;
      ::close(dir_fd_);
      dir_fd_ = -1;
      fail(exit_failure, name_ + ": cannot create: " + cause(err));
    }
  }
  mode_t mode = creation_mode();
  if (plan_.what == kind::replace) {
    const struct stat &old = plan_.existing;
    mode = old.st_mode & 07777;
    // A file with other names must stay one file; one whose owner cannot
    // be given to the new file keeps its owner by being rewritten.
    in_place_ = old.st_nlink > 1;
    if (!in_place_ && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd_, old.st_uid, old.st_gid) != 0)
      in_place_ = true;
  }
  if (::fchmod(fd_, mode) != 0) {
    const int err = errno;
    discard();
    fail(exit_failure, name_ + ": cannot create: " + cause(err));
  }
}

std::string safe_file::folder_path() const { return folder_of(plan_.target); }

std::string safe_file::temp_path() const {
  const std::string folder = folder_path();
  return (folder == "/" ? "" : folder) + "/" + temp_;
}

std::string safe_file::in_place_reason() const {
  if (plan_.existing.st_nlink > 1) return "its " + std::to_string(plan_.existing.st_nlink) + " names stay one file";
  return "it keeps its owner";
}

void note_in_place(const safe_file &file) {
  if (file.rewrites_in_place()) tool_note(file.path() + " was rewritten in place, so that " + file.in_place_reason());
}

safe_file::~safe_file() {
  if (!committed_) discard();
  if (target_fd_ >= 0) ::close(target_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

void safe_file::discard() {
  if (fd_ >= 0 && close_fd_) ::close(fd_);
  fd_ = -1;
  if (target_fd_ >= 0) ::close(target_fd_); // and its lock
  target_fd_ = -1;
  if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  temp_.clear();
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

int safe_file::seekable_fd() {
  if (fd_ < 0 || !flush() || ::lseek(fd_, 0, SEEK_CUR) < 0) return -1;
  direct_ = true;
  return fd_;
}

void safe_file::throw_if_failed() const {
  if (errno_ != 0) fail(exit_failure, name_ + ": cannot write: " + cause(errno_));
}

void safe_file::finish() {
  if (finished_) return;
  if (!flush()) {
    const int err = errno_;
    discard();
    fail(exit_failure, name_ + ": cannot write: " + cause(err));
  }
  if (direct_) {
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= 0) bytes_ = static_cast<uint64_t>(end);
  }
  if (!temp_.empty() && ::fsync(fd_) != 0 && errno != EINVAL) {
    const int err = errno;
    discard();
    fail(exit_failure, name_ + ": cannot write: " + cause(err));
  }
  if (close_fd_) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) {
      const int err = errno;
      discard();
      fail(exit_failure, name_ + ": cannot write: " + cause(err));
    }
  }
  fd_ = -1;
  finished_ = true;
}

void safe_file::lock_target() {
  if (temp_.empty() || !in_place_ || target_fd_ >= 0) return;
  const auto refuse = [&](const std::string &why) {
    discard();
    fail(exit_failure, name_ + ": cannot rewrite it in place: " + why);
  };
  // Opened without O_TRUNC: the old bytes stay until overwritten.
  target_fd_ = ::openat(dir_fd_, leaf_.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (target_fd_ < 0) refuse(cause(errno));
  if (::flock(target_fd_, LOCK_EX | LOCK_NB) == 0) return;
  if (errno != EWOULDBLOCK) refuse("cannot lock it: " + cause(errno));
  if (plan_.no_wait) {
    discard();
    fail(exit_failure, name_ + ": another writer holds its lock (an exclusive flock on the file); it is left as it "
                               "is (--no-wait)");
  }
  tool_note(name_ + ": another writer holds its lock (flock); waiting for it");
  while (::flock(target_fd_, LOCK_EX) != 0)
    if (errno != EINTR) refuse("cannot lock it: " + cause(errno));
}

void safe_file::check_before_publication() {
  if (temp_.empty()) return;
  const std::string folder = folder_path();
  struct stat now;
  if (::stat(folder.c_str(), &now) != 0 || now.st_dev != dir_dev_ || now.st_ino != dir_ino_) {
    discard();
    fail(exit_failure, name_ + ": the folder " + folder +
                           " changed (moved or replaced) while the output was written; nothing was published");
  }
  if (in_place_) {
    struct stat held;
    struct stat named;
    if (::fstat(target_fd_, &held) != 0 || held.st_dev != plan_.existing.st_dev ||
        held.st_ino != plan_.existing.st_ino || ::fstatat(dir_fd_, leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      discard();
      fail(exit_failure, name_ + ": cannot rewrite it in place: the file changed while the output was written");
    }
    return;
  }
  if (plan_.what == output_plan::kind::create && !plan_.overwrite &&
      ::fstatat(dir_fd_, leaf_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) {
    discard();
    fail(exit_failure, name_ + ": appeared while the output was written and is left as it is; give -y "
                               "(--overwrite) to replace it");
  }
}

void safe_file::rename_into_place() {
  const bool replace = plan_.what == output_plan::kind::replace || plan_.overwrite;
  const int rc = replace ? ::renameat(dir_fd_, temp_.c_str(), dir_fd_, leaf_.c_str())
                         : rename_no_replace(dir_fd_, temp_.c_str(), leaf_.c_str());
  if (rc != 0) {
    const int err = errno;
    discard();
    if (err == EEXIST)
      fail(exit_failure, name_ + ": appeared while the output was written and is left as it is; give -y "
                                 "(--overwrite) to replace it");
    fail(exit_failure, name_ + ": cannot rename the finished file into place: " + cause(err));
  }
  temp_.clear();
  release_slot(slot_);
  // Make the rename itself durable; a failure here loses nothing written.
  sync_folder(dir_fd_);
}

void safe_file::rewrite_in_place() {
  const int in = ::openat(dir_fd_, temp_.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = target_fd_;
  const auto refuse = [&](const std::string &why) {
    if (in >= 0) ::close(in);
    discard();
    fail(exit_failure, name_ + ": cannot rewrite it in place: " + why);
  };
  if (in < 0) refuse(cause(errno));
  // Reserve the space first, so that a full disk stops before the first
  // byte is changed; file systems without fallocate are written anyway.
  if (bytes_ > 0 && ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes_)) != 0 && errno != EOPNOTSUPP &&
      errno != ENOSYS)
    refuse(cause(errno));
  std::vector<unsigned char> chunk(1u << 20);
  uint64_t done = 0;
  int err = 0;
  while (done < bytes_ && err == 0) {
    const ssize_t n = ::pread(in, chunk.data(), chunk.size(), static_cast<off_t>(done));
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      const ssize_t w = ::pwrite(out, chunk.data() + off, static_cast<size_t>(n) - off, static_cast<off_t>(done + off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      off += static_cast<size_t>(w);
    }
    done += off;
  }
  if (err == 0 && ::ftruncate(out, static_cast<off_t>(bytes_)) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0 && errno != EINVAL) err = errno;
  ::close(in);
  target_fd_ = -1; // closing it releases the lock
  if (::close(out) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    // The target is changed already: the complete stream is all there is,
    // so its temporary file stays.
    const std::string kept = temp_path();
    temp_.clear();
    release_slot(slot_);
    fail(exit_failure, name_ + ": rewriting it in place failed part way (" + cause(err) +
                           "); the complete output is kept in " + kept);
  }
  ::unlinkat(dir_fd_, temp_.c_str(), 0);
  temp_.clear();
  release_slot(slot_);
}

void safe_file::put_in_place() {
  if (!temp_.empty()) {
    if (in_place_)
      rewrite_in_place();
    else
      rename_into_place();
  }
  committed_ = true;
}

void safe_file::publish() { publish_together({this}); }

void publish_together(std::initializer_list<safe_file *> files) {
  std::vector<safe_file *> list;
  for (safe_file *f : files)
    if (f != nullptr && !f->committed_) list.push_back(f);
  if (list.empty()) return;
  const activity doing("publishing " + list.back()->name_);
  for (safe_file *f : list) f->finish();
  test_pause("written");
  // Waiting for a lock can take long: a signal meanwhile still ends the
  // run, and removes the temporary files.
  for (safe_file *f : list) f->lock_target();
  publishing_guard guard;
  test_pause("publishing");
  // Every name is checked before any file is put in place, so that a
  // refusal publishes none.
  for (safe_file *f : list) f->check_before_publication();
  for (safe_file *f : list) f->put_in_place();
  guard.done();
}

} // namespace kxpcm_tool
