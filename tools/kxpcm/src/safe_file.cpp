/*
 * Writes an output under a temporary name and puts it in place only when it is complete.
 * plan_output decides what the name refers to, permit checks that it may be written, safe_file
 * takes the bytes, and publish finishes the file and renames it, or copies it over the target
 * where the old file must stay the same file. Destroying a safe_file before publish succeeds
 * removes the temporary file; a fatal signal does so through a small global table that the handler
 * reads. Standard output and devices are written directly, with no temporary file to undo.
 */
#include "safe_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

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
  // A fixed array, because a signal handler may not allocate memory or touch a std::string that is
  // being changed.
  char path[4096] = {};
};
// A signal handler may use an atomic only if it is lock-free; otherwise it could wait on a lock
// held by the code it interrupted.
static_assert(std::atomic<bool>::is_always_lock_free);

// The most temporary files covered at once. A further one gets slot -1: it works as usual but is
// not removed on a signal.
constexpr int slot_count = 4;
cleanup_slot g_slots[slot_count];

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Calls only functions that are allowed in a signal handler: unlink, write, signal and raise.
// Anything that allocates or uses stdio could deadlock here.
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
  // The signal is blocked while its handler runs, so this one stays pending and ends the process
  // when the handler returns.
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
  // Restores the mask found at construction and does not simply unblock, so signals that were
  // blocked before stay blocked. One that arrived meanwhile is delivered now.
  ~signal_block() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  signal_block(const signal_block &) = delete;
  signal_block &operator=(const signal_block &) = delete;

private:
  sigset_t old_;
};

// Returns -1 if the path with its terminating zero does not fit, so at most 4095 characters, or if
// all slots are taken. Callers go on without a slot.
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

// Sets the caller's slot to -1, so a second release does nothing and cannot free a slot that has
// since been given to another file.
void release_slot(int &slot) {
  if (slot >= 0) g_slots[slot].active.store(false);
  slot = -1;
}

std::string cause(int err) { return std::strerror(err); }

mode_t creation_mode() {
  // The mask can be read only by setting it, so it is put back at once. A mask of 022 gives mode
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}

// "out.wav" gives ".", "/out.wav" gives "/" and "/a/b/out.wav" gives "/a/b".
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

// The end of a chain of symbolic links, or the name itself. A link whose
// target does not exist yet gives that target.
std::string follow_links(const std::string &name) {
  std::string p = name;
  // The limit ends a loop of links, which is then reported as ELOOP.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    // Some file systems report a link size of 0, hence the fallback of 255. readlink adds no
    // terminating zero, so the string below is built from the count it returns.
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size() - 1);
    if (n < 0) fail(exit_failure, name + ": cannot follow the link: " + cause(errno));
    const std::string to(buf.data(), static_cast<size_t>(n));
    // A relative target counts from the folder that holds the link: /a/out pointing to b/x gives
    // /a/b/x.
    p = to.empty() || to[0] == '/' ? to : folder_of(p) + "/" + to;
  }
  fail(exit_failure, name + ": cannot follow the link: " + cause(ELOOP));
}

bool can_access(const std::string &path, int mode, int &err) {
  // AT_EACCESS tests the effective user, as open() will; plain access() would test the real one.
  if (::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0) return true;
  err = errno;
  return false;
}

// rename() that never replaces: a name that appeared while the output was
// written stays as it is. Falls back to link() and unlink() where the file
// system has no RENAME_NOREPLACE.
int rename_no_replace(const char *from, const char *to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors mean that the flag is not supported. Any other, EEXIST included, is the
  // real answer and goes to the caller.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // link() fails with EEXIST if the name is taken, so the fallback does not replace a file either.
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

// Makes a rename in this folder durable. Failures are ignored, since the file's contents have been
// synced already.
void sync_folder(const std::string &path) {
  const int dfd = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

} // namespace

void install_cleanup_handlers() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  // Blocks all four signals while the handler runs, so a second one cannot interrupt the clean-up.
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

file_identity identity_of_fd(int fd) {
  struct stat st;
  // Only regular files get a known identity; pipes, terminals and devices give the default.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_dev, st.st_ino, {}};
}

file_identity identity_of_path(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {true, st.st_dev, st.st_ino, {}};
}

// Looks but changes nothing: no file is created or opened here. Links are followed first, so a
// link given as the output stays a link and its target is what gets written.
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
    // Kept for later: the mode, owner and link count decide how the file is replaced, and device
    // and inode show whether it is still the same file.
    plan.existing = st;
    plan.id = {true, st.st_dev, st.st_ino, {}};
    return plan;
  }
  // Only a name that does not exist may be created. Any other failure, such as a folder that
  // cannot be searched, stops here.
  if (errno != ENOENT) fail(exit_failure, name + ": cannot write: " + cause(errno));
  const std::string leaf = leaf_of(plan.target);
  // A name that ends in a slash has no leaf and can only mean a folder.
  if (leaf.empty()) fail(exit_failure, name + ": cannot write: " + cause(EISDIR));
  struct stat dir;
  if (::stat(folder_of(plan.target).c_str(), &dir) != 0) fail(exit_failure, name + ": cannot create: " + cause(errno));
  if (!S_ISDIR(dir.st_mode)) fail(exit_failure, name + ": cannot create: " + cause(ENOTDIR));
  plan.what = output_plan::kind::create;
  // A file that does not exist has no inode, so its folder's identity and its leaf name stand in.
  // They come out the same however the path to the folder is spelled.
  plan.id = {true, dir.st_dev, dir.st_ino, leaf};
  return plan;
}

