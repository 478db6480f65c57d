// The meter kernels with SSE2, AVX2 and AVX-512 (F, BW, VL).
//
// The channel pass keeps channels as lanes: 2, 4 or 8 channels of one
// period a vector of doubles, loaded straight from the interleaved samples
// (masked where fewer channels are left; a single channel left at SSE2
// goes through the reference). The K-weighting's recursion runs along the
// periods, so each lane is one channel's filter, step for step as in the
// reference.
//
// The true-peak interpolator converts a stretch of samples with its
// history into floats on the stack, then computes 4, 8 or 16 outputs a
// vector: lanes are consecutive interleaved samples, so that any channel
// count fills them; a tap is the vector `stride` samples back. Up to as
// many channels as lanes, a vector holds whole periods (lane l is channel
// l % stride) and steps by as many periods; beyond, a period takes several
// vectors. Each lane keeps its own maximum and where it first came; the
// lanes of a channel are merged at the end.
//
// The widening moves 4, 8 or 16 samples a vector into 32-bit lanes by a
// byte shuffle (3 bytes) or an interleave with zeros (2 bytes), and tests
// their top 16 bits against the three Pa words in the same registers.
#include "qc/meter_kernels_x86.h"

#ifdef KXPCM_METER_X86

#include <immintrin.h>

#include <algorithm>
#include <cmath>

// Each function is compiled for its own instruction set, whatever the rest of the build targets,
// so it may run only after the CPU's level has been checked. AVX-512 brings fused multiply-add
// with it, so equality with the reference depends on contraction staying off.
#define KXPCM_SSE2 __attribute__((target("sse2")))
#define KXPCM_SSSE3 __attribute__((target("ssse3")))
#define KXPCM_AVX2 __attribute__((target("avx2")))
#define KXPCM_AVX512 __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

namespace kxpcm_tool::qc {
namespace {

// ------------------------------------------------------- the channel pass

KXPCM_SSE2 inline __m128d blend_sse2(__m128d mask, __m128d yes, __m128d no) {
  // SSE2 has no blend instruction, so the choice is made with bit operations; each mask lane must
  // be all ones or all zeros, as the comparisons give it.
  return _mm_or_pd(_mm_and_pd(mask, yes), _mm_andnot_pd(mask, no));
}

KXPCM_SSE2 inline __m128d flushed_sse2(__m128d v) {
  // -0.0 has only the sign bit set, so the and-not leaves the magnitude. The comparison is strict,
  // as in the reference: exactly 1e-30 is kept.
  const __m128d tiny = _mm_cmplt_pd(_mm_andnot_pd(_mm_set1_pd(-0.0), v), _mm_set1_pd(1e-30));
  return _mm_andnot_pd(tiny, v);
}

// Channels c and c + 1.
KXPCM_SSE2 void channel_pair_sse2(const int32_t *x, size_t periods, size_t stride, size_t c, const k_filter &f,
                                  const clip_levels &clip, k_state &s, channel_sums &a) {
  const __m128d b0 = _mm_set1_pd(f.shelf.b0), b1 = _mm_set1_pd(f.shelf.b1), b2 = _mm_set1_pd(f.shelf.b2);
  const __m128d a1 = _mm_set1_pd(f.shelf.a1), a2 = _mm_set1_pd(f.shelf.a2);
  const __m128d h1 = _mm_set1_pd(f.highpass.a1), h2 = _mm_set1_pd(f.highpass.a2);
  const __m128d hi_clip = _mm_set1_pd(clip.hi), lo_clip = _mm_set1_pd(clip.lo), one = _mm_set1_pd(1.0);
  const __m128d sign = _mm_set1_pd(-0.0);
  // State and sums live in registers for the whole stretch and go back to memory once at the end,
  // so nothing in the arrays is current while the loop runs.
  __m128d x1 = _mm_loadu_pd(s.x1 + c), x2 = _mm_loadu_pd(s.x2 + c), y1 = _mm_loadu_pd(s.y1 + c);
  __m128d y2 = _mm_loadu_pd(s.y2 + c), z1 = _mm_loadu_pd(s.z1 + c), z2 = _mm_loadu_pd(s.z2 + c);
  __m128d energy = _mm_loadu_pd(a.energy + c), sum = _mm_loadu_pd(a.sum + c), square = _mm_loadu_pd(a.square + c);
  __m128d lo = _mm_loadu_pd(a.lo + c), hi = _mm_loadu_pd(a.hi + c), peak = _mm_loadu_pd(a.peak + c);
  // The period number is kept as a double in every lane, so that the peak's position can be
  // selected with the same mask as the peak; whole numbers this small are exact.
  __m128d at = _mm_loadu_pd(a.peak_at + c), clips = _mm_loadu_pd(a.clips + c), pos = _mm_setzero_pd();
  for (size_t i = 0; i < periods; ++i) {
    // Reads exactly 8 bytes, the samples of channels c and c + 1, so the last period of a buffer
    // is not overrun. The conversion from int32 to double is exact.
    const __m128d v = _mm_cvtepi32_pd(_mm_loadu_si64(x + i * stride + c));
    // Same grouping as the reference: feed-forward terms from left to right, then a2, then a1. The
    // high-pass below follows its order as well.
    const __m128d ff = _mm_add_pd(_mm_add_pd(_mm_mul_pd(b0, v), _mm_mul_pd(b1, x1)), _mm_mul_pd(b2, x2));
    const __m128d y = _mm_sub_pd(_mm_sub_pd(ff, _mm_mul_pd(a2, y2)), _mm_mul_pd(a1, y1));
    const __m128d g = _mm_sub_pd(_mm_add_pd(y, y2), _mm_add_pd(y1, y1));
    const __m128d z = _mm_sub_pd(_mm_sub_pd(g, _mm_mul_pd(h2, z2)), _mm_mul_pd(h1, z1));
    // The older value moves first; swapping either pair would lose a sample of the filter's
    // memory.
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    z2 = z1;
    z1 = z;
    energy = _mm_add_pd(energy, _mm_mul_pd(z, z));
    sum = _mm_add_pd(sum, v);
    square = _mm_add_pd(square, _mm_mul_pd(v, v));
    // On a tie the instruction returns its second operand, which matches the reference's v < lo ?
    // v : lo; the maximum works the same way.
    lo = _mm_min_pd(v, lo);
    hi = _mm_max_pd(v, hi);
    const __m128d magnitude = _mm_andnot_pd(sign, v);
    // Compared before the peak is updated. After the update no magnitude could exceed it, and the
    // position would never move.
    const __m128d up = _mm_cmpgt_pd(magnitude, peak);
    peak = _mm_max_pd(magnitude, peak);
    at = blend_sse2(up, pos, at);
    const __m128d clipped = _mm_or_pd(_mm_cmpge_pd(v, hi_clip), _mm_cmple_pd(v, lo_clip));
    // The all-ones mask ANDed with 1.0 gives 1.0 in a clipped lane and 0.0 elsewhere, so the
    // addition counts without a branch.
    clips = _mm_add_pd(clips, _mm_and_pd(clipped, one));
    pos = _mm_add_pd(pos, one);
  }
  _mm_storeu_pd(s.x1 + c, x1);
  _mm_storeu_pd(s.x2 + c, x2);
  // Flushing waits until the end of the stretch, as in the reference; doing it per period would
  // change the results.
  _mm_storeu_pd(s.y1 + c, flushed_sse2(y1));
  _mm_storeu_pd(s.y2 + c, flushed_sse2(y2));
  _mm_storeu_pd(s.z1 + c, flushed_sse2(z1));
  _mm_storeu_pd(s.z2 + c, flushed_sse2(z2));
  _mm_storeu_pd(a.energy + c, energy);
  _mm_storeu_pd(a.sum + c, sum);
  _mm_storeu_pd(a.square + c, square);
  _mm_storeu_pd(a.lo + c, lo);
  _mm_storeu_pd(a.hi + c, hi);
  _mm_storeu_pd(a.peak + c, peak);
  _mm_storeu_pd(a.peak_at + c, at);
  _mm_storeu_pd(a.clips + c, clips);
}

void channel_pass_sse2(const int32_t *x, size_t periods, size_t stride, size_t first, size_t count, const k_filter &f,
                       const clip_levels &clip, k_state &s, channel_sums &a) {
  size_t c = first;
  // Five channels from 0 run as pairs 0-1 and 2-3, and channel 4 takes the reference below. The
  // split cannot show in the figures, since each channel depends only on its own samples and
  // state.
  for (; c + 2 <= first + count; c += 2) channel_pair_sse2(x, periods, stride, c, f, clip, s, a);
  if (c < first + count) channel_pass_reference(x, periods, stride, c, 1, f, clip, s, a);
}

// AVX2: up to 4 channels from c, the lanes past `lanes` masked off in every
// load and store.
struct lanes4 {
  // Two widths of the same mask: 64-bit lanes for the doubles of the state and sums, 32-bit lanes
  // for the samples.
  __m256i mask;
  __m128i mask32;
};

// A masked load gives 0 in the lanes left out and does not touch their memory; a masked store
// leaves that memory as it was. Channels beyond the group therefore keep their values, and the
// arrays are not overrun near channel 64.
KXPCM_AVX2 inline __m256d load4(const double *p, const lanes4 &m) { return _mm256_maskload_pd(p, m.mask); }
KXPCM_AVX2 inline void store4(double *p, __m256d v, const lanes4 &m) { _mm256_maskstore_pd(p, m.mask, v); }
KXPCM_AVX2 inline __m256d flushed_avx2(__m256d v) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  return _mm256_andnot_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(1e-30), _CMP_LT_OQ), v);
}

