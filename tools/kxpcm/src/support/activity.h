// What the tool is doing, for the one failure that carries no context of
// its own: an allocation that fails ("out of memory while ..."). A guard
// names the work of its scope; when an exception leaves the scope, the
// innermost guard it passed keeps its name for the top level to report.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>

namespace kxpcm_tool {

class activity {
public:
  explicit activity(const std::string &what) : what_(what), exceptions_(std::uncaught_exceptions()) {
    failed_[0] = '\0'; // a new piece of work: an earlier failure was handled
  }
  ~activity() {
    if (std::uncaught_exceptions() > exceptions_ && failed_[0] == '\0') {
      const size_t n = std::min(what_.size(), sizeof failed_ - 1);
      std::memcpy(failed_, what_.data(), n);
      failed_[n] = '\0';
    }
  }
  activity(const activity &) = delete;
  activity &operator=(const activity &) = delete;

  // The work an exception left, or "" (no allocation: it is read when
  // memory has run out).
  static const char *failed() { return failed_; }

private:
  std::string what_;
  int exceptions_;
  static inline char failed_[512] = {};
};

} // namespace kxpcm_tool
