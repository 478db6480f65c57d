// The reader's reference and portable kernels, and the choice among them
// and the vectorised ones (x86/).
#include "read/kernels.h"

#include "common/byteorder.h"
#include "format/aes3.h"

#include <cstring>

namespace kxenc::read {
namespace {

// The reference: each group built byte by byte, most significant first,
// each subframe's fields taken from their places in it.
template <uint32_t Bits>
bool unpack_302m_reference(uint8_t *out, const uint8_t *src, std::size_t groups, std::size_t place) {
  constexpr uint32_t gb = smpte302m_group_bytes(Bits), sub = Bits + 4, total = 2 * sub;
  constexpr uint32_t out_w = Bits == 16 ? 2 : 3;
  bool clean = true;
  for (std::size_t g = 0; g < groups; ++g) {
    const uint8_t *q = src + g * gb;
    uint64_t v = 0;
    for (uint32_t k = 0; k < gb; ++k) v = v << 8 | q[k];
    const bool f_place = (place + g) % kAes3BlockLength == 0;
    for (uint32_t f = 0; f < 2; ++f) {
      const uint32_t top = total - f * sub; // bits of the group from this subframe on
      const smpte302m_subframe s = read_302m_subframe(v, top, Bits);
      const uint32_t sample = Bits == 20 ? s.audio << 4 : s.audio;
      for (uint32_t b = 0; b < out_w; ++b) *out++ = static_cast<uint8_t>(sample >> 8 * b);
      const uint32_t f_expected = f == 0 && f_place ? 1u : 0u;
      if (s.v != 1 || s.u != 0 || s.c != 0 || s.f != f_expected) clean = false;
    }
  }
  return clean;
}

// The portable kernel: a group a word at a time.
template <uint32_t Bits>
bool unpack_302m_scalar(uint8_t *out, const uint8_t *src, std::size_t groups, std::size_t place) {
  constexpr uint32_t gb = smpte302m_group_bytes(Bits), ob = Bits == 16 ? 2 : 3;
  uint32_t diff = 0;
  std::size_t phase = place % kAes3BlockLength;
  for (std::size_t g = 0; g < groups; ++g) {
    diff |= detail::unpack_302m_group<Bits>(out + g * 2 * ob, src + g * gb, phase == 0);
    if (++phase == kAes3BlockLength) phase = 0;
  }
  return diff == 0;
}

template <uint32_t W> void swap_samples_reference(uint8_t *out, const uint8_t *src, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i)
    for (uint32_t b = 0; b < W; ++b) out[i * W + b] = src[i * W + (W - 1 - b)];
}

// SMPTE 382M, the reference: one copy of each sample, of its width.
template <uint32_t W>
void interleave_382m_reference(uint8_t *out, const uint8_t *src, std::size_t periods, uint32_t ch) {
  const std::size_t block = periods * W;
  for (std::size_t s = 0; s < periods; ++s)
    for (uint32_t k = 0; k < ch; ++k, out += W) std::memcpy(out, src + k * block + s * W, W);
}

// The portable kernel: each channel's block walked in turn, its samples
// stored a period apart, a sample of fixed width at a time.
template <uint32_t W> void interleave_382m_scalar(uint8_t *out, const uint8_t *src, std::size_t periods, uint32_t ch) {
  const std::size_t stride = std::size_t{ch} * W;
  for (uint32_t k = 0; k < ch; ++k) {
    const uint8_t *in = src + k * periods * W;
    uint8_t *o = out + std::size_t{k} * W;
    for (std::size_t s = 0; s < periods; ++s, in += W, o += stride) {
      uint8_t v[W];
      std::memcpy(v, in, W);
      std::memcpy(o, v, W);
    }
  }
}

} // namespace

interleave_fn interleave_382m_kernel(uint32_t width, kernel_level level) {
  if (level == kernel_level::reference) return width == 2 ? interleave_382m_reference<2> : interleave_382m_reference<3>;
  return width == 2 ? interleave_382m_scalar<2> : interleave_382m_scalar<3>;
}

unpack_302m_fn unpack_302m_kernel(uint32_t bits, kernel_level level) {
  if (level == kernel_level::reference)
    return bits == 16 ? unpack_302m_reference<16> : bits == 20 ? unpack_302m_reference<20> : unpack_302m_reference<24>;
  if (unpack_302m_fn v = x86::unpack_302m_kernel(bits, effective_kernel_level(level)); v != nullptr) return v;
  return bits == 16 ? unpack_302m_scalar<16> : bits == 20 ? unpack_302m_scalar<20> : unpack_302m_scalar<24>;
}

swap_samples_fn swap_samples_kernel(uint32_t width, kernel_level level) {
  if (level != kernel_level::reference)
    if (swap_samples_fn v = x86::swap_samples_kernel(width, effective_kernel_level(level)); v != nullptr) return v;
  // The plain byte loop is also the portable kernel: compilers turn it
  // into the byte swap of whole words.
  return width == 2 ? swap_samples_reference<2> : swap_samples_reference<3>;
}

} // namespace kxenc::read