// Runs the filter for one group of 1 to 4 neighbouring channels over the whole stretch. The lanes
// left out compute on zeros, and their results are dropped at the stores.
KXPCM_AVX2 void channel_group_avx2(const int32_t *x, size_t periods, size_t stride, size_t c, size_t lanes,
                                   const k_filter &f, const clip_levels &clip, k_state &s, channel_sums &a) {
  // A lane is on where its number is below `lanes`: for 3 channels the comparison gives on, on,
  // on, off.
  const lanes4 m{_mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<int64_t>(lanes)), _mm256_setr_epi64x(0, 1, 2, 3)),
                 _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(lanes)), _mm_setr_epi32(0, 1, 2, 3))};
  const __m256d b0 = _mm256_set1_pd(f.shelf.b0), b1 = _mm256_set1_pd(f.shelf.b1), b2 = _mm256_set1_pd(f.shelf.b2);
  const __m256d a1 = _mm256_set1_pd(f.shelf.a1), a2 = _mm256_set1_pd(f.shelf.a2);
  const __m256d h1 = _mm256_set1_pd(f.highpass.a1), h2 = _mm256_set1_pd(f.highpass.a2);
  const __m256d hi_clip = _mm256_set1_pd(clip.hi), lo_clip = _mm256_set1_pd(clip.lo), one = _mm256_set1_pd(1.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  __m256d x1 = load4(s.x1 + c, m), x2 = load4(s.x2 + c, m), y1 = load4(s.y1 + c, m), y2 = load4(s.y2 + c, m);
  __m256d z1 = load4(s.z1 + c, m), z2 = load4(s.z2 + c, m);
  __m256d energy = load4(a.energy + c, m), sum = load4(a.sum + c, m), square = load4(a.square + c, m);
  __m256d lo = load4(a.lo + c, m), hi = load4(a.hi + c, m), peak = load4(a.peak + c, m);
  __m256d at = load4(a.peak_at + c, m), clips = load4(a.clips + c, m), pos = _mm256_setzero_pd();
  for (size_t i = 0; i < periods; ++i) {
    // An unmasked load of four samples would take in the next period's first channels, and at the
    // last period could read past the buffer.
    const __m256d v = _mm256_cvtepi32_pd(_mm_maskload_epi32(x + i * stride + c, m.mask32));
    const __m256d ff = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(b0, v), _mm256_mul_pd(b1, x1)), _mm256_mul_pd(b2, x2));
    const __m256d y = _mm256_sub_pd(_mm256_sub_pd(ff, _mm256_mul_pd(a2, y2)), _mm256_mul_pd(a1, y1));
    const __m256d g = _mm256_sub_pd(_mm256_add_pd(y, y2), _mm256_add_pd(y1, y1));
    const __m256d z = _mm256_sub_pd(_mm256_sub_pd(g, _mm256_mul_pd(h2, z2)), _mm256_mul_pd(h1, z1));
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    z2 = z1;
    z1 = z;
    energy = _mm256_add_pd(energy, _mm256_mul_pd(z, z));
    sum = _mm256_add_pd(sum, v);
    square = _mm256_add_pd(square, _mm256_mul_pd(v, v));
    lo = _mm256_min_pd(v, lo);
    hi = _mm256_max_pd(v, hi);
    const __m256d magnitude = _mm256_andnot_pd(sign, v);
    // Taken against the old peak, so that the blend below moves the position only in lanes where
    // the peak really rises.
    const __m256d up = _mm256_cmp_pd(magnitude, peak, _CMP_GT_OQ);
    peak = _mm256_max_pd(magnitude, peak);
    // The blend takes its second operand where the mask's sign bit is set, so lanes with a new
    // peak take the current period and the others keep theirs.
    at = _mm256_blendv_pd(at, pos, up);
    const __m256d clipped = _mm256_or_pd(_mm256_cmp_pd(v, hi_clip, _CMP_GE_OQ), _mm256_cmp_pd(v, lo_clip, _CMP_LE_OQ));
    clips = _mm256_add_pd(clips, _mm256_and_pd(clipped, one));
    pos = _mm256_add_pd(pos, one);
  }
  store4(s.x1 + c, x1, m);
  store4(s.x2 + c, x2, m);
  store4(s.y1 + c, flushed_avx2(y1), m);
  store4(s.y2 + c, flushed_avx2(y2), m);
  store4(s.z1 + c, flushed_avx2(z1), m);
  store4(s.z2 + c, flushed_avx2(z2), m);
  store4(a.energy + c, energy, m);
  store4(a.sum + c, sum, m);
  store4(a.square + c, square, m);
  store4(a.lo + c, lo, m);
  store4(a.hi + c, hi, m);
  store4(a.peak + c, peak, m);
  store4(a.peak_at + c, at, m);
  store4(a.clips + c, clips, m);
}

