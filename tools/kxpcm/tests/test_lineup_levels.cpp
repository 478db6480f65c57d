// The line-up signals measured: each channel's sample peak and RMS by the qc
// meter and by FFmpeg's astats on a WAV of the same samples, within 0.01 dB
// of what was asked (a sine's RMS is its peak less 3.01 dB, less what its
// breaks leave out); the loudness by the meter and by FFmpeg's ebur128; the
// timing of the stereo line-up's breaks and of the identification's
// bursts; pink noise's spectrum; and the lead-in and the mix, sample for
// sample.
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <ostream>

#include <gtest/gtest.h>
#include <sndfile.h>

#include "media/lineup.h"
#include "qc/meter.h"
#include "support/error.h"
#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using namespace kxpcm_tool;
using namespace kxpcm_tool::lineup;

plan make_plan(const std::vector<const char *> &tones, unsigned channels, uint32_t rate,
               const std::vector<bool> &lfe = {}) {
  std::vector<request> rs;
  for (const char *t : tones) {
    parsed_request p = parse_tone(t);
    EXPECT_TRUE(p.value) << p.error;
    if (p.value) rs.push_back(*p.value);
  }
  plan p = resolve(rs, channels, rate, lfe);
  EXPECT_EQ(p.error, "");
  return p;
}

// All of a source's int32 samples, read in pieces of `piece` periods (so
// that the signals' edges fall inside and across reads).
std::vector<int32_t> read_all(audio_source &s, size_t piece = 1000) {
  std::vector<int32_t> out;
  std::vector<int32_t> buf(piece * s.channels());
  for (size_t n; (n = s.read(buf.data(), piece)) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + n * s.channels());
  return out;
}
std::vector<double> read_all_double(audio_source &s, size_t piece = 777) {
  std::vector<double> out;
  std::vector<double> buf(piece * s.channels());
  for (size_t n; (n = s.read(buf.data(), piece)) > 0;)
    out.insert(out.end(), buf.begin(), buf.begin() + n * s.channels());
  return out;
}

std::vector<int32_t> render(const plan &p, uint32_t rate, double seconds) {
  auto src = make_source(p, rate, std::llround(seconds * rate), {});
  EXPECT_EQ(src->rate(), rate);
  EXPECT_EQ(src->channels(), p.channels.size());
  EXPECT_FALSE(src->floating());
  return read_all(*src);
}

qc::meter_result measure(const std::vector<int32_t> &x, uint32_t rate, unsigned channels,
                         const std::vector<double> &weights = {}) {
  qc::meter_options o;
  o.rate = rate;
  o.channels = channels;
  o.bits = 24;
  o.threads = 0;
  qc::programme_spec all{"all", {}, weights};
  for (unsigned c = 0; c < channels; ++c) all.channels.push_back(c);
  o.programmes.push_back(all);
  qc::meter m(o);
  m.feed(x.data(), x.size() / channels);
  return m.finish();
}

void write_wav32(const std::string &path, uint32_t rate, unsigned channels, const std::vector<int32_t> &x) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = static_cast<int>(channels);
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
  SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(sf_writef_int(f, x.data(), static_cast<sf_count_t>(x.size() / channels)),
            static_cast<sf_count_t>(x.size() / channels));
  sf_close(f);
}

struct level {
  double peak = NAN, rms = NAN; // dB; a NAN peak: silent, an infinite one: not asked (noise)
};

// FFmpeg's astats of each channel: "Peak level dB" and "RMS level dB".
std::vector<level> ffmpeg_astats(const std::string &path) {
  const std::string out = capture_text(
      "ffmpeg -nostdin -hide_banner -nostats -i '" + path + "' -af astats=measure_overall=none -f null -", true);
  std::vector<level> ls;
  for (size_t at = out.find("Channel: "); at != std::string::npos; at = out.find("Channel: ", at + 1)) {
    level l;
    const auto figure = [&](const char *key) {
      const size_t k = out.find(key, at);
      return k == std::string::npos ? NAN : std::strtod(out.c_str() + k + std::strlen(key), nullptr);
    };
    l.peak = figure("Peak level dB: ");
    l.rms = figure("RMS level dB: ");
    ls.push_back(l);
  }
  return ls;
}

