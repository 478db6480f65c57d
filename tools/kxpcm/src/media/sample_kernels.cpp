/*
 * Reorders the channels of packed samples in place and rounds 24-bit samples to 16 bits, with
 * SSSE3 where the build and the kernel level allow it. The channel_shuffle constructor turns the
 * sample order into byte tables once; apply then runs the vector kernel over as many periods as it
 * can and hands the rest to the plain version. The rounding kernel is instead picked as a function
 * pointer and finishes its own leftover samples. Both paths must write identical bytes, so a
 * change to one needs the same change in the other.
 */
#include "media/sample_kernels.h"

#include <cstring>

#if defined(__x86_64__) && !defined(KX_NO_X86_KERNELS)
#define KXPCM_X86 1
#include <immintrin.h>
// Enables SSSE3 for the marked functions alone, so they may be called only after the level check.
#define KXPCM_SSSE3 __attribute__((target("ssse3")))
#endif

namespace kxpcm_tool {
namespace {

#ifdef KXPCM_X86
KXPCM_SSSE3 inline __m128i load16(const void *p) { return _mm_loadu_si128(static_cast<const __m128i *>(p)); }
KXPCM_SSSE3 inline void store16(void *p, __m128i v) { _mm_storeu_si128(static_cast<__m128i *>(p), v); }

// Periods of 16 to 32 bytes: the period's first and last 16 bytes, each
// gathered from both; periods of fewer: the first 16 bytes from the first
// 16 (the bytes past the period kept), while 16 bytes remain.
KXPCM_SSSE3 size_t shuffle_ssse3(uint8_t *buf, size_t periods, size_t period, const int8_t *la, const int8_t *lb,
                                 const int8_t *ha, const int8_t *hb) {
  const __m128i c_la = load16(la), c_lb = load16(lb), c_ha = load16(ha), c_hb = load16(hb);
  size_t done = 0;
  if (period >= 16) {
    for (; done < periods; ++done) {
      uint8_t *p = buf + done * period;
      // Both ends are loaded before either is stored, since below 32 bytes they overlap and the
      // first store would spoil the second load.
      const __m128i a = load16(p), b = load16(p + period - 16);
      const __m128i lo = _mm_or_si128(_mm_shuffle_epi8(a, c_la), _mm_shuffle_epi8(b, c_lb));
      const __m128i hi = _mm_or_si128(_mm_shuffle_epi8(a, c_ha), _mm_shuffle_epi8(b, c_hb));
      store16(p, lo);
      store16(p + period - 16, hi);
    }
  } else {
    const size_t bytes = periods * period;
    // With 6-byte periods and 100 of them, 98 are done here; a 16-byte access at the 99th would
    // pass the end of the 600 bytes.
    for (; done * period + 16 <= bytes; ++done) {
      uint8_t *p = buf + done * period;
      store16(p, _mm_shuffle_epi8(load16(p), c_la));
    }
  }
  return done;
}

// Eight 24-bit samples a step: their upper 16 bits (the floor of the
// value / 256) and their low bytes in 16-bit lanes; 1 added with
// saturation where the low byte is above half, or half and the floor odd.
KXPCM_SSSE3 void narrow_ssse3(uint8_t *out, const uint8_t *in, size_t samples) {
  // From the first 16 bytes: samples 0..4; from bytes 8..23: samples 5..7.
  const __m128i q_a = _mm_setr_epi8(1, 2, 4, 5, 7, 8, 10, 11, 13, 14, -1, -1, -1, -1, -1, -1);
  // Indices count from byte 8: sample 5 starts at byte 15, so its upper bytes are 8 and 9 here.
  // Loading at 8 rather than 16 keeps the read within the 24 bytes of the eight samples.
  const __m128i q_b = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 8, 9, 11, 12, 14, 15);
  const __m128i l_a = _mm_setr_epi8(0, -1, 3, -1, 6, -1, 9, -1, 12, -1, -1, -1, -1, -1, -1, -1);
  const __m128i l_b = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 7, -1, 10, -1, 13, -1);
  const __m128i half = _mm_set1_epi16(128), one = _mm_set1_epi16(1);
  size_t i = 0;
  for (; i + 8 <= samples; i += 8) {
    const uint8_t *p = in + 3 * i;
    const __m128i a = load16(p), b = load16(p + 8);
    const __m128i q = _mm_or_si128(_mm_shuffle_epi8(a, q_a), _mm_shuffle_epi8(b, q_b));
    const __m128i low = _mm_or_si128(_mm_shuffle_epi8(a, l_a), _mm_shuffle_epi8(b, l_b));
    const __m128i above = _mm_cmpgt_epi16(low, half);
    const __m128i tie_odd = _mm_and_si128(_mm_cmpeq_epi16(low, half), _mm_cmpeq_epi16(_mm_and_si128(q, one), one));
    const __m128i inc = _mm_and_si128(_mm_or_si128(above, tie_odd), one);
    // For 0x7FFF80 the floor 32767 is odd and the low byte is half, so 1 is added, and saturation
    // holds it at 32767 instead of wrapping to -32768.
    store16(out + 2 * i, _mm_adds_epi16(q, inc));
  }
  for (; i < samples; ++i) {
    const uint8_t *p = in + 3 * i;
    const int32_t q = static_cast<int16_t>(static_cast<uint16_t>(p[1] | p[2] << 8));
    const uint32_t low = p[0];
    const int32_t r = low > 128 || (low == 128 && (q & 1) != 0) ? (q == 32767 ? q : q + 1) : q;
    out[2 * i] = static_cast<uint8_t>(r);
    out[2 * i + 1] = static_cast<uint8_t>(static_cast<uint32_t>(r) >> 8);
  }
}
#endif