void channel_pass_avx2(const int32_t *x, size_t periods, size_t stride, size_t first, size_t count, const k_filter &f,
                       const clip_levels &clip, k_state &s, channel_sums &a) {
  // Six channels from 0 make a group of 4 and a group of 2, the last one masked. A count of 0 does
  // nothing.
  for (size_t c = first; c < first + count; c += 4)
    channel_group_avx2(x, periods, stride, c, std::min<size_t>(4, first + count - c), f, clip, s, a);
}

// AVX-512: up to 8 channels from c under a lane mask. Conversions, minima
// and maxima in their zero-masking forms with every lane kept: the same
// instructions, without the undefined pass-through register that g++ 12
// takes for an uninitialised read.
KXPCM_AVX512 inline __m512d to_double8(__m256i v) { return _mm512_maskz_cvtepi32_pd(0xFF, v); }
KXPCM_AVX512 inline __m512d min8(__m512d a, __m512d b) { return _mm512_maskz_min_pd(0xFF, a, b); }
KXPCM_AVX512 inline __m512d max8(__m512d a, __m512d b) { return _mm512_maskz_max_pd(0xFF, a, b); }
KXPCM_AVX512 inline __m512 max16(__m512 a, __m512 b) { return _mm512_maskz_max_ps(0xFFFF, a, b); }
KXPCM_AVX512 inline __m512d load8(const double *p, __mmask8 m) { return _mm512_maskz_loadu_pd(m, p); }
KXPCM_AVX512 inline void store8(double *p, __m512d v, __mmask8 m) { _mm512_mask_storeu_pd(p, m, v); }
KXPCM_AVX512 inline __m512d magnitude8(__m512d v) {
  // Done on integers because the floating-point AND of 512-bit vectors belongs to the DQ
  // extension, which the target attribute does not enable.
  return _mm512_castsi512_pd(_mm512_and_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(0x7FFFFFFFFFFFFFFF)));
}
KXPCM_AVX512 inline __m512d flushed_avx512(__m512d v) {
  // The mask marks the lanes to keep, those not below 1e-30, and the zeroing move clears the rest:
  // the reference's test turned round.
  return _mm512_maskz_mov_pd(_mm512_cmp_pd_mask(magnitude8(v), _mm512_set1_pd(1e-30), _CMP_NLT_UQ), v);
}