// FFmpeg's ebur128: the integrated loudness (to 0.1 LU) and the sample peak.
std::pair<double, double> ffmpeg_ebur128(const std::string &path) {
  const std::string out =
      capture_text("ffmpeg -nostdin -hide_banner -nostats -i '" + path + "' -af ebur128=peak=sample -f null -", true);
  const size_t at = out.find("Summary:");
  if (at == std::string::npos) return {NAN, NAN};
  const auto figure = [&](const char *key) {
    const size_t k = out.find(key, at);
    return k == std::string::npos ? NAN : std::strtod(out.c_str() + k + std::strlen(key), nullptr);
  };
  return {figure("I:"), figure("Peak:")};
}

double db(double linear) { return 20 * std::log10(linear); }
// A sine at `peak` dBFS sounding `on` of the time: its RMS.
double sine_rms(double peak, double on = 1) { return peak - 10 * std::log10(2.0) + 10 * std::log10(on); }

struct level_case {
  const char *name;
  std::vector<const char *> tones;
  unsigned channels;
  uint32_t rate;
  double seconds;
  std::vector<bool> lfe;
  std::vector<level> want; // per channel; NAN peak: silent
};

// 5.1's identification: channel k sounds k + 1 units of its turn and the
// 12 of the end, of a 70-unit sequence.
std::vector<level> ident_51() {
  std::vector<level> w;
  for (unsigned k = 0; k < 6; ++k) w.push_back({-18, sine_rms(-18, (k + 13) / 70.0)});
  return w;
}

const std::vector<bool> kLfe51 = {false, false, false, true, false, false};

void PrintTo(const level_case &c, std::ostream *os) { *os << c.name; }

class LineupLevels : public tool_test, public ::testing::WithParamInterface<level_case> {};
class LineupLevelsLoudness : public tool_test {};

