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
  tool_error(int status, const std::string &message)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

private:
  int status_;
};

// "NAME: cause" errors.
[[noreturn]] inline void fail(int status, const std::string &message) {
  throw tool_error(status, message);
}

} // namespace kxpcm_tool