KXPCM_AVX512 void channel_group_avx512(const int32_t *x, size_t periods, size_t stride, size_t c, size_t lanes,
                                       const k_filter &f, const clip_levels &clip, k_state &s, channel_sums &a) {
  // One bit per channel: 3 lanes give 0b111, 8 give 0xFF. The shift is done in 32 bits, so a full
  // group does not overflow.
  const auto m = static_cast<__mmask8>((1u << lanes) - 1);
  const __m512d b0 = _mm512_set1_pd(f.shelf.b0), b1 = _mm512_set1_pd(f.shelf.b1), b2 = _mm512_set1_pd(f.shelf.b2);
  const __m512d a1 = _mm512_set1_pd(f.shelf.a1), a2 = _mm512_set1_pd(f.shelf.a2);
  const __m512d h1 = _mm512_set1_pd(f.highpass.a1), h2 = _mm512_set1_pd(f.highpass.a2);
  const __m512d hi_clip = _mm512_set1_pd(clip.hi), lo_clip = _mm512_set1_pd(clip.lo), one = _mm512_set1_pd(1.0);
  __m512d x1 = load8(s.x1 + c, m), x2 = load8(s.x2 + c, m), y1 = load8(s.y1 + c, m), y2 = load8(s.y2 + c, m);
  __m512d z1 = load8(s.z1 + c, m), z2 = load8(s.z2 + c, m);
  __m512d energy = load8(a.energy + c, m), sum = load8(a.sum + c, m), square = load8(a.square + c, m);
  __m512d lo = load8(a.lo + c, m), hi = load8(a.hi + c, m), peak = load8(a.peak + c, m);
  __m512d at = load8(a.peak_at + c, m), clips = load8(a.clips + c, m), pos = _mm512_setzero_pd();
  for (size_t i = 0; i < periods; ++i) {
    // The masked load touches only the group's samples, even at the end of the buffer, and the
    // other lanes read as 0.
    const __m512d v = to_double8(_mm256_maskz_loadu_epi32(m, x + i * stride + c));
    const __m512d ff = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(b0, v), _mm512_mul_pd(b1, x1)), _mm512_mul_pd(b2, x2));
    const __m512d y = _mm512_sub_pd(_mm512_sub_pd(ff, _mm512_mul_pd(a2, y2)), _mm512_mul_pd(a1, y1));
    const __m512d g = _mm512_sub_pd(_mm512_add_pd(y, y2), _mm512_add_pd(y1, y1));
    const __m512d z = _mm512_sub_pd(_mm512_sub_pd(g, _mm512_mul_pd(h2, z2)), _mm512_mul_pd(h1, z1));
    x2 = x1;
    x1 = v;
    y2 = y1;
    y1 = y;
    z2 = z1;
    z1 = z;
    energy = _mm512_add_pd(energy, _mm512_mul_pd(z, z));
    sum = _mm512_add_pd(sum, v);
    square = _mm512_add_pd(square, _mm512_mul_pd(v, v));
    lo = min8(v, lo);
    hi = max8(v, hi);
    const __m512d magnitude = magnitude8(v);
    // As in the narrower versions, this must come before the peak's update two lines down the same
    // step.
    const __mmask8 up = _mm512_cmp_pd_mask(magnitude, peak, _CMP_GT_OQ);
    peak = max8(magnitude, peak);
    at = _mm512_mask_mov_pd(at, up, pos);
    const __mmask8 clipped =
        static_cast<__mmask8>(_mm512_cmp_pd_mask(v, hi_clip, _CMP_GE_OQ) | _mm512_cmp_pd_mask(v, lo_clip, _CMP_LE_OQ));
    // Lanes outside the mask pass their count through unchanged, so only clipped lanes gain 1.
    clips = _mm512_mask_add_pd(clips, clipped, clips, one);
    pos = _mm512_add_pd(pos, one);
  }
  store8(s.x1 + c, x1, m);
  store8(s.x2 + c, x2, m);
  store8(s.y1 + c, flushed_avx512(y1), m);
  store8(s.y2 + c, flushed_avx512(y2), m);
  store8(s.z1 + c, flushed_avx512(z1), m);
  store8(s.z2 + c, flushed_avx512(z2), m);
  store8(a.energy + c, energy, m);
  store8(a.sum + c, sum, m);
  store8(a.square + c, square, m);
  store8(a.lo + c, lo, m);
  store8(a.hi + c, hi, m);
  store8(a.peak + c, peak, m);
  store8(a.peak_at + c, at, m);
  store8(a.clips + c, clips, m);
}

void channel_pass_avx512(const int32_t *x, size_t periods, size_t stride, size_t first, size_t count, const k_filter &f,
                         const clip_levels &clip, k_state &s, channel_sums &a) {
  // Ten channels make a group of 8 and a masked group of 2.
  for (size_t c = first; c < first + count; c += 8)
    channel_group_avx512(x, periods, stride, c, std::min<size_t>(8, first + count - c), f, clip, s, a);
}

// -------------------------------------------------------- the true peak

// How a vector's lanes map onto the interleaved samples.
struct tp_layout {
  // With 2 channels and 8 lanes, a vector holds 4 whole periods and lane_period is 0, 0, 1, 1, 2,
  // 2, 3, 3. With 6 channels and 4 lanes, a period takes 2 slots, and the second has only 2 lanes
  // in use.
  size_t stride = 0, lanes = 0;
  bool packed = false; // whole periods a vector (stride <= lanes)
  size_t step = 1;     // periods a step
  size_t slots = 1;    // vectors a step
  alignas(64) int32_t lane_period[16] = {};
};

tp_layout tp_layout_for(size_t stride, size_t lanes) {
  tp_layout l;
  l.stride = stride;
  l.lanes = lanes;
  if (stride <= lanes) {
    l.packed = true;
    // Rounded down to whole periods: 3 channels in 8 lanes step by 2 periods, and lanes 6 and 7
    // stay unused, because the samples in them are met again in the next step.
    l.step = lanes / stride;
    for (size_t i = 0; i < l.step * stride; ++i) l.lane_period[i] = static_cast<int32_t>(i / stride);
  } else {
    // Rounded up, so that the last slot may be partly filled. Every lane then belongs to the
    // step's own period, and lane_period stays 0.
    l.slots = (stride + lanes - 1) / lanes;
  }
  return l;
}

