/*
 * Computes the coefficients of the K-weighting and true-peak filters, holds the plain loops that
 * define what every kernel must return, and picks the set of kernels to run. The filter state and
 * the sums have no initial values, so both must be cleared before the first pass. After that the
 * state carries the recursion from one call to the next, while the sums keep growing until cleared
 * again. Positions count from the start of the call that set them, so a caller that adds several
 * calls into one set of sums has to track which call a position belongs to.
 */
#include "qc/meter_kernels.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "qc/meter_kernels_x86.h"

namespace kxpcm_tool::qc {

// ------------------------------------------------------------ coefficients

k_filter k_weighting(double rate) {
  // The high shelf: +4 dB above about 1.7 kHz.
  double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
  // The tangent prewarps the corner, so that the bilinear transform puts it at f0 at any rate; at
  // 48 kHz k is about 0.11.
  double k = std::tan(std::numbers::pi * f0 / rate);
  const double vh = std::pow(10.0, gain_db / 20.0), vb = std::pow(vh, 0.4996667741545416);
  double a0 = 1.0 + k / q + k * k;
  k_filter f;
  // With these five terms the gain is 1 at 0 Hz (numerator and denominator both sum to 4k²/a0) and
  // vh, about 1.585, at half the rate.
  f.shelf.b0 = (vh + vb * k / q + k * k) / a0;
  f.shelf.b1 = 2.0 * (k * k - vh) / a0;
  f.shelf.b2 = (vh - vb * k / q + k * k) / a0;
  f.shelf.a1 = 2.0 * (k * k - 1.0) / a0;
  f.shelf.a2 = (1.0 - k / q + k * k) / a0;
  // The revised low-frequency B-curve: a high-pass at about 38 Hz.
  f0 = 38.13547087602444;
  q = 0.5003270373238773;
  k = std::tan(std::numbers::pi * f0 / rate);
  a0 = 1.0 + k / q + k * k;
  // The numerator is not divided by a0, and the passes never read it: they write 1, -2, 1 out as
  // additions, so changing it here alone has no effect.
  f.highpass = {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
  return f;
}

namespace {

// BS.1770-4 Annex 2, Table 1: the 48-tap interpolating filter's phases.
constexpr double kAnnex2[4][12] = {
    {0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000, -0.0594482421875, 0.1373291015625,
     0.9721679687500, -0.1022949218750, 0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500},
    {-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250, -0.1665039062500, 0.4650878906250,
     0.7797851562500, -0.2003173828125, 0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375},
    {-0.0189208984375, 0.0330810546875, -0.0582275390625, 0.1015625000000, -0.2003173828125, 0.7797851562500,
     0.4650878906250, -0.1665039062500, 0.0891113281250, -0.0517578125000, 0.0292968750000, -0.0291748046875},
    {-0.0083007812500, 0.0148925781250, -0.0266113281250, 0.0476074218750, -0.1022949218750, 0.9721679687500,
     0.1373291015625, -0.0594482421875, 0.0332031250000, -0.0196533203125, 0.0109863281250, 0.0017089843750},
};

// libebur128's filter: a 49-tap sinc for `factor`x, Hann-windowed; tap j
// of the whole filter is tap j / factor of phase j % factor. Phase 0 is
// the input itself (the sample peak), so only the others are kept.
void hann_sinc(tp_filter &f, unsigned factor) {
  constexpr unsigned taps = 49;
  f.phases = factor - 1;
  f.taps = 48 / factor;
  f.delay = 24 / factor;
  for (unsigned j = 0; j < taps; ++j) {
    // Besides dropping phase 0, this skips the centre tap 24, where x is 0 and sin(x) / x would
    // divide by zero, and tap 48, whose index j / factor would lie past the last tap.
    if (j % factor == 0) continue;
    const double m = static_cast<double>(j) - (taps - 1) / 2.0;
    const double x = m * std::numbers::pi / factor;
    const double window = 0.5 * (1 - std::cos(2 * std::numbers::pi * j / (taps - 1)));
    // At 4x, tap 23 has m = -1 and x = -π/4, and lands in phase row 2, tap 5.
    f.c[j % factor - 1][j / factor] = static_cast<float>(std::sin(x) / x * window);
  }
}

} // namespace

tp_filter true_peak_filter(double rate, tp_design design) {
  tp_filter f;
  if (rate >= 192000) return f;
  if (rate >= 96000 || design == tp_design::libebur128) {
    hann_sinc(f, rate >= 96000 ? 2 : 4);
    return f;
  }
  f.phases = 4;
  f.taps = 12;
  f.delay = 6;
  for (unsigned k = 0; k < 4; ++k)
    for (unsigned j = 0; j < 12; ++j) f.c[k][j] = static_cast<float>(kAnnex2[k][j]);
  return f;
}

void k_state::clear() { std::memset(static_cast<void *>(this), 0, sizeof *this); }

void channel_sums::clear() {
  for (size_t c = 0; c < kMaxChannels; ++c) {
    energy[c] = sum[c] = square[c] = peak[c] = clips[c] = 0;
    // One above and one below the int32 range, so the first sample replaces both; with no samples
    // lo stays above hi.
    lo[c] = 2147483648.0;
    hi[c] = -2147483649.0;
    peak_at[c] = -1;
  }
}

void tp_sums::clear() {
  for (size_t c = 0; c < kMaxChannels; ++c) {
    peak[c] = 0;
    at[c] = -1;
  }
}

clip_levels clip_levels::for_bits(unsigned bits) {
  clip_levels l;
  // For 24 bits hi is (2^23 - 1) * 2^8 = 2147483392. The lowest value is -2^31 at every width once
  // top-aligned, so lo keeps its default, and a width outside 1 to 31 keeps both.
  if (bits >= 1 && bits < 32)
    l.hi = std::ldexp(std::ldexp(1.0, static_cast<int>(bits) - 1) - 1, 32 - static_cast<int>(bits));
  return l;
}

// ------------------------------------------------------------- references

// The order of operations every version keeps, per channel and sample.
void channel_pass_reference(const int32_t *x, size_t periods, size_t stride, size_t first, size_t count,
                            const k_filter &f, const clip_levels &clip, k_state &s, channel_sums &a) {
  const biquad &p = f.shelf, &h = f.highpass;
  for (size_t c = first; c < first + count; ++c) {
    double x1 = s.x1[c], x2 = s.x2[c], y1 = s.y1[c], y2 = s.y2[c], z1 = s.z1[c], z2 = s.z2[c];
    double energy = a.energy[c], sum = a.sum[c], square = a.square[c], lo = a.lo[c], hi = a.hi[c];
    double peak = a.peak[c], at = a.peak_at[c], clips = a.clips[c];
    for (size_t i = 0; i < periods; ++i) {
      const double v = x[i * stride + c];
      // The brackets fix the rounding: the vectorised passes repeat this exact order, the a2 term
      // before the a1 term, and any regrouping here must be made there too.
      const double y = (((p.b0 * v + p.b1 * x1) + p.b2 * x2) - p.a2 * y2) - p.a1 * y1;
      // The high-pass's numerator 1, -2, 1 as additions.
      const double z = (((y + y2) - (y1 + y1)) - h.a2 * z2) - h.a1 * z1;
      x2 = x1;
      x1 = v;
      y2 = y1;
      y1 = y;
      z2 = z1;
      z1 = z;
      energy = energy + z * z;
      sum = sum + v;
      square = square + v * v;
      lo = v < lo ? v : lo;
      hi = v > hi ? v : hi;
      const double magnitude = std::fabs(v);
      // Strictly greater, so the first of several equal peaks keeps its position and silence
      // leaves it at -1.
      if (magnitude > peak) {
        peak = magnitude;
        at = static_cast<double>(i);
      }
      if (v >= clip.hi || v <= clip.lo) clips = clips + 1;
    }
    // Only the recursive outputs need this; x1 and x2 hold whole sample values, which are never
    // tiny.
    const auto flushed = [](double v) { return std::fabs(v) < 1e-30 ? 0.0 : v; };
    s.x1[c] = x1;
    s.x2[c] = x2;
    s.y1[c] = flushed(y1);
    s.y2[c] = flushed(y2);
    s.z1[c] = flushed(z1);
    s.z2[c] = flushed(z2);
    a.energy[c] = energy;
    a.sum[c] = sum;
    a.square[c] = square;
    a.lo[c] = lo;
    a.hi[c] = hi;
    a.peak[c] = peak;
    a.peak_at[c] = at;
    a.clips[c] = clips;
  }
}

void true_peak_reference(const int32_t *x, size_t periods, size_t stride, const tp_filter &f, tp_sums &a) {
  if (f.phases == 0) return;
  for (size_t c = 0; c < stride; ++c) {
    float peak = a.peak[c];
    int64_t at = a.at[c];
    for (size_t i = 0; i < periods; ++i) {
      const int32_t *newest = x + i * stride + c;
      // Starting from 0 and comparing strictly means silent input never sets a position.
      float m = 0;
      for (unsigned k = 0; k < f.phases; ++k) {
        float acc = f.c[k][0] * static_cast<float>(newest[0]);
        for (unsigned j = 1; j < f.taps; ++j)
          acc = acc + f.c[k][j] * static_cast<float>(*(newest - static_cast<std::ptrdiff_t>(j * stride)));
        const float magnitude = std::fabs(acc);
        m = magnitude > m ? magnitude : m;
      }
      if (m > peak) {
        peak = m;
        at = static_cast<int64_t>(i);
      }
    }
    a.peak[c] = peak;
    a.at[c] = at;
  }
}

void widen_from(const uint8_t *in, size_t from, size_t samples, unsigned width, int32_t *out, uint64_t *marks) {
  for (size_t i = from; i < samples; ++i) {
    const uint8_t *b = in + i * width;
    // Built unsigned, so that a set top bit shifts without overflow: the bytes 00 00 80 become
    // 0x80000000, which is -2^31.
    const uint32_t v = width == 2 ? uint32_t{b[0]} << 16 | uint32_t{b[1]} << 24
                                  : uint32_t{b[0]} << 8 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 24;
    out[i] = static_cast<int32_t>(v);
    const uint32_t top = v >> 16;
    if (top == 0xF872 || top == 0x6F87 || top == 0x96F8) marks[i / 64] |= uint64_t{1} << (i % 64);
  }
}

void widen_reference(const uint8_t *in, size_t samples, unsigned width, int32_t *out, uint64_t *marks) {
  // Rounded up to whole words: 65 samples clear two.
  std::fill(marks, marks + (samples + 63) / 64, uint64_t{0});
  widen_from(in, 0, samples, width, out, marks);
}

// ---------------------------------------------------------------- choice

meter_kernels meter_kernels_for(kxenc::kernel_level level) {
  using kxenc::kernel_level;
  meter_kernels k{channel_pass_reference, true_peak_reference, widen_reference, kernel_level::reference};
  if (level == kernel_level::reference) return k;
  const kernel_level run = kxenc::effective_kernel_level(level);
  // Set before the call below, which overwrites the table only where it has something faster;
  // otherwise the references stay, reported as scalar.
  k.level = kernel_level::scalar;
  x86_meter_kernels(run, k);
  return k;
}

} // namespace kxpcm_tool::qc
