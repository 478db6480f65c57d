// The kernels of the loudness and level meters (ITU-R BS.1770, EBU R128):
// one pass over a stretch of interleaved samples that K-weights them and
// sums their squares while it takes each channel's levels, the true-peak
// interpolator, and the widening of the reader's samples that marks the
// SMPTE 337M sync words on the way. Each has a plain reference that defines
// it and vectorised versions (SSE2 or SSSE3 at the ssse3 level, AVX2,
// AVX-512), chosen once by the same
// instruction set levels and forcing switch as the library's kernels.
//
// Samples are int32, full scale at the top bit, and every figure is in those
// units (a full-scale sample is 2^31): the meters scale by powers of two at
// the end, which changes no digit.
//
// Every vectorised kernel gives bit for bit the results of its reference:
// a vector lane does, for its channel (or its sample), the IEEE operations
// of the reference in the reference's order, with no fused multiply-add
// (the target is built with -ffp-contract=off), so that the test holds them
// to exact equality.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu_level.h"

namespace kxpcm_tool::qc {

inline constexpr size_t kMaxChannels = 64;

// y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a2 y[n-2] - a1 y[n-1] (a0 = 1).
struct biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

// BS.1770's K-weighting: the high-shelf pre-filter, then the RLB high-pass,
// whose numerator is 1, -2, 1 at every rate.
struct k_filter {
  biquad shelf, highpass;
};

// Their coefficients at `rate` Hz, derived from the analogue prototypes as
// libebur128 derives them (at 48 kHz: BS.1770's published ones).
k_filter k_weighting(double rate);

// The filters' memory, per channel (one array per value, so that channels
// load as vector lanes): the last two inputs, shelf outputs and high-pass
// outputs. A state below 1e-30 (10^-39 of full scale) is set to zero at the
// end of every pass, so that silence never decays into subnormal numbers.
struct alignas(64) k_state {
  double x1[kMaxChannels], x2[kMaxChannels], y1[kMaxChannels], y2[kMaxChannels], z1[kMaxChannels], z2[kMaxChannels];
  void clear();
};

// Samples at or beyond these count as clipped (the largest and smallest
// value at the stream's width, top-aligned).
struct clip_levels {
  double hi = 2147483647.0, lo = -2147483648.0;
  static clip_levels for_bits(unsigned bits);
};

// What a pass adds up, per channel. Counts and sums of samples are exact
// (integers below 2^53); `peak_at` is the first period of the pass where
// |x| reached `peak`, -1 while no sample was above 0.
struct alignas(64) channel_sums {
  double energy[kMaxChannels]; // sum of the squares of the K-weighted samples
  double sum[kMaxChannels];    // sum of the samples
  double square[kMaxChannels]; // sum of their squares
  double lo[kMaxChannels], hi[kMaxChannels];
  double peak[kMaxChannels], peak_at[kMaxChannels];
  double clips[kMaxChannels];
  void clear();
};

// Channels [first, first + count) of `periods` periods of `stride` samples
// each: K-weighted through `s` (state carried), their sums added to `sums`.
// Reads x[p * stride + c] for those channels only. At most 2^31 periods.
using channel_pass_fn = void (*)(const int32_t *x, size_t periods, size_t stride, size_t first, size_t count,
                                 const k_filter &f, const clip_levels &clip, k_state &s, channel_sums &sums);

// The true-peak interpolator: `phases` outputs per input sample, each the
// dot product of `taps` coefficients with the newest samples (tap 0 the
// newest). None (phases 0) where the rate is high enough that the sample
// peak is the true peak.
struct alignas(64) tp_filter {
  unsigned phases = 0, taps = 0;
  // Input periods from an output's position back to the newest sample.
  unsigned delay = 0;
  float c[4][24] = {};
};

enum class tp_design : uint8_t {
  // BS.1770-4 Annex 2's 48-tap filter at 4x (outputs 1/8, 3/8, 5/8 and 7/8
  // of a sample period after each sample); BS.1770 gives none for 2x, where
  // the half-sample phase of libebur128's filter serves.
  bs1770,
  // libebur128's: 49-tap Hann-windowed sinc, its phases between samples
  // (1/4, 1/2, 3/4 at 4x, 1/2 at 2x).
  libebur128,
};

// 4x below 96 kHz, 2x below 192 kHz, none from 192 kHz (as libebur128).
tp_filter true_peak_filter(double rate, tp_design design = tp_design::bs1770);

// The greatest |output| per channel and the first input period whose
// outputs reached it (-1 while none was above 0).
struct alignas(64) tp_sums {
  float peak[kMaxChannels];
  int64_t at[kMaxChannels];
  void clear();
};

// The interpolator over `periods` periods of `stride` channels (1 to 64);
// the (taps - 1) periods before x are read as its memory, so that the
// caller keeps them ahead of the buffer. Inputs are the samples as float
// (rounded to nearest). At most 2^31 samples.
using true_peak_fn = void (*)(const int32_t *x, size_t periods, size_t stride, const tp_filter &f, tp_sums &sums);

// Samples of `width` (2 or 3) bytes, little-endian, as 32 bits with full
// scale at the top bit; and in `marks` ((samples + 63) / 64 words, set
// anew) a bit per sample whose top 16 bits are those of a SMPTE 337M Pa
// word at 16, 20 or 24 bits (0xF872, 0x6F87, 0x96F8), so that the scan for
// data reads only the periods that hold one.
using widen_fn = void (*)(const uint8_t *in, size_t samples, unsigned width, int32_t *out, uint64_t *marks);

struct meter_kernels {
  channel_pass_fn channel_pass = nullptr;
  true_peak_fn true_peak = nullptr;
  widen_fn widen = nullptr;
  kxenc::kernel_level level = kxenc::kernel_level::reference; // the level that runs
};

// The kernels of a level, at most the CPU's: the references at reference
// and scalar, SSE2 at ssse3, AVX2, AVX-512.
meter_kernels meter_kernels_for(kxenc::kernel_level level = kxenc::kernel_level::best);

// The references, for the tests.
void channel_pass_reference(const int32_t *x, size_t periods, size_t stride, size_t first, size_t count,
                            const k_filter &f, const clip_levels &clip, k_state &s, channel_sums &sums);
void true_peak_reference(const int32_t *x, size_t periods, size_t stride, const tp_filter &f, tp_sums &sums);
void widen_reference(const uint8_t *in, size_t samples, unsigned width, int32_t *out, uint64_t *marks);
// The reference's steps from sample `from` on, into marks already cleared:
// the vectorised versions' tails.
void widen_from(const uint8_t *in, size_t from, size_t samples, unsigned width, int32_t *out, uint64_t *marks);

} // namespace kxpcm_tool::qc