TEST_P(LineupLevels, OursAndFfmpegWithinAHundredthOfADecibel) {
  const level_case &c = GetParam();
  const plan p = make_plan(c.tones, c.channels, c.rate, c.lfe);
  const std::vector<int32_t> x = render(p, c.rate, c.seconds);
  ASSERT_EQ(x.size(), static_cast<size_t>(std::llround(c.seconds * c.rate)) * c.channels);
  const qc::meter_result m = measure(x, c.rate, c.channels);
  const std::string wav = path("lineup.wav");
  write_wav32(wav, c.rate, c.channels, x);
  const bool ffmpeg = have_program("ffmpeg");
  const std::vector<level> theirs = ffmpeg ? ffmpeg_astats(wav) : std::vector<level>{};
  if (ffmpeg) {
    ASSERT_EQ(theirs.size(), c.channels);
  }
  for (unsigned ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch + 1));
    const level &w = c.want[ch];
    if (std::isnan(w.peak)) {
      EXPECT_EQ(m.channel[ch].sample_peak, 0);
      if (ffmpeg) {
        EXPECT_FALSE(std::isfinite(theirs[ch].peak)) << theirs[ch].peak;
      }
      continue;
    }
    const bool peak_asked = std::isfinite(w.peak);
    // Noise's peak is not asked for: FFmpeg's is held to the meter's.
    const double peak = peak_asked ? w.peak : db(m.channel[ch].sample_peak);
    EXPECT_NEAR(db(m.channel[ch].sample_peak), peak, 0.01);
    EXPECT_LE(m.channel[ch].sample_peak, 1.0) << "-2^31 is full scale";
    EXPECT_NEAR(db(m.channel[ch].rms), w.rms, 0.01);
    if (!ffmpeg) continue;
    EXPECT_NEAR(theirs[ch].peak, peak, 0.01);
    EXPECT_NEAR(theirs[ch].rms, w.rms, 0.01);
  }
  if (!ffmpeg) GTEST_SKIP() << "ffmpeg is not on the PATH: the meter alone measured";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, LineupLevels,
    ::testing::Values(
        level_case{"sine_1k_stereo_48k", {"1000@-18"}, 2, 48000, 10, {}, {{-18, sine_rms(-18)}, {-18, sine_rms(-18)}}},
        level_case{"sine_997_mono_44k1", {"997@-20"}, 1, 44100, 3, {}, {{-20, sine_rms(-20)}}},
        level_case{"sine_997_5_half_hertz", {"997.5@-20"}, 1, 48000, 4, {}, {{-20, sine_rms(-20)}}},
        // Five samples a cycle: the crest is reached only because the sine
        // starts where one of its phases is the crest.
        level_case{"sine_fifth_of_the_rate", {"9600@-12"}, 1, 48000, 1, {}, {{-12, sine_rms(-12)}}},
        level_case{"sine_per_channel_96k",
                   {"1000@-20:1-2", "10000@-6:3", "60@-30:4"},
                   4,
                   96000,
                   2,
                   {},
                   {{-20, sine_rms(-20)}, {-20, sine_rms(-20)}, {-6, sine_rms(-6)}, {-30, sine_rms(-30)}}},
        level_case{"sine_full_scale", {"1000@0"}, 1, 48000, 1, {}, {{0, sine_rms(0)}}},
        level_case{"sine_lfe_silent_51",
                   {"1000@-18"},
                   6,
                   48000,
                   2,
                   kLfe51,
                   {{-18, sine_rms(-18)},
                    {-18, sine_rms(-18)},
                    {-18, sine_rms(-18)},
                    {NAN, NAN},
                    {-18, sine_rms(-18)},
                    {-18, sine_rms(-18)}}},
        level_case{
            "ebu_stereo_48k", {"ebu"}, 2, 48000, 30, {}, {{-18, sine_rms(-18, 11 / 12.0)}, {-18, sine_rms(-18)}}},
        level_case{"ebu_stereo_44k1_at_20",
                   {"ebu@-20"},
                   2,
                   44100,
                   9,
                   {},
                   {{-20, sine_rms(-20, 11 / 12.0)}, {-20, sine_rms(-20)}}},
        level_case{"ident_51", {"ident"}, 6, 48000, 17.5, kLfe51, ident_51()},
        level_case{"pink_stereo_48k", {"pink@-20"}, 2, 48000, 10, {}, {{INFINITY, -20}, {INFINITY, -20}}},
        level_case{"pink_mono_44k1_odd_length", {"pink@-30"}, 1, 44100, 7.3, {}, {{INFINITY, -30}}},
        level_case{"silence", {"silence"}, 3, 48000, 1, {}, {{NAN, NAN}, {NAN, NAN}, {NAN, NAN}}}),
    [](const auto &info) { return std::string(info.param.name); });

// Pink noise's peaks are not asked for: over one period each channel's
// stands at the crest the generator states for its rate.
TEST(LineupPink, PeaksStandAtTheStatedCrest) {
  for (uint32_t rate : {44100u, 48000u}) {
    const plan p = make_plan({"pink@-30"}, 2, rate);
    const std::vector<int32_t> x = render(p, rate, static_cast<double>(pink_period(rate)) / rate);
    const qc::meter_result m = measure(x, rate, 2);
    for (unsigned ch = 0; ch < 2; ++ch) {
      EXPECT_NEAR(db(m.channel[ch].sample_peak), -30 + pink_crest_db(rate), 0.01) << rate;
      EXPECT_NEAR(db(m.channel[ch].rms), -30, 0.01);
    }
  }
}