// Lanes of slot v in the step at period p of `periods`.
inline size_t valid_lanes(const tp_layout &l, size_t v, size_t p, size_t periods) {
  // The last step may hold fewer periods than lanes allow: with 2 channels, 8 lanes and 5 periods,
  // the step at period 4 has one period left and 2 valid lanes.
  if (l.packed) return std::min(l.step, periods - p) * l.stride;
  // For 10 channels in 4 lanes, slots 0 and 1 are full and slot 2 has 10 - 8 = 2 valid lanes.
  return std::min(l.lanes, l.stride - v * l.lanes);
}

// The steps over `periods` converted periods at s (their history before
// s), each lane's maximum and its period (from `base`) in best and at.
using tp_steps_fn = void (*)(const float *s, size_t periods, int32_t base, const tp_layout &l, const tp_filter &f,
                             float *best, int32_t *at);

// The phase count is a template argument so that the accumulators form a fixed array and the loops
// over them have a constant length. It must equal f.phases; tp_steps_for pairs them.
template <unsigned Phases>
KXPCM_SSE2 void tp_steps_sse2(const float *s, size_t periods, int32_t base, const tp_layout &l, const tp_filter &f,
                              float *best, int32_t *at) {
  const size_t n = l.stride;
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3),
                offset = _mm_loadu_si128(static_cast<const __m128i *>(static_cast<const void *>(l.lane_period)));
  // Slots are the outer loop, so that each one's running maxima and positions stay in registers
  // across all periods. They are loaded from best and at and stored back, which lets a later
  // stretch carry on from an earlier one.
  for (size_t v = 0; v < l.slots; ++v) {
    __m128 b = _mm_loadu_ps(best + 4 * v);
    __m128i where = _mm_loadu_si128(static_cast<const __m128i *>(static_cast<void *>(at + 4 * v)));
    for (size_t p = 0; p < periods; p += l.step) {
      // Points at the newest sample of the slot's first lane. The load may run past the last
      // converted sample, into the zeros the caller puts there.
      const float *e = s + p * n + 4 * v;
      __m128 acc[Phases];
      for (unsigned k = 0; k < Phases; ++k) acc[k] = _mm_mul_ps(_mm_set1_ps(f.c[k][0]), _mm_loadu_ps(e));
      for (unsigned j = 1; j < f.taps; ++j) {
        // The same channels j periods earlier. With the largest j this reaches (taps - 1) * n
        // floats before s for the first period, so that much history must lie there.
        const __m128 t = _mm_loadu_ps(e - j * n);
        // Each tap is multiplied and then added, newest first, for every phase: the reference's
        // order, on which the rounding of the float sums depends.
        for (unsigned k = 0; k < Phases; ++k) acc[k] = _mm_add_ps(acc[k], _mm_mul_ps(_mm_set1_ps(f.c[k][j]), t));
      }
      __m128 m = _mm_setzero_ps();
      for (unsigned k = 0; k < Phases; ++k) m = _mm_max_ps(_mm_andnot_ps(sign, acc[k]), m);
      // Masks off lanes that hold no sample of this step. At the end of a stretch they cover
      // padding, yet the older taps still reach real samples there, so their outputs need not be 0
      // and would count as false peaks.
      const __m128i valid = _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(valid_lanes(l, v, p, periods))), lane);
      // Strictly greater, so each lane keeps the first period that reached its maximum; the merge
      // relies on this.
      const __m128 up = _mm_and_ps(_mm_castsi128_ps(valid), _mm_cmpgt_ps(m, b));
      b = _mm_or_ps(_mm_and_ps(up, m), _mm_andnot_ps(up, b));
      // The position is the stretch's offset, plus the step's period, plus the lane's own period
      // within the step. With base 100, p 8 and lane_period 3, it is period 111 of the call.
      const __m128i now = _mm_add_epi32(_mm_set1_epi32(base + static_cast<int32_t>(p)), offset);
      const __m128i upi = _mm_castps_si128(up);
      where = _mm_or_si128(_mm_and_si128(upi, now), _mm_andnot_si128(upi, where));
    }
    _mm_storeu_ps(best + 4 * v, b);
    _mm_storeu_si128(static_cast<__m128i *>(static_cast<void *>(at + 4 * v)), where);
  }
}

template <unsigned Phases>
KXPCM_AVX2 void tp_steps_avx2(const float *s, size_t periods, int32_t base, const tp_layout &l, const tp_filter &f,
                              float *best, int32_t *at) {
  const size_t n = l.stride;
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i offset = _mm256_loadu_si256(static_cast<const __m256i *>(static_cast<const void *>(l.lane_period)));
  // The same scheme as the SSE2 steps with 8 lanes a slot; best and at must therefore be laid out
  // with 8 entries per slot.
  for (size_t v = 0; v < l.slots; ++v) {
    __m256 b = _mm256_loadu_ps(best + 8 * v);
    __m256i where = _mm256_loadu_si256(static_cast<const __m256i *>(static_cast<void *>(at + 8 * v)));
    for (size_t p = 0; p < periods; p += l.step) {
      const float *e = s + p * n + 8 * v;
      __m256 acc[Phases];
      for (unsigned k = 0; k < Phases; ++k) acc[k] = _mm256_mul_ps(_mm256_set1_ps(f.c[k][0]), _mm256_loadu_ps(e));
      for (unsigned j = 1; j < f.taps; ++j) {
        // Unaligned on purpose: stepping back by the channel count lands on any float boundary.
        const __m256 t = _mm256_loadu_ps(e - j * n);
        for (unsigned k = 0; k < Phases; ++k)
          acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(_mm256_set1_ps(f.c[k][j]), t));
      }
      __m256 m = _mm256_setzero_ps();
      for (unsigned k = 0; k < Phases; ++k) m = _mm256_max_ps(_mm256_andnot_ps(sign, acc[k]), m);
      // Lane numbers below the valid count give all ones, the others 0; the AND with the
      // comparison keeps padding and repeated samples out.
      const __m256i valid =
          _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(valid_lanes(l, v, p, periods))), lane);
      const __m256 up = _mm256_and_ps(_mm256_castsi256_ps(valid), _mm256_cmp_ps(m, b, _CMP_GT_OQ));
      // The mask is all ones or all zeros per lane, so the sign bit that the blend looks at
      // decides the whole lane. Maximum and position use the same mask and cannot drift apart.
      b = _mm256_blendv_ps(b, m, up);
      const __m256i now = _mm256_add_epi32(_mm256_set1_epi32(base + static_cast<int32_t>(p)), offset);
      where = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(where), _mm256_castsi256_ps(now), up));
    }
    _mm256_storeu_ps(best + 8 * v, b);
    _mm256_storeu_si256(static_cast<__m256i *>(static_cast<void *>(at + 8 * v)), where);
  }
}

