// An output file that appears under its name only when it is complete.
//
// A regular file (or a name that does not exist yet) is written to a
// temporary file in the same directory and renamed over the name by
// commit(); a failure, or destruction without commit(), removes the
// temporary file. SIGINT, SIGTERM, SIGHUP and SIGQUIT remove it too, from
// the signal handler, before the process ends by that signal. Standard
// output ("-") and names that are not regular files (devices, pipes) are
// written in place.
//
// Writes are buffered; a failed write is remembered with its errno and
// every later write fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kxpcm_tool {

// Installs the signal handlers that remove unfinished temporary files.
// Called once at start-up.
void install_cleanup_handlers();

class safe_file {
public:
  // Creates the temporary file (or opens the target in place); throws
  // tool_error naming the file and the cause.
  explicit safe_file(std::string path, size_t buffer_bytes = 1u << 20);
  ~safe_file();
  safe_file(const safe_file &) = delete;
  safe_file &operator=(const safe_file &) = delete;

  // Appends bytes; false after a failed write (see error()).
  bool write(const void *bytes, size_t count);
  bool write(const std::string &text) { return write(text.data(), text.size()); }

  // Writes what is buffered, syncs and closes the file. Throws tool_error
  // on failure (and removes the temporary file).
  void finish();
  // Renames the finished temporary file over the name. Throws tool_error
  // on failure (and removes the temporary file).
  void publish();
  void commit() {
    finish();
    publish();
  }

  // Throws the tool_error for the failed write, if any.
  void throw_if_failed() const;

  const std::string &path() const { return path_; }
  const std::string &temp_path() const { return temp_; }
  bool in_place() const { return temp_.empty(); }
  uint64_t bytes() const { return bytes_; } // bytes accepted so far
  int error() const { return errno_; }      // 0, or errno of the failed write

private:
  bool flush();
  void discard();

  std::string path_;
  std::string temp_;    // empty when written in place
  int fd_ = -1;
  bool close_fd_ = true; // false for standard output
  int slot_ = -1;       // cleanup slot of the temporary file
  std::vector<unsigned char> buf_;
  size_t used_ = 0;
  uint64_t bytes_ = 0;
  int errno_ = 0;
  bool finished_ = false;
  bool committed_ = false;
};

} // namespace kxpcm_tool
