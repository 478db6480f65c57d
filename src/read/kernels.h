// The reader's sample kernels: pure functions of bytes that turn a frame's
// payload back into little-endian samples (16-bit samples in 2 bytes, 20-
// and 24-bit ones in 3, a 20-bit sample in the top 20 bits), the encoder's
// kernels run backwards. Each format has a plain reference kernel that
// defines it, a portable fast kernel and vectorised ones (x86/), chosen by
// the same instruction set levels as the encoder's (common/cpu_level.h):
// the best at or below the level asked for and the CPU's.
//
// Every kernel writes exactly the bytes of its reference, reads nothing
// outside [src, src + its input) and writes nothing outside [out, out + its
// output); none needs any alignment.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byteorder.h"
#include "common/cpu_level.h"
#include "format/aes3.h"

namespace kxenc::read {

// SMPTE 302M: `groups` groups of `bits` 16, 20 or 24 (5, 6 or 7 bytes:
// two subframes, each the audio word least significant bit first, then V,
// U, C and F, from the group's most significant bit on) into two samples
// each. `place` is the first group's place in its frame: F belongs in the
// first subframe of every 192nd group from the frame's first (places 0,
// 192, ...). Returns true when every group's V, U, C and F bits are those
// of a clean frame: V 1, U 0, C 0, F 1 exactly there; the checks run as
// masks over the whole run, so a false says only that some group is off
// (the parser then looks at each group for its report).
using unpack_302m_fn = bool (*)(uint8_t *out, const uint8_t *src, std::size_t groups, std::size_t place);
unpack_302m_fn unpack_302m_kernel(uint32_t bits, kernel_level level);

// HDMV LPCM, Standard LPCM and DVD LPCM at 16 bits: `samples` big-endian
// samples of `width` 2 or 3 bytes into little-endian ones.
using swap_samples_fn = void (*)(uint8_t *out, const uint8_t *src, std::size_t samples);
swap_samples_fn swap_samples_kernel(uint32_t width, kernel_level level);

// SMPTE 382M: a frame of one block per channel, each `periods` samples of
// `width` 2 or 3 bytes, into interleaved sample periods.
using interleave_fn = void (*)(uint8_t *out, const uint8_t *src, std::size_t periods, uint32_t channels);
interleave_fn interleave_382m_kernel(uint32_t width, kernel_level level);

namespace x86 {
// The vectorised kernels at or below the level, or null where none pays
// (then the portable one runs). Off x86 always null.
unpack_302m_fn unpack_302m_kernel(uint32_t bits, kernel_level level);
swap_samples_fn swap_samples_kernel(uint32_t width, kernel_level level);
} // namespace x86

// Bit order reversal of the low n bits of v (1 to 32), a byte at a time.
constexpr uint32_t reverse_bits(uint32_t v, uint32_t n) {
  const uint32_t r = uint32_t{kBitReverse[v & 0xFFu]} << 24 | uint32_t{kBitReverse[v >> 8 & 0xFFu]} << 16 |
                     uint32_t{kBitReverse[v >> 16 & 0xFFu]} << 8 | kBitReverse[v >> 24 & 0xFFu];
  return r >> (32 - n);
}

// One subframe of a 302M group read as a big-endian number: the audio word
// in its own bit order, and its V, U, C and F bits. `top` is the count of
// the group's bits from this subframe on (the whole group's for the first).
struct smpte302m_subframe {
  uint32_t audio, v, u, c, f;
};
constexpr smpte302m_subframe read_302m_subframe(uint64_t group, uint32_t top, uint32_t bits) {
  const auto bit = [&](uint32_t k) { return static_cast<uint32_t>(group >> (top - bits - k)) & 1u; };
  const uint32_t raw = static_cast<uint32_t>(group >> (top - bits)) & ((1u << bits) - 1u);
  return {reverse_bits(raw, bits), bit(1), bit(2), bit(3), bit(4)};
}

namespace detail {
// The bits of each byte of x in reverse order.
constexpr uint64_t reverse_bits_in_bytes(uint64_t x) {
  x = (x >> 1 & 0x5555555555555555u) | (x & 0x5555555555555555u) << 1;
  x = (x >> 2 & 0x3333333333333333u) | (x & 0x3333333333333333u) << 2;
  return (x >> 4 & 0x0F0F0F0F0F0F0F0Fu) | (x & 0x0F0F0F0F0F0F0F0Fu) << 4;
}

// One 302M group of `Bits` at q, a word at a time: its bytes read first
// byte lowest and each byte's bits reversed put the first subframe's audio
// word in bits 0.. of the word, least significant bit lowest, its V U C F
// above, then the second subframe. Writes the two samples and returns the
// V U C F bits of both subframes (first subframe low) xor a clean group's.
template <uint32_t Bits> inline uint32_t unpack_302m_group(uint8_t *out, const uint8_t *q, bool f_place) {
  constexpr uint32_t gb = smpte302m_group_bytes(Bits), sub = Bits + 4, ob = Bits == 16 ? 2 : 3;
  uint64_t x = 0;
  for (uint32_t k = 0; k < gb; ++k) x |= uint64_t{q[k]} << 8 * k;
  x = reverse_bits_in_bytes(x);
  constexpr uint64_t m = (uint64_t{1} << Bits) - 1;
  constexpr uint32_t up = Bits == 20 ? 4 : 0;
  const uint64_t a = (x & m) << up, b = (x >> sub & m) << up;
  for (uint32_t k = 0; k < ob; ++k) {
    out[k] = static_cast<uint8_t>(a >> 8 * k);
    out[ob + k] = static_cast<uint8_t>(b >> 8 * k);
  }
  const uint32_t flags = static_cast<uint32_t>((x >> Bits & 0xFu) | (x >> (sub + Bits) & 0xFu) << 4);
  return flags ^ (f_place ? 0x19u : 0x11u);
}
} // namespace detail

} // namespace kxenc::read
