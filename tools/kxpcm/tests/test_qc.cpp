// Delivery QC through verify, inspect and encode as users run them:
// loudness against FFmpeg's ebur128 filter and against the level the EBU's
// test signals are defined to give, the channel figures of a signal built
// here, layouts, delivery targets, and SMPTE 337M bursts built here from
// the published layout (FFmpeg's s337m demuxer reads them back).
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "paused_run.h"
#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

// FFmpeg's ebur128 summary of a file: I, LRA and the true peak.
struct ffmpeg_figures {
  double integrated = NAN, range = NAN, true_peak = NAN;
};
ffmpeg_figures ffmpeg_ebur128(const std::string &file) {
  const std::string out =
      capture_text("ffmpeg -nostdin -hide_banner -nostats -i '" + file + "' -af ebur128=peak=true -f null - ", true);
  ffmpeg_figures f;
  const size_t at = out.find("Summary:");
  if (at == std::string::npos) return f;
  const auto figure = [&](const char *key) {
    const size_t k = out.find(key, at);
    return k == std::string::npos ? NAN : std::strtod(out.c_str() + k + std::strlen(key), nullptr);
  };
  f.integrated = figure("I:");
  f.range = figure("LRA:");
  f.true_peak = figure("Peak:");
  return f;
}

// A 24-bit sine of `dbfs` peak level at `hz` on each channel (NAN: silent).
std::vector<int32_t> sines(uint32_t rate, double seconds, const std::vector<double> &dbfs, double hz = 1000) {
  const size_t periods = static_cast<size_t>(seconds * rate), n = dbfs.size();
  std::vector<int32_t> s(periods * n);
  for (size_t c = 0; c < n; ++c) {
    if (std::isnan(dbfs[c])) continue;
    const double a = std::pow(10.0, dbfs[c] / 20.0) * 8388607.0;
    for (size_t p = 0; p < periods; ++p)
      s[p * n + c] = static_cast<int32_t>(std::lround(a * std::sin(2 * M_PI * hz * static_cast<double>(p) / rate)));
  }
  return s;
}

json verify_json(const std::vector<std::string> &args, int expect_status = 0) {
  std::vector<std::string> a = {"verify"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back("--json");
  const run_result r = run_tool(a);
  EXPECT_EQ(r.status, expect_status) << r.err << r.out;
  const json j = verify_stream_json(r.out);
  if (j.empty()) ADD_FAILURE() << "not verify's document: " << r.out << r.err;
  return j;
}

void encode(const std::string &in, const std::string &out, const std::vector<std::string> &options) {
  std::vector<std::string> a = {"encode", in, "-o", out, "-q", "-y"};
  a.insert(a.end(), options.begin(), options.end());
  const run_result r = run_tool(a);
  ASSERT_EQ(r.status, 0) << r.err;
}

class Qc : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    if (!have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

// ------------------------------------------------------------ accuracy

struct accuracy_case {
  const char *name;
  uint32_t rate;
  const char *format;
  // Either sine levels per channel (WAVE order: L R C LFE Ls Rs) ...
  std::vector<double> levels;
  // ... or an FFmpeg filter graph that makes the programme.
  const char *graph;
  // The loudness the signal is defined to give (NAN: FFmpeg's only).
  double defined_lufs;
};

// 10^(L/10)/2 per channel, surrounds weighted 1.41, the LFE left out:
// the loudness of 1 kHz sines, where the K-weighting's gain cancels the
// -0.691 dB of the definition.
double sine_loudness(const std::vector<double> &levels) {
  const double weight[] = {1, 1, 1, 0, 1.41, 1.41};
  double sum = 0;
  for (size_t c = 0; c < levels.size(); ++c)
    sum += weight[levels.size() == 6 ? c : 0] * std::pow(10, levels[c] / 10) / 2;
  return 10 * std::log10(sum);
}

TEST_F(Qc, LoudnessTruePeakAndRangeAgreeWithFfmpegAndTheTestSignals) {
  const double nan = NAN;
  const std::vector<accuracy_case> cases = {
      // The EBU's 1 kHz sine at -23 dBFS in stereo: -23.0 LUFS.
      {"sine_stereo_48k", 48000, "302m", {-23, -23}, nullptr, -23.0},
      {"sine_stereo_96k", 96000, "hdmv", {-23, -23}, nullptr, -23.0},
      // 5.1: the surrounds weighted, a loud LFE that must not count.
      {"sine_5_1_48k", 48000, "hdmv", {-28, -28, -28, -10, -30, -30}, nullptr, nan},
      {"sine_5_1_96k", 96000, "hdmv", {-28, -28, -28, -10, -30, -30}, nullptr, nan},
      // DVD LPCM: 6 channels in the usual 5.1 order, from the count.
      {"sine_5_1_dvd", 48000, "dvd", {-28, -28, -28, -10, -30, -30}, nullptr, nan},
      // FFmpeg-made noise in level steps (a loudness range to measure).
      {"pink_steps_48k",
       48000,
       "302m",
       {},
       "anoisesrc=color=pink:seed=3:amplitude=0.5:duration=24,volume='if(lt(t,8),0.5,if(lt(t,16),0.08,0.25))':"
       "eval=frame,pan=stereo|c0=c0|c1=0.8*c0",
       nan},
      {"white_steps_96k",
       96000,
       "hdmv",
       {},
       "anoisesrc=color=white:seed=5:amplitude=0.3:duration=20,volume='if(lt(t,10),1,0.2)':eval=frame,"
       "pan=stereo|c0=c0|c1=c0",
       nan},
      // Music-like: a chord with a slow tremolo and a noise bed, in 5.1.
      {"music_like_5_1_48k",
       48000,
       "hdmv",
       {},
       "aevalsrc='0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.2*t))+0.2*sin(2*PI*330*t)+0.1*sin(2*PI*3520*t)*"
       "gt(sin(2*PI*0.5*t),0)':s=48000:d=20,pan=5.1|FL=c0|FR=0.9*c0|FC=0.7*c0|LFE=c0|BL=0.4*c0|BR=0.3*c0",
       nan},
  };
  for (const accuracy_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = path(std::string(c.name) + ".wav");
    unsigned channels = 0;
    double defined = c.defined_lufs;
    if (c.graph == nullptr) {
      channels = static_cast<unsigned>(c.levels.size());
      write_sound_file(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24, c.rate, channels, 24, sines(c.rate, 12, c.levels));
      if (std::isnan(defined)) defined = sine_loudness(c.levels);
    } else {
      ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i \"" + std::string(c.graph) + "\" -ar " +
                              std::to_string(c.rate) + " -c:a pcm_s24le '" + wav + "'"));
      channels = read_sound_file(wav).channels;
    }
    const std::string stream = path(std::string(c.name) + "." + c.format);
    // DVD LPCM takes 6 channels at 16 bits (rounded: 0.01 dB of difference).
    const std::string bits = std::string(c.format) == "dvd" ? "16" : "24";
    encode(wav, stream, {"--bits", bits, "--channels", std::to_string(channels)});
    const json v = verify_json({stream, "--loudness"});
    const json &l = v["loudness"];
    ASSERT_TRUE(l.is_object()) << v.dump(2);
    EXPECT_EQ(v["programmes"].size(), 1u);
    if (std::string(c.format) == "dvd") {
      EXPECT_TRUE(contains(v["layout_note"], "the usual layout of 6 channels")) << v["layout_note"];
    }
    const ffmpeg_figures ff = ffmpeg_ebur128(wav);
    ASSERT_FALSE(std::isnan(ff.integrated));
    EXPECT_NEAR(l["integrated_lufs"].get<double>(), ff.integrated, 0.1);
    EXPECT_NEAR(l["true_peak_dbtp"].get<double>(), ff.true_peak, 0.2);
    EXPECT_NEAR(l["range_lu"].get<double>(), ff.range, 0.5);
    if (!std::isnan(defined)) {
      EXPECT_NEAR(l["integrated_lufs"].get<double>(), defined, 0.1);
      // A sine's true peak and sample peak are its level.
      EXPECT_NEAR(l["sample_peak_dbfs"].get<double>(), *std::max_element(c.levels.begin(), c.levels.end()), 0.01);
      EXPECT_NEAR(l["max_momentary_lufs"].get<double>(), defined, 0.1);
      EXPECT_NEAR(l["max_short_term_lufs"].get<double>(), defined, 0.1);
      EXPECT_NEAR(l["range_lu"].get<double>(), 0.0, 0.1);
    }
  }
}