template <unsigned Phases>
KXPCM_AVX512 void tp_steps_avx512(const float *s, size_t periods, int32_t base, const tp_layout &l, const tp_filter &f,
                                  float *best, int32_t *at) {
  const size_t n = l.stride;
  // Clears the sign bit through an integer AND, since the floating-point form for 512 bits is not
  // in the enabled extensions.
  const __m512i magnitude = _mm512_set1_epi32(0x7FFFFFFF);
  const __m512i offset = _mm512_loadu_si512(l.lane_period);
  for (size_t v = 0; v < l.slots; ++v) {
    __m512 b = _mm512_loadu_ps(best + 16 * v);
    __m512i where = _mm512_loadu_si512(at + 16 * v);
    for (size_t p = 0; p < periods; p += l.step) {
      const float *e = s + p * n + 16 * v;
      __m512 acc[Phases];
      for (unsigned k = 0; k < Phases; ++k) acc[k] = _mm512_mul_ps(_mm512_set1_ps(f.c[k][0]), _mm512_loadu_ps(e));
      for (unsigned j = 1; j < f.taps; ++j) {
        const __m512 t = _mm512_loadu_ps(e - j * n);
        for (unsigned k = 0; k < Phases; ++k)
          acc[k] = _mm512_add_ps(acc[k], _mm512_mul_ps(_mm512_set1_ps(f.c[k][j]), t));
      }
      __m512 m = _mm512_setzero_ps();
      for (unsigned k = 0; k < Phases; ++k)
        m = max16(_mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(acc[k]), magnitude)), m);
      const size_t valid = valid_lanes(l, v, p, periods);
      // One bit per valid lane: 5 valid lanes give 0x1F, a full vector 0xFFFF.
      const auto lanes = static_cast<__mmask16>(valid >= 16 ? 0xFFFFu : (1u << valid) - 1);
      // The comparison is made under the lane mask, so bits of invalid lanes come out 0 and
      // neither the maximum nor the position moves there.
      const __mmask16 up = _mm512_mask_cmp_ps_mask(lanes, m, b, _CMP_GT_OQ);
      b = _mm512_mask_mov_ps(b, up, m);
      where =
          _mm512_mask_mov_epi32(where, up, _mm512_add_epi32(_mm512_set1_epi32(base + static_cast<int32_t>(p)), offset));
    }
    _mm512_storeu_ps(best + 16 * v, b);
    _mm512_storeu_si512(at + 16 * v, where);
  }
}

// The steps for the filter's phase count: 4 (BS.1770 at 4x), 3
// (libebur128 at 4x) or 1 (2x).
tp_steps_fn tp_steps_for(kxenc::kernel_level level, unsigned phases) {
  using kxenc::kernel_level;
  // The levels are tried from the widest down, and the choice has to agree with the lane count
  // passed to true_peak_vector, since the layout and the step functions both index best and at by
  // it. Any phase count other than 4 or 3 gets the single-phase version.
  if (level >= kernel_level::avx512)
    return phases == 4 ? tp_steps_avx512<4> : phases == 3 ? tp_steps_avx512<3> : tp_steps_avx512<1>;
  if (level >= kernel_level::avx2)
    return phases == 4 ? tp_steps_avx2<4> : phases == 3 ? tp_steps_avx2<3> : tp_steps_avx2<1>;
  return phases == 4 ? tp_steps_sse2<4> : phases == 3 ? tp_steps_sse2<3> : tp_steps_sse2<1>;
}

// 32 KiB, shared by the history, the converted samples and 64 floats of padding.
constexpr size_t kScratch = 8192; // floats on the stack, history included
// A period's slots are rounded up to whole vectors, so at most 64 + 16 - 1 = 79 lanes are needed.
constexpr size_t kSlots = 80;     // lanes of every slot of a period, at most

