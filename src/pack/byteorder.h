// Sample byte-order kernels shared by the back-ends: one small inline kernel
// per width and byte order. Converters pick theirs once, at set-up.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace kxpcm {

// Bit order reversal of a byte (AES3 subframes go out least significant bit
// first; the channel status CRC works on reversed bytes).
constexpr std::array<uint8_t, 256> kBitReverse = [] {
  std::array<uint8_t, 256> t{};
  for (unsigned v = 0; v < 256; ++v) {
    unsigned r = 0;
    for (unsigned b = 0; b < 8; ++b)
      if (v & (1u << b)) r |= 0x80u >> b;
    t[v] = static_cast<uint8_t>(r);
  }
  return t;
}();

// Sample value of a 2- or 3-byte container, by the host's byte order.
template <unsigned W, bool BigEndian>
inline uint32_t load_sample(const uint8_t *p) {
  if constexpr (W == 2) {
    return BigEndian ? (uint32_t{p[0]} << 8 | p[1]) : (uint32_t{p[1]} << 8 | p[0]);
  } else {
    return BigEndian ? (uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2])
                     : (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]);
  }
}

namespace detail {

// Byte reversal of whole samples between buffers that do not overlap.
template <unsigned W>
inline void swap_distinct(uint8_t *__restrict dst, const uint8_t *__restrict src, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i)
    for (unsigned b = 0; b < W; ++b) dst[W * i + b] = src[W * i + (W - 1 - b)];
}

// The same in place: each sample is read before it is written.
template <unsigned W>
inline void swap_in_place(uint8_t *p, uint32_t samples) {
  for (uint32_t i = 0; i < samples; ++i) {
    const uint8_t first = p[W * i];
    p[W * i] = p[W * i + W - 1];
    p[W * i + W - 1] = first;
  }
}

} // namespace detail

// Copies `samples` samples of W bytes from src to dst reversing each one's
// byte order; dst is either src itself (in place) or a buffer that does not
// overlap it.
template <unsigned W>
inline void copy_swapped(uint8_t *dst, const uint8_t *src, uint32_t samples) {
  static_assert(W == 2 || W == 3);
  if (dst == src)
    detail::swap_in_place<W>(dst, samples);
  else
    detail::swap_distinct<W>(dst, src, samples);
}

inline void store_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void store_be16(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

} // namespace kxpcm
