// The meter's whole measurements against libebur128's of the same samples
// (tones, pink and white noise, music-like 5.1, at 8 to 192 kHz): integrated
// loudness, maximum momentary and short-term loudness and loudness range
// within 0.01 LU, true and sample peak within 0.01 dB; the same figures
// however the samples are handed over, at every kernel level, with or
// without threads; programmes measured apart; data spans and channels left
// out; the 100 ms series, the times of the maxima, the channels' levels.
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "meter_signals.h"
#include "qc/meter.h"
#include "tool_runner.h"

namespace qc = kxpcm_tool::qc;
using namespace meter_test;

namespace {

// What both meters give for a programme.
struct figures {
  double integrated = 0, range = 0, max_momentary = 0, max_short_term = 0, true_peak_db = 0, sample_peak_db = 0;
  std::vector<double> momentary, short_term; // per 100 ms block, full windows (others NaN)
};

double lufs_or_nan(double v, bool full) { return full ? v : std::nan(""); }

// libebur128 on the programme's channels alone, 100 ms at a time; its
// loudness range from windows every second (its own).
figures reference_of(const std::vector<int32_t> &x, unsigned n, unsigned rate, const std::vector<unsigned> &chans,
                     const std::vector<int> &types) {
  const size_t m = chans.size(), periods = x.size() / n, block = (rate + 5) / 10;
  std::vector<int32_t> mine(periods * m);
  for (size_t p = 0; p < periods; ++p)
    for (size_t k = 0; k < m; ++k) mine[p * m + k] = x[p * n + chans[k]];
  ebur128_state *st =
      ebur128_init(static_cast<unsigned>(m), rate,
                   EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
  for (size_t k = 0; k < m; ++k) ebur128_set_channel(st, static_cast<unsigned>(k), types[k]);
  figures f;
  f.max_momentary = f.max_short_term = -HUGE_VAL;
  for (size_t b = 0; b * block < periods; ++b) {
    const size_t len = std::min(block, periods - b * block);
    ebur128_add_frames_int(st, mine.data() + b * block * m, len);
    double mo = 0, sh = 0;
    ebur128_loudness_momentary(st, &mo);
    ebur128_loudness_shortterm(st, &sh);
    const bool whole = len == block;
    f.momentary.push_back(lufs_or_nan(mo, whole && b >= 3));
    f.short_term.push_back(lufs_or_nan(sh, whole && b >= 29));
    if (whole && b >= 3) f.max_momentary = std::max(f.max_momentary, mo);
    if (whole && b >= 29) f.max_short_term = std::max(f.max_short_term, sh);
  }
  ebur128_loudness_global(st, &f.integrated);
  ebur128_loudness_range(st, &f.range);
  double tp = 0, sp = 0;
  for (size_t k = 0; k < m; ++k) {
    double v = 0;
    ebur128_true_peak(st, static_cast<unsigned>(k), &v);
    tp = std::max(tp, v);
    ebur128_sample_peak(st, static_cast<unsigned>(k), &v);
    sp = std::max(sp, v);
  }
  f.true_peak_db = qc::decibels(tp);
  f.sample_peak_db = qc::decibels(sp);
  ebur128_destroy(&st);
  return f;
}

double weight_of(int type) {
  return type == EBUR128_UNUSED ? 0.0 : type == EBUR128_LEFT_SURROUND || type == EBUR128_RIGHT_SURROUND ? 1.41 : 1.0;
}

qc::programme_spec programme_of(const std::vector<unsigned> &chans, const std::vector<int> &types) {
  qc::programme_spec p;
  p.channels = chans;
  for (int t : types) p.weights.push_back(weight_of(t));
  return p;
}

figures figures_of(const qc::programme_result &r) {
  figures f{r.integrated_lufs,
            r.range_lu,
            r.max_momentary_lufs,
            r.max_short_term_lufs,
            qc::decibels(r.true_peak),
            qc::decibels(r.sample_peak),
            {},
            {}};
  for (const qc::loudness_point &p : r.series) {
    const bool whole = (p.flags & qc::point_flags::short_block) == 0;
    f.momentary.push_back(lufs_or_nan(p.momentary, whole && (p.flags & qc::point_flags::momentary_partial) == 0));
    f.short_term.push_back(lufs_or_nan(p.short_term, whole && (p.flags & qc::point_flags::short_term_partial) == 0));
  }
  return f;
}

qc::meter_result measure(const std::vector<int32_t> &x, qc::meter_options o) {
  qc::meter m(o);
  m.feed(x.data(), x.size() / o.channels);
  return m.finish();
}

void expect_near_figures(const figures &got, const figures &want, double tp_tolerance, const std::string &what) {
  EXPECT_NEAR(got.integrated, want.integrated, 0.01) << what;
  EXPECT_NEAR(got.range, want.range, 0.01) << what;
  EXPECT_NEAR(got.max_momentary, want.max_momentary, 0.01) << what;
  EXPECT_NEAR(got.max_short_term, want.max_short_term, 0.01) << what;
  EXPECT_NEAR(got.true_peak_db, want.true_peak_db, tp_tolerance) << what;
  EXPECT_NEAR(got.sample_peak_db, want.sample_peak_db, 0.01) << what;
  ASSERT_EQ(got.momentary.size(), want.momentary.size()) << what;
  for (size_t b = 0; b < got.momentary.size(); ++b) {
    if (!std::isnan(want.momentary[b]) && want.momentary[b] > -70) {
      EXPECT_NEAR(got.momentary[b], want.momentary[b], 0.01) << what << ", block " << b;
    }
    if (!std::isnan(want.short_term[b]) && want.short_term[b] > -70) {
      EXPECT_NEAR(got.short_term[b], want.short_term[b], 0.01) << what << ", block " << b;
    }
  }
}

struct fixture {
  const char *name;
  unsigned rate;
  std::function<audio(double)> make;
  std::vector<int> types;
};

std::vector<fixture> fixtures() {
  const std::vector<int> stereo = {EBUR128_LEFT, EBUR128_RIGHT};
  const auto noise = [](auto gen, double rate, double seconds, double db, uint32_t seed) {
    audio s;
    for (uint32_t c = 0; c < 2; ++c) {
      s.push_back(gen(static_cast<size_t>(seconds * rate), db, seed + c));
      swell(s.back(), rate, 12, 7);
    }
    return s;
  };
  return {
      {"tone steps at 48 kHz", 48000,
       [](double r) {
         return tone_steps(r, {{-20, 8}, {-30, 6}, {-14, 6.05}});
       },
       stereo},
      {"swelling 997 Hz tone at 44.1 kHz", 44100,
       [](double r) {
         audio s = tone_steps(r, {{-18, 16}}, 997);
         swell(s[0], r, 10, 5);
         s[1] = s[0];
         return s;
       },
       stereo},
      {"pink noise at 48 kHz", 48000, [&](double r) { return noise(pink, r, 20, -22, 11); }, stereo},
      {"pink noise at 44.1 kHz", 44100, [&](double r) { return noise(pink, r, 12, -18, 21); }, stereo},
      {"white noise at 96 kHz", 96000, [&](double r) { return noise(white, r, 12, -24, 31); }, stereo},
      {"white noise at 8 kHz", 8000, [&](double r) { return noise(white, r, 12, -20, 41); }, stereo},
      {"white noise at 176.4 kHz", 176400, [&](double r) { return noise(white, r, 6, -20, 51); }, stereo},
      {"white noise at 192 kHz", 192000, [&](double r) { return noise(white, r, 6, -20, 61); }, stereo},
      {"music-like 5.1 at 48 kHz",
       48000,
       [](double r) { return music_51(r, 20, 5); },
       {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND}},
  };
}

// With libebur128's interpolator the true peak is libebur128's within
// 0.01 dB; with BS.1770's own filter (the default) within 0.2 dB, as the
// two filters' phases sit at other points between the samples.
TEST(MeterAccuracy, AsLibebur128OnTheFixtures) {
  for (const fixture &fx : fixtures()) {
    const audio s = fx.make(fx.rate);
    const std::vector<int32_t> x = interleaved(s);
    const auto n = static_cast<unsigned>(s.size());
    std::vector<unsigned> chans(n);
    for (unsigned c = 0; c < n; ++c) chans[c] = c;
    const figures want = reference_of(x, n, fx.rate, chans, fx.types);
    for (const qc::tp_design d : {qc::tp_design::libebur128, qc::tp_design::bs1770}) {
      qc::meter_options o;
      o.rate = fx.rate;
      o.channels = n;
      o.programmes = {programme_of(chans, fx.types)};
      o.true_peak = d;
      o.range_step = 10;
      const qc::meter_result r = measure(x, o);
      ASSERT_EQ(r.programmes.size(), 1u);
      const bool same_filter = d == qc::tp_design::libebur128 || fx.rate >= 96000;
      expect_near_figures(figures_of(r.programmes[0]), want, same_filter ? 0.01 : 0.2, fx.name);
    }
  }
}

// EBU Tech 3342's range (as libebur128 computes it, from the exact
// values) of short-term loudness values.
double range_of(std::vector<double> st) {
  std::erase_if(st, [](double v) { return std::isnan(v) || !(v >= -70); });
  double mean = 0;
  for (double v : st) mean += std::pow(10.0, (v + 0.691) / 10) / static_cast<double>(st.size());
  const double gate = -0.691 + 10 * std::log10(mean) - 20;
  std::erase_if(st, [&](double v) { return v < gate; });
  std::sort(st.begin(), st.end());
  const auto at = [&](double f) { return st[static_cast<size_t>(static_cast<double>(st.size() - 1) * f + 0.5)]; };
  return at(0.95) - at(0.10);
}

// The loudness range from windows every 100 ms (the default): Tech 3342's
// of the programme's own short-term series, within the 0.01 LU bins.
TEST(MeterAccuracy, RangeFromWindowsEvery100ms) {
  for (const size_t k : {0u, 2u, 8u}) {
    const fixture fx = fixtures()[k];
    const audio s = fx.make(fx.rate);
    const std::vector<int32_t> x = interleaved(s);
    qc::meter_options o;
    o.rate = fx.rate;
    o.channels = static_cast<unsigned>(s.size());
    std::vector<unsigned> chans(s.size());
    for (unsigned c = 0; c < s.size(); ++c) chans[c] = c;
    o.programmes = {programme_of(chans, fx.types)};
    const qc::programme_result r = measure(x, o).programmes[0];
    EXPECT_NEAR(r.range_lu, range_of(figures_of(r).short_term), 0.01) << fx.name;
  }
}

// 5.1 on channels 1-6 and a stereo mix on 7-8 of one stream: each
// programme as libebur128 measures its channels alone.
TEST(Meter, ProgrammesMeasuredApart) {
  audio s = music_51(48000, 12, 9);
  for (uint32_t c = 0; c < 2; ++c) {
    s.push_back(pink(s[0].size(), -16, 70 + c));
    swell(s.back(), 48000, 6, 4);
  }
  const std::vector<int32_t> x = interleaved(s);
  const std::vector<unsigned> main = {0, 1, 2, 3, 4, 5}, mix = {6, 7};
  const std::vector<int> main_types = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                                       EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
  const std::vector<int> mix_types = {EBUR128_LEFT, EBUR128_RIGHT};
  qc::meter_options o;
  o.channels = 8;
  o.range_step = 10;
  o.true_peak = qc::tp_design::libebur128;
  o.programmes = {programme_of(main, main_types), programme_of(mix, mix_types)};
  const qc::meter_result r = measure(x, o);
  ASSERT_EQ(r.programmes.size(), 2u);
  expect_near_figures(figures_of(r.programmes[0]), reference_of(x, 8, 48000, main, main_types), 0.01, "5.1");
  expect_near_figures(figures_of(r.programmes[1]), reference_of(x, 8, 48000, mix, mix_types), 0.01, "stereo");
  EXPECT_GT(std::abs(r.programmes[0].integrated_lufs - r.programmes[1].integrated_lufs), 1.0);
}

// Every figure and point of the series, bit for bit.
void expect_same(const qc::meter_result &a, const qc::meter_result &b, const std::string &what) {
  ASSERT_EQ(a.programmes.size(), b.programmes.size()) << what;
  ASSERT_EQ(a.periods, b.periods) << what;
  for (size_t k = 0; k < a.programmes.size(); ++k) {
    const qc::programme_result &p = a.programmes[k], &q = b.programmes[k];
    EXPECT_EQ(p.integrated_lufs, q.integrated_lufs) << what;
    EXPECT_EQ(p.range_lu, q.range_lu) << what;
    EXPECT_EQ(p.max_momentary_lufs, q.max_momentary_lufs) << what;
    EXPECT_EQ(p.max_short_term_block, q.max_short_term_block) << what;
    EXPECT_EQ(p.true_peak, q.true_peak) << what;
    EXPECT_EQ(p.true_peak_period, q.true_peak_period) << what;
    ASSERT_EQ(p.series.size(), q.series.size()) << what;
    for (size_t i = 0; i < p.series.size(); ++i) {
      ASSERT_EQ(p.series[i].momentary, q.series[i].momentary) << what << ", block " << i;
      ASSERT_EQ(p.series[i].short_term, q.series[i].short_term) << what << ", block " << i;
      ASSERT_EQ(p.series[i].flags, q.series[i].flags) << what << ", block " << i;
    }
  }
  for (size_t c = 0; c < a.channel.size(); ++c) {
    const qc::channel_result &p = a.channel[c], &q = b.channel[c];
    EXPECT_EQ(p.true_peak, q.true_peak) << what;
    EXPECT_EQ(p.true_peak_period, q.true_peak_period) << what;
    EXPECT_EQ(p.sample_peak_period, q.sample_peak_period) << what;
    EXPECT_EQ(p.rms, q.rms) << what;
    EXPECT_EQ(p.dc, q.dc) << what;
    EXPECT_EQ(p.clips, q.clips) << what;
    EXPECT_EQ(p.first_clip_period, q.first_clip_period) << what;
  }
}

// Calls of any length, any kernel level, threads or none: the same
// figures. An odd 10.37 s, so that the last block is short.
TEST(Meter, SameFiguresHoweverFed) {
  audio s = music_51(48000, 10.37, 3);
  s.push_back(white(s[0].size(), -20, 4));
  s.push_back(pink(s[0].size(), -20, 5));
  const std::vector<int32_t> x = interleaved(s);
  qc::meter_options o;
  o.channels = 8;
  o.programmes = {programme_of({0, 1, 2, 3, 4, 5}, {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_UNUSED,
                                                    EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND}),
                  programme_of({6, 7}, {EBUR128_LEFT, EBUR128_RIGHT})};
  o.level = kxenc::kernel_level::reference;
  o.threads = 0;
  const qc::meter_result want = measure(x, o);
  EXPECT_EQ(want.programmes[0].series.back().flags & qc::point_flags::short_block, qc::point_flags::short_block);
  std::mt19937 rng(1);
  for (const int threads : {0, 1, 3})
    for (const kxenc::kernel_level level : {kxenc::kernel_level::scalar, kxenc::kernel_level::best}) {
      o.threads = threads;
      o.level = level;
      qc::meter m(o);
      for (size_t at = 0; at < x.size() / 8;) {
        const size_t take = std::min<size_t>(x.size() / 8 - at, rng() % 3 == 0 ? rng() % 7 + 1 : rng() % 20000);
        m.feed(x.data() + at * 8, take);
        at += take;
      }
      const qc::meter_result &got = m.finish();
      EXPECT_EQ(got.threads, static_cast<unsigned>(threads));
      expect_same(got, want,
                  std::to_string(threads) + " threads, level " + kxenc::kKernelLevelNames[static_cast<int>(got.level)]);
    }
}

// Samples handed over as the reader has them (3 bytes, little-endian) and
// widened into the meter: the same figures as from 32-bit samples, with
// threads and without, in calls of any length, an exclusion lag kept;
// each stretch is shown, in order and before it is measured, as its
// 32-bit samples with the widening's marks.
TEST(Meter, RawSamplesWidenedIntoItsBuffers) {
  audio s = music_51(48000, 6.29, 8);
  s.push_back(white(s[0].size(), -20, 9));
  s.push_back(pink(s[0].size(), -20, 10));
  const std::vector<int32_t> x = interleaved(s);
  std::vector<uint8_t> bytes;
  for (int32_t v : x)
    for (int b = 1; b <= 3; ++b) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
  std::vector<uint64_t> all_marks((x.size() + 63) / 64);
  std::vector<int32_t> widened(x.size());
  qc::widen_reference(bytes.data(), x.size(), 3, widened.data(), all_marks.data());
  ASSERT_EQ(widened, x);
  qc::meter_options o;
  o.channels = 8;
  o.programmes = {programme_of({0, 1}, {EBUR128_LEFT, EBUR128_RIGHT}),
                  programme_of({6, 7}, {EBUR128_LEFT, EBUR128_RIGHT})};
  o.exclusion_lag = 14400;
  o.threads = 0;
  const qc::meter_result want = measure(x, o);
  std::mt19937 rng(3);
  for (const int threads : {0, 2}) {
    o.threads = threads;
    qc::meter m(o);
    size_t shown = 0;
    const auto seen = [&](const int32_t *got, size_t periods, const uint64_t *marks) {
      EXPECT_GE(shown, m.excludable_from());
      for (size_t i = 0; i < periods * 8; ++i) {
        ASSERT_EQ(got[i], x[shown * 8 + i]) << "sample " << shown * 8 + i;
        const size_t k = shown * 8 + i;
        ASSERT_EQ(marks[i / 64] >> (i % 64) & 1, all_marks[k / 64] >> (k % 64) & 1) << "sample " << k;
      }
      shown += periods;
    };
    for (size_t at = 0; at < x.size() / 8;) {
      const size_t take = std::min<size_t>(x.size() / 8 - at, rng() % 9000 + 1);
      m.feed_raw(bytes.data() + at * 24, take, 3, seen);
      at += take;
    }
    EXPECT_EQ(shown, x.size() / 8);
    expect_same(m.finish(), want, std::to_string(threads) + " threads");
  }
}

// A stereo programme on channels 3-4 whose samples turn into data (full
// scale noise) at 3 s: excluded from there, it measures as its first 3 s
// alone; the programme beside it is untouched.
TEST(Meter, DataSpanIsGatedOut) {
  const unsigned rate = 48000;
  audio s = tone_steps(rate, {{-20, 6}});
  for (uint32_t c = 0; c < 2; ++c) {
    std::vector<double> v = pink(3 * rate, -18, 80 + c);
    const std::vector<double> data = white(3 * rate, -3, 90 + c);
    v.insert(v.end(), data.begin(), data.end());
    s.push_back(v);
  }
  const std::vector<int32_t> x = interleaved(s);
  const std::vector<int> stereo = {EBUR128_LEFT, EBUR128_RIGHT};
  qc::meter_options o;
  o.channels = 4;
  o.range_step = 10;
  o.true_peak = qc::tp_design::libebur128;
  o.programmes = {programme_of({0, 1}, stereo), programme_of({2, 3}, stereo)};
  for (const int threads : {0, 2}) {
    o.threads = threads;
    qc::meter m(o);
    // Declared a little after the data began (up to a block late).
    m.feed(x.data(), 3 * rate + 2000);
    EXPECT_TRUE(m.exclude(2, 3 * rate, 6 * rate - 1));
    EXPECT_TRUE(m.exclude(3, 3 * rate, 6 * rate - 1));
    m.feed(x.data() + (3 * rate + 2000) * 4, 3 * rate - 2000);
    const qc::meter_result &r = m.finish();
    const std::vector<int32_t> first(x.begin(), x.begin() + 3 * rate * 4);
    expect_near_figures(figures_of(r.programmes[0]), reference_of(x, 4, rate, {0, 1}, stereo), 0.01, "beside");
    figures got = figures_of(r.programmes[1]);
    got.momentary.resize(30);
    got.short_term.resize(30);
    expect_near_figures(got, reference_of(first, 4, rate, {2, 3}, stereo), 0.01, "before the data");
    EXPECT_EQ(r.programmes[1].series[30].flags & qc::point_flags::momentary_gated_out,
              qc::point_flags::momentary_gated_out);
    EXPECT_EQ(r.programmes[1].gated_out_windows, 30u);
    EXPECT_EQ(r.channel[2].excluded_periods, 3u * rate);
    EXPECT_EQ(r.channel[2].periods, 3u * rate);
  }
}

// An exclusion of blocks measured already: refused for them, kept for the
// rest.
TEST(Meter, LateExclusionIsRefusedForWhatWasMeasured) {
  const std::vector<int32_t> x = interleaved(tone_steps(48000, {{-20, 2}}));
  qc::meter_options o;
  o.threads = 0;
  o.programmes = {programme_of({0, 1}, {EBUR128_LEFT, EBUR128_RIGHT})};
  qc::meter m(o);
  m.feed(x.data(), 14400); // 3 blocks: the first two are measured, the last held
  EXPECT_EQ(m.excludable_from(), 9600u);
  EXPECT_FALSE(m.exclude(0, 0, 95999));
  EXPECT_TRUE(m.exclude(1, 9600, 95999));
  m.feed(x.data() + 2 * 14400, 96000 - 14400);
  const qc::meter_result &r = m.finish();
  EXPECT_EQ(r.channel[0].excluded_periods, 96000u - 9600);
  EXPECT_EQ(r.channel[1].excluded_periods, 96000u - 9600);
  EXPECT_THROW(m.exclude(2, 0, 1), std::invalid_argument);
}

// One channel of a 5.1 excluded throughout: left out of every window, as
// if libebur128 had it unused; its points say so.
TEST(Meter, ExcludedChannelIsLeftOutOfTheWindows) {
  const audio s = music_51(48000, 8, 12);
  const std::vector<int32_t> x = interleaved(s);
  std::vector<int> types = {EBUR128_LEFT,   EBUR128_RIGHT,         EBUR128_CENTER,
                            EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
  const std::vector<unsigned> chans = {0, 1, 2, 3, 4, 5};
  qc::meter_options o;
  o.channels = 6;
  o.range_step = 10;
  o.true_peak = qc::tp_design::libebur128;
  o.programmes = {programme_of(chans, types)};
  qc::meter m(o);
  EXPECT_TRUE(m.exclude(2, 0, x.size() / 6));
  m.feed(x.data(), x.size() / 6);
  const qc::meter_result &r = m.finish();
  types[2] = EBUR128_UNUSED;
  figures want =
      reference_of(x, 6, 48000, {0, 1, 3, 4, 5},
                   {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_UNUSED, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND});
  expect_near_figures(figures_of(r.programmes[0]), want, 0.01, "without C");
  EXPECT_EQ(r.programmes[0].series[10].flags & qc::point_flags::reduced, qc::point_flags::reduced);
  EXPECT_EQ(r.channel[2].periods, 0u);
  EXPECT_EQ(r.channel[2].sample_peak, 0.0);
}

// Where the maxima are: a 1 s burst in a quiet tone, one impulse, two
// clipped samples; the channels' RMS and DC of known signals.
TEST(Meter, TimesOfTheMaximaAndChannelLevels) {
  const unsigned rate = 48000;
  audio s = tone_steps(rate, {{-30, 5}, {-10, 1}, {-30, 4}});
  s.push_back(std::vector<double>(s[0].size(), 0.0));
  s.push_back(std::vector<double>(s[0].size(), 0.25));
  s[2][123457] = 0.9;
  std::vector<int32_t> x = interleaved(s);
  x[7777 * 4 + 1] = 0x7FFFFF00;
  x[9000 * 4 + 1] = INT32_MIN;
  qc::meter_options o;
  o.channels = 4;
  o.programmes = {programme_of({0, 1}, {EBUR128_LEFT, EBUR128_RIGHT})};
  const qc::meter_result r = measure(x, o);
  const qc::programme_result &p = r.programmes[0];
  EXPECT_GE(p.max_momentary_block, 53);
  EXPECT_LE(p.max_momentary_block, 59);
  EXPECT_GE(p.max_short_term_block, 59);
  EXPECT_LE(p.max_short_term_block, 79);
  EXPECT_EQ(r.channel[2].sample_peak_period, 123457);
  EXPECT_NEAR(r.channel[2].true_peak_period, 123457, 1);
  EXPECT_GE(r.channel[2].true_peak, r.channel[2].sample_peak);
  EXPECT_NEAR(r.channel[2].sample_peak, 0.9, 1e-6);
  EXPECT_EQ(r.channel[1].clips, 2u);
  EXPECT_EQ(r.channel[1].first_clip_period, 7777);
  EXPECT_EQ(r.channel[1].sample_peak, 1.0);
  EXPECT_EQ(r.channel[1].sample_peak_period, 9000);
  EXPECT_NEAR(r.channel[3].rms, 0.25, 1e-6);
  EXPECT_NEAR(r.channel[3].dc, 0.25, 1e-6);
  EXPECT_NEAR(r.channel[0].dc, 0.0, 1e-5);
  EXPECT_EQ(r.channel[0].clips, 0u);
  EXPECT_EQ(p.series.size(), r.blocks);
  EXPECT_EQ(r.blocks, 100u);
  for (size_t b = 0; b < 30; ++b) {
    EXPECT_EQ((p.series[b].flags & qc::point_flags::momentary_partial) != 0, b < 3) << b;
    EXPECT_EQ((p.series[b].flags & qc::point_flags::short_term_partial) != 0, b < 29) << b;
  }
}

// 16-bit samples clip at their own full scale; the channel series holds
// each block's range.
TEST(Meter, ClipLevelOfTheWidthAndChannelSeries) {
  std::vector<int32_t> x(9600, 0);
  x[100] = 0x7FFF0000;
  x[5000] = 0x7FFE0000;
  qc::meter_options o;
  o.channels = 1;
  o.bits = 16;
  o.channel_series = true;
  const qc::meter_result r = measure(x, o);
  EXPECT_EQ(r.channel[0].clips, 1u);
  ASSERT_EQ(r.channel[0].series.size(), 2u);
  EXPECT_FLOAT_EQ(r.channel[0].series[1].hi, 0x7FFE0000 / 2147483648.0f);
  EXPECT_FLOAT_EQ(r.channel[0].series[1].lo, 0.0f);
}

TEST(Meter, RefusesWhatItCannotMeasure) {
  const auto with = [](auto change) {
    qc::meter_options o;
    change(o);
    return [o] { qc::meter m(o); };
  };
  EXPECT_THROW(with([](qc::meter_options &o) { o.rate = 7999; })(), std::invalid_argument);
  EXPECT_THROW(with([](qc::meter_options &o) { o.rate = 384001; })(), std::invalid_argument);
  EXPECT_THROW(with([](qc::meter_options &o) { o.channels = 0; })(), std::invalid_argument);
  EXPECT_THROW(with([](qc::meter_options &o) { o.channels = 65; })(), std::invalid_argument);
  EXPECT_THROW(with([](qc::meter_options &o) { o.programmes = {{"", {2}, {}}}; })(), std::invalid_argument);
  EXPECT_THROW(with([](qc::meter_options &o) { o.programmes = {{"", {0, 1}, {1}}}; })(), std::invalid_argument);
  EXPECT_THROW(with([](qc::meter_options &o) { o.programmes = {{"", {0}, {-1}}}; })(), std::invalid_argument);
  EXPECT_THROW(with([](qc::meter_options &o) { o.programmes = {{"", {}, {}}}; })(), std::invalid_argument);
  EXPECT_NO_THROW(with([](qc::meter_options &o) { o.rate = 8000; })());
  // Nothing fed: no loudness, no peak.
  qc::meter m(qc::meter_options{});
  const qc::meter_result &r = m.finish();
  EXPECT_EQ(r.blocks, 0u);
  EXPECT_EQ(r.channel[0].sample_peak, 0.0);
}

// The threads that pay, from the CPUs the process may use: none on one.
TEST(MeterThreads, CountFromTheAffinityMask) {
  EXPECT_EQ(qc::meter_threads_for(8, 48000, 1), 0u);
  EXPECT_EQ(qc::meter_threads_for(2, 48000, 2), 1u);
  EXPECT_EQ(qc::meter_threads_for(64, 48000, 16), 8u);
  EXPECT_EQ(qc::meter_threads_for(64, 96000, 4), 3u);
  cpu_set_t all, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(qc::affinity_cpus(), static_cast<unsigned>(CPU_COUNT(&all)));
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(qc::affinity_cpus(), 1u);
  qc::meter m(qc::meter_options{});
  EXPECT_EQ(m.threads(), 0u);
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// Threads that cannot be made: measured in the caller's thread, the same
// figures, and a note that names the cause and the limit. The user's
// process limit is set to 1 in a child process (as the unprivileged user
// where the tests run as root, whom the limit does not hold).
TEST(MeterThreads, FallBackWhenThreadsCannotBeMade) {
  if (const std::string why = kxpcm_test::unprivileged_unavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::vector<int32_t> x = interleaved(tone_steps(48000, {{-20, 4}}));
  qc::meter_options o;
  o.programmes = {programme_of({0, 1}, {EBUR128_LEFT, EBUR128_RIGHT})};
  o.threads = 0;
  const qc::meter_result want = measure(x, o);
  const auto limited = [&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kxpcm_test::unprivileged_gid()) != 0 ||
                           setuid(kxpcm_test::unprivileged_uid()) != 0))
      return 3;
    const rlimit one{1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) return 4;
    o.threads = 2;
    qc::meter m(o);
    std::fprintf(stderr, "%u threads: %s\n", m.threads(), m.thread_note().c_str());
    m.feed(x.data(), x.size() / 2);
    expect_same(m.finish(), want, "fallen back");
    return testing::Test::HasFailure() ? 5 : 0;
  };
  EXPECT_EXIT(std::_Exit(limited()), testing::ExitedWithCode(0),
              "0 threads: 2 of 2 measuring threads could not be started \\(Resource temporarily unavailable: at "
              "most 1 processes and threads for this user \\(ulimit -u\\)\\); measured in the reading thread");
}

} // namespace