// Converts the samples stretch by stretch, runs the steps, merges lanes.
void true_peak_vector(const int32_t *x, size_t periods, size_t stride, const tp_filter &f, tp_sums &a, size_t lanes,
                      kxenc::kernel_level level) {
  if (f.phases == 0 || periods == 0) return;
  const tp_layout l = tp_layout_for(stride, lanes);
  const tp_steps_fn steps = tp_steps_for(level, f.phases);
  alignas(64) float scratch[kScratch];
  // Zero maxima and positions of -1 mean that no output has been above 0 yet. They are set once,
  // outside the loop, and collect over all stretches.
  alignas(64) float best[kSlots] = {};
  alignas(64) int32_t at[kSlots];
  std::fill(at, at + kSlots, -1);
  const size_t history = (f.taps - 1) * stride;
  // For 2 channels and 12 taps the history is 22 floats, leaving (8192 - 64 - 22) / 2 = 4053
  // periods. At the largest, 64 channels and 24 taps, 104 periods remain, so the loop always
  // advances.
  size_t chunk = (kScratch - 64 - history) / stride;
  // Cut to whole steps, 4053 to 4052 with 4 periods a step, so that only the last stretch can end
  // in a partly filled vector.
  chunk -= chunk % l.step;
  for (size_t p = 0; p < periods; p += chunk) {
    const size_t take = std::min(chunk, periods - p);
    // Each stretch converts its history again from the samples before it, so the outputs do not
    // depend on where the stretches are cut. For the first stretch those samples lie before x, and
    // the caller must have them there.
    const int32_t *from = x + p * stride - history;
    const size_t count = history + take * stride;
    for (size_t i = 0; i < count; ++i) scratch[i] = static_cast<float>(from[i]);
    // The steps load whole vectors and can read up to 15 floats past the last sample; this keeps
    // those reads on defined values.
    std::fill(scratch + count, scratch + count + 64, 0.0f);
    steps(scratch + history, take, static_cast<int32_t>(p), l, f, best, at);
  }
  // Each channel's lanes: the greatest maximum, the first period among
  // equals; kept where it passes what came before the call.
  float top[kMaxChannels] = {};
  int32_t first[kMaxChannels];
  std::fill(first, first + kMaxChannels, -1);
  // For 3 channels in 8 lanes this is 6, leaving out the two idle lanes; for 10 channels in 4
  // lanes it is 12, and the test on c below drops the last two.
  const size_t used = l.packed ? l.step * stride : l.slots * lanes;
  for (size_t i = 0; i < used; ++i) {
    const size_t c = l.packed ? i % stride : i;
    // A lane without a position never rose above 0 and has nothing to give its channel.
    if (c >= stride || at[i] < 0) continue;
    // With several periods a vector, a channel's equal maxima may sit in different lanes. If lane
    // 0 reached the value at period 4 and lane 2 at period 1, period 1 has to win, as it would in
    // the reference's scan in order of time.
    if (best[i] > top[c] || (best[i] == top[c] && at[i] < first[c])) {
      top[c] = best[i];
      first[c] = at[i];
    }
  }
  for (size_t c = 0; c < stride; ++c)
    if (top[c] > a.peak[c]) {
      // A maximum equal to one from an earlier call leaves the earlier position standing. The new
      // position counts from this call's first period.
      a.peak[c] = top[c];
      a.at[c] = first[c];
    }
}

void true_peak_sse2(const int32_t *x, size_t periods, size_t stride, const tp_filter &f, tp_sums &a) {
  // The lane count must be the width of the steps that the level selects: 4 floats for 128 bits.
  // The level named here is the one whose set holds the SSE2 steps.
  true_peak_vector(x, periods, stride, f, a, 4, kxenc::kernel_level::ssse3);
}
void true_peak_avx2(const int32_t *x, size_t periods, size_t stride, const tp_filter &f, tp_sums &a) {
  true_peak_vector(x, periods, stride, f, a, 8, kxenc::kernel_level::avx2);
}
void true_peak_avx512(const int32_t *x, size_t periods, size_t stride, const tp_filter &f, tp_sums &a) {
  true_peak_vector(x, periods, stride, f, a, 16, kxenc::kernel_level::avx512);
}

// ---------------------------------------------------------- widening

// Lanes whose top 16 bits are a Pa word's, as a vector of all-ones lanes.
KXPCM_SSSE3 inline __m128i pa_lanes_sse(__m128i v) {
  // A logical shift, so the result lies between 0 and 0xFFFF; an arithmetic one would extend the
  // sign and words such as 0xF872 would never match.
  const __m128i top = _mm_srli_epi32(v, 16);
  return _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi32(top, _mm_set1_epi32(0xF872)), _mm_cmpeq_epi32(top, _mm_set1_epi32(0x6F87))),
      _mm_cmpeq_epi32(top, _mm_set1_epi32(0x96F8)));
}

// Samples i to i + 3 stored, and their marks (i a multiple of 4).
KXPCM_SSSE3 inline void put_ssse3(__m128i v, size_t i, int32_t *out, uint64_t *marks) {
  _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), v);
  // Takes the top bit of each 32-bit lane, giving 4 bits with sample i in the lowest.
  const auto bits = static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(pa_lanes_sse(v))));
  // Because i is a multiple of 4, the shift is at most 60 and the 4 bits never cross into the next
  // word. The OR needs marks cleared beforehand.
  marks[i / 64] |= uint64_t{bits} << (i % 64);
}

// 4 samples a step: 3-byte ones by a byte shuffle of 16 bytes read (12 of
// them used), 2-byte ones by interleaving with zeros.
KXPCM_SSSE3 void widen_ssse3(const uint8_t *in, size_t samples, unsigned width, int32_t *out, uint64_t *marks) {
  std::fill(marks, marks + (samples + 63) / 64, uint64_t{0});
  size_t i = 0;
  if (width == 3) {
    // An index of -1 writes a zero byte, so each sample's lowest byte is 0 and its three bytes sit
    // above: 11 22 33 becomes 0x33221100.
    const __m128i order = _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
    // The bound counts bytes read, not samples made. With 8 samples (24 bytes) the first step
    // fits, but the second would read up to byte 28, so the last 4 samples go to the tail.
    for (; 3 * i + 16 <= 3 * samples; i += 4)
      put_ssse3(_mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * i)), order), i, out, marks);
  } else {
    // This load takes exactly the 8 bytes of 4 samples, so counting samples is enough. The zeros
    // are the first operand of the interleave and become the low half of each lane.
    for (; i + 4 <= samples; i += 4)
      put_ssse3(_mm_unpacklo_epi16(_mm_setzero_si128(), _mm_loadl_epi64(reinterpret_cast<const __m128i *>(in + 2 * i))),
                i, out, marks);
  }
  // Finishes the samples left over, up to all of them for a short input. It only adds bits, so the
  // marks already set in a shared word survive.
  widen_from(in, i, samples, width, out, marks);
}