// --------------------------------------------------- figures per channel

TEST_F(Qc, ChannelPeakRmsDcClippingAndSilences) {
  const uint32_t rate = 48000;
  const size_t periods = 6 * rate;
  std::vector<int32_t> s(periods * 4);
  for (size_t p = 0; p < periods; ++p) {
    const double x = std::sin(2 * M_PI * 1000.0 * static_cast<double>(p) / rate);
    s[p * 4 + 0] = static_cast<int32_t>(std::lround((0.5 * x + 0.05) * 8388607.0)); // DC 0.05
    s[p * 4 + 1] = static_cast<int32_t>(std::lround(0.25 * x * 8388607.0));
    // 2.5 s of digital silence from 2 s on.
    s[p * 4 + 2] =
        p >= 2 * rate && p < 2 * rate + rate * 5 / 2 ? 0 : static_cast<int32_t>(std::lround(0.1 * x * 8388607.0));
    s[p * 4 + 3] = 0; // silent throughout
  }
  // 7 samples at positive and 3 at negative full scale at 1 s.
  for (size_t k = 0; k < 10; ++k) s[(rate + k) * 4 + 1] = k < 7 ? 8388607 : -8388608;
  write_sound_file(path("c.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, rate, 4, 24, s);
  encode(path("c.wav"), path("c.302m"), {"--bits", "24", "--channels", "4"});

  const json v = verify_json({path("c.302m"), "--loudness"});
  const json &ch = v["channels"];
  ASSERT_EQ(ch.size(), 4u) << v.dump(2);
  EXPECT_NEAR(ch[0]["dc_offset"].get<double>(), 0.05, 1e-4);
  EXPECT_NEAR(ch[0]["peak_dbfs"].get<double>(), 20 * std::log10(0.55), 0.01);
  EXPECT_NEAR(ch[1]["rms_dbfs"].get<double>(), 20 * std::log10(0.25 / std::sqrt(2.0)), 0.05);
  EXPECT_EQ(ch[1]["clipped_samples"], 10);
  EXPECT_EQ(ch[0]["clipped_samples"], 0);
  EXPECT_NEAR(ch[1]["peak_dbfs"].get<double>(), 0.0, 1e-6);
  ASSERT_EQ(ch[2]["silences"].size(), 1u);
  EXPECT_NEAR(ch[2]["silences"][0]["start"].get<double>(), 2.0, 1e-3);
  EXPECT_NEAR(ch[2]["silences"][0]["seconds"].get<double>(), 2.5, 1e-3);
  ASSERT_EQ(ch[3]["silences"].size(), 1u);
  EXPECT_NEAR(ch[3]["silences"][0]["seconds"].get<double>(), 6.0, 1e-3);
  EXPECT_TRUE(ch[3]["peak_dbfs"].is_null()) << "minus infinity is null";
  EXPECT_TRUE(ch[3]["rms_dbfs"].is_null());
  // Two pairs, each a stereo programme, and the report says so.
  ASSERT_EQ(v["programmes"].size(), 2u);
  EXPECT_EQ(v["programmes"][1]["channels"], json::array({2, 3}));
  EXPECT_TRUE(contains(v["layout_note"], "each channel pair is measured as a stereo programme")) << v["layout_note"];
  // Without a target, clipping is reported but the stream is clean.
  EXPECT_TRUE(v["qc_violations"].empty());

  // --silence 3: the 2.5 s span is no longer listed; the text gives one
  // line per figure.
  const run_result t = run_tool({"verify", path("c.302m"), "--loudness", "--silence", "3"});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(contains(t.out, "channel 3: peak -20.0 dBFS")) << t.out;
  EXPECT_TRUE(contains(t.out, "no silence longer than 3 s")) << t.out;
  EXPECT_TRUE(contains(t.out, "channel 4: peak -inf dBFS, RMS -inf dBFS")) << t.out;
  EXPECT_TRUE(contains(t.out, "1 silence longer than 3 s: 6.000 s at 0.000 s")) << t.out;
  EXPECT_TRUE(contains(t.out, "10 clipped samples")) << t.out;
  for (const char *line : {"  integrated loudness: ", "  loudness range: ", "  true peak: ",
                           "  maximum momentary loudness: ", "  maximum short-term loudness: ", "  sample peak: "})
    EXPECT_TRUE(contains(t.out, line)) << line;
}

TEST_F(Qc, LayoutChoosesTheProgramme) {
  // 4 channels: L R at -23 and two more loud channels that --layout leaves
  // out.
  write_sound_file(path("l.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 4, 24, sines(48000, 5, {-23, -23, -6, -6}));
  encode(path("l.wav"), path("l.302m"), {"--bits", "24", "--channels", "4"});
  const json two = verify_json({path("l.302m"), "--loudness", "--layout", "L,R,-,-"});
  ASSERT_EQ(two["programmes"].size(), 1u);
  EXPECT_EQ(two["loudness"]["channels"], json::array({0, 1}));
  EXPECT_NEAR(two["loudness"]["integrated_lufs"].get<double>(), -23.0, 0.1);
  const json stereo = verify_json({path("l.302m"), "--loudness", "--layout", "2.0"});
  EXPECT_NEAR(stereo["loudness"]["integrated_lufs"].get<double>(), -23.0, 0.1);
  EXPECT_TRUE(contains(stereo["layout_note"], "channels 3 on are not in it")) << stereo["layout_note"];
  // 5.1 on 4 channels, or a label that is none, is a usage error.
  for (const char *bad : {"5.1", "L,R,X,Y"}) {
    const run_result r = run_tool({"verify", path("l.302m"), "--loudness", "--layout", bad});
    EXPECT_EQ(r.status, 2) << bad << r.err;
    EXPECT_TRUE(contains(r.err, "--layout")) << r.err;
  }
}

TEST_F(Qc, WideStreamsAreMeasuredInTheirFirst64Channels) {
  // Each measured channel takes meters and curves: memory follows the
  // channels measured, at most 64, and the report says which are not.
  ASSERT_EQ(
      run_tool({"encode", "--tone", "0.5", "--channels", "70", "--format", "382m", "-o", path("w.382m"), "-q"}).status,
      0);
  const json v =
      verify_json({path("w.382m"), "--channels", "70", "--bits", "16", "--rate", "48000", "--fps", "25", "--loudness"});
  EXPECT_EQ(v["channels"].size(), 64u);
  EXPECT_EQ(v["programmes"].size(), 32u);
  EXPECT_TRUE(contains(v["layout_note"], "channels 65 on are not measured (at most 64)")) << v["layout_note"];
}

// ----------------------------------------------------------------- targets

TEST_F(Qc, TargetsAndTheirViolations) {
  write_sound_file(path("t.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, sines(48000, 6, {-23, -23}));
  encode(path("t.wav"), path("t.302m"), {"--bits", "24"});
  std::vector<int32_t> hot = sines(48000, 6, {-23, -23});
  hot[48000 * 2] = 8388607; // one clipped sample at 1 s, channel 1
  write_sound_file(path("h.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, hot);
  encode(path("h.wav"), path("h.302m"), {"--bits", "24"});

  struct target_case {
    const char *file, *target;
    int status;
    std::vector<std::string> figures; // of the violations, in order
    const char *text;                 // part of the first violation's text
  };
  const std::vector<target_case> cases = {
      {"t.302m", "ebu-r128", 0, {}, nullptr},
      {"t.302m", "atsc-a85", 0, {}, nullptr}, // -23 is within -24 +-2
      {"t.302m", "-16", 1, {"integrated_lufs"}, "misses the target -16.0 LUFS +-0.5 LU (-16)"},
      {"t.302m", "-23:-30", 1, {"true_peak_dbtp"}, "true peak -23.0 dBTP is above the target's maximum -30.0 dBTP"},
      {"t.302m", "-30:-30", 1, {"integrated_lufs", "true_peak_dbtp"}, "integrated loudness -23.0 LUFS misses"},
      {"h.302m", "ebu-r128", 1, {"true_peak_dbtp", "clipped_samples"}, "above the target's maximum -1.0 dBTP"},
  };
  for (const target_case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.target);
    const json v = verify_json({path(c.file), "--target", c.target}, c.status);
    ASSERT_TRUE(v.contains("qc_violations")) << v.dump(2);
    std::vector<std::string> figures;
    for (const json &x : v["qc_violations"]) figures.push_back(x["figure"]);
    EXPECT_EQ(figures, c.figures);
    EXPECT_EQ(v["target"]["met"], c.figures.empty());
    if (c.text != nullptr) {
      EXPECT_TRUE(contains(v["qc_violations"][0]["text"], c.text)) << v["qc_violations"].dump(2);
    }
  }
  // The clipped sample is named with its channel and time.
  const run_result r = run_tool({"verify", path("h.302m"), "--target", "-23:6"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "clipped_samples: channel 1: 1 sample clipped at full scale, the first at 1.000 s"))
      << r.out;
  EXPECT_TRUE(contains(r.out, "target -23:6: -23.0 LUFS +-0.5 LU, true peak at most 6.0 dBTP: 1 violation")) << r.out;
  for (const char *bad : {"ebu", "-23:x", "5", "nan"}) {
    const run_result b = run_tool({"verify", path("t.302m"), "--target", bad});
    EXPECT_EQ(b.status, 2) << bad;
    EXPECT_TRUE(contains(b.err, "bad --target")) << b.err;
  }
}

// 60 s of stereo at -23.4 LUFS with a passage at -17 LUFS from 30.0 to
// 33.2 s: integrated -22.7 LUFS (within R 128), a maximum short-term and
// momentary loudness of -17 LUFS inside that passage, a loudness range of
// about 6 LU.
std::vector<int32_t> loud_passage() {
  std::vector<int32_t> s = sines(48000, 30, {-23.4, -23.4});
  for (const auto &part : {sines(48000, 3.2, {-17, -17}), sines(48000, 26.8, {-23.4, -23.4})})
    s.insert(s.end(), part.begin(), part.end());
  return s;
}

TEST_F(Qc, TargetLimitsNameTheFigureTheLimitTheToleranceAndTheTime) {
  write_sound_file(path("p.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, loud_passage());
  encode(path("p.wav"), path("p.302m"), {"--bits", "24"});
  struct limit_case {
    const char *target;
    std::vector<std::string> figures; // of the violations, in order
    const char *text;                 // part of the first violation's text
    double from, to;                  // where the first violation is (from < 0: the whole programme)
  };
  const std::vector<limit_case> cases = {
      {"ebu-r128", {}, nullptr, 0, 0},
      {"ebu-r128-s1",
       {"max_short_term_lufs"},
       "maximum short-term loudness -17.0 LUFS is above the limit -18.0 LUFS (ebu-r128-s1) in the window 30.",
       30.0,
       33.2},
      {"-23:1:-1:MAXM=-20", {"max_momentary_lufs"}, "is above the limit -20.0 LUFS (-23:1:-1:MAXM=-20)", 30.0, 33.2},
      {"-23:1:-20", {"true_peak_dbtp"}, "is above the target's maximum -20.0 dBTP (-23:1:-20) ", 29.9, 33.3},
      {"-23:-0/+0.2:-1",
       {"integrated_lufs"},
       "integrated loudness -22.7 LUFS misses the target -23.0 LUFS -0.0/+0.2 LU (-23.0 to -22.8 LUFS) "
       "(-23:-0/+0.2:-1) over the whole programme (0.000 to 60.000 s)",
       -1,
       -1},
      {"-23:1:-1:LRA=3", {"range_lu"}, "is above the limit 3.0 LU (-23:1:-1:LRA=3)", -1, -1},
      {"-23:1:-1:LRA=10..", {"range_lu"}, "is below the least 10.0 LU", -1, -1},
      {"aes-td1004", {"integrated_lufs"}, "misses the target -16.0 LUFS -4.0/+0.0 LU (-20.0 to -16.0 LUFS)", -1, -1},
  };
  for (const limit_case &c : cases) {
    SCOPED_TRACE(c.target);
    const json v = verify_json({path("p.302m"), "--target", c.target}, c.figures.empty() ? 0 : 1);
    std::vector<std::string> figures;
    for (const json &x : v["qc_violations"]) figures.push_back(x["figure"]);
    EXPECT_EQ(figures, c.figures) << v["qc_violations"].dump(2);
    ASSERT_EQ(v["programmes"].size(), 1u);
    EXPECT_EQ(v["programmes"][0]["target"]["met"], c.figures.empty());
    if (c.figures.empty()) continue;
    EXPECT_TRUE(contains(v["qc_violations"][0]["text"], c.text)) << v["qc_violations"][0]["text"];
    // The programme's check of the figure, with its time.
    const json &check = v["programmes"][0]["target"]["checks"][0];
    EXPECT_EQ(check["figure"], c.figures[0]);
    EXPECT_FALSE(check["met"].get<bool>());
    if (c.from < 0) {
      EXPECT_TRUE(check["seconds"].is_null()) << check;
      EXPECT_TRUE(v["qc_violations"][0]["seconds"].is_null());
      continue;
    }
    EXPECT_GE(check["seconds"].get<double>(), c.from) << check;
    EXPECT_LE(check["end_seconds"].get<double>(), c.to) << check;
    EXPECT_NEAR(v["qc_violations"][0]["seconds"].get<double>(), check["seconds"].get<double>(), 0.001);
    const double length = check["end_seconds"].get<double>() - check["seconds"].get<double>();
    if (c.figures[0] == "max_short_term_lufs") {
      EXPECT_NEAR(length, 3.0, 1e-6);
    }
    if (c.figures[0] == "max_momentary_lufs") {
      EXPECT_NEAR(length, 0.4, 1e-6);
    }
  }
  // The text names the document the target comes from.
  const run_result r = run_tool({"verify", path("p.302m"), "--target", "ebu-r128-s1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "target ebu-r128-s1: -23.0 LUFS +-0.5 LU, true peak at most -1.0 dBTP, short-term "
                              "loudness at most -18.0 LUFS: 1 violation\n  from EBU R 128 s1 (2016)\n"))
      << r.out;
}

std::string read_file_text(const std::string &p) {
  const std::vector<uint8_t> b = read_file(p);
  return std::string(b.begin(), b.end());
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t nl = std::min(text.find('\n', at), text.size());
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// FFmpeg's ebur128 frame log: momentary and short-term loudness by the
// 100 ms step that ends each window (from 1).
std::map<long, std::pair<double, double>> ffmpeg_frame_log(const std::string &file) {
  const std::string out = capture_text("ffmpeg -nostdin -hide_banner -nostats -v verbose -i '" + file +
                                           "' -af ebur128=framelog=verbose -f null - ",
                                       true);
  std::map<long, std::pair<double, double>> log;
  for (size_t at = out.find(" t: "); at != std::string::npos; at = out.find(" t: ", at + 1)) {
    const size_t m = out.find("M:", at), st = out.find("S:", at);
    if (m == std::string::npos || st == std::string::npos) break;
    const long step = std::lround(std::strtod(out.c_str() + at + 4, nullptr) * 10);
    log[step] = {std::strtod(out.c_str() + m + 2, nullptr), std::strtod(out.c_str() + st + 2, nullptr)};
  }
  return log;
}

// The times of the maxima, and --loudness-log's series against FFmpeg's
// frame log, with each channel's peak per second.
TEST_F(Qc, MaximaTimesAndTheLoudnessLogAgreeWithFfmpegsFrameLog) {
  write_sound_file(path("p.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, loud_passage());
  encode(path("p.wav"), path("p.302m"), {"--bits", "24"});
  const json v = verify_json({path("p.302m"), "--loudness", "--loudness-log", path("log.json")});
  const json &p = v["programmes"][0];
  EXPECT_GE(p["max_short_term_window"][0].get<double>(), 30.0) << p;
  EXPECT_LE(p["max_short_term_window"][1].get<double>(), 33.2) << p;
  EXPECT_GE(p["max_momentary_window"][0].get<double>(), 30.0) << p;
  EXPECT_LE(p["max_momentary_window"][1].get<double>(), 33.2) << p;
  EXPECT_GE(p["true_peak_seconds"].get<double>(), 29.9) << p;
  EXPECT_LE(p["true_peak_until"].get<double>(), 33.3) << p;
  EXPECT_TRUE(p["true_peak_channel"] == 1 || p["true_peak_channel"] == 2) << p;
  const std::map<long, std::pair<double, double>> ff = ffmpeg_frame_log(path("p.wav"));
  ASSERT_GE(ff.size(), 590u);
  const json log = json::parse(read_file_text(path("log.json")));
  ASSERT_EQ(log["programmes"].size(), 1u);
  const json &m = log["programmes"][0]["momentary_lufs"], &st = log["programmes"][0]["short_term_lufs"];
  ASSERT_EQ(m.size(), 600u);
  size_t compared = 0;
  for (size_t k = 29; k < m.size(); ++k) { // full windows
    const auto it = ff.find(static_cast<long>(k + 1));
    if (it == ff.end()) continue;
    ++compared;
    EXPECT_NEAR(m[k].get<double>(), it->second.first, 0.1) << "block " << k;
    EXPECT_NEAR(st[k].get<double>(), it->second.second, 0.1) << "block " << k;
  }
  EXPECT_GE(compared, 560u);
  // Each channel's sample peak per second: -23.4 and -17 dBFS sines.
  ASSERT_EQ(log["channels"].size(), 2u);
  const json &peaks = log["channels"][0]["peak_dbfs_per_second"];
  ASSERT_EQ(peaks.size(), 60u);
  EXPECT_NEAR(peaks[10].get<double>(), -23.4, 0.05);
  EXPECT_NEAR(peaks[31].get<double>(), -17.0, 0.05);
  // The CSV: a row per 100 ms, the partial windows marked, the peaks on
  // the row that ends each second.
  const run_result r = run_tool({"verify", path("p.302m"), "--loudness-log", path("log.csv"), "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = lines_of(read_file_text(path("log.csv")));
  ASSERT_EQ(rows.size(), 601u);
  EXPECT_EQ(rows[0], "seconds,\"programme 1 momentary_lufs\",\"programme 1 short_term_lufs\",\"channel 1 peak_dbfs\","
                     "\"channel 2 peak_dbfs\",partial");
  EXPECT_TRUE(contains(rows[1], ",momentary and short-term")) << rows[1];
  EXPECT_TRUE(contains(rows[29], ",short-term")) << rows[29];
  EXPECT_TRUE(contains(rows[9], ",,,short-term")) << "no peaks within a second: " << rows[9];
  EXPECT_EQ(rows[41].substr(rows[41].size() - 3), ",,,") << "no peaks within a second, full windows";
  EXPECT_TRUE(rows[10].rfind("1.000,", 0) == 0 && contains(rows[10], ",-23.40,-23.40,")) << rows[10];
  EXPECT_TRUE(rows[600].rfind("60.000,", 0) == 0) << rows[600];
  // inspect writes the same log.
  ASSERT_EQ(run_tool({"inspect", path("p.302m"), "--loudness-log", path("i.json"), "-q"}).status, 0);
  EXPECT_EQ(json::parse(read_file_text(path("i.json")))["programmes"], log["programmes"]);
  // A name that is neither is refused before anything is read.
  const run_result bad = run_tool({"verify", path("p.302m"), "--loudness-log", path("log.txt")});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "the loudness log's name must end in .csv or .json")) << bad.err;
}

// kxpcm targets lists every row with its document, and each row's figures,
// given to --target as figures, judge a stream as its name does.
TEST_F(Qc, TargetsListsEveryRowAndItsFiguresJudgeAsItsName) {
  const run_result list = run_tool({"targets", "--json"});
  ASSERT_EQ(list.status, 0) << list.err;
  const json j = json::parse(list.out);
  EXPECT_EQ(j["command"], "targets");
  ASSERT_GE(j["targets"].size(), 5u);
  const run_result text = run_tool({"targets"});
  ASSERT_EQ(text.status, 0) << text.err;
  write_sound_file(path("p.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, loud_passage());
  encode(path("p.wav"), path("p.302m"), {"--bits", "24"});
  for (const json &t : j["targets"]) {
    const std::string name = t["name"], figures = t["figures"];
    SCOPED_TRACE(name + " as " + figures);
    EXPECT_FALSE(t["source"].get<std::string>().empty());
    EXPECT_TRUE(contains(text.out, name + "\n")) << text.out;
    EXPECT_TRUE(contains(text.out, t["source"].get<std::string>())) << text.out;
    EXPECT_TRUE(contains(text.out, "--target " + figures + "\n")) << text.out;
    const run_result by_name = run_tool({"verify", path("p.302m"), "--target", name, "--json"});
    const run_result by_figures = run_tool({"verify", path("p.302m"), "--target", figures, "--json"});
    EXPECT_EQ(by_name.status, by_figures.status);
    const json a = verify_stream_json(by_name.out), b = verify_stream_json(by_figures.out);
    EXPECT_EQ(a["programmes"][0]["target"]["checks"], b["programmes"][0]["target"]["checks"]);
    for (const char *key : {"integrated_lufs", "below_lu", "above_lu", "max_true_peak_dbtp", "max_short_term_lufs",
                            "max_momentary_lufs", "min_range_lu", "max_range_lu"})
      EXPECT_EQ(a["target"][key], t[key]) << key;
  }
}

// ------------------------------------------------------------ programmes

// FFmpeg's ebur128 summary of some of a file's channels, taken out with
// the pan filter into `layout`.
ffmpeg_figures ffmpeg_channels(const std::string &file, const std::string &layout, const std::vector<int> &channels) {
  std::string pan = "pan=" + layout;
  for (size_t k = 0; k < channels.size(); ++k) pan += "|c" + std::to_string(k) + "=c" + std::to_string(channels[k]);
  const std::string out = capture_text(
      "ffmpeg -nostdin -hide_banner -nostats -i '" + file + "' -af '" + pan + ",ebur128=peak=true' -f null - ", true);
  ffmpeg_figures f;
  const size_t at = out.find("Summary:");
  if (at == std::string::npos) return f;
  const auto figure = [&](const char *key) {
    const size_t k = out.find(key, at);
    return k == std::string::npos ? NAN : std::strtod(out.c_str() + k + std::strlen(key), nullptr);
  };
  f.integrated = figure("I:");
  f.range = figure("LRA:");
  f.true_peak = figure("Peak:");
  return f;
}

// Several programmes in one stream, each measured on its own and against
// its own target, as FFmpeg measures its channels apart.
TEST_F(Qc, ProgrammesMeasuredApartAgainstTheirOwnTargets) {
  struct programme_case {
    const char *name;
    std::vector<double> levels; // per channel of an 8-channel stream
    std::vector<std::string> options;
    struct expected {
      const char *ffmpeg_layout;
      std::vector<int> channels;
      bool met;
    };
    std::vector<expected> programmes;
    std::vector<std::string> missed; // texts that begin a violation
  };
  const std::vector<programme_case> cases = {
      {"5.1 and stereo",
       {-24, -25, -23, -12, -30, -31, -14, -17},
       {"--programme", "1-6:5.1:main", "--programme", "7-8:2.0:stereo", "--target", "main=ebu-r128", "--target",
        "stereo=-16:1.5:-1"},
       {{"5.1", {0, 1, 2, 3, 4, 5}, false}, {"stereo", {6, 7}, true}},
       {"main: channels 1-6 as 5.1 (FL FR FC LFE BL BR): integrated loudness "}},
      {"two stereo pairs, one target",
       {-23, -23, -26, -26, -14, -14, NAN, NAN},
       {"--programme", "1,2:2.0:a", "--programme", "5-6:2.0:b", "--target", "-23:1:-1"},
       {{"stereo", {0, 1}, true}, {"stereo", {4, 5}, false}},
       {"b: channels 5-6 as 2.0 (FL FR): integrated loudness "}},
  };
  for (const programme_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> levels = c.levels;
    std::vector<int32_t> s = sines(48000, 6, levels, 997);
    write_sound_file(path("p8.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 8, 24, s);
    encode(path("p8.wav"), path("p8.302m"), {"--bits", "24"});
    std::vector<std::string> args = {path("p8.302m")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const json v = verify_json(args, c.missed.empty() ? 0 : 1);
    ASSERT_EQ(v["programmes"].size(), c.programmes.size()) << v.dump(2);
    for (size_t k = 0; k < c.programmes.size(); ++k) {
      const auto &want = c.programmes[k];
      const json &p = v["programmes"][k];
      const ffmpeg_figures f = ffmpeg_channels(path("p8.wav"), want.ffmpeg_layout, want.channels);
      EXPECT_NEAR(p["integrated_lufs"].get<double>(), f.integrated, 0.1) << p["name"];
      EXPECT_NEAR(p["true_peak_dbtp"].get<double>(), f.true_peak, 0.2) << p["name"];
      EXPECT_EQ(p["target"]["met"], want.met) << p.dump(2);
    }
    ASSERT_EQ(v["qc_violations"].size(), c.missed.size()) << v["qc_violations"].dump(2);
    for (size_t k = 0; k < c.missed.size(); ++k)
      EXPECT_EQ(v["qc_violations"][k]["text"].get<std::string>().rfind(c.missed[k], 0), 0u) << v["qc_violations"][k];
  }
  // What is refused, with the fix.
  write_sound_file(path("p2.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, sines(48000, 1, {-20, -20}));
  encode(path("p2.wav"), path("p2.302m"), {"--bits", "24"});
  const std::vector<std::pair<std::vector<std::string>, const char *>> refused = {
      {{"--programme", "1-3:2.0"}, "2.0 has 2 channels and 1-3 names 3"},
      {{"--programme", "2-3:2.0"}, "--programme 2-3:2.0 names channel 3, the stream has 2"},
      {{"--programme", "0-1:2.0"}, "'0-1' is not a channel or a range of channels"},
      {{"--programme", "1-2"}, "give CHANNELS:LAYOUT[:NAME]"},
      {{"--programme", "1-2:2.0:a", "--layout", "2.0"}, "give --layout (one programme) or --programme (each one)"},
      {{"--programme", "1-2:2.0:a", "--target", "b=ebu-r128"},
       "no --programme is named b (the programmes named are a)"},
      {{"--programme", "1-2:2.0:a", "--target", "a=loud"}, "there is no target named 'loud'"},
  };
  for (const auto &[options, message] : refused) {
    std::vector<std::string> args = {"verify", path("p2.302m")};
    args.insert(args.end(), options.begin(), options.end());
    const run_result r = run_tool(args);
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_TRUE(contains(r.err, message)) << r.err;
  }
}

// ------------------------------------------------------------ sound files

// A master is measured before it is packed: every type the encoder reads,
// measured as its stream is, and as FFmpeg measures the file.
TEST_F(Qc, SoundFilesAreMeasuredAsTheirStreams) {
  if (!have_program("sox")) GTEST_SKIP() << "sox is not installed";
  std::vector<int32_t> s = sines(48000, 8, {-18, -26}, 997);
  const std::vector<int32_t> quiet = sines(48000, 4, {-30, -30}, 440);
  s.insert(s.end(), quiet.begin(), quiet.end());
  write_sound_file(path("m.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, s);
  encode(path("m.wav"), path("m.302m"), {"--bits", "24"});
  const json stream = verify_json({path("m.302m"), "--loudness"});
  ASSERT_TRUE(stream["loudness"].is_object()) << stream.dump(2);
  struct file_case {
    const char *file, *make; // a sox command from m.wav, or the tool's decode
    double within;           // of the stream's figures, LU and dB
  };
  const std::vector<file_case> cases = {
      {"m.wav", nullptr, 0.005},      {"bwf.wav", "decode", 0.005},
      {"m.rf64", "decode", 0.005},    {"m.aiff", "sox", 0.005},
      {"m.caf", "sox", 0.005},        {"m.flac", "sox", 0.005},
      {"m16.wav", "sox -b 16", 0.05}, {"mf.wav", "sox -e floating-point -b 32", 0.005},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.file);
    if (c.make != nullptr && std::string(c.make) == "decode") {
      ASSERT_EQ(run_tool({"decode", path("m.302m"), "-o", path(c.file), "-q", "-y"}).status, 0);
    } else if (c.make != nullptr) {
      const std::string opts = std::string(c.make).substr(3);
      ASSERT_TRUE(run_command("sox '" + path("m.wav") + "'" + opts + " '" + path(c.file) + "'"));
    }
    const json v = verify_json({path(c.file), "--loudness"});
    ASSERT_TRUE(v["loudness"].is_object()) << v.dump(2);
    for (const char *figure : {"integrated_lufs", "range_lu", "true_peak_dbtp", "max_momentary_lufs"})
      EXPECT_NEAR(v["loudness"][figure].get<double>(), stream["loudness"][figure].get<double>(), c.within) << figure;
    EXPECT_EQ(v["sound_file"]["sample_periods"], 12 * 48000);
    const ffmpeg_figures f = ffmpeg_ebur128(path(c.file));
    EXPECT_NEAR(v["loudness"]["integrated_lufs"].get<double>(), f.integrated, 0.1);
    EXPECT_NEAR(v["loudness"]["true_peak_dbtp"].get<double>(), f.true_peak, 0.2);
    // A target judges the file as it judges the stream.
    const json t = verify_json({path(c.file), "--target", "-23:1:-1"}, 1);
    EXPECT_EQ(t["qc_violations"][0]["figure"], "integrated_lufs");
    EXPECT_EQ(t["clean"], false);
  }
  // decode's bext chunk is shown; stream options are refused for a file.
  const run_result r = run_tool({"verify", path("bwf.wav"), "--loudness"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "bwf.wav: WAVE sound file\n2 channels, 24 bits, 48000 Hz\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "BWF time reference 0 ")) << r.out;
  const run_result refused = run_tool({"verify", path("m.flac"), "--loudness", "--channels", "2"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "is a FLAC sound file, which says its own channels, width and rate: --channels is "
                                    "for streams"))
      << refused.err;
}

// ------------------------------------------ the meter against libebur128

// 24-bit samples of a sine at `hz` in level steps (dBFS, seconds), the
// same on each of `n` channels, starting at `phase` degrees; a 10 ms fade
// in where `fade` (so that a peak is the steady sine's, not a step's).
std::vector<int32_t> sine_steps(uint32_t rate, unsigned n, const std::vector<std::pair<double, double>> &steps,
                                double hz = 1000, double phase = 0, bool fade = false) {
  std::vector<int32_t> s;
  size_t at = 0;
  for (const auto &[db, seconds] : steps) {
    const double a = std::pow(10.0, db / 20.0) * 8388607.0;
    for (size_t k = 0; k < static_cast<size_t>(seconds * rate); ++k, ++at) {
      double v = a * std::sin(2 * M_PI * hz * static_cast<double>(at) / rate + phase * M_PI / 180);
      if (fade && at < rate / 100) v *= 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(at) / (rate / 100.0));
      for (unsigned c = 0; c < n; ++c) s.push_back(static_cast<int32_t>(std::lround(v)));
    }
  }
  return s;
}

struct reference_case {
  const char *name;
  uint32_t rate;
  const char *format;
  unsigned channels;
  std::vector<int32_t> (*make)(uint32_t rate); // or an FFmpeg graph
  const char *graph;
  double defined_lufs, defined_range; // the level the signal is defined to give, or NAN
};

// The meter's figures (with either interpolator) beside libebur128's of
// the same stream: loudness, range and maxima within 0.01 LU, peaks
// within 0.01 dB where the interpolator is libebur128's, the true peak
// within 0.2 dB with BS.1770's (its phases fall elsewhere between the
// samples); and the EBU's signals within their tolerances (Tech 3341
// 0.1 LU, Tech 3342 1 LU).
TEST_F(Qc, MeterAgreesWithLibebur128AndTheEbuSignals) {
  const double nan = NAN;
  using steps = std::vector<std::pair<double, double>>;
  const std::vector<reference_case> cases = {
      {"tone_48k", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-20, 8}, {-30, 6}});
       },
       nullptr, nan, nan},
      {"tech3341_1", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-23, 20}});
       },
       nullptr, -23, nan},
      {"tech3341_2", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-33, 20}});
       },
       nullptr, -33, nan},
      {"tech3341_3", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-36, 10}, {-23, 60}, {-36, 10}});
       },
       nullptr, -23, nan},
      {"tech3341_4", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}});
       },
       nullptr, -23, nan},
      {"tech3341_5", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-26, 20}, {-20, 20.1}, {-26, 20}});
       },
       nullptr, -23, nan},
      {"tech3342_1", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-20, 20}, {-30, 20}});
       },
       nullptr, nan, 10},
      {"tech3342_2", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-20, 20}, {-15, 20}});
       },
       nullptr, nan, 5},
      {"tech3342_3", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-40, 20}, {-20, 20}});
       },
       nullptr, nan, 20},
      {"tech3342_4", 48000, "302m", 2,
       [](uint32_t r) {
         return sine_steps(r, 2, steps{{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}});
       },
       nullptr, nan, 15},
      {"pink_steps_48k", 48000, "302m", 2, nullptr,
       "anoisesrc=color=pink:seed=3:amplitude=0.5:duration=24,volume='if(lt(t,8),0.5,if(lt(t,16),0.08,0.25))':"
       "eval=frame,pan=stereo|c0=c0|c1=0.8*c0",
       nan, nan},
      {"white_steps_96k", 96000, "hdmv", 2, nullptr,
       "anoisesrc=color=white:seed=5:amplitude=0.3:duration=20,volume='if(lt(t,10),1,0.2)':eval=frame,"
       "pan=stereo|c0=c0|c1=0.7*c0",
       nan, nan},
      {"music_like_5_1_48k", 48000, "hdmv", 6, nullptr,
       "aevalsrc='0.3*sin(2*PI*220*t)*(0.6+0.4*sin(2*PI*0.2*t))+0.2*sin(2*PI*330*t)+0.1*sin(2*PI*3520*t)*"
       "gt(sin(2*PI*0.5*t),0)':s=48000:d=20,pan=5.1|FL=c0|FR=0.9*c0|FC=0.7*c0|LFE=c0|BL=0.4*c0|BR=0.3*c0",
       nan, nan},
      {"pink_5_1_96k", 96000, "hdmv", 6, nullptr,
       "anoisesrc=color=pink:seed=9:amplitude=0.4:duration=12,pan=5.1|FL=c0|FR=0.8*c0|FC=0.6*c0|LFE=c0|BL=0.5*c0|"
       "BR=0.4*c0",
       nan, nan},
  };
  const char *figures[] = {"integrated_lufs", "range_lu", "max_momentary_lufs", "max_short_term_lufs",
                           "sample_peak_dbfs"};
  for (const reference_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wav = path(std::string(c.name) + ".wav");
    if (c.make != nullptr)
      write_sound_file(wav, SF_FORMAT_WAV | SF_FORMAT_PCM_24, c.rate, c.channels, 24, c.make(c.rate));
    else
      ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i \"" + std::string(c.graph) + "\" -ar " +
                              std::to_string(c.rate) + " -c:a pcm_s24le '" + wav + "'"));
    const std::string stream = path(std::string(c.name) + "." + c.format);
    encode(wav, stream, {"--bits", "24", "--channels", std::to_string(c.channels)});
    const json bs1770 = verify_json({stream, "--loudness"})["loudness"];
    const json ebur128 = verify_json({stream, "--loudness", "--true-peak-filter", "libebur128"})["loudness"];
    const json reference = verify_json({stream, "--loudness-reference"})["loudness"];
    ASSERT_TRUE(bs1770.is_object() && ebur128.is_object() && reference.is_object());
    for (const char *f : figures) {
      EXPECT_NEAR(ebur128[f].get<double>(), reference[f].get<double>(), 0.01) << f;
      EXPECT_EQ(bs1770[f], ebur128[f]) << f;
    }
    EXPECT_NEAR(ebur128["true_peak_dbtp"].get<double>(), reference["true_peak_dbtp"].get<double>(), 0.01);
    EXPECT_NEAR(bs1770["true_peak_dbtp"].get<double>(), reference["true_peak_dbtp"].get<double>(), 0.2);
    if (!std::isnan(c.defined_lufs)) {
      EXPECT_NEAR(bs1770["integrated_lufs"].get<double>(), c.defined_lufs, 0.1);
    }
    if (!std::isnan(c.defined_range)) {
      EXPECT_NEAR(bs1770["range_lu"].get<double>(), c.defined_range, 1.0);
    }
  }
}