// The loudness of the stereo line-up and of pink noise: the meter's
// integrated loudness and FFmpeg's ebur128 (which states a tenth of an
// LU), and ebur128's sample peak.
TEST_F(LineupLevelsLoudness, MeterAndFfmpegAgree) {
  if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not on the PATH";
  for (const char *tone : {"ebu", "pink@-23", "1000@-18"}) {
    SCOPED_TRACE(tone);
    const std::vector<int32_t> x = render(make_plan({tone}, 2, 48000), 48000, 12);
    const qc::meter_result m = measure(x, 48000, 2);
    write_wav32(path("l.wav"), 48000, 2, x);
    const auto [integrated, peak] = ffmpeg_ebur128(path("l.wav"));
    EXPECT_NEAR(integrated, m.programmes[0].integrated_lufs, 0.051);
    EXPECT_NEAR(peak, db(m.programmes[0].sample_peak), 0.051);
  }
}

// Runs of a channel: [first, end) periods that sound, gaps of at least
// `gap` silent periods between them (a sine passes through 0 within a run).
std::vector<std::pair<size_t, size_t>> runs(const std::vector<int32_t> &x, unsigned channels, unsigned ch, size_t gap) {
  std::vector<std::pair<size_t, size_t>> r;
  const size_t n = x.size() / channels;
  size_t last = 0;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    if (x[i * channels + ch] == 0) continue;
    if (!any || i - last > gap) r.emplace_back(i, i + 1);
    r.back().second = i + 1;
    last = i;
    any = true;
  }
  return r;
}

TEST(LineupTiming, EbuLeftBreaksAtTheEndOfEveryThreeSeconds) {
  const uint32_t rate = 48000;
  const plan p = make_plan({"ebu"}, 2, rate);
  auto src = make_source(p, rate, 9 * rate, {});
  const std::vector<int32_t> x = read_all(*src, 1);
  EXPECT_EQ(x, render(p, rate, 9)) << "the same samples however the source is read";
  const cadence c = cadence_of(rate, 0);
  EXPECT_EQ(c.ebu_cycle, 3u * rate);
  EXPECT_EQ(c.ebu_break, rate / 4);
  const auto left = runs(x, 2, 0, 100), right = runs(x, 2, 1, 100);
  ASSERT_EQ(left.size(), 3u);
  for (size_t k = 0; k < 3; ++k) {
    // Each run ends where the tone's last half cycle before the break
    // ends; the break itself is silent.
    EXPECT_EQ(left[k].first, k * c.ebu_cycle + 1) << "phase 0 at the start: the first sample is 0";
    EXPECT_GE(left[k].second, (k + 1) * c.ebu_cycle - c.ebu_break - 24);
    EXPECT_LE(left[k].second, (k + 1) * c.ebu_cycle - c.ebu_break);
  }
  ASSERT_EQ(right.size(), 1u);
  EXPECT_EQ(right[0].first, 1u);
  EXPECT_EQ(right[0].second, x.size() / 2);
}

TEST(LineupTiming, IdentificationCountsEachChannel) {
  const uint32_t rate = 8000;
  const plan p = make_plan({"ident"}, 6, rate, kLfe51);
  const cadence c = cadence_of(rate, 6);
  EXPECT_EQ(c.ident_cycle, 70u * rate / 4);
  const std::vector<int32_t> x = render(p, rate, 2.0 * static_cast<double>(c.ident_cycle) / rate);
  const uint64_t u = c.ident_unit;
  for (unsigned k = 0; k < 6; ++k) {
    SCOPED_TRACE("channel " + std::to_string(k + 1));
    const auto r = runs(x, 6, k, u / 2);
    // k + 1 bursts in its turn, then the whole sequence's end, in each of
    // the two cycles.
    ASSERT_EQ(r.size(), 2 * (k + 2));
    for (unsigned cycle = 0; cycle < 2; ++cycle)
      for (unsigned b = 0; b <= k + 1; ++b) {
        const uint64_t start = cycle * c.ident_cycle + (b <= k ? (k * k + 3 * k + 2 * b) * u : 54 * u);
        const auto &run = r[cycle * (k + 2) + b];
        EXPECT_LE(run.first - start, 1u) << "burst " << b;
        EXPECT_LE(start + (b <= k ? u : 12 * u) - run.second, rate / (k == 3 ? 80 : 1000)) << "burst " << b;
      }
  }
  // Nothing but the channel whose turn it is sounds before the end.
  for (size_t i = 0; i < 54 * u; ++i) {
    unsigned sounding = 0;
    for (unsigned k = 0; k < 6; ++k) sounding += x[i * 6 + k] != 0 ? 1 : 0;
    ASSERT_LE(sounding, 1u) << "period " << i;
  }
}