void refuse_input_as_output(const output_plan &output, const file_identity &input, const std::string &input_name,
                            bool same_name, const char *what) {
  // An input without a known identity, such as a pipe, is let through. Comparing identities and
  // not names also catches a link or a second path to the input.
  if (!input.known || output.id != input) return;
  fail(exit_usage, output.name + ": the " + what + " is the input file" + (same_name ? "" : " " + input_name) +
                       "; choose another " + what + " name");
}

void output_plan::permit(bool overwrite) const {
  // Standard output and devices replace nothing, so they need no permission here.
  if (what != kind::create && what != kind::replace) return;
  int err = 0;
  if (what == kind::replace) {
    if (!overwrite) fail(exit_usage, name + " exists; give -y (--overwrite) to replace it");
    if (!can_access(target, W_OK, err)) fail(exit_failure, name + ": cannot replace: " + cause(err));
  }
  const std::string folder = folder_of(target);
  // The folder must be writable even to replace a writable file, because the temporary file is
  // created there.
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
  const std::string folder = folder_of(plan_.target);
  // In the target's own folder, since rename() cannot cross file systems. "/data/out.wav" gives
  // "/data/.out.wav.kxpcm-" and six characters chosen by mkostemp.
  std::string tmpl = (folder == "/" ? "" : folder) + "/." + leaf_of(plan_.target) + ".kxpcm-XXXXXX";
  {
    signal_block block;
    fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd_ < 0) fail(exit_failure, name_ + ": cannot create: " + cause(errno));
    temp_ = tmpl;
    slot_ = register_slot(temp_);
  }
  mode_t mode = creation_mode();
  if (plan_.what == kind::replace) {
    const struct stat &old = plan_.existing;
    // The new file takes over the permission bits of the one it replaces; mkostemp alone would
    // leave it at 0600.
    mode = old.st_mode & 07777;
    // A file with other names must stay one file; one whose owner cannot
    // be given to the new file keeps its owner by being rewritten.
    in_place_ = old.st_nlink > 1;
    // chown is tried only where owner or group differ. It comes before fchmod because a change of
    // owner can clear the set-id bits.
    if (!in_place_ && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd_, old.st_uid, old.st_gid) != 0)
      in_place_ = true;
  }
  if (::fchmod(fd_, mode) != 0) {
    const int err = errno;
    // Called by hand, because the destructor does not run for an object whose constructor did not
    // finish. errno is saved first, as close and unlink may change it.
    discard();
    fail(exit_failure, name_ + ": cannot create: " + cause(err));
  }
}

std::string safe_file::in_place_reason() const {
  // Tests the link count first, as the constructor does, so the reason matches the decision. It
  // has meaning only for a file rewritten in place.
  if (plan_.existing.st_nlink > 1) return "its " + std::to_string(plan_.existing.st_nlink) + " names stay one file";
  return "it keeps its owner";
}

void note_in_place(const safe_file &file) {
  if (file.rewrites_in_place())
    std::fprintf(stderr, "kxpcm: note: %s was rewritten in place, so that %s\n", file.path().c_str(),
                 file.in_place_reason().c_str());
}

safe_file::~safe_file() {
  if (!committed_) discard();
}

void safe_file::discard() {
  if (fd_ >= 0 && close_fd_) ::close(fd_);
  fd_ = -1;
  // Unlinked before the slot is released, so a signal between the two still finds the file
  // registered.
  if (!temp_.empty()) ::unlink(temp_.c_str());
  release_slot(slot_);
}

