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
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <tuple>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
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

// What the signal handler does about a file the run made. An entry is made
// before its file and never reused, so that the handler, which may run on
// any thread, reads only fields that were written before the entry's state
// was stored; its names are in a block of their own, kept to the end of
// the run.
enum entry_state : int {
  entry_free,      // nothing left to do
  entry_temporary, // a temporary file: removed
  entry_complete,  // complete and checked, in the publication: put in place
  entry_rewriting, // being copied over its target in place: the copy finished
  entry_lock,      // a lock file this run holds: removed
};

struct cleanup_entry {
  std::atomic<int> state{entry_free};
  int dir_fd = -1;
  char *temp = nullptr;  // the file's name in dir_fd
  char *leaf = nullptr;  // the target's name in dir_fd
  char *shown = nullptr; // the target's name as given, for messages
  char *kept = nullptr;  // the temporary file's path, for messages
  // How it is put in place: written before the state becomes complete.
  bool in_place = false;
  bool replace = false;
  int src_fd = -1; // the finished temporary file, read
  int dst_fd = -1; // the target, rewritten
  dev_t src_dev = 0, dst_dev = 0;
  ino_t src_ino = 0, dst_ino = 0;
  uint64_t bytes = 0;
  std::atomic<uint64_t> done{0}; // bytes of the target rewritten so far
  std::atomic<cleanup_entry *> next_in_unit{nullptr};
};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<cleanup_entry *>::is_always_lock_free);

// A folder's descriptor (O_PATH), closed with the last file that holds it.
struct held_folder {
  int fd = -1;
  held_folder() = default;
  held_folder(const held_folder &) = delete;
  held_folder &operator=(const held_folder &) = delete;
  ~held_folder() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// ------------------------------------------------------------ cleanup entries

constexpr size_t entries_per_chunk = 64;

// Entries come in chunks: a chunk is filled, then the next one is made
// (outside any handler) and linked once it is whole.
struct cleanup_chunk {
  cleanup_entry entries[entries_per_chunk];
  std::atomic<cleanup_chunk *> next{nullptr};
};

cleanup_chunk g_first_chunk;
std::mutex g_entries_mutex;
cleanup_chunk *g_last_chunk = &g_first_chunk; // under the mutex
size_t g_last_used = 0;                       // entries taken in it

// A new entry, its names copied. The state is stored by the caller once
// the file exists.
cleanup_entry *new_entry(int dir_fd, const std::string &temp, const std::string &leaf = {},
                         const std::string &shown = {}, const std::string &kept = {}) {
  std::unique_ptr<char[]> block(new char[temp.size() + leaf.size() + shown.size() + kept.size() + 4]);
  const std::lock_guard<std::mutex> hold(g_entries_mutex);
  if (g_last_used == entries_per_chunk) {
    auto *chunk = new cleanup_chunk; // kept to the end: the handler may read it
    g_last_chunk->next.store(chunk);
    g_last_chunk = chunk;
    g_last_used = 0;
  }
  cleanup_entry &e = g_last_chunk->entries[g_last_used++];
  char *p = block.release();
  const auto put = [&p](const std::string &s) {
    char *at = p;
    std::memcpy(p, s.c_str(), s.size() + 1);
    p += s.size() + 1;
    return at;
  };
  e.dir_fd = dir_fd;
  e.temp = put(temp);
  e.leaf = put(leaf);
  e.shown = put(shown);
  e.kept = put(kept);
  return &e;
}

template <typename F> void each_entry(F &&f) {
  for (cleanup_chunk *c = &g_first_chunk; c != nullptr; c = c->next.load())
    for (cleanup_entry &e : c->entries) f(e);
}

// While finished files are put in place, a signal that can wait is held
// back: it is noted here and reported once the publication is done (a
// flag rather than a blocked mask, since a library's thread may take the
// signal). The unit's entries are listed from g_unit_head in their order.
std::atomic<bool> g_publishing{false};
std::atomic<int> g_deferred{0};
std::atomic<bool> g_unit_begun{false}; // a file of the unit is being put in place
std::atomic<cleanup_entry *> g_unit_head{nullptr};
std::atomic<bool> g_ending{false}; // a handler is cleaning up, and ends the process

// Signals that end the process by default and can be caught. Those of a
// crash cannot wait for the publication (the code that raised them cannot
// go on); the others can.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS, SIGTRAP};
constexpr int waiting_signals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,  SIGALRM,
                                   SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};