// Over one period, bin k of the DFT of the noise has |X|^2 proportional
// to 1 / f inside 20 Hz to 20 kHz, and nothing outside.
TEST(LineupPink, SpectrumIsPinkInItsBand) {
  const uint32_t rate = 48000;
  const uint64_t n = pink_period(rate);
  EXPECT_EQ(n, 65536u);
  auto src = make_source(make_plan({"pink@-20"}, 1, rate), rate, static_cast<int64_t>(n), {});
  const std::vector<double> x = read_all_double(*src);
  ASSERT_EQ(x.size(), n);
  const auto power = [&](uint64_t k) {
    std::complex<double> sum = 0;
    for (uint64_t i = 0; i < n; ++i)
      sum += x[i] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * i % n) / static_cast<double>(n));
    return std::norm(sum);
  };
  const auto hz = [&](uint64_t k) { return static_cast<double>(k) * rate / static_cast<double>(n); };
  const uint64_t k1k = 1365; // 999.8 Hz
  const double ref = power(k1k) * hz(k1k);
  for (uint64_t k : {28u, 137u, 13653u, 27300u}) // 20.5 Hz, 100 Hz, 10 kHz, 19.99 kHz
    EXPECT_NEAR(power(k) * hz(k) / ref, 1.0, 1e-9) << hz(k) << " Hz";
  for (uint64_t k : {1u, 13u, 27u, 27335u, 30000u}) // below 20 Hz, above 20 kHz
    EXPECT_LT(power(k) / power(k1k), 1e-20) << hz(k) << " Hz";
}

TEST(LineupPink, TooLoudToFitIsRefused) {
  const double crest = pink_crest_db(48000);
  EXPECT_GT(crest, 9.0);
  EXPECT_LT(crest, 16.0);
  try {
    (void)make_source(make_plan({"pink@-3"}, 1, 48000), 48000, 48000, {});
    ADD_FAILURE() << "no error";
  } catch (const tool_error &e) {
    EXPECT_EQ(e.status(), exit_usage);
    EXPECT_TRUE(contains(e.what(), "pink noise at -3.00 dBFS RMS clips: its peaks stand ")) << e.what();
    EXPECT_TRUE(contains(e.what(), " dB above its RMS; give ")) << e.what();
  }
}

TEST(LineupSources, AnyChannelCountAndBothSampleKinds) {
  for (unsigned channels : {1u, 3u, 64u}) {
    const plan p = make_plan({"1000@-20"}, channels, 48000);
    auto a = make_source(p, 48000, 4800, {});
    auto b = make_source(p, 48000, 4800, {});
    const std::vector<int32_t> ints = read_all(*a);
    const std::vector<double> doubles = read_all_double(*b);
    ASSERT_EQ(ints.size(), 4800u * channels);
    ASSERT_EQ(doubles.size(), ints.size());
    for (size_t i = 0; i < ints.size(); ++i)
      ASSERT_EQ(ints[i], static_cast<int32_t>(std::round(doubles[i] * 2147483648.0))) << i;
    const qc::meter_result m = measure(ints, 48000, channels);
    for (unsigned c = 0; c < channels; ++c) EXPECT_NEAR(db(m.channel[c].sample_peak), -20, 0.001);
  }
}

