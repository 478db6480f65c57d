// The meter kernels at every level against their references, bit for bit:
// the channel pass (K-weighting, sums of squares, levels, clips) and the
// true-peak interpolator over 1 to 16 channels (and 24, 33, 64), odd
// lengths, samples ending against a guard page and starting after one at
// several alignments, state carried across calls. A level the CPU lacks is
// a skipped case. Then the K-weighting's coefficients: BS.1770's published
// ones at 48 kHz and the same response at every rate.
#include <complex>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "guarded.h"
#include "qc/meter_kernels.h"

namespace qc = kxpcm_tool::qc;
using kxenc::kernel_level;

namespace {

constexpr kernel_level kLevels[] = {kernel_level::scalar, kernel_level::ssse3, kernel_level::avx2,
                                    kernel_level::avx512};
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

const char *name_of(kernel_level l) { return kxenc::kKernelLevelNames[static_cast<int>(l)]; }

class MeterKernels : public ::testing::TestWithParam<kernel_level> {
protected:
  void SetUp() override {
    if (kxenc::cpu_kernel_level() < GetParam()) GTEST_SKIP() << "this CPU has no " << name_of(GetParam());
    kernels_ = qc::meter_kernels_for(GetParam());
    ASSERT_EQ(kernels_.level, GetParam());
  }
  qc::meter_kernels kernels_;
};

// Where the samples sit: ending at a guard page, or starting right after
// one at `offset` samples.
struct placement {
  bool at_end;
  size_t offset;
};
constexpr placement kPlacements[] = {{true, 0}, {false, 0}, {false, 1}, {false, 3}, {false, 5}};

int32_t *place(kxpcm_test::guarded &g, const placement &p, size_t count) {
  if (p.at_end) return reinterpret_cast<int32_t *>(g.end()) - count;
  return reinterpret_cast<int32_t *>(g.begin()) + p.offset;
}

// Each case in two calls (state and sums carried), on channels
// [first, first + count) of n.
void channel_pass_case(const qc::meter_kernels &k, unsigned n, size_t first, size_t count, size_t periods,
                       const placement &where, uint32_t seed) {
  const std::vector<int32_t> in = samples(periods * n, seed);
  kxpcm_test::guarded g(in.size() * 4 + 64);
  int32_t *x = place(g, where, in.size());
  if (!in.empty()) std::memcpy(x, in.data(), in.size() * 4);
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

TEST_P(MeterKernels, ChannelPassAsTheReference) {
  uint32_t seed = 1;
  for (unsigned n : kChannelCounts)
    for (size_t periods : {0, 1, 2, 3, 7, 17, 100, 1001})
      for (const placement &where : kPlacements) {
        channel_pass_case(kernels_, n, 0, n, periods, where, ++seed);
        if (n > 2) channel_pass_case(kernels_, n, 1, n - 2, periods, where, ++seed);
      }
}

// A burst, then silence block after block: the state decays to exactly 0
// at the same call in every version (no subnormal numbers on the way).
TEST_P(MeterKernels, ChannelPassSilenceEndsInZeroState) {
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
    kernels_.channel_pass(x.data() + b * block * n, block, n, 0, n, f, clip, s_vec, a);
    ASSERT_EQ(std::memcmp(&s_ref, &s_vec, sizeof s_ref), 0) << "block " << b;
  }
  for (unsigned c = 0; c < n; ++c) {
    EXPECT_EQ(s_vec.y1[c], 0.0);
    EXPECT_EQ(s_vec.z1[c], 0.0);
    EXPECT_EQ(s_vec.z2[c], 0.0);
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
  kxpcm_test::guarded g(in.size() * 4 + 64);
  int32_t *base = place(g, where, in.size());
  std::memcpy(base, in.data(), in.size() * 4);
  const int32_t *x = base + history;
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

TEST_P(MeterKernels, TruePeakAsTheReference) {
  uint32_t seed = 100;
  for (const tp_case &t : kFilters) {
    const qc::tp_filter f = qc::true_peak_filter(t.rate, t.design);
    ASSERT_EQ(f.phases, t.phases);
    ASSERT_EQ(f.taps, t.taps);
    for (unsigned n : kChannelCounts)
      for (size_t periods : {1, 2, 3, 5, 17, 100, 1001})
        for (const placement &where : kPlacements) true_peak_case(kernels_, f, n, periods, where, ++seed);
    // Past the vector kernels' stretch of converted samples.
    for (unsigned n : {1u, 2u, 3u, 7u}) true_peak_case(kernels_, f, n, 20011 / n, kPlacements[0], ++seed);
  }
}

// Equal maxima in several lanes of one channel: the first period is kept.
TEST_P(MeterKernels, TruePeakKeepsTheFirstPeriodOfEqualMaxima) {
  const qc::tp_filter f = qc::true_peak_filter(48000);
  for (unsigned n : {1u, 2u, 3u, 8u, 20u}) {
    std::vector<int32_t> x((11 + 200) * n, 0);
    for (size_t p : {40, 41, 97, 150})
      for (unsigned c = 0; c < n; ++c) x[(11 + p) * n + c] = 1 << 24;
    qc::tp_sums ref, vec;
    ref.clear();
    vec.clear();
    qc::true_peak_reference(x.data() + 11 * n, 200, n, f, ref);
    kernels_.true_peak(x.data() + 11 * n, 200, n, f, vec);
    for (unsigned c = 0; c < n; ++c) {
      EXPECT_EQ(vec.peak[c], ref.peak[c]);
      EXPECT_EQ(vec.at[c], ref.at[c]) << n << " channels, channel " << c;
      EXPECT_GE(ref.at[c], 40);
      EXPECT_LE(ref.at[c], 40 + 12);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, MeterKernels, ::testing::ValuesIn(kLevels),
                         [](const ::testing::TestParamInfo<kernel_level> &i) { return std::string(name_of(i.param)); });

TEST(MeterKernelChoice, ReferenceAndCpuLevel) {
  EXPECT_EQ(qc::meter_kernels_for(kernel_level::reference).level, kernel_level::reference);
  EXPECT_EQ(qc::meter_kernels_for(kernel_level::scalar).level, kernel_level::scalar);
  EXPECT_EQ(qc::meter_kernels_for(kernel_level::best).level, kxenc::cpu_kernel_level());
}

// ------------------------------------------------------------ coefficients

double gain_db(const qc::biquad &q, double hz, double rate) {
  const std::complex<double> z = std::polar(1.0, -2 * std::numbers::pi * hz / rate);
  const std::complex<double> h = (q.b0 + q.b1 * z + q.b2 * z * z) / (1.0 + q.a1 * z + q.a2 * z * z);
  return 20 * std::log10(std::abs(h));
}

double k_gain_db(const qc::k_filter &f, double hz, double rate) {
  return gain_db(f.shelf, hz, rate) + gain_db(f.highpass, hz, rate);
}

TEST(KWeighting, PublishedCoefficientsAt48kHz) {
  const qc::k_filter f = qc::k_weighting(48000);
  EXPECT_NEAR(f.shelf.b0, 1.53512485958697, 1e-12);
  EXPECT_NEAR(f.shelf.b1, -2.69169618940638, 1e-12);
  EXPECT_NEAR(f.shelf.b2, 1.19839281085285, 1e-12);
  EXPECT_NEAR(f.shelf.a1, -1.69065929318241, 1e-12);
  EXPECT_NEAR(f.shelf.a2, 0.73248077421585, 1e-12);
  EXPECT_EQ(f.highpass.b0, 1.0);
  EXPECT_EQ(f.highpass.b1, -2.0);
  EXPECT_EQ(f.highpass.b2, 1.0);
  EXPECT_NEAR(f.highpass.a1, -1.99004745483398, 1e-12);
  EXPECT_NEAR(f.highpass.a2, 0.99007225036621, 1e-12);
  // 997 Hz: the +0.691 dB that BS.1770's -0.691 takes back.
  EXPECT_NEAR(k_gain_db(f, 997, 48000), 0.691, 0.001);
}

// Near the same curve at every rate the meter takes, up to an eighth of
// the rate. The derivation (libebur128's) moves the shelf's level a little
// with the rate: by up to 0.05 dB from 32 kHz up, 0.25 dB at 8 kHz.
TEST(KWeighting, NearTheSameResponseAtEveryRate) {
  const qc::k_filter at48 = qc::k_weighting(48000);
  for (double rate : {8000.0, 11025.0, 16000.0, 22050.0, 32000.0, 44100.0, 88200.0, 96000.0, 176400.0, 192000.0,
                      352800.0, 384000.0}) {
    const qc::k_filter f = qc::k_weighting(rate);
    const double tolerance = rate >= 32000 ? 0.05 : 0.25;
    for (double hz : {20.0, 38.0, 100.0, 500.0, 997.0, 1682.0, 3000.0, 6000.0})
      if (hz <= rate / 8) {
        EXPECT_NEAR(k_gain_db(f, hz, rate), k_gain_db(at48, hz, 48000), tolerance) << hz << " Hz at " << rate;
      }
    EXPECT_NEAR(k_gain_db(f, 997, rate), 0.691, 0.05) << rate;
  }
}

// The interpolators reproduce a band-limited signal between the samples:
// each phase of a 1 kHz sine near the sine at its position (BS.1770's
// phases differ in gain by up to 3 %).
TEST(TruePeakFilter, PhasesInterpolateASine) {
  for (const tp_case &t : kFilters) {
    const qc::tp_filter f = qc::true_peak_filter(t.rate, t.design);
    const unsigned factor = f.phases == 4 ? 4 : f.phases + 1;
    const double hz = 1000, w = 2 * std::numbers::pi * hz / t.rate;
    for (unsigned k = 0; k < f.phases; ++k) {
      double y = 0;
      const double p = 100; // the newest sample's period
      for (unsigned j = 0; j < f.taps; ++j) y += f.c[k][j] * std::sin(w * (p - j));
      // BS.1770's phases sit at (2k + 1) / 8 of a period, libebur128's at (k + 1) / factor.
      const double offset = t.design == qc::tp_design::bs1770 && f.phases == 4 ? (2.0 * k + 1) / 8 : (k + 1.0) / factor;
      const double at = p - f.delay + offset;
      EXPECT_NEAR(y, std::sin(w * at), 0.03) << "phase " << k << " at " << t.rate;
    }
  }
}

} // namespace