bool is_crash_signal(int sig) {
  for (const int s : crash_signals)
    if (s == sig) return true;
  return false;
}

bool is_interruption(int sig) { return sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGQUIT; }

sigset_t waiting_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : waiting_signals) sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

// ------------------------------------------------------------ the handler
// Everything from here to on_fatal_signal runs in the handler: system
// calls of the async-signal-safe list, and nothing that allocates.

size_t text_length(const char *s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

void say(const char *s) {
  size_t left = text_length(s);
  while (left > 0) {
    const ssize_t n = ::write(2, s, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s += n;
    left -= static_cast<size_t>(n);
  }
}

// "SIGTERM", "SIGRTMIN+3".
const char *signal_abbrev(int sig, char (&buf)[24]) {
  switch (sig) {
  case SIGHUP: return "SIGHUP";
  case SIGINT: return "SIGINT";
  case SIGQUIT: return "SIGQUIT";
  case SIGILL: return "SIGILL";
  case SIGTRAP: return "SIGTRAP";
  case SIGABRT: return "SIGABRT";
  case SIGBUS: return "SIGBUS";
  case SIGFPE: return "SIGFPE";
  case SIGUSR1: return "SIGUSR1";
  case SIGSEGV: return "SIGSEGV";
  case SIGUSR2: return "SIGUSR2";
  case SIGPIPE: return "SIGPIPE";
  case SIGALRM: return "SIGALRM";
  case SIGTERM: return "SIGTERM";
  case SIGSTKFLT: return "SIGSTKFLT";
  case SIGXCPU: return "SIGXCPU";
  case SIGXFSZ: return "SIGXFSZ";
  case SIGVTALRM: return "SIGVTALRM";
  case SIGPROF: return "SIGPROF";
  case SIGIO: return "SIGIO";
  case SIGPWR: return "SIGPWR";
  case SIGSYS: return "SIGSYS";
  default: break;
  }
  const bool rt = sig >= SIGRTMIN && sig <= SIGRTMAX;
  const char *head = rt ? "SIGRTMIN+" : "signal ";
  unsigned n = static_cast<unsigned>(rt ? sig - SIGRTMIN : sig);
  size_t at = text_length(head);
  std::memcpy(buf, head, at);
  char digits[12];
  size_t k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0 && k < sizeof digits);
  while (k > 0 && at + 1 < sizeof buf) buf[at++] = digits[--k];
  buf[at] = '\0';
  return buf;
}

// The handler's copy buffer (one handler cleans up; see g_ending).
unsigned char g_copy_buffer[1 << 16];

// The rest of an in-place rewrite, from the finished temporary file, onto
// the very file that was being rewritten.
bool finish_rewrite(cleanup_entry &e) {
  struct stat st;
  if (::fstat(e.src_fd, &st) != 0 || st.st_dev != e.src_dev || st.st_ino != e.src_ino) return false;
  if (::fstat(e.dst_fd, &st) != 0 || st.st_dev != e.dst_dev || st.st_ino != e.dst_ino) return false;
  uint64_t at = e.done.load();
  while (at < e.bytes) {
    const uint64_t want = std::min<uint64_t>(sizeof g_copy_buffer, e.bytes - at);
    if (::lseek(e.src_fd, static_cast<off_t>(at), SEEK_SET) < 0) return false;
    const ssize_t n = ::read(e.src_fd, g_copy_buffer, static_cast<size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ::lseek(e.dst_fd, static_cast<off_t>(at), SEEK_SET) < 0) return false;
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      const ssize_t w = ::write(e.dst_fd, g_copy_buffer + off, static_cast<size_t>(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    at += off;
  }
  if (::ftruncate(e.dst_fd, static_cast<off_t>(e.bytes)) != 0) return false;
  if (::fsync(e.dst_fd) != 0 && errno != EINVAL) return false;
  ::unlinkat(e.dir_fd, e.temp, 0);
  return true;
}

// Puts a complete file in place as the publication would have. A
// temporary file that is gone was put in place already.
bool finish_entry(cleanup_entry &e) {
  if (e.in_place) return finish_rewrite(e);
  if (e.replace) return ::renameat(e.dir_fd, e.temp, e.dir_fd, e.leaf) == 0 || errno == ENOENT;
  // Never over a name that appeared: linked, then unlinked.
  if (::linkat(e.dir_fd, e.temp, e.dir_fd, e.leaf, 0) != 0) return errno == ENOENT;
  ::unlinkat(e.dir_fd, e.temp, 0);
  return true;
}

void say_kept(const cleanup_entry &e, const char *sig_name, bool begun) {
  say("\nkxpcm: error: ");
  say(e.shown);
  say(": ");
  say(sig_name);
  say(begun ? " stopped its rewrite in place part way" : " stopped its publication");
  say("; the complete output is kept in ");
  say(e.kept);
  say(e.in_place ? " (copy it over " : " (rename it to ");
  say(e.shown);
  say(")\n");
}

struct cleanup_result {
  bool removed = false;  // unfinished files removed
  bool finished = false; // a publication finished by the handler
  bool kept = false;     // complete files kept, and named
};

// The publication's files, in its order: put in place where the signal
// cannot wait; where the user insists, kept and named, or removed while
// none is in place yet.
void clean_up_unit(bool crash, const char *sig_name, cleanup_result &r) {
  for (cleanup_entry *e = g_unit_head.load(); e != nullptr; e = e->next_in_unit.load()) {
    const int st = e->state.load();
    if (st != entry_complete && st != entry_rewriting) continue;
    if (crash && finish_entry(*e)) {
      r.finished = true;
    } else if (!crash && st == entry_complete && !g_unit_begun.load()) {
      ::unlinkat(e->dir_fd, e->temp, 0);
      r.removed = true;
    } else {
      say_kept(*e, sig_name, st == entry_rewriting);
      r.kept = true;
    }
    e->state.store(entry_free);
  }
}

void clean_up(int sig, bool crash, bool publishing) {
  char buf[24];
  const char *name = signal_abbrev(sig, buf);
  cleanup_result r;
  if (publishing) clean_up_unit(crash, name, r);
  each_entry([&](cleanup_entry &e) {
    const int st = e.state.load();
    if (st == entry_rewriting) {
      say_kept(e, name, true); // never removed: it is the only complete copy
      r.kept = true;
    } else if (st == entry_temporary || st == entry_complete || st == entry_lock) {
      ::unlinkat(e.dir_fd, e.temp, 0);
      r.removed = r.removed || st != entry_lock;
    }
  });
  if (r.finished) {
    say("\nkxpcm: ");
    say(name);
    say(" arrived while the complete output was being published; the publication was finished first\n");
  }
  if (r.removed && is_interruption(sig)) {
    say("\nkxpcm: interrupted; the unfinished output was removed\n");
  } else if (r.removed) {
    say(crash ? "\nkxpcm: internal failure (" : "\nkxpcm: ended by ");
    say(name);
    say(crash ? "); the unfinished output was removed\n" : "; the unfinished output was removed\n");
  } else if (!r.finished && !r.kept && is_interruption(sig)) {
    say("\nkxpcm: interrupted\n");
  }
}

// Ends the process by `sig` itself, so that the parent sees why.
[[noreturn]] void end_by(int sig) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::_exit(128 + sig); // not reached
}

extern "C" void on_fatal_signal(int sig) {
  const bool crash = is_crash_signal(sig);
  if (!crash && g_publishing.load()) {
    int none = 0;
    if (g_deferred.compare_exchange_strong(none, sig)) return; // waits for the end of the publication
  }
  if (g_ending.exchange(true)) {
    // Another thread cleans up and ends the process (or this one crashed
    // while it did).
    if (crash) end_by(sig);
    for (;;) ::pause();
  }
  clean_up(sig, crash, g_publishing.load());
  end_by(sig);
}

// ------------------------------------------------------------ outside the handler

// Blocks the signals that can wait, in this thread, while a temporary file
// is created and its entry marked, so that no signal falls between the two.
class signal_block {
public:
  signal_block() {
    const sigset_t set = waiting_set();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~signal_block() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  signal_block(const signal_block &) = delete;
  signal_block &operator=(const signal_block &) = delete;

private:
  sigset_t old_;
};

std::string signal_name(int sig) {
  char buf[24];
  return signal_abbrev(sig, buf);
}

// Publication in progress: signals that can wait, wait for its end. One
// that came is reported by done(); if the publication fails instead, it is
// raised again, and ends the process as it would have.
class publishing_guard {
public:
  publishing_guard() {
    g_unit_head.store(nullptr);
    g_unit_begun.store(false);
    g_publishing.store(true);
  }
  ~publishing_guard() {
    if (!done_) end(false);
  }
  publishing_guard(const publishing_guard &) = delete;
  publishing_guard &operator=(const publishing_guard &) = delete;

  bool signal_waiting() const { return g_deferred.load() != 0; }
  void done() { end(true); }

private:
  void end(bool published) {
    done_ = true;
    g_publishing.store(false);
    g_unit_head.store(nullptr);
    const int sig = g_deferred.exchange(0);
    if (sig == 0) return;
    if (!published) std::raise(sig);
    tool_note(signal_name(sig) +
              " arrived while the complete output was being published; the publication was finished");
  }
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

std::string in_folder(const std::string &folder, const std::string &leaf) {
  return (folder == "/" ? "" : folder) + "/" + leaf;
}

// At most `max` bytes of `name`, cut before a UTF-8 continuation byte
// rather than through a character.
std::string shortened(const std::string &name, size_t max) {
  if (name.size() <= max) return name;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  return name.substr(0, n);
}

// ".NAME<suffix>" within the folder's longest name.
std::string hidden_name(int dir_fd, const std::string &leaf, const std::string &suffix) {
  const long longest = ::fpathconf(dir_fd, _PC_NAME_MAX);
  const size_t name_max = longest > 0 && longest < NAME_MAX ? static_cast<size_t>(longest) : NAME_MAX;
  const size_t fixed = 1 + suffix.size();
  return "." + shortened(leaf, name_max > fixed ? name_max - fixed : 0) + suffix;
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

constexpr size_t tag_length = 6;

// ------------------------------------------------------------ links

// fs.protected_symlinks as the kernel applies it: on where it cannot be
// read (the safer reading), and on where the test hook asks.
bool symlinks_protected() {
  const char *forced = std::getenv("KXPCM_TEST_PROTECTED_SYMLINKS");
  if (forced != nullptr && std::strcmp(forced, "1") == 0) return true;
  const int fd = ::open("/proc/sys/fs/protected_symlinks", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char c = '1';
  const ssize_t n = ::read(fd, &c, 1);
  ::close(fd);
  return n != 1 || c != '0';
}

// "nobody (uid 65534)".
std::string owner_name(uid_t uid) {
  std::string who = "uid " + std::to_string(uid);
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr)
    who = std::string(found->pw_name) + " (" + who + ")";
  return who;
}

// The kernel follows a link in a sticky, world-writable folder only for
// the link's owner or the folder's (fs.protected_symlinks): so does kxpcm,
// which follows links itself to publish beside their targets.
void refuse_protected_link(const std::string &name, const std::string &link, const struct stat &st) {
  const std::string folder = folder_of(link);
  struct stat dir;
  if (::stat(folder.c_str(), &dir) != 0) return; // the lookup fails by itself
  if ((dir.st_mode & S_ISVTX) == 0 || (dir.st_mode & S_IWOTH) == 0) return;
  if (st.st_uid == ::geteuid() || st.st_uid == dir.st_uid || !symlinks_protected()) return;
  fail(exit_failure, name + ": the symbolic link " + (link == name ? "" : link + " ") + "belongs to " +
                         owner_name(st.st_uid) + ", in the sticky, world-writable folder " + folder + " of " +
                         owner_name(dir.st_uid) +
                         ": it is not followed, as the kernel follows such a link only for its owner or the "
                         "folder's (fs.protected_symlinks); give another output name");
}

// The end of a chain of symbolic links, or the name itself, each link
// followed only where the kernel would follow it. A link whose target does
// not exist is refused, as cp refuses it.
std::string follow_links(const std::string &name) {
  std::string p = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (hops > 0 && errno == ENOENT)
        fail(exit_failure, name + ": not writing through a dangling symbolic link (" + p +
                               " does not exist); remove the link or give another output name");
      return p;
    }
    if (!S_ISLNK(st.st_mode)) return p;
    refuse_protected_link(name, p, st);
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) fail(exit_failure, name + ": cannot follow the link: " + cause(errno));
    const std::string to(buf.data(), static_cast<size_t>(n));
    p = to.empty() || to[0] == '/' ? to : folder_of(p) + "/" + to;
  }
  fail(exit_failure, name + ": cannot follow the link: " + cause(ELOOP));
}

// The kernel's own walk through the links must reach the same file.
void confirm_links(const std::string &name, const std::string &target) {
  const int fd = ::open(name.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) fail(exit_failure, name + ": cannot follow the link: " + cause(errno));
  struct stat via;
  struct stat direct;
  const bool same = ::fstat(fd, &via) == 0 && ::stat(target.c_str(), &direct) == 0 && via.st_dev == direct.st_dev &&
                    via.st_ino == direct.st_ino;
  ::close(fd);
  if (!same) fail(exit_failure, name + ": the link changed while it was followed; give the name again");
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

void release(cleanup_entry *&e) {
  if (e != nullptr) e->state.store(entry_free);
  e = nullptr;
}

// ------------------------------------------------------------ names' locks

// The lock file of a target's name: two long names that share their
// beginning may share it.
std::string lock_name_of(int dir_fd, const std::string &leaf) { return hidden_name(dir_fd, leaf, ".kxpcm-lock"); }

// The exclusive flock() on ".NAME.kxpcm-lock" in a target's folder, held
// through a publication. The file is made for it and removed, still
// locked, after it; a writer that gets the lock of a file that was
// removed meanwhile tries again.
class name_lock {
public:
  // `leaf`: the lock file's name (lock_name_of).
  name_lock(int dir_fd, bool own_dir, const std::string &leaf, const std::string &shown, const std::string &folder)
      : dir_fd_(dir_fd), own_dir_(own_dir), leaf_(leaf), shown_(shown), path_(in_folder(folder, leaf_)) {}
  ~name_lock() {
    if (fd_ >= 0) {
      ::unlinkat(dir_fd_, leaf_.c_str(), 0);
      release(entry_);
      ::close(fd_);
    }
    if (own_dir_) ::close(dir_fd_);
  }
  name_lock(const name_lock &) = delete;
  name_lock &operator=(const name_lock &) = delete;

  void acquire(bool no_wait) {
    cleanup_entry *e = new_entry(dir_fd_, leaf_);
    for (bool said = false;;) {
      const int fd = open_lock_file();
      if (fd < 0) continue; // taken meanwhile: open it
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) give_up(fd, "cannot lock " + path_ + ": " + cause(err));
        if (no_wait)
          give_up(fd, "another writer is publishing it (it holds the flock on " + path_ +
                          "); it is left as it is (--no-wait)");
        if (!said)
          tool_note(shown_ + ": another writer is publishing it (it holds the flock on " + path_ + "); waiting for it");
        said = true;
        while (::flock(fd, LOCK_EX) != 0)
          if (errno != EINTR) give_up(fd, "cannot lock " + path_ + ": " + cause(errno));
      }
      signal_block block;
      if (still_named(fd)) {
        fd_ = fd;
        entry_ = e;
        e->state.store(entry_lock);
        return;
      }
      ::close(fd);
    }
  }

private:
  // The lock file, opened or made; -1 where it was made meanwhile.
  int open_lock_file() {
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd = ::openat(dir_fd_, leaf_.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(dir_fd_, leaf_.c_str(), flags | O_CREAT | O_EXCL, 0644);
      if (fd < 0 && errno == EEXIST) return -1;
      if (fd >= 0) ::fchmod(fd, 0644); // whoever writes here may wait on it
    }
    if (fd < 0) fail(exit_failure, shown_ + ": cannot lock " + path_ + ": " + cause(errno));
    // Ours are empty regular files: anything else under the name is left
    // alone.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
      give_up(fd, "its lock " + path_ + " is not an empty regular file (not a lock of kxpcm's); remove it");
    return fd;
  }
  bool still_named(int fd) const {
    struct stat held;
    struct stat named;
    return ::fstat(fd, &held) == 0 && ::fstatat(dir_fd_, leaf_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }
  [[noreturn]] void give_up(int fd, const std::string &why) {
    ::close(fd);
    fail(exit_failure, shown_ + ": " + why);
  }

  int dir_fd_;
  bool own_dir_;
  std::string leaf_;
  std::string shown_;
  std::string path_;
  int fd_ = -1;
  cleanup_entry *entry_ = nullptr;
};

} // namespace

void install_cleanup_handlers() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !KX_HAS_SANITIZER
  // (Sanitizers run their handlers on stacks of their own.)
  static char alternate_stack[1 << 16];
  stack_t st;
  std::memset(&st, 0, sizeof st);
  st.ss_sp = alternate_stack;
  st.ss_size = sizeof alternate_stack;
  sigaltstack(&st, nullptr);
#endif
  struct sigaction wait;
  std::memset(&wait, 0, sizeof wait);
  wait.sa_handler = on_fatal_signal;
  wait.sa_flags = SA_RESTART; // a signal held back during publication interrupts no call
  wait.sa_mask = waiting_set();
  struct sigaction crash = wait;
  crash.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
  const auto install = [](int sig, const struct sigaction &sa) {
    struct sigaction old;
    // A signal ignored by the parent (nohup, background jobs) stays
    // ignored; one handled already (by a sanitizer) keeps its handler.
    if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
    sigaction(sig, &sa, nullptr);
  };
  for (const int sig : waiting_signals) install(sig, wait);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) install(sig, wait);
  for (const int sig : crash_signals) install(sig, crash);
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
    if (plan.target != name) confirm_links(name, plan.target);
    if (S_ISDIR(st.st_mode)) fail(exit_failure, name + ": cannot write: " + cause(EISDIR));
    plan.existing = st;
    if (!S_ISREG(st.st_mode)) {
      plan.what = output_plan::kind::device; // a device or a pipe: written in place, never replaced
      return plan;
    }
    plan.what = output_plan::kind::replace;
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