// A programme source of unknown length, with a time reference.
class counting_source final : public audio_source {
public:
  counting_source(uint32_t rate, unsigned channels, size_t frames) : left_(frames) {
    name_ = "programme.wav";
    rate_ = rate;
    channels_ = channels;
    bits_ = 24;
    time_reference_ = uint64_t{rate} * 3600;
    note_ = "a note";
  }
  size_t read(int32_t *out, size_t frames) override {
    const size_t n = std::min(frames, left_);
    for (size_t i = 0; i < n * channels_; ++i) out[i] = static_cast<int32_t>((next_++ % 1000) << 16);
    left_ -= n;
    return n;
  }

private:
  size_t left_;
  uint32_t next_ = 0;
};

TEST(LineupSources, LeadInPlaysTheLineUpThenTheProgramme) {
  const uint32_t rate = 48000;
  const plan p = make_plan({"ebu"}, 2, rate);
  auto lead = make_lead_in(make_source(p, rate, 3 * rate, {}), std::make_unique<counting_source>(rate, 2, 1000));
  EXPECT_EQ(lead->frames(), -1) << "the programme's length is not known";
  EXPECT_EQ(lead->name(), "programme.wav");
  EXPECT_EQ(lead->bits(), 24);
  EXPECT_EQ(lead->note(), "a note");
  ASSERT_TRUE(lead->time_reference());
  EXPECT_EQ(*lead->time_reference(), uint64_t{rate} * 3600 - 3 * rate);
  const std::vector<int32_t> got = read_all(*lead, 4096);
  std::vector<int32_t> want = render(p, rate, 3);
  counting_source programme(rate, 2, 1000);
  const std::vector<int32_t> rest = read_all(programme);
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);

  auto known = make_lead_in(make_source(p, rate, 100, {}), make_source(p, rate, 50, {}));
  EXPECT_EQ(known->frames(), 150);
}

TEST(LineupSources, MixAddsSampleBySampleAndSaturates) {
  const uint32_t rate = 48000;
  const plan loud = make_plan({"1000@0"}, 1, rate), quiet = make_plan({"400@-20"}, 1, rate);
  auto mix = make_mix(make_source(loud, rate, 2400, {}), make_source(loud, rate, 4800, {}));
  EXPECT_EQ(mix->frames(), 4800);
  const std::vector<int32_t> got = read_all(*mix, 1000);
  const std::vector<int32_t> one = render(loud, rate, 0.1);
  ASSERT_EQ(got.size(), one.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const int64_t sum = i < 2400 ? int64_t{one[i]} * 2 : one[i];
    ASSERT_EQ(got[i], std::clamp<int64_t>(sum, INT32_MIN, INT32_MAX)) << i;
  }
  auto dmix = make_mix(make_source(quiet, rate, 4800, {}), make_source(loud, rate, 4800, {}));
  auto a = make_source(quiet, rate, 4800, {});
  auto b = make_source(loud, rate, 4800, {});
  const std::vector<double> d = read_all_double(*dmix), da = read_all_double(*a), db_ = read_all_double(*b);
  for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], da[i] + db_[i]) << i;
}

TEST(LineupSources, RatesAndChannelsMustMatch) {
  const plan p = make_plan({"1000@-18"}, 2, 48000);
  for (auto [rate, channels] : {std::pair<uint32_t, unsigned>{44100, 2}, {48000, 1}}) {
    try {
      (void)make_lead_in(make_source(p, 48000, 10, {}), std::make_unique<counting_source>(rate, channels, 10));
      ADD_FAILURE() << "no error";
    } catch (const tool_error &e) {
      EXPECT_EQ(std::string(e.what()), "the line-up is 2 channels at 48000 Hz, programme.wav " +
                                           std::to_string(channels) + " at " + std::to_string(rate) +
                                           " Hz: make the line-up at the programme's rate and channels");
    }
  }
}

} // namespace
} // namespace kxpcm_test
