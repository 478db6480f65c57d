// The one error type of the tool: a message for one line on stderr and the
// exit status that goes with it.
#pragma once

#include <stdexcept>
#include <string>

namespace kxpcm_tool {

// Exit statuses.
inline constexpr int exit_ok = 0;
inline constexpr int exit_failure = 1; // a failure while running: input, output, library
inline constexpr int exit_usage = 2;   // bad arguments, or settings that are refused

class tool_error : public std::runtime_error {
public:
  tool_error(int status, const std::string &message, bool about_arguments = false)
      : std::runtime_error(message), status_(status), about_arguments_(about_arguments) {}
  int status() const { return status_; }
  // A fault in the command line itself: the message points to the
  // command's --help.
  bool about_arguments() const { return about_arguments_; }

private:
  int status_;
  bool about_arguments_;
};

// "NAME: cause" errors.
[[noreturn]] inline void fail(int status, const std::string &message) { throw tool_error(status, message); }

// Whether a library's error text is an allocation it did not get
// (libsndfile's "Internal malloc () failed.", libsoxr's "malloc failed" and
// "out of memory"): such a failure is said as "out of memory while ...".
inline bool says_out_of_memory(const std::string &cause) {
  return cause.find("malloc") != std::string::npos || cause.find("out of memory") != std::string::npos;
}

// A usage error in the arguments of the command being run.
[[noreturn]] inline void fail_argument(const std::string &message) { throw tool_error(exit_usage, message, true); }

} // namespace kxpcm_tool
