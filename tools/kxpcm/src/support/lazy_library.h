// A shared library loaded on first use, for the dependencies that only
// some jobs need (FFmpeg's libraries for containers, libsoxr for
// resampling): the tool is not linked against them, so that the jobs that
// do not need them neither map them nor pay for their relocations.
#pragma once

#include <cstring>
#include <mutex>
#include <string>

namespace kxpcm_tool {

class lazy_library {
public:
  // `soname` as built against; `why` ends the message where it cannot be
  // loaded ("containers are read and written through it").
  constexpr lazy_library(const char *soname, const char *package, const char *why)
      : soname_(soname), package_(package), why_(why) {}

  // Loads it once (never unloaded); whether that worked.
  bool usable();
  // The address of `name` in it; throws tool_error where it cannot be
  // loaded or lacks the name.
  void *symbol(const char *name);
  // The same as a function pointer of type F (dlsym's object pointer
  // copied into it: POSIX has them the same size).
  template <class F> F function(const char *name) {
    static_assert(sizeof(F) == sizeof(void *));
    void *p = symbol(name);
    F f = nullptr;
    std::memcpy(&f, &p, sizeof f);
    return f;
  }

private:
  const char *soname_, *package_, *why_;
  std::once_flag once_;
  void *handle_ = nullptr;
  std::string error_;
};

} // namespace kxpcm_tool

// One forwarder per function of a lazy_library `lib` (in kxpcm_tool):
// its declaration is the library header's, so that a forwarder whose type
// differs from the library's does not build.
#define KX_LAZY_FN(lib, ret, name, params, args)                                                                       \
  extern "C" ret name params {                                                                                         \
    static const auto f = kxpcm_tool::lib.function<decltype(&name)>(#name);                                            \
    return f args;                                                                                                     \
  }

// A function that frees or closes: it does nothing where the library
// could not be loaded (nothing of its can exist then), so that the
// destructors of what failed to be made never throw.
#define KX_LAZY_FREE(lib, name, params, args)                                                                          \
  extern "C" void name params {                                                                                        \
    if (!kxpcm_tool::lib.usable()) return;                                                                             \
    static const auto f = kxpcm_tool::lib.function<decltype(&name)>(#name);                                            \
    f args;                                                                                                            \
  }
