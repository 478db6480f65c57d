#include "support/lazy_library.h"

#include <dlfcn.h>

#include "support/error.h"

namespace kxpcm_tool {

bool lazy_library::usable() {
  std::call_once(once_, [this] {
    handle_ = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return;
    const char *cause = dlerror();
    error_ = std::string("cannot load ") + soname_ + (cause != nullptr ? std::string(" (") + cause + ")" : "") + ": " +
             why_ + " (Debian's " + package_ + "), which needs to be installed and the room to load it";
  });
  return handle_ != nullptr;
}

void *lazy_library::symbol(const char *name) {
  if (!usable()) fail(exit_failure, error_);
  void *p = dlsym(handle_, name);
  if (p == nullptr)
    fail(exit_failure,
         std::string(soname_) + " has no " + name + ": install the " + package_ + " that kxpcm was built with");
  return p;
}

} // namespace kxpcm_tool