// Repeats until all is written, as write() may take only part. The first error is kept in errno_
// and makes every later flush fail; the buffer is emptied either way.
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
    // Flushes only when more bytes wait for a full buffer, so true means accepted, not written: a
    // full disk may show only in finish(). The buffer needs room for at least one byte, or this
    // loop would not advance.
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

// Flushes first, so that the descriptor's position agrees with what was written through the
// buffer. Gives -1 for a pipe, which cannot seek.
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
    // Bytes written through the bare descriptor were never counted, so the size is taken from the
    // end of the file. rewrite_in_place copies exactly this many.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= 0) bytes_ = static_cast<uint64_t>(end);
  }
  // Synced before the rename, or a crash could leave the target's name on a file whose data never
  // reached the disk.
  if (!temp_.empty() && ::fsync(fd_) != 0 && errno != EINVAL) {
    const int err = errno;
    discard();
    fail(exit_failure, name_ + ": cannot write: " + cause(err));
  }
  if (close_fd_) {
    const int rc = ::close(fd_);
    fd_ = -1;
    // An interrupted close() has already released the descriptor on Linux, so it is neither an
    // error nor tried again. fd_ is cleared above so that discard() does not close it twice.
    if (rc != 0 && errno != EINTR) {
      const int err = errno;
      discard();
      fail(exit_failure, name_ + ": cannot write: " + cause(err));
    }
  }
  fd_ = -1;
  finished_ = true;
}

void safe_file::rename_into_place() {
  const bool replace = plan_.what == output_plan::kind::replace;
  // A plan to create must not overwrite a file that has appeared since; a plan to replace was
  // given leave to.
  const int rc =
      replace ? ::rename(temp_.c_str(), plan_.target.c_str()) : rename_no_replace(temp_.c_str(), plan_.target.c_str());
  if (rc != 0) {
    const int err = errno;
    discard();
    if (err == EEXIST)
      fail(exit_failure, name_ + ": appeared while the output was written and is left as it is; give -y "
                                 "(--overwrite) to replace it");
    fail(exit_failure, name_ + ": cannot rename the finished file into place: " + cause(err));
  }
  release_slot(slot_);
  // Make the rename itself durable; a failure here loses nothing written.
  sync_folder(plan_.target);
}

void safe_file::rewrite_in_place() {
  // No signal ends the process half-way through the target.
  signal_block block;
  const int in = ::open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
  // Opened without O_TRUNC: the old bytes stay until overwritten.
  const int out = ::open(plan_.target.c_str(), O_WRONLY | O_CLOEXEC);
  // For failures before the target is touched: the old file is whole, so the temporary one can go.
  const auto refuse = [&](const std::string &why) {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    discard();
    fail(exit_failure, name_ + ": cannot rewrite it in place: " + why);
  };
  if (in < 0 || out < 0) refuse(cause(errno));
  struct stat now;
  // Checks the opened descriptor and not the path, so the file compared is the one that will be
  // written.
  if (::fstat(out, &now) != 0 || now.st_dev != plan_.existing.st_dev || now.st_ino != plan_.existing.st_ino)
    refuse("the file changed while the output was written");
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
    // A read of 0 means the temporary file is shorter than bytes_; it counts as an I/O error, as
    // the loop would otherwise never end.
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
  // Cut only after every byte is written: a new output of 6 MB over an old file of 10 MB loses the
  // last 4 MB here.
  if (err == 0 && ::ftruncate(out, static_cast<off_t>(bytes_)) != 0) err = errno;
  if (err == 0 && ::fsync(out) != 0 && errno != EINVAL) err = errno;
  ::close(in);
  // The first error is the one reported; a failing close() counts only if nothing failed before
  // it.
  if (::close(out) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) {
    // The target is changed already: the complete stream is all there is,
    // so its temporary file stays.
    const std::string kept = temp_;
    // With the path cleared and the slot released, neither the destructor nor the signal handler
    // can delete the only complete copy.
    temp_.clear();
    release_slot(slot_);
    fail(exit_failure, name_ + ": rewriting it in place failed part way (" + cause(err) +
                           "); the complete output is kept in " + kept);
  }
  ::unlink(temp_.c_str());
  release_slot(slot_);
}

// A second call does nothing. committed_ is set last, so if any step fails the destructor still
// cleans up. Standard output and devices have no temporary path and are only finished.
void safe_file::publish() {
  if (committed_) return;
  finish();
  if (!temp_.empty()) {
    if (in_place_)
      rewrite_in_place();
    else
      rename_into_place();
  }
  committed_ = true;
}

} // namespace kxpcm_tool