safe_file::safe_file(const output_plan &plan, size_t buffer_bytes, const safe_file *beside)
    : plan_(plan), name_(plan.name), buf_(buffer_bytes) {
  using kind = output_plan::kind;
  if (plan_.what == kind::standard_output) {
    fd_ = 1;
    close_fd_ = false;
    return;
  }
  if (plan_.what == kind::device) {
    // A FIFO that no process reads would hold the open for ever.
    fd_ = ::open(plan_.target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 && errno == ENXIO && S_ISFIFO(plan_.existing.st_mode))
      fail(exit_failure, name_ + ": no process reads from the FIFO; start the reader first");
    if (fd_ < 0) fail(exit_failure, name_ + ": cannot open: " + cause(errno));
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return;
  }
  create_temporary(beside);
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

// The target's folder, held (O_PATH) until the file is gone or published:
// the hold of the file beside it where that is the same folder.
void safe_file::hold_folder(const safe_file *beside) {
  const std::string folder = folder_path();
  auto hold = std::make_shared<held_folder>();
  hold->fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (hold->fd < 0) fail(exit_failure, name_ + ": cannot create: the folder " + folder + ": " + cause(errno));
  struct stat dir;
  if (::fstat(hold->fd, &dir) != 0) fail(exit_failure, name_ + ": cannot create: " + cause(errno));
  dir_dev_ = dir.st_dev;
  dir_ino_ = dir.st_ino;
  if (plan_.what == output_plan::kind::create && (dir.st_dev != plan_.id.dev || dir.st_ino != plan_.id.ino))
    fail(exit_failure, name_ + ": the folder " + folder + " changed (moved or replaced); nothing was written");
  if (beside != nullptr && beside->dir_hold_ && beside->dir_dev_ == dir_dev_ && beside->dir_ino_ == dir_ino_)
    dir_hold_ = beside->dir_hold_; // this one closes now
  else
    dir_hold_ = std::move(hold);
  dir_fd_ = dir_hold_->fd;
}

// The held folder, and the temporary file in it with its cleanup entry.
void safe_file::create_temporary(const safe_file *beside) {
  const std::string folder = folder_path();
  leaf_ = leaf_of(plan_.target);
  hold_folder(beside);
  // ".NAME.kxpcm-XXXXXX" within the file system's longest name.
  const std::string stem = hidden_name(dir_fd_, leaf_, ".kxpcm-" + std::string(tag_length, 'X'));
  const std::string fixed = stem.substr(0, stem.size() - tag_length);
  cleanup_entry *e = new_entry(dir_fd_, stem, leaf_, name_, in_folder(folder, stem));
  signal_block block;
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    const std::string tag = random_tag();
    const std::string candidate = fixed + tag;
    fd_ = ::openat(dir_fd_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      temp_ = candidate;
      std::memcpy(e->temp + stem.size() - tag_length, tag.data(), tag_length);
      std::memcpy(e->kept + std::strlen(e->kept) - tag_length, tag.data(), tag_length);
      e->state.store(entry_temporary);
      entry_ = e;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (fd_ < 0) {
    const int err = errno;
    dir_hold_.reset();
    dir_fd_ = -1;
    fail(exit_failure, name_ + ": cannot create: " + cause(err));
  }
}

std::string safe_file::folder_path() const { return folder_of(plan_.target); }

std::string safe_file::temp_path() const { return in_folder(folder_path(), temp_); }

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
  if (in_fd_ >= 0) ::close(in_fd_);
}

void safe_file::discard() {
  if (fd_ >= 0 && close_fd_) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlinkat(dir_fd_, temp_.c_str(), 0);
  temp_.clear();
  release(entry_);
  if (target_fd_ >= 0) ::close(target_fd_); // and its lock
  target_fd_ = -1;
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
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
  std::vector<unsigned char>().swap(buf_); // nothing more is written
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
    // The rewrite reads the finished stream from here (as the signal
    // handler would, to finish it).
    in_fd_ = ::openat(dir_fd_, temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in_fd_ < 0) {
      const int err = errno;
      discard();
      fail(exit_failure, name_ + ": cannot rewrite it in place: " + cause(err));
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
  release(entry_);
  // Make the rename itself durable; a failure here loses nothing written.
  sync_folder(dir_fd_);
}

// Copies the finished stream over the target; false, with the cause, when
// the target is left part way.
bool safe_file::copy_to_target(int in, int &err) {
  std::vector<unsigned char> chunk(1u << 20);
  entry_->state.store(entry_rewriting);
  uint64_t done = 0;
  while (done < bytes_ && err == 0) {
    const ssize_t n = ::pread(in, chunk.data(), chunk.size(), static_cast<off_t>(done));
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      const ssize_t w =
          ::pwrite(target_fd_, chunk.data() + off, static_cast<size_t>(n) - off, static_cast<off_t>(done + off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : EIO;
        break;
      }
      off += static_cast<size_t>(w);
    }
    done += off;
    entry_->done.store(done);
    if (done == off) test_pause("rewriting");
  }
  if (err == 0 && ::ftruncate(target_fd_, static_cast<off_t>(bytes_)) != 0) err = errno;
  if (err == 0 && ::fsync(target_fd_) != 0 && errno != EINVAL) err = errno;
  return err == 0;
}

void safe_file::rewrite_in_place() {
  // Reserve the space first, so that a full disk stops before the first
  // byte is changed; file systems without fallocate are written anyway.
  if (bytes_ > 0 && ::fallocate(target_fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes_)) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS) {
    const int err = errno;
    discard();
    fail(exit_failure, name_ + ": cannot rewrite it in place: " + cause(err));
  }
  int err = 0;
  if (copy_to_target(in_fd_, err)) {
    // Removed before its entry is released: a signal in between finishes
    // an already finished rewrite.
    ::unlinkat(dir_fd_, temp_.c_str(), 0);
    temp_.clear();
    release(entry_);
  } else {
    // The target is changed already: the complete stream is all there is,
    // so its temporary file stays.
    release(entry_);
  }
  ::close(in_fd_);
  in_fd_ = -1;
  ::close(target_fd_); // and its lock (the stream is synced: nothing is lost here)
  target_fd_ = -1;
  if (err != 0) {
    const std::string kept = temp_path();
    temp_.clear();
    fail(exit_failure, name_ + ": rewriting it in place failed part way (" + cause(err) +
                           "); the complete output is kept in " + kept);
  }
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

// A publication in progress: its files, and the locks it holds until it
// is done.
struct publication {
  std::vector<safe_file *> files;
  std::vector<std::unique_ptr<name_lock>> locks;

  void lock(const output_plan *unit);
  void lock_names(const output_plan *unit);
  void mark_complete();
  void run();
};

// Every in-place target (by file, in one order), then the unit's names (in
// one order): two publications never wait for each other in a circle.
void publication::lock(const output_plan *unit) {
  std::vector<safe_file *> in_place;
  for (safe_file *f : files)
    if (!f->temp_.empty() && f->in_place_) in_place.push_back(f);
  std::sort(in_place.begin(), in_place.end(), [](const safe_file *a, const safe_file *b) {
    return std::tie(a->plan_.existing.st_dev, a->plan_.existing.st_ino) <
           std::tie(b->plan_.existing.st_dev, b->plan_.existing.st_ino);
  });
  for (safe_file *f : in_place) f->lock_target();
  lock_names(unit);
}

void publication::lock_names(const output_plan *unit) {
  struct name {
    dev_t dev;
    ino_t ino;
    std::string leaf; // of the lock file
    safe_file *file;
  };
  std::vector<name> names;
  bool no_wait = false;
  for (safe_file *f : files) {
    no_wait = no_wait || f->plan_.no_wait;
    if (!f->temp_.empty() && unit == nullptr)
      names.push_back({f->dir_dev_, f->dir_ino_, lock_name_of(f->dir_fd_, f->leaf_), f});
  }
  if (unit != nullptr && !files.empty()) {
    const std::string folder = folder_of(unit->target);
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) fail(exit_failure, unit->name + ": cannot lock: the folder " + folder + ": " + cause(errno));
    locks.push_back(
        std::make_unique<name_lock>(dir, true, lock_name_of(dir, leaf_of(unit->target)), unit->name, folder));
    locks.back()->acquire(no_wait);
    return;
  }
  std::sort(names.begin(), names.end(), [](const name &a, const name &b) {
    return std::tie(a.dev, a.ino, a.leaf) < std::tie(b.dev, b.ino, b.leaf);
  });
  for (size_t i = 0; i < names.size(); ++i) {
    const name &n = names[i];
    if (i > 0 && n.dev == names[i - 1].dev && n.ino == names[i - 1].ino && n.leaf == names[i - 1].leaf) continue;
    locks.push_back(std::make_unique<name_lock>(n.file->dir_fd_, false, n.leaf, n.file->name_, n.file->folder_path()));
    locks.back()->acquire(no_wait);
  }
}

// From here on a signal that cannot wait has the handler put the files
// in place: they are complete and checked.
void publication::mark_complete() {
  cleanup_entry *last = nullptr;
  for (safe_file *f : files) {
    cleanup_entry *e = f->entry_;
    if (f->temp_.empty() || e == nullptr) continue;
    e->in_place = f->in_place_;
    e->replace = f->plan_.what == output_plan::kind::replace || f->plan_.overwrite;
    e->bytes = f->bytes_;
    if (f->in_place_) {
      struct stat src;
      if (::fstat(f->in_fd_, &src) == 0) {
        e->src_dev = src.st_dev;
        e->src_ino = src.st_ino;
      }
      e->src_fd = f->in_fd_;
      e->dst_fd = f->target_fd_;
      e->dst_dev = f->plan_.existing.st_dev;
      e->dst_ino = f->plan_.existing.st_ino;
    }
    e->state.store(entry_complete);
    if (last == nullptr)
      g_unit_head.store(e);
    else
      last->next_in_unit.store(e);
    last = e;
  }
}

void publication::run() {
  publishing_guard guard;
  try {
    // Every name is checked before any file is put in place, so that a
    // refusal publishes none.
    for (safe_file *f : files) f->check_before_publication();
    mark_complete();
    test_pause("publishing");
    g_unit_begun.store(true);
    for (safe_file *f : files) f->put_in_place();
  } catch (const tool_error &e) {
    // A signal held back ends the run as the failure leaves: said first.
    if (guard.signal_waiting()) std::fprintf(stderr, "kxpcm: error: %s\n", e.what());
    throw;
  }
  guard.done();
}

void publish_together(const std::vector<safe_file *> &files, const output_plan *unit) {
  publication p;
  for (safe_file *f : files)
    if (f != nullptr && !f->committed_) p.files.push_back(f);
  if (p.files.empty()) return;
  const activity doing("publishing " + p.files.back()->name_);
  for (safe_file *f : p.files) f->finish();
  test_pause("written");
  // Waiting for a lock can take long: a signal meanwhile still ends the
  // run, and removes the temporary files.
  p.lock(unit);
  p.run();
}

void publish_together(std::initializer_list<safe_file *> files) {
  publish_together(std::vector<safe_file *>(files), nullptr);
}

} // namespace kxpcm_tool
