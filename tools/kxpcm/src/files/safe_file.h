// Output files that never cost the user a file.
//
// An output name is first planned (plan_output): where its bytes go (a
// symbolic link is followed to its target, and the link stays), what is
// there now, and which file it is, so that the caller can refuse an output
// that is an input before anything is written. permit() then decides
// whether an existing file may be replaced: only when asked (-y), only when
// the user may write it and its folder, as cp refuses a write-protected
// file.
//
// The target's folder is opened once (O_PATH), when the file is created,
// and everything after that is done relative to it: the temporary file is
// created in it (openat), renamed into place in it (renameat) and removed
// from it on failure, wherever the folder has been moved meanwhile. A
// folder that no longer stands under its name at publication (moved or
// replaced) publishes nothing: the temporary file is removed and the
// message says that the folder changed. Temporary names are
// ".NAME.kxpcm-XXXXXX", NAME shortened (at a character boundary) so that
// the whole stays within NAME_MAX for any legal target name.
//
// A regular file (or a name that does not exist yet) is written to the
// temporary file and renamed over the target at publication; a replaced
// file keeps its mode and, where it can, its owner. A file with other hard
// links (or whose owner cannot be kept) is rewritten in place from the
// finished temporary file instead, so that every name keeps seeing one
// file; the rewrite holds an exclusive flock() on the target, so that a
// second writer waits for it (or, with `no_wait`, refuses naming the lock)
// and two writers never mix their streams. A new name that appeared while
// the output was written is left as it is unless the plan was permitted
// with -y.
//
// Several files (an output and its index) are published together
// (publish_together): each is finished, every in-place target locked and
// every name checked again before any is renamed, so that a refusal leaves
// all of them unpublished; the files are then put in place in the order
// given. A failure, or destruction without publication, removes the
// temporary files; SIGINT, SIGTERM, SIGHUP and SIGQUIT remove them too,
// from the signal handler, before the process ends by that signal. A
// signal that arrives during publication, when every stream is complete,
// waits until the publication is done: it is then reported as a note and
// the run goes on to succeed. Standard output ("-") and names that are not
// regular files (devices, pipes) are written in place.
//
// Writes are buffered; a failed write is remembered with its errno and
// every later write fails at once.
//
// Test hook: with KXPCM_TEST_PAUSE=written the process stops itself
// (SIGSTOP) once every stream is complete and before publication begins;
// with KXPCM_TEST_PAUSE=publishing, after the names were checked and the
// locks taken, before the first file is put in place. A test waits for
// the stop, changes the world (moves a folder, sends a signal, starts a
// second writer) and resumes the process with SIGCONT. With
// KXPCM_TEST_NO_MEMORY=written (or publishing) an allocation fails there
// instead (std::bad_alloc), as it would when memory runs out.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kxpcm_tool {

// Installs the signal handlers that remove unfinished temporary files.
// Called once at start-up.
void install_cleanup_handlers();

// Which file a name stands for: its device and inode, or, for a name that
// does not exist yet, its folder's and its last component. Two names are
// the same file when their identities are equal.
struct file_identity {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string leaf; // empty for an existing file
  bool operator==(const file_identity &) const = default;
};
// Of an open descriptor, when it is a regular file (else not known).
file_identity identity_of_fd(int fd);
// Of an existing regular file, links followed (else not known).
file_identity identity_of_path(const std::string &path);

struct output_plan {
  enum class kind { standard_output, device, create, replace };
  std::string name;   // as given; "standard output" for "-"
  std::string target; // the file written: the name, or the end of its links
  kind what = kind::create;
  struct stat existing {}; // of the file to be replaced
  file_identity id;        // known for regular files and new names
  // How it is published: `overwrite` (-y) lets a name that appeared while
  // the output was written be replaced; `no_wait` refuses a target locked
  // by another writer instead of waiting for it.
  bool overwrite = false;
  bool no_wait = false;

  // Refuses to replace an existing file without `overwrite` (a usage error
  // naming -y), or one the user may not write, or in a folder the user may
  // not write (failures, with the cause).
  void permit(bool overwrite) const;
};

// Plans an output name; throws tool_error for an empty name (usage), a
// folder, a missing folder or a name that cannot be looked at. `option`
// names the option in messages ("-o", "--index").
output_plan plan_output(const std::string &name, const char *option);

// Nothing is ever written over an input, whatever -y says: a usage error
// "NAME: the WHAT is the input file INPUT; choose another WHAT name" when
// the planned output is the input (known by its identity). The input is
// not named again when `same_name` says the two were given by one name.
void refuse_input_as_output(const output_plan &output, const file_identity &input, const std::string &input_name,
                            bool same_name, const char *what);

class safe_file {
public:
  // Creates the temporary file (or opens the target in place); throws
  // tool_error naming the file and the cause.
  explicit safe_file(const output_plan &plan, size_t buffer_bytes = 1u << 20);
  ~safe_file();
  safe_file(const safe_file &) = delete;
  safe_file &operator=(const safe_file &) = delete;

  // Appends bytes; false after a failed write (see error()).
  bool write(const void *bytes, size_t count);
  bool write(const std::string &text) { return write(text.data(), text.size()); }

  // Writes what is buffered, syncs and closes the file. Throws tool_error
  // on failure (and removes the temporary file).
  void finish();
  // Puts the finished file in place (see above). Throws tool_error on
  // failure (and removes the temporary file, unless the target was
  // already partly rewritten in place: then the finished stream is kept
  // and the message names it).
  void publish();

  // The descriptor, for a writer that seeks (libsndfile): what is
  // buffered is written first, and the file's size is then what that
  // writer leaves (taken at finish). -1 where the output cannot seek.
  int seekable_fd();

  // Throws the tool_error for the failed write, if any.
  void throw_if_failed() const;

  const std::string &path() const { return name_; }
  bool rewrites_in_place() const { return in_place_; }
  // Why: "its 2 names stay one file", "it keeps its owner".
  std::string in_place_reason() const;
  uint64_t bytes() const { return bytes_; } // bytes accepted so far
  int error() const { return errno_; }      // 0, or errno of the failed write

private:
  friend void publish_together(std::initializer_list<safe_file *> files);
  bool flush();
  void discard();
  void check_before_publication();
  void lock_target();
  void put_in_place();
  void rename_into_place();
  void rewrite_in_place();
  std::string folder_path() const;
  std::string temp_path() const;

  output_plan plan_;
  std::string name_; // for messages
  std::string temp_; // the temporary file's name in its folder; empty when written in place
  std::string leaf_; // the target's name in its folder
  int dir_fd_ = -1;  // the target's folder (O_PATH), held from creation to publication
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  int target_fd_ = -1; // the target, opened and locked for an in-place rewrite
  int fd_ = -1;
  bool close_fd_ = true;  // false for standard output
  bool in_place_ = false; // publish by rewriting the target itself
  int slot_ = -1;         // cleanup slot of the temporary file
  std::vector<unsigned char> buf_;
  size_t used_ = 0;
  uint64_t bytes_ = 0;
  int errno_ = 0;
  bool finished_ = false;
  bool committed_ = false;
  bool direct_ = false; // written through seekable_fd()
};

// Publishes finished files together, in the order given (null entries are
// skipped): all are finished, every in-place target is locked (waiting
// unless `no_wait`) and every name checked again first; a refusal of any
// publishes none and removes every temporary file. Throws tool_error.
void publish_together(std::initializer_list<safe_file *> files);

// For a published file that was rewritten in place, the note that says so
// and why, on stderr.
void note_in_place(const safe_file &file);

} // namespace kxpcm_tool