// EBU Tech 3341's true-peak cases 15 to 19 (sines at a quarter, sixth
// and eighth of the rate whose samples miss their peaks) through verify,
// with each interpolator: within +0.2/-0.4 dB of the level they are
// defined to have.
TEST_F(Qc, TruePeakOfTheEbuSignalsWithEachInterpolator) {
  const struct {
    int number;
    double hz, db, phase, want;
  } cases[] = {
      {15, 12000, -6.02, 0, -6.0},   {16, 12000, -6.02, 45, -6.0}, {17, 8000, -6.02, 60, -6.0},
      {18, 6000, -6.02, 67.5, -6.0}, {19, 12000, 2.98, 45, 3.0},
  };
  for (const auto &c : cases) {
    const std::string name = "tp" + std::to_string(c.number);
    write_sound_file(path(name + ".wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24,
                     sine_steps(48000, 2, {{c.db, 2}}, c.hz, c.phase, true));
    encode(path(name + ".wav"), path(name + ".302m"), {"--bits", "24"});
    for (const char *filter : {"bs1770", "libebur128"}) {
      SCOPED_TRACE("case " + std::to_string(c.number) + ", " + filter);
      const json l = verify_json({path(name + ".302m"), "--loudness", "--true-peak-filter", filter})["loudness"];
      ASSERT_TRUE(l.is_object());
      EXPECT_LE(l["true_peak_dbtp"].get<double>(), c.want + 0.2);
      EXPECT_GE(l["true_peak_dbtp"].get<double>(), c.want - 0.4);
    }
  }
  const run_result bad = run_tool({"verify", path("tp15.302m"), "--true-peak-filter", "ffmpeg"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "bad --true-peak-filter 'ffmpeg': give bs1770 or libebur128")) << bad.err;
}

// ------------------------------------------------------------ SMPTE 337M

// Writes a burst at period `at` of `channel` (subframe mode) or of the pair
// channel, channel + 1 (frame mode), words of `bits` bits at the top of
// 24-bit samples. The payload is pseudo-random words.
void put_burst(std::vector<int32_t> &s, unsigned n, size_t at, unsigned channel, bool pair, unsigned bits,
               unsigned data_type, unsigned payload_words, std::mt19937 &rng) {
  const uint32_t pa = bits == 16 ? 0xF872 : bits == 20 ? 0x6F872 : 0x96F872;
  const uint32_t pb = bits == 16 ? 0x4E1F : bits == 20 ? 0x54E1F : 0xA54E1F;
  const unsigned shift = 24 - bits;
  std::vector<uint32_t> words = {pa, pb, data_type << (bits - 16), payload_words * bits};
  for (unsigned k = 0; k < payload_words; ++k) words.push_back(rng() & ((1u << bits) - 2));
  for (size_t k = 0; k < words.size(); ++k) {
    const size_t period = pair ? at + k / 2 : at + k;
    const unsigned c = pair ? channel + static_cast<unsigned>(k % 2) : channel;
    const uint32_t v = words[k] << shift;
    s[period * n + c] = static_cast<int32_t>(v << 8) >> 8; // sign-extended 24-bit value
  }
}

// 4 channels, 2 s at 48 kHz: channel 1 AC-3 in 20-bit subframe mode every
// 1536 periods, channel 2 a sine, channels 3 and 4 Dolby E in 16-bit frame
// mode, one burst per 25 fps frame at 16 periods from its start.
std::vector<int32_t> data_programme() {
  const unsigned n = 4;
  std::vector<int32_t> s = sines(48000, 2, {NAN, -20, NAN, NAN});
  std::mt19937 rng(11);
  for (size_t at = 0; at + 1536 <= 96000; at += 1536) put_burst(s, n, at, 0, false, 20, 1, 600, rng);
  for (size_t k = 0; k < 50; ++k) put_burst(s, n, 16 + 1920 * k, 2, true, 16, 28, 3648, rng);
  return s;
}

TEST_F(Qc, Smpte337DataFoundByVerifyAndInspectAndLeftOutOfLoudness) {
  write_sound_file(path("d.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 4, 24, data_programme());
  encode(path("d.wav"), path("d.302m"), {"--bits", "24", "--channels", "4", "--fps", "25"});

  const json v = verify_json({path("d.302m"), "--loudness"});
  const json &d = v["smpte337"];
  ASSERT_EQ(d.size(), 2u) << v.dump(2);
  EXPECT_EQ(d[0]["channels"], json::array({0}));
  EXPECT_EQ(d[0]["data_type"], 1);
  EXPECT_EQ(d[0]["word_bits"], 20);
  EXPECT_EQ(d[0]["frame_mode"], false);
  EXPECT_EQ(d[0]["bursts"], 62);
  EXPECT_EQ(d[0]["min_spacing"], 1536);
  EXPECT_EQ(d[0]["max_spacing"], 1536);
  EXPECT_EQ(d[0]["video_frames"]["aligned"], false);
  EXPECT_EQ(d[1]["channels"], json::array({2, 3}));
  EXPECT_EQ(d[1]["data_type"], 28);
  EXPECT_EQ(d[1]["data_type_name"], "Dolby E");
  EXPECT_EQ(d[1]["word_bits"], 16);
  EXPECT_EQ(d[1]["frame_mode"], true);
  EXPECT_EQ(d[1]["bursts"], 50);
  EXPECT_EQ(d[1]["min_spacing"], 1920);
  EXPECT_EQ(d[1]["video_frames"]["aligned"], true);
  EXPECT_EQ(d[1]["video_frames"]["min_offset"], 16);
  // Only channel 2 is audio: a programme of its own; the data channels
  // have no silences.
  ASSERT_EQ(v["programmes"].size(), 1u);
  EXPECT_EQ(v["loudness"]["channels"], json::array({1}));
  EXPECT_EQ(v["channels"][0]["data"], true);
  EXPECT_EQ(v["channels"][1]["data"], false);
  EXPECT_TRUE(v["channels"][2]["silences"].is_null());

  const run_result t = run_tool({"verify", path("d.302m")});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_TRUE(contains(t.out, "channels 3 and 4: SMPTE 337M data, Dolby E (data type 28), 16-bit words in frame "
                              "mode, 50 bursts every 1920 sample periods, aligned with the video frames (one per "
                              "frame, 16 sample periods from its start)"))
      << t.out;
  EXPECT_TRUE(contains(t.out, "channel 1: SMPTE 337M data, AC-3 (ATSC A/52) (data type 1), 20-bit words, 62 bursts "
                              "every 1536 sample periods, not aligned with the video frames"))
      << t.out;
  EXPECT_TRUE(contains(t.out, "data channels are left out of the loudness and silence figures")) << t.out;
  const run_result i = run_tool({"inspect", path("d.302m")});
  EXPECT_EQ(i.status, 0);
  EXPECT_TRUE(contains(i.out, "channels 3 and 4: SMPTE 337M data, Dolby E")) << i.out;

  // Audio alone holds no data.
  write_sound_file(path("a.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, sines(48000, 2, {-1, -3}));
  encode(path("a.wav"), path("a.302m"), {"--bits", "24"});
  EXPECT_TRUE(verify_json({path("a.302m")})["smpte337"].empty());
}

TEST_F(Qc, Smpte337BurstsAsFfmpegReadsThem) {
  // Dolby E in 16-bit frame mode, as raw 16-bit stereo: FFmpeg's s337m
  // demuxer finds it; the same samples through a 16-bit 302M stream are
  // found by verify.
  std::vector<int32_t> s(48000 * 2 * 2);
  std::mt19937 rng(5);
  for (size_t at = 0; at + 1920 <= 96000; at += 1920) put_burst(s, 2, at, 0, true, 16, 28, 3648, rng);
  std::vector<int32_t> s16(s.size());
  for (size_t k = 0; k < s.size(); ++k) s16[k] = s[k] >> 8;
  write_file(path("de.raw"), raw_bytes(s16, 16, false));
  const std::string probe =
      capture_text("ffprobe -v error -f s337m -show_entries stream=codec_name -of csv=p=0 '" + path("de.raw") + "'");
  EXPECT_TRUE(contains(probe, "dolby_e")) << probe;
  write_sound_file(path("de.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, s16);
  encode(path("de.wav"), path("de.302m"), {"--bits", "16"});
  const json v = verify_json({path("de.302m")});
  ASSERT_EQ(v["smpte337"].size(), 1u) << v.dump(2);
  EXPECT_EQ(v["smpte337"][0]["data_type_name"], "Dolby E");
  EXPECT_EQ(v["smpte337"][0]["bursts"], 50);
}

TEST_F(Qc, EncodeRefusesToChangeSmpte337DataAndPassesItBitExact) {
  const std::vector<int32_t> s = data_programme();
  write_sound_file(path("d.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 4, 24, s);
  struct refusal_case {
    std::vector<std::string> options;
    const char *change;
  };
  const std::vector<refusal_case> refusals = {
      {{"--bits", "16"}, "rounding to 16 bits would change its bits"},
      {{"--bits", "20", "--dither", "tpdf"}, "rounding to 20 bits with dither would change its bits"},
      {{"--bits", "24", "--rate", "96000"}, "resampling would change its bits"},
  };
  for (const refusal_case &c : refusals) {
    SCOPED_TRACE(c.change);
    std::vector<std::string> a = {"encode", path("d.wav"), "-o", path("x.302m"), "--channels", "4"};
    a.insert(a.end(), c.options.begin(), c.options.end());
    const run_result r = run_tool(a);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "SMPTE 337M data in channel 1 (AC-3 (ATSC A/52)), channels 3 and 4 (Dolby E)"))
        << r.err;
    EXPECT_TRUE(contains(r.err, c.change)) << r.err;
    EXPECT_TRUE(contains(r.err, "--force-pcm")) << r.err;
    EXPECT_FALSE(fs::exists(path("x.302m")));
    a.push_back("--force-pcm");
    const run_result f = run_tool(a);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_TRUE(contains(f.err, "(--force-pcm)")) << f.err;
    fs::remove(path("x.302m"));
  }
  // At 24 bits nothing changes: said, and decoded back bit for bit.
  const run_result r = run_tool({"encode", path("d.wav"), "-o", path("y.302m"), "--channels", "4", "--bits", "24"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "SMPTE 337M data in channel 1 (AC-3 (ATSC A/52)), channels 3 and 4 (Dolby E) passed "
                              "bit-exact into " +
                                  path("y.302m")))
      << r.err;
  ASSERT_EQ(run_tool({"decode", path("y.302m"), "-o", path("y.wav"), "-q"}).status, 0);
  const sound back = read_sound_file(path("y.wav"));
  const std::vector<int32_t> want = full_scale(s, 24);
  ASSERT_GE(back.samples.size(), want.size());
  EXPECT_TRUE(std::equal(want.begin(), want.end(), back.samples.begin()));
}

// Data that begins in the middle: PCM on channels 3 and 4 for 3 s, then
// Dolby E in frame mode to the end; its span is shown.
TEST_F(Qc, Smpte337DataFromTheMiddleShowsItsSpan) {
  const unsigned n = 4;
  std::vector<int32_t> s = sines(48000, 6, {-23, -23, -20, -20});
  std::mt19937 rng(5);
  for (size_t k = 75; k < 150; ++k) {
    for (size_t p = 1920 * k; p < 1920 * (k + 1); ++p) s[p * n + 2] = s[p * n + 3] = 0;
    put_burst(s, n, 16 + 1920 * k, 2, true, 16, 28, 3648, rng);
  }
  write_sound_file(path("late.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, n, 24, s);
  // (--data-pair: the data starts after the first block, so the channel
  // status says so only when told.)
  encode(path("late.wav"), path("late.302m"), {"--bits", "24", "--force-pcm", "--data-pair", "2"});
  const json v = verify_json({path("late.302m"), "--loudness"});
  ASSERT_EQ(v["smpte337"].size(), 1u) << v["smpte337"].dump(2);
  const json &d = v["smpte337"][0];
  EXPECT_EQ(d["channels"], json::array({2, 3}));
  EXPECT_NEAR(d["span_seconds"][0].get<double>(), 3.0, 0.001) << d;
  EXPECT_NEAR(d["span_seconds"][1].get<double>(), 6.0, 0.001) << d;
  // The first pair is measured as it is.
  EXPECT_NEAR(v["programmes"][0]["integrated_lufs"].get<double>(), -23.0, 0.05);
  const run_result r = run_tool({"verify", path("late.302m"), "--loudness"});
  EXPECT_TRUE(contains(r.out, "\n  from 3.000 to 6.000 s\n")) << r.out;
}

// A stereo programme of -23 dBFS sines whose second channel turns into
// SMPTE 337M data (AC-3 bursts) at 3 s, after the programmes were formed:
// the channel is left out of every window that reaches 3 s, so that the
// 27 momentary windows before measure both channels and the 30 from there
// the first alone; its peaks are those of its first 3 s. libebur128
// (--loudness-reference) measures it with its programme and says so.
TEST_F(Qc, DataFoundLaterIsLeftOutOfItsProgramme) {
  const unsigned n = 2;
  const size_t from = 3 * 48000;
  const std::vector<int32_t> both = sines(48000, 6, {-23, -23}), first = sines(48000, 6, {-23, NAN});
  std::vector<int32_t> silent = both;
  for (size_t p = from; p < silent.size() / n; ++p) silent[p * n + 1] = 0;
  std::vector<int32_t> data = silent;
  std::mt19937 rng(7);
  for (size_t at = from; at + 1536 <= data.size() / n; at += 1536) put_burst(data, n, at, 1, false, 20, 1, 600, rng);
  const auto measured = [&](const char *name, const std::vector<int32_t> &samples, const char *how) {
    write_sound_file(path(std::string(name) + ".wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, n, 24, samples);
    // (The encoder's own channel status: data that begins at 3 s is no
    // audio the authored status could have announced.)
    encode(path(std::string(name) + ".wav"), path(std::string(name) + ".302m"),
           {"--bits", "24", "--channel-status", "library"});
    return verify_json({path(std::string(name) + ".302m"), how});
  };
  const json s = measured("s", silent, "--loudness"), d = measured("d", data, "--loudness");
  const double stereo = measured("b", both, "--loudness")["loudness"]["integrated_lufs"];
  const double mono = measured("f", first, "--loudness")["loudness"]["integrated_lufs"];
  ASSERT_EQ(d["smpte337"].size(), 1u) << d.dump(2);
  EXPECT_EQ(d["smpte337"][0]["first_period"], from);
  const double mixed = 10 * std::log10((27 * std::pow(10, stereo / 10) + 30 * std::pow(10, mono / 10)) / 57);
  EXPECT_NEAR(d["loudness"]["integrated_lufs"].get<double>(), mixed, 0.01);
  EXPECT_NEAR(d["loudness"]["range_lu"].get<double>(), 0.0, 0.01); // 30 of the 31 short-term windows: mono
  EXPECT_NEAR(d["loudness"]["max_momentary_lufs"].get<double>(), stereo, 0.01);
  for (const char *f : {"true_peak_dbtp", "sample_peak_dbfs"}) EXPECT_EQ(d["loudness"][f], s["loudness"][f]) << f;
  EXPECT_EQ(d["channels"][1]["peak_dbfs"], s["channels"][1]["peak_dbfs"]);
  EXPECT_TRUE(contains(d["layout_note"], "channel 2 carries SMPTE 337M data that begins after the first second, at "
                                         "3.000 s, and is left out of its programme from there"))
      << d["layout_note"];
  const json r = measured("d", data, "--loudness-reference");
  EXPECT_TRUE(contains(r["layout_note"], "channel 2 carries SMPTE 337M data that begins after the first second and "
                                         "is measured with its programme"))
      << r["layout_note"];
  EXPECT_GT(r["loudness"]["integrated_lufs"].get<double>(), stereo);
}

// ---------------------------------------------------------------- limits

// 10 s of 8 channels of pink noise in 302M.
std::string eight_channels(const tool_test &t) {
  const std::string wav = t.path("e.wav"), stream = t.path("e.302m");
  EXPECT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i anoisesrc=color=pink:seed=4:amplitude=0.4:duration="
                          "10 -ac 8 -ar 48000 -c:a pcm_s24le '" +
                          wav + "'"));
  encode(wav, stream, {"--bits", "24", "--channels", "8"});
  return stream;
}

// Under a limit on the user's processes and threads (prlimit --nproc):
// the meter's threads that cannot be made leave their work to those that
// started or to the reading thread, with a note naming the cause and the
// limit, and the figures are the same.
TEST_F(Qc, LoudnessUnderAProcessLimit) {
  if (const std::string why = unprivileged_unavailable(); !why.empty()) GTEST_SKIP() << why;
  // (The in-process fallback test covers the sanitizers' builds.)
  if (sanitizer_build) GTEST_SKIP() << "the leak checker makes a thread of its own at the tool's exit";
  const std::string stream = eight_channels(*this);
  give_to_unprivileged(dir);
  give_to_unprivileged(stream);
  const run_result free = run_tool({"verify", stream, "--loudness"});
  ASSERT_EQ(free.status, 0) << free.err;
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  for (const uint64_t limit : {1, 3}) {
    SCOPED_TRACE("--nproc=" + std::to_string(limit));
    run_options o;
    o.unprivileged = true;
    o.process_limit = limit;
    const run_result r = run_tool({"verify", stream, "--loudness"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, free.out);
    if (limit == 1 && CPU_COUNT(&cpus) > 1) {
      EXPECT_TRUE(contains(r.err, "measuring threads could not be started (Resource temporarily unavailable: at most "
                                  "1 processes and threads for this user (ulimit -u)); measured in the reading "
                                  "thread"))
          << r.err;
    }
  }
}

// Under a cap on the address space of 200 to 256 MB (prlimit --as), about
// what the tool's libraries take: verify --loudness measures as without
// it, or says what ran out (exit 1).
TEST_F(Qc, LoudnessUnderAnAddressSpaceCap) {
  if (sanitizer_build) GTEST_SKIP() << "the sanitizers reserve the address space for themselves";
  const std::string stream = eight_channels(*this);
  const run_result free = run_tool({"verify", stream, "--loudness"});
  ASSERT_EQ(free.status, 0) << free.err;
  for (const uint64_t mb : {200, 224, 256}) {
    SCOPED_TRACE("--as=" + std::to_string(mb) + "M");
    run_options o;
    o.address_space = mb << 20;
    const run_result r = run_tool({"verify", stream, "--loudness"}, o);
    if (r.status == 127 && contains(r.err, "error while loading shared libraries")) continue; // before the tool runs
    if (r.status == 1) {
      EXPECT_TRUE(contains(r.err, "kxpcm: error: out of memory while ")) << r.err;
      continue;
    }
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, free.out);
  }
}

} // namespace
} // namespace kxpcm_test
