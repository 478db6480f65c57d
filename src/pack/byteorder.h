// Sample byte-order kernels shared by the back-ends: one small inline kernel
// per width and byte order. Converters pick theirs once, at set-up.
#pragma once

#include <array>
#include <bit>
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

// The first N (at most 8) bytes at p as an unsigned number, first byte
// least significant (load_le) or most significant (load_be), and the store
// of the low N bytes of v, least significant first. They go through memcpy
// in pieces of 4, 2 and 1 bytes, which the compiler makes single loads and
// stores (a memcpy of 3, 5, 6 or 7 bytes into one register would go
// through the stack).
namespace detail {

template <typename T>
inline uint64_t load_piece(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
  }
  return v;
}

template <typename T>
inline void store_piece(uint8_t *p, uint64_t value) {
  T v = static_cast<T>(value);
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof v == 8) v = __builtin_bswap64(v);
    if constexpr (sizeof v == 4) v = __builtin_bswap32(v);
    if constexpr (sizeof v == 2) v = __builtin_bswap16(v);
  }
  std::memcpy(p, &v, sizeof v);
}

} // namespace detail

template <unsigned N>
inline uint64_t load_le(const uint8_t *p) {
  static_assert(N <= 8);
  if constexpr (N == 0) return 0;
  else if constexpr (N == 8) return detail::load_piece<uint64_t>(p);
  else if constexpr (N >= 4) return detail::load_piece<uint32_t>(p) | load_le<N - 4>(p + 4) << 32;
  else if constexpr (N >= 2) return detail::load_piece<uint16_t>(p) | load_le<N - 2>(p + 2) << 16;
  else return p[0];
}

template <unsigned N>
inline uint64_t load_be(const uint8_t *p) {
  static_assert(N >= 1 && N <= 8);
  return __builtin_bswap64(load_le<N>(p)) >> (64 - 8 * N);
}

template <unsigned N>
inline void store_le(uint8_t *p, uint64_t v) {
  static_assert(N <= 8);
  if constexpr (N == 8) {
    detail::store_piece<uint64_t>(p, v);
  } else if constexpr (N >= 4) {
    detail::store_piece<uint32_t>(p, v);
    store_le<N - 4>(p + 4, v >> 32);
  } else if constexpr (N >= 2) {
    detail::store_piece<uint16_t>(p, v);
    store_le<N - 2>(p + 2, v >> 16);
  } else if constexpr (N == 1) {
    p[0] = static_cast<uint8_t>(v);
  }
}

// Reverses the bit order within each of the eight bytes of v, leaving the
// bytes in place: bit 0 of every byte becomes its bit 7.
constexpr uint64_t reverse_bits_of_bytes(uint64_t v) {
  v = (v >> 1 & 0x5555555555555555u) | (v & 0x5555555555555555u) << 1;
  v = (v >> 2 & 0x3333333333333333u) | (v & 0x3333333333333333u) << 2;
  return (v >> 4 & 0x0F0F0F0F0F0F0F0Fu) | (v & 0x0F0F0F0F0F0F0F0Fu) << 4;
}
static_assert(reverse_bits_of_bytes(0x8001C0030F10F00Fu) == 0x018003C0F0080FF0u);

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
