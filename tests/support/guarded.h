// A stretch of memory between two pages that may not be touched: a kernel
// that reads or writes past a buffer placed against either end ends the
// test with a fault, in every build (not only under AddressSanitizer).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace kxpcm_test {

class guarded {
public:
  explicit guarded(size_t bytes) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    usable_ = (bytes + page_ - 1) / page_ * page_;
    void *m = mmap(nullptr, usable_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t *>(m);
    if (mprotect(base_, page_, PROT_NONE) != 0 || mprotect(base_ + page_ + usable_, page_, PROT_NONE) != 0)
      std::abort();
  }
  ~guarded() { munmap(base_, usable_ + 2 * page_); }
  guarded(const guarded &) = delete;
  guarded &operator=(const guarded &) = delete;
  uint8_t *begin() { return base_ + page_; }
  uint8_t *end() { return base_ + page_ + usable_; }
  size_t size() const { return usable_; }

private:
  uint8_t *base_ = nullptr;
  size_t page_ = 0, usable_ = 0;
};

} // namespace kxpcm_test
