// The tool's meter kernels (tools/kxpcm/src/qc/meter_kernels.h) at every
// level against their references, bit for bit: the channel pass
// (K-weighting, sums of squares, levels, clips) and the true-peak
// interpolator over 1 to 16 channels (and 24, 33, 64), the widening of
// 2- and 3-byte samples with its SMPTE 337M marks, odd lengths,
// samples ending against a guard page and starting right after one at
// several alignments, state carried across calls. Built where the tool is.
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

#ifdef KX_TOOL_KERNELS

#include "qc/meter_kernels.h"

namespace kxkernels {
namespace {

namespace qc = kxpcm_tool::qc;

constexpr unsigned kChannelCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 33, 64};

// Samples that reach every branch: 24-bit values (low byte clear), any
// 32-bit value, both full scales, runs of zeros and of a constant.
std::vector<int32_t> samples(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int32_t> out(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t r = static_cast<uint32_t>(rng());
    switch (r % 16) {
    case 0: out[i] = INT32_MIN; break;
    case 1: out[i] = 0x7FFFFF00; break;
    case 2: out[i] = INT32_MAX; break;
    case 3:
    case 4: out[i] = 0; break;
    case 5: out[i] = static_cast<int32_t>(rng()); break;
    default: out[i] = static_cast<int32_t>(static_cast<uint32_t>(rng()) & 0xFFFFFF00u) / 4;
    }
  }
  return out;
}

// Where the samples sit: ending at a guard page, or starting right after
// one at `offset` samples.
struct placement_of_samples {
  bool at_end;
  size_t offset;
};
constexpr placement_of_samples kPlacements[] = {{true, 0}, {false, 0}, {false, 1}, {false, 3}, {false, 5}};
using placement = placement_of_samples;

const int32_t *place_samples(const std::vector<int32_t> &in, const placement &where) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(in.data()), in.size() * 4);
  return reinterpret_cast<const int32_t *>(where.at_end ? place_input(bytes, kAgainstGuard)
                                                        : place_input_after_guard(bytes, where.offset * 4));
}

// Each case in two calls (state and sums carried), on channels
// [first, first + count) of n.
void channel_pass_case(const qc::meter_kernels &k, unsigned n, size_t first, size_t count, size_t periods,
                       const placement &where, uint32_t seed) {
  const std::vector<int32_t> in = samples(periods * n, seed);
  const int32_t *x = place_samples(in, where);
  const qc::k_filter f = qc::k_weighting(48000);
  const qc::clip_levels clip = qc::clip_levels::for_bits(24);
  qc::k_state s_ref{}, s_vec{};
  qc::channel_sums a_ref, a_vec;
  a_ref.clear();
  a_vec.clear();
  const size_t split = periods / 3;
  for (const auto &[from, len] : {std::pair{size_t{0}, split}, std::pair{split, periods - split}}) {
    qc::channel_pass_reference(x + from * n, len, n, first, count, f, clip, s_ref, a_ref);
    k.channel_pass(x + from * n, len, n, first, count, f, clip, s_vec, a_vec);
  }
  const std::string what = std::to_string(n) + " channels, from " + std::to_string(first) + " " +
                           std::to_string(count) + ", " + std::to_string(periods) + " periods";
  ASSERT_EQ(std::memcmp(&s_ref, &s_vec, sizeof s_ref), 0) << "state: " << what;
  ASSERT_EQ(std::memcmp(&a_ref, &a_vec, sizeof a_ref), 0) << "sums: " << what;
}

void check_channel_pass(kernel_level level) {
  if (level == kernel_level::reference) return; // the reference itself
  const qc::meter_kernels k = qc::meter_kernels_for(level);
  ASSERT_EQ(k.level, level);
  uint32_t seed = 1;
  for (unsigned n : kChannelCounts)
    for (size_t periods : {0, 1, 2, 3, 7, 17, 100, 1001})
      for (const placement &where : kPlacements) {
        channel_pass_case(k, n, 0, n, periods, where, ++seed);
        if (n > 2) channel_pass_case(k, n, 1, n - 2, periods, where, ++seed);
      }
  // A burst, then silence block after block: the state decays to exactly
  // 0 at the same call in every version (no subnormal numbers on the way).
  {
    const unsigned n = 6;
    const size_t block = 4800;
    std::vector<int32_t> x = samples(block * n, 7);
    x.resize(block * n * 40, 0);
    const qc::k_filter f = qc::k_weighting(48000);
    const qc::clip_levels clip;
    qc::k_state s_ref{}, s_vec{};
    qc::channel_sums a;
    for (size_t b = 0; b < 40; ++b) {
      a.clear();
      qc::channel_pass_reference(x.data() + b * block * n, block, n, 0, n, f, clip, s_ref, a);
      a.clear();
      k.channel_pass(x.data() + b * block * n, block, n, 0, n, f, clip, s_vec, a);
      ASSERT_EQ(std::memcmp(&s_ref, &s_vec, sizeof s_ref), 0) << "block " << b;
    }
    for (unsigned c = 0; c < n; ++c) {
      EXPECT_EQ(s_vec.y1[c], 0.0);
      EXPECT_EQ(s_vec.z1[c], 0.0);
      EXPECT_EQ(s_vec.z2[c], 0.0);
    }
  }
}

struct tp_case {
  double rate;
  qc::tp_design design;
  unsigned phases, taps;
};
constexpr tp_case kFilters[] = {
    {48000, qc::tp_design::bs1770, 4, 12},
    {44100, qc::tp_design::libebur128, 3, 12},
    {96000, qc::tp_design::bs1770, 1, 24},
};