KXPCM_AVX2 inline __m256i pa_lanes_avx2(__m256i v) {
  const __m256i top = _mm256_srli_epi32(v, 16);
  return _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi32(top, _mm256_set1_epi32(0xF872)),
                                         _mm256_cmpeq_epi32(top, _mm256_set1_epi32(0x6F87))),
                         _mm256_cmpeq_epi32(top, _mm256_set1_epi32(0x96F8)));
}

KXPCM_AVX2 inline void put_avx2(__m256i v, size_t i, int32_t *out, uint64_t *marks) {
  _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), v);
  const auto bits = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(pa_lanes_avx2(v))));
  // Here i is a multiple of 8, so the shift is at most 56 and the 8 bits stay within one word.
  marks[i / 64] |= uint64_t{bits} << (i % 64);
}

// 8 samples a step: 3-byte ones from two reads of 16 bytes, 12 bytes
// apart (28 read, 24 used), shuffled in each half.
KXPCM_AVX2 void widen_avx2(const uint8_t *in, size_t samples, unsigned width, int32_t *out, uint64_t *marks) {
  std::fill(marks, marks + (samples + 63) / 64, uint64_t{0});
  size_t i = 0;
  if (width == 3) {
    // The byte shuffle works within each 128-bit half and cannot move bytes across, so the same
    // pattern is written twice and each half is loaded with its own 4 samples.
    const __m256i order = _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1, 3, 4,
                                           5, -1, 6, 7, 8, -1, 9, 10, 11);
    // With 16 samples (48 bytes) the first step reads 28 bytes; a second would end at byte 52, so
    // the last 8 samples are left to the tail.
    for (; 3 * i + 28 <= 3 * samples; i += 8) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * i));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 3 * i + 12));
      put_avx2(_mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), order), i, out, marks);
    }
  } else {
    // Reads exactly 16 bytes for 8 samples. They are widened with zeros and shifted up by 16,
    // which puts full scale at the top bit.
    for (; i + 8 <= samples; i += 8)
      put_avx2(
          _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i))), 16),
          i, out, marks);
  }
  widen_from(in, i, samples, width, out, marks);
}

KXPCM_AVX512 inline void put_avx512(__m512i v, size_t i, int32_t *out, uint64_t *marks) {
  _mm512_storeu_si512(out + i, v);
  // The top halves stay in place and are compared with the words shifted up by 16, the same test
  // as the shift right in the narrower versions.
  const __m512i top = _mm512_and_si512(v, _mm512_set1_epi32(static_cast<int>(0xFFFF0000u)));
  const unsigned bits =
      static_cast<unsigned>(_mm512_cmpeq_epi32_mask(top, _mm512_set1_epi32(static_cast<int>(0xF8720000u)))) |
      _mm512_cmpeq_epi32_mask(top, _mm512_set1_epi32(0x6F870000)) |
      _mm512_cmpeq_epi32_mask(top, _mm512_set1_epi32(static_cast<int>(0x96F80000u)));
  // With i a multiple of 16 the shift is at most 48, so the 16 bits fit in the word.
  marks[i / 64] |= uint64_t{bits} << (i % 64);
}

// 16 samples a step: 3-byte ones from a masked read of their 48 bytes
// (nothing past them is touched), each 12 moved into a 128-bit lane of
// its own and shuffled there.
KXPCM_AVX512 void widen_avx512(const uint8_t *in, size_t samples, unsigned width, int32_t *out, uint64_t *marks) {
  std::fill(marks, marks + (samples + 63) / 64, uint64_t{0});
  size_t i = 0;
  if (width == 3) {
    // Spreads the 48 packed bytes, 12 to each 128-bit lane, as the byte shuffle cannot cross
    // lanes. The fourth entry of each group is a filler that the shuffle never picks.
    const __m512i lanes = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    const __m512i order =
        _mm512_maskz_broadcast_i32x4(0xFFFF, _mm_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11));
    // The low 48 bits, one per byte of 16 samples; the 64-bit constant is needed for a shift this
    // far.
    const __mmask64 used = (uint64_t{1} << 48) - 1;
    // Counting samples is enough, because the masked load never goes beyond the step's own 48
    // bytes: 16 samples are done in one step with no tail.
    for (; i + 16 <= samples; i += 16) {
      const __m512i x = _mm512_maskz_loadu_epi8(used, in + 3 * i);
      put_avx512(_mm512_shuffle_epi8(_mm512_maskz_permutexvar_epi32(0xFFFF, lanes, x), order), i, out, marks);
    }
  } else {
    // Each step reads exactly the 32 bytes of its 16 samples.
    for (; i + 16 <= samples; i += 16)
      put_avx512(_mm512_maskz_slli_epi32(0xFFFF,
                                         _mm512_maskz_cvtepu16_epi32(
                                             0xFFFF, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in + 2 * i))),
                                         16),
                 i, out, marks);
  }
  widen_from(in, i, samples, width, out, marks);
}

} // namespace

// Replaces the whole table with the widest set that `run` allows and records the level that really
// runs. `run` must already be limited to what the CPU has, as nothing is checked here. Below ssse3
// the table is left as the caller filled it.
void x86_meter_kernels(kxenc::kernel_level run, meter_kernels &k) {
  using kxenc::kernel_level;
  if (run >= kernel_level::avx512) {
    k = {channel_pass_avx512, true_peak_avx512, widen_avx512, kernel_level::avx512};
  } else if (run >= kernel_level::avx2) {
    k = {channel_pass_avx2, true_peak_avx2, widen_avx2, kernel_level::avx2};
  } else if (run >= kernel_level::ssse3) {
    // The widening's byte shuffle needs SSSE3, so this set as a whole asks for that level although
    // its other two kernels need only SSE2.
    k = {channel_pass_sse2, true_peak_sse2, widen_ssse3, kernel_level::ssse3};
  }
}

} // namespace kxpcm_tool::qc

#endif
