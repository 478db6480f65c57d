// What the fuzz targets share: the fuzzer's bytes read as a sequence of
// values, and the output formats as the corpora choose them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "format/formats.h"

namespace kxfuzz {

// The output formats of the format table by their code, lowest first
// (DVD, 302M, 331M, 382M, HDMV, Standard LPCM): the committed corpora of
// fuzz_encode and fuzz_calls pick a format by its place here.
inline constexpr std::array<int32_t, kxenc::kFormatCount> kFormatsByCode = [] {
  std::array<int32_t, kxenc::kFormatCount> t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = kxenc::kFormats[i].pcm_type;
  for (std::size_t i = 1; i < t.size(); ++i)
    for (std::size_t j = i; j > 0 && t[j - 1] > t[j]; --j) {
      const int32_t x = t[j];
      t[j] = t[j - 1];
      t[j - 1] = x;
    }
  return t;
}();

// The fuzzer's bytes read as a sequence of values: each take() consumes
// sizeof(T) bytes, and reads zeros past the end of the input.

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