// The plain rounding: the value's floor and remainder in 64-bit arithmetic.
void narrow_reference(uint8_t *out, const uint8_t *in, size_t samples) {
  for (size_t i = 0; i < samples; ++i) {
    const uint8_t *p = in + 3 * i;
    const uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    const int64_t v = static_cast<int64_t>(u) - (u >= 0x800000u ? int64_t{1} << 24 : 0);
    // Taking off the low 8 bits first makes the division exact, so it floors negatives too: -128
    // gives q = -1 and rest = 128, a tie on an odd floor, which rounds to 0.
    int64_t q = (v - (v & 255)) / 256; // floor
    const int64_t rest = v - q * 256;
    if (rest > 128 || (rest == 128 && (q & 1) != 0)) ++q;
    if (q > 32767) q = 32767;
    const auto r = static_cast<uint16_t>(static_cast<int16_t>(q));
    out[2 * i] = static_cast<uint8_t>(r);
    out[2 * i + 1] = static_cast<uint8_t>(r >> 8);
  }
}

} // namespace

// The period is computed from the member order_, as the parameter has been moved from by then;
// this relies on order_ and width_ being declared before period_.
channel_shuffle::channel_shuffle(std::vector<int> order, uint32_t width, kxenc::kernel_level level)
    : order_(std::move(order)), width_(width), period_(order_.size() * width) {
  for (size_t k = 0; k < order_.size(); ++k)
    if (order_[k] != static_cast<int>(k)) identity_ = false;
#ifdef KXPCM_X86
  // Beyond 32 bytes the first and last 16 would leave a gap in the middle.
  vector_ = !identity_ && period_ <= 32 && level != kxenc::kernel_level::reference &&
            kxenc::effective_kernel_level(level) >= kxenc::kernel_level::ssse3;
#else
  (void)level;
#endif
  if (!vector_) return;
  // The byte that lands at k: with width 3 and order {2, 0, 1}, byte 4 comes from byte 1.
  const auto source = [&](size_t k) { return static_cast<size_t>(order_[k / width_]) * width_ + k % width_; };
  if (period_ >= 16) {
    const size_t tail = period_ - 16; // where the last 16 bytes begin
    for (size_t j = 0; j < 16; ++j)
      for (const bool high : {false, true}) {
        // A source byte below 16 is taken from the first load, others from the last; -1 makes the
        // shuffle give zero, so OR joins the halves. With an 18-byte period, source byte 17 is
        // index 15 of the last load.
        const size_t s = source(high ? tail + j : j);
        (high ? hi_from_a_ : lo_from_a_)[j] = s < 16 ? static_cast<int8_t>(s) : int8_t{-1};
        (high ? hi_from_b_ : lo_from_b_)[j] = s < 16 ? int8_t{-1} : static_cast<int8_t>(s - tail);
      }
  } else {
    for (size_t j = 0; j < 16; ++j) lo_from_a_[j] = static_cast<int8_t>(j < period_ ? source(j) : j);
  }
}

void channel_shuffle::reference(uint8_t *buf, size_t periods, const std::vector<int> &order, uint32_t width) {
  const size_t period = order.size() * width;
  std::vector<uint8_t> tmp(period);
  for (size_t f = 0; f < periods; ++f) {
    uint8_t *p = buf + f * period;
    std::memcpy(tmp.data(), p, period);
    for (size_t k = 0; k < order.size(); ++k)
      std::memcpy(p + k * width, tmp.data() + static_cast<size_t>(order[k]) * width, width);
  }
}

void channel_shuffle::apply(uint8_t *buf, size_t periods) const {
  if (identity_ || periods == 0) return;
  size_t done = 0;
#ifdef KXPCM_X86
  if (vector_)
    done = shuffle_ssse3(buf, periods, period_, lo_from_a_.data(), lo_from_b_.data(), hi_from_a_.data(),
                         hi_from_b_.data());
#endif
  if (done < periods) reference(buf + done * period_, periods - done, order_, width_);
}

narrow_fn narrow_24_to_16_kernel(kxenc::kernel_level level) {
#ifdef KXPCM_X86
  if (level != kxenc::kernel_level::reference && kxenc::effective_kernel_level(level) >= kxenc::kernel_level::ssse3)
    return narrow_ssse3;
#else
  (void)level;
#endif
  return narrow_reference;
}

} // namespace kxpcm_tool