void true_peak_case(const qc::meter_kernels &k, const qc::tp_filter &f, unsigned n, size_t periods,
                    const placement &where, uint32_t seed) {
  const size_t history = (f.taps - 1) * n;
  const std::vector<int32_t> in = samples(history + periods * n, seed);
  const int32_t *x = place_samples(in, where) + history;
  qc::tp_sums ref, vec;
  ref.clear();
  vec.clear();
  const size_t split = periods / 2 + 1 < periods ? periods / 2 + 1 : 0;
  for (const auto &[from, len] : {std::pair{size_t{0}, split}, std::pair{split, periods - split}}) {
    qc::tp_sums r, v;
    r.clear();
    v.clear();
    qc::true_peak_reference(x + from * n, len, n, f, r);
    k.true_peak(x + from * n, len, n, f, v);
    ASSERT_EQ(std::memcmp(&r, &v, sizeof r), 0) << n << " channels, " << len << " periods from " << from;
    // Into sums carried from the first call.
    qc::true_peak_reference(x + from * n, len, n, f, ref);
    k.true_peak(x + from * n, len, n, f, vec);
  }
  ASSERT_EQ(std::memcmp(&ref, &vec, sizeof ref), 0) << n << " channels, " << periods << " periods";
}

void check_true_peak(kernel_level level) {
  if (level == kernel_level::reference) return; // the reference itself
  const qc::meter_kernels k = qc::meter_kernels_for(level);
  ASSERT_EQ(k.level, level);
  uint32_t seed = 100;
  for (const tp_case &t : kFilters) {
    const qc::tp_filter f = qc::true_peak_filter(t.rate, t.design);
    ASSERT_EQ(f.phases, t.phases);
    ASSERT_EQ(f.taps, t.taps);
    for (unsigned n : kChannelCounts)
      for (size_t periods : {1, 2, 3, 5, 17, 100, 1001})
        for (const placement &where : kPlacements) true_peak_case(k, f, n, periods, where, ++seed);
    // Past the vector kernels' stretch of converted samples.
    for (unsigned n : {1u, 2u, 3u, 7u}) true_peak_case(k, f, n, 20011 / n, kPlacements[0], ++seed);
  }
  // Equal maxima in several lanes of one channel: the first period is kept.
  {
    const qc::tp_filter f = qc::true_peak_filter(48000);
    for (unsigned n : {1u, 2u, 3u, 8u, 20u}) {
      std::vector<int32_t> x((11 + 200) * n, 0);
      for (size_t p : {40, 41, 97, 150})
        for (unsigned c = 0; c < n; ++c) x[(11 + p) * n + c] = 1 << 24;
      qc::tp_sums ref, vec;
      ref.clear();
      vec.clear();
      qc::true_peak_reference(x.data() + 11 * n, 200, n, f, ref);
      k.true_peak(x.data() + 11 * n, 200, n, f, vec);
      for (unsigned c = 0; c < n; ++c) {
        EXPECT_EQ(vec.peak[c], ref.peak[c]);
        EXPECT_EQ(vec.at[c], ref.at[c]) << n << " channels, channel " << c;
        EXPECT_GE(ref.at[c], 40);
        EXPECT_LE(ref.at[c], 40 + 12);
      }
    }
  }
}

// Bytes of 2- or 3-byte samples that reach every branch: random ones, and
// the top 16 bits of each Pa word (and near misses) at random places.
std::vector<uint8_t> sample_bytes(size_t samples, unsigned width, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(samples * width);
  for (uint8_t &b : out) b = static_cast<uint8_t>(rng());
  const uint16_t tops[] = {0xF872, 0x6F87, 0x96F8, 0xF873, 0x6F86, 0x96F9, 0x72F8};
  for (size_t i = 0; i < samples; ++i)
    if (rng() % 5 == 0) {
      const uint16_t t = tops[rng() % 7];
      out[i * width + width - 1] = static_cast<uint8_t>(t >> 8);
      out[i * width + width - 2] = static_cast<uint8_t>(t);
    }
  return out;
}

// Every length up to past a few vectors, and longer ones, the samples
// ending against a guard page and starting right after one at several
// offsets; the marks set anew over whatever they held.
void check_widen(kernel_level level) {
  if (level == kernel_level::reference) return; // the reference itself
  const qc::meter_kernels k = qc::meter_kernels_for(level);
  ASSERT_EQ(k.level, level);
  uint32_t seed = 500;
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; ++n) lengths.push_back(n);
  for (size_t n : {127, 128, 129, 1000, 4801}) lengths.push_back(n);
  for (unsigned width : {2u, 3u})
    for (size_t n : lengths)
      for (const size_t offset : {kAgainstGuard, size_t{0}, size_t{1}, size_t{5}}) {
        const std::vector<uint8_t> bytes = sample_bytes(n, width, ++seed);
        const uint8_t *in =
            offset == kAgainstGuard ? place_input(bytes, kAgainstGuard) : place_input_after_guard(bytes, offset);
        std::vector<int32_t> want(n + 1, 7), got(n + 1, 7);
        std::vector<uint64_t> want_marks((n + 63) / 64 + 1, ~uint64_t{0}), got_marks = want_marks;
        qc::widen_reference(in, n, width, want.data(), want_marks.data());
        k.widen(in, n, width, got.data(), got_marks.data());
        const std::string what = std::to_string(n) + " samples of " + std::to_string(width) + " bytes";
        ASSERT_EQ(got, want) << what;
        ASSERT_EQ(got_marks, want_marks) << what;
      }
}

} // namespace

void add_meter_families(std::vector<family> &out) {
  out.push_back({"tool_meter_channel_pass", check_channel_pass});
  out.push_back({"tool_meter_true_peak", check_true_peak});
  out.push_back({"tool_meter_widen", check_widen});
}

} // namespace kxkernels

#endif
