// Sample kernels of the encode path that hands the input's bytes to the
// library as they are: the channel order changed in place, and 24-bit
// samples rounded to 16 bits. Each has a plain version that defines it and
// a vectorised one (SSSE3) that writes the same bytes, chosen by the same
// instruction set levels and forcing switch (--kernels) as the library's
// kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/cpu_level.h"

namespace kxpcm_tool {

// Sample periods of `order.size()` samples of `width` bytes, reordered in
// place: sample k of each period becomes the period's sample order[k]
// (order is a permutation of 0..n-1).
class channel_shuffle {
public:
  channel_shuffle(std::vector<int> order, uint32_t width, kxenc::kernel_level level = kxenc::kernel_level::best);

  void apply(uint8_t *buf, size_t periods) const;
  // Whether the order changes anything.
  bool identity() const { return identity_; }
  // Whether apply runs a vectorised kernel.
  bool vectorised() const { return vector_; }

  // The plain version: each period copied out and put back in order.
  static void reference(uint8_t *buf, size_t periods, const std::vector<int> &order, uint32_t width);

private:
  std::vector<int> order_;
  uint32_t width_;
  size_t period_;
  bool identity_ = true, vector_ = false;
  // Byte k of the period's first and last 16 bytes from byte lo[k] of its
  // first 16 (or -1) or from byte hi[k] of its last 16 (or -1).
  std::array<int8_t, 16> lo_from_a_{}, lo_from_b_{}, hi_from_a_{}, hi_from_b_{};
};

// `samples` little-endian 24-bit samples (3 bytes) into little-endian
// 16-bit ones: to the nearest value, ties to even, clipped at the top
// (rounding up from the largest values would pass it).
using narrow_fn = void (*)(uint8_t *out, const uint8_t *in, size_t samples);
narrow_fn narrow_24_to_16_kernel(kxenc::kernel_level level);

} // namespace kxpcm_tool
