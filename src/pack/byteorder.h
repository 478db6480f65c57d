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

// Copies `samples` samples of W bytes from src to dst reversing each one's
// byte order. dst may equal src (in place); each sample is read before it
// is written.
template <unsigned W>
inline void copy_swapped(uint8_t *dst, const uint8_t *src, uint32_t samples) {
  if constexpr (W == 2) {
    // Four samples at a time: exchange the bytes of each 16-bit lane.
    uint32_t i = 0;
    for (; i + 4 <= samples; i += 4) {
      uint64_t v;
      std::memcpy(&v, src + 2 * i, 8);
      v = (v & 0x00FF00FF00FF00FFull) << 8 | (v >> 8 & 0x00FF00FF00FF00FFull);
      std::memcpy(dst + 2 * i, &v, 8);
    }
    for (; i < samples; ++i) {
      const uint8_t a = src[2 * i], b = src[2 * i + 1];
      dst[2 * i] = b;
      dst[2 * i + 1] = a;
    }
  } else {
    for (uint32_t i = 0; i < samples; ++i) {
      const uint8_t a = src[3 * i], b = src[3 * i + 1], c = src[3 * i + 2];
      dst[3 * i] = c;
      dst[3 * i + 1] = b;
      dst[3 * i + 2] = a;
    }
  }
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
