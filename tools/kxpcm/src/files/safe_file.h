// Output files that never cost the user a file.
//
// An output name is first planned (plan_output): where its bytes go, what
// is there now, and which file it is, so that the caller can refuse an
// output that is an input before anything is written. A symbolic link is
// followed to its target (and the link stays) only as the kernel would
// follow it: a link in a sticky, world-writable folder (/tmp) that belongs
// neither to the user nor to the folder's owner is refused where
// fs.protected_symlinks is set, naming the link's owner, and a link whose
// target does not exist is refused as cp refuses it. permit() then decides
// whether an existing file may be replaced: only when asked (-y), only
// when the user may write it and its folder, as cp refuses a
// write-protected file. A FIFO that no process reads is refused when it is
// opened, rather than waited for.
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
// Several files (an output and its index, a split's takes) are published
// as one unit (publish_together): each is finished, every in-place target
// locked, the unit's names locked and every name checked again before any
// is put in place, so that a refusal leaves all of them unpublished; the
// files are then put in place in the order given. The names' lock is an
// exclusive flock() on ".NAME.kxpcm-lock" beside each target (made for the
// publication and removed after it), so that two runs publishing the same
// names publish one after the other and never leave one run's output
// beside the other's index; a second run waits for it, or with `no_wait`
// refuses naming it.
//
// A failure, or destruction without publication, removes the temporary
// files. Every signal that would end the process and can be caught does
// the same before publication (from the handler, which allocates
// nothing: each file the run makes has its cleanup entry, made before the
// file), and the process then ends by that signal. During publication,
// when every stream is complete and checked:
// - a signal that can wait (SIGINT, SIGTERM, SIGUSR1, SIGALRM, SIGXCPU...)
//   waits until the publication is done; it is then reported as a note
//   and the run goes on to succeed;
// - one that cannot (SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL...) has the
//   handler finish the publication itself (the renames, the rest of an
//   in-place rewrite), so that every target is old or new, never a mix;
// - a second signal while the first waits stops the run at once;
// and what could not be put in place is kept, its complete temporary file
// named on standard error with what to do with it, as the error path
// does. Standard output ("-") and names that are not regular files
// (devices, pipes) are written in place.
//
// Writes are buffered; a failed write is remembered with its errno and
// every later write fails at once.
//
// Test hooks: with KXPCM_TEST_PAUSE=written the process stops itself
// (SIGSTOP) once every stream is complete and before publication begins;
// with KXPCM_TEST_PAUSE=publishing, after the locks were taken and the
// names checked, before the first file is put in place; with
// KXPCM_TEST_PAUSE=rewriting, once the first block of an in-place rewrite
// is written (the target is then partly new). A test waits for the stop,
// changes the world (moves a folder, sends a signal, starts a second
// writer) and resumes the process with SIGCONT. With
// KXPCM_TEST_NO_MEMORY=written (or publishing) an allocation fails there
// instead (std::bad_alloc), as it would when memory runs out. With
// KXPCM_TEST_PROTECTED_SYMLINKS=1 links are followed as the kernel follows
// them with fs.protected_symlinks set, where the machine's setting is 0.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace kxpcm_tool {

// Installs the signal handlers that remove unfinished temporary files.
// Called once at start-up.
void install_cleanup_handlers();

struct cleanup_entry;
struct held_folder;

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
  struct stat existing {}; // of the file to be replaced, or of the device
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
// folder, a missing folder, a link that is not followed (see above) or a
// name that cannot be looked at. `option` names the option in messages
// ("-o", "--index").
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
  // tool_error naming the file and the cause. A file made `beside` another
  // in the same folder shares that file's hold on the folder (one
  // descriptor for any number of files, as a split's takes are).
  explicit safe_file(const output_plan &plan, size_t buffer_bytes = 1u << 20, const safe_file *beside = nullptr);
  ~safe_file();
  safe_file(const safe_file &) = delete;
  safe_file &operator=(const safe_file &) = delete;

  // Appends bytes; false after a failed write (see error()).
  bool write(const void *bytes, size_t count);
  bool write(const std::string &text) { return write(text.data(), text.size()); }

  // Writes what is buffered, syncs and closes the file, and lets go of its
  // buffer: a finished file holds no descriptor of its own until its
  // publication (the folder's, shared with the files beside it, stays).
  // Throws tool_error on failure (and removes the temporary file).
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
  friend void publish_together(const std::vector<safe_file *> &files, const output_plan *unit);
  friend struct publication;
  void create_temporary(const safe_file *beside);
  void hold_folder(const safe_file *beside);
  bool flush();
  void discard();
  void check_before_publication();
  void lock_target();
  void put_in_place();
  void rename_into_place();
  void rewrite_in_place();
  bool copy_to_target(int in, int &err);
  std::string folder_path() const;
  std::string temp_path() const;

  output_plan plan_;
  std::string name_;                            // for messages
  std::string temp_;                            // the temporary file's name in its folder; empty when written in place
  std::string leaf_;                            // the target's name in its folder
  int dir_fd_ = -1;                             // the target's folder (O_PATH), held from creation to publication
  std::shared_ptr<const held_folder> dir_hold_; // closes dir_fd_ once no file beside it holds it
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  int target_fd_ = -1; // the target, opened and locked for an in-place rewrite
  int in_fd_ = -1;     // the finished temporary file, read by an in-place rewrite
  int fd_ = -1;
  bool close_fd_ = true;           // false for standard output
  bool in_place_ = false;          // publish by rewriting the target itself
  cleanup_entry *entry_ = nullptr; // the temporary file's, for the signal handler
  std::vector<unsigned char> buf_;
  size_t used_ = 0;
  uint64_t bytes_ = 0;
  int errno_ = 0;
  bool finished_ = false;
  bool committed_ = false;
  bool direct_ = false; // written through seekable_fd()
};

// Publishes finished files as one unit, in the order given (null entries
// are skipped): all are finished, every in-place target and the unit's
// names are locked (waiting unless `no_wait`) and every name checked again
// first; a refusal of any publishes none and removes every temporary file.
// The unit's names are those of its files, or, where `unit` is given, that
// one name (a split's takes are locked by the -o name they are numbered
// from, so that a unit of any size holds one lock). Throws tool_error.
void publish_together(const std::vector<safe_file *> &files, const output_plan *unit = nullptr);
void publish_together(std::initializer_list<safe_file *> files);

// For a published file that was rewritten in place, the note that says so
// and why, on stderr.
void note_in_place(const safe_file &file);

} // namespace kxpcm_tool
