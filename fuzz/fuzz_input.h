// The fuzzer's bytes read as a sequence of values: each take() consumes
// sizeof(T) bytes, and reads zeros past the end of the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kxfuzz {

struct reader {
  const uint8_t *p;
  size_t n;
  template <typename T> T take() {
    T v{};
    const size_t k = n < sizeof v ? n : sizeof v;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

} // namespace kxfuzz
