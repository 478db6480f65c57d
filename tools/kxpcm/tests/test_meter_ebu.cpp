// The EBU's test signals that a test can make, each within its published
// tolerance: EBU Tech 3341's loudness cases 1 to 6 (±0.1 LU) and true-peak
// cases 15 to 19 (+0.2/-0.4 dB), EBU Tech 3342's loudness range cases 1
// to 4 (±1 LU). The cases built from programme material are not made here.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "meter_signals.h"
#include "qc/meter.h"

namespace qc = kxpcm_tool::qc;
using namespace meter_test;

namespace {

constexpr unsigned kRate = 48000;

qc::meter_result measure(const audio &s, const std::vector<double> &weights, qc::tp_design design) {
  qc::meter_options o;
  o.rate = kRate;
  o.channels = static_cast<unsigned>(s.size());
  qc::programme_spec p;
  for (unsigned c = 0; c < s.size(); ++c) p.channels.push_back(c);
  p.weights = weights;
  o.programmes = {p};
  o.true_peak = design;
  const std::vector<int32_t> x = interleaved(s);
  qc::meter m(o);
  m.feed(x.data(), x.size() / s.size());
  return m.finish();
}

struct loudness_case {
  int number;
  std::vector<std::pair<double, double>> steps; // dBFS, seconds of a stereo 1 kHz sine
  bool steady;                                  // momentary and short-term too
};

TEST(EbuTech3341, LoudnessCases1To5) {
  const loudness_case cases[] = {
      {1, {{-23, 20}}, true},
      {2, {{-33, 20}}, true},
      {3, {{-36, 10}, {-23, 60}, {-36, 10}}, false},
      {4, {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, false},
      {5, {{-26, 20}, {-20, 20.1}, {-26, 20}}, false},
  };
  for (const loudness_case &c : cases) {
    audio s(2);
    for (const auto &[db, seconds] : c.steps) sine(s[0], kRate, 1000, db, seconds);
    s[1] = s[0];
    const double want = c.number == 2 ? -33.0 : -23.0;
    const qc::programme_result r = measure(s, {}, qc::tp_design::bs1770).programmes[0];
    EXPECT_NEAR(r.integrated_lufs, want, 0.1) << "case " << c.number;
    if (c.steady) {
      EXPECT_NEAR(r.max_momentary_lufs, want, 0.1) << "case " << c.number;
      EXPECT_NEAR(r.max_short_term_lufs, want, 0.1) << "case " << c.number;
    }
  }
}

// Case 6: 5.0 channels, the surrounds weighted 1.41.
TEST(EbuTech3341, LoudnessCase6SurroundWeights) {
  audio s(5);
  const double levels[] = {-28, -28, -24, -30, -30};
  for (unsigned c = 0; c < 5; ++c) sine(s[c], kRate, 1000, levels[c], 20);
  const qc::programme_result r = measure(s, {1, 1, 1, 1.41, 1.41}, qc::tp_design::bs1770).programmes[0];
  EXPECT_NEAR(r.integrated_lufs, -23.0, 0.1);
}

struct peak_case {
  int number;
  double hz, amplitude, phase_degrees, want_dbtp;
};

// Stereo sines at a quarter, sixth and eighth of the rate whose samples
// miss their peaks, with BS.1770's interpolator and libebur128's. Each
// fades in over 10 ms: the peak asked for is the steady sine's, not the
// ringing of a step from silence.
TEST(EbuTech3341, TruePeakCases15To19) {
  const peak_case cases[] = {
      {15, kRate / 4.0, 0.5, 0, -6.0},    {16, kRate / 4.0, 0.5, 45, -6.0},  {17, kRate / 6.0, 0.5, 60, -6.0},
      {18, kRate / 8.0, 0.5, 67.5, -6.0}, {19, kRate / 4.0, 1.41, 45, +3.0},
  };
  for (const qc::tp_design design : {qc::tp_design::bs1770, qc::tp_design::libebur128})
    for (const peak_case &c : cases) {
      audio s(2);
      sine(s[0], kRate, c.hz, 20 * std::log10(c.amplitude), 2, c.phase_degrees);
      for (size_t i = 0; i < kRate / 100; ++i) s[0][i] *= 0.5 - 0.5 * std::cos(std::numbers::pi * i / (kRate / 100));
      s[1] = s[0];
      const qc::meter_result r = measure(s, {}, design);
      const double got = qc::decibels(r.programmes[0].true_peak);
      const std::string what = "case " + std::to_string(c.number) +
                               (design == qc::tp_design::bs1770 ? ", BS.1770's filter" : ", libebur128's filter");
      EXPECT_LE(got, c.want_dbtp + 0.2) << what;
      EXPECT_GE(got, c.want_dbtp - 0.4) << what;
      EXPECT_EQ(r.channel[0].true_peak, r.channel[1].true_peak) << what;
    }
}

TEST(EbuTech3342, LoudnessRangeCases1To4) {
  const struct {
    int number;
    std::vector<std::pair<double, double>> steps;
    double want;
  } cases[] = {
      {1, {{-20, 20}, {-30, 20}}, 10},
      {2, {{-20, 20}, {-15, 20}}, 5},
      {3, {{-40, 20}, {-20, 20}}, 20},
      {4, {{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}}, 15},
  };
  for (const auto &c : cases) {
    audio s(2);
    for (const auto &[db, seconds] : c.steps) sine(s[0], kRate, 1000, db, seconds);
    s[1] = s[0];
    EXPECT_NEAR(measure(s, {}, qc::tp_design::bs1770).programmes[0].range_lu, c.want, 1.0) << "case " << c.number;
  }
}

} // namespace
