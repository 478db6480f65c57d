// Standard LPCM: an 8-byte "LPCM" stream header, then frames of 80 (48 kHz)
// or 160 (96 kHz) sample periods, 1/600 s each, samples big-endian in the
// host's channel order, no frame header. The input is staged in out_buf
// and turned big-endian there; the last frame is written unpadded.
//
// Here too the byte swap that turns the host's samples big-endian, which
// HDMV LPCM and DVD LPCM at 16 bits share.
#include <cstddef>
#include <cstring>

#include "common/byteorder.h"
#include "format/formats.h"
#include "format/frame_tables.h"
#include "pack/backends.h"
#include "pack/x86/lookups.h"

namespace kxenc {
namespace {

// The definition: every sample of 2 or 3 bytes goes out most significant
// byte first, input byte w - 1 - b as output byte b of its sample (input
// byte b when the host's samples come big-endian already). dst may be src.
void swap_sample_bytes_reference(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  const uint32_t w = sample_bytes(p.bits);
  const size_t samples = size_t{periods} * p.channels;
  for (size_t i = 0; i < samples; ++i) {
    uint8_t sample[3];
    for (uint32_t b = 0; b < w; ++b) sample[b] = src[i * w + b];
    for (uint32_t b = 0; b < w; ++b) dst[i * w + b] = p.big_endian ? sample[b] : sample[w - 1 - b];
  }
}

template <unsigned W>
void swap_sample_bytes(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  copy_swapped<W>(dst, src, size_t{periods} * p.channels);
}

// Big-endian input is already in its output order.
void copy_sample_bytes(uint8_t *dst, const uint8_t *src, uint32_t periods, const kernel_params &p) {
  if (dst != src) std::memcpy(dst, src, size_t{periods} * p.channels * sample_bytes(p.bits));
}

} // namespace

kernel_fn swap_sample_bytes_kernel(const kernel_params &p, kernel_level level) {
  if (level == kernel_level::reference) return swap_sample_bytes_reference;
  if (p.big_endian) return copy_sample_bytes;
  if (kernel_fn k = x86::swap_sample_bytes_kernel(p, level)) return k;
  return p.bits == 16 ? swap_sample_bytes<2> : swap_sample_bytes<3>;
}

void std_fill_stream_header(const stream_config &c, uint8_t *out) {
  pack(lpcm_stream_header_of(c, kLpcmKindStandard), out);
}

plan_refusal std_plan(const stream_config &c, frame_plan &p) {
  const uint32_t unit = sample_bytes(c.bits) * c.channels;
  plan_frames(c, fixed_frame_samples(c.format, c.sample_rate), fixed_frame_ticks(c.format), unit, unit, p);
  return {};
}

} // namespace kxenc
