// The meters' filters: which kernels a level gives, the K-weighting's
// coefficients (BS.1770's published ones at 48 kHz, the same response at
// every rate) and the true-peak interpolators between the samples. (The
// kernels themselves are held to their references by the kernel harness,
// tests/kernels/meter.cpp.)
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qc/meter_kernels.h"

namespace qc = kxpcm_tool::qc;
using kxenc::kernel_level;

namespace {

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
