// A playout channel plan as an engineer builds one: several inputs placed by
// --channel-map (INPUT:CHANNEL, ranges, channel names, silent slots), the
// shorter padded with silence, each input's SMPTE 337M data guarded on its
// own and carried bit-exact; and line-up signals, alone, before the
// programme and in its silent slots, measured by verify and by FFmpeg.
#include <cmath>
#include <cstdlib>
#include <random>

#include <nlohmann/json.hpp>
#include <sndfile.h>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

// Dolby E in 16-bit frame mode on two channels: one burst a 25 fps frame
// (1920 periods at 48 kHz) at `offset` periods from its start, the payload
// pseudo-random; values of `bits` bits (the words at the top).
std::vector<int32_t> dolby_e_pair(size_t periods, size_t offset, int bits, uint32_t seed, unsigned payload = 1800) {
  std::vector<int32_t> s(periods * 2, 0);
  std::mt19937 rng(seed);
  for (size_t at = offset; at + 2 + payload / 2 <= periods; at += 1920) {
    std::vector<uint32_t> words = {0xF872, 0x4E1F, 28, payload * 16};
    for (unsigned k = 0; k < payload; ++k) words.push_back(rng() & 0xFFFE);
    for (size_t k = 0; k < words.size(); ++k) {
      const int32_t w = static_cast<int16_t>(static_cast<uint16_t>(words[k]));
      s[(at + k / 2) * 2 + k % 2] = bits == 16 ? w : w * 256;
    }
  }
  return s;
}

json verify_json(const std::vector<std::string> &args) {
  std::vector<std::string> a = {"verify", "-q", "--json"};
  a.insert(a.end(), args.begin(), args.end());
  const run_result r = run_tool(a);
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  return verify_stream_json(r.out);
}

class ChannelPlan : public tool_test {
protected:
  // 5.1 main of 1 s (24-bit), a stereo mix of 0.5 s (24-bit), a Dolby E
  // pair of 0.8 s (16-bit).
  std::vector<int32_t> main_, mix_, data_;
  void SetUp() override {
    tool_test::SetUp();
    main_ = make_samples(48000, 6, 24, 1);
    mix_ = make_samples(24000, 2, 24, 2);
    data_ = dolby_e_pair(38400, 16, 16, 3);
    write_sound_file(path("main.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 6, 24, main_);
    write_sound_file(path("mix.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, mix_);
    write_sound_file(path("de.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, data_);
  }
};

struct source_channel {
  int input; // 0 main, 1 mix, 2 data; -1 silent
  unsigned channel;
};

// Each stream channel decoded against its source: the source's samples,
// then silence to the end.
TEST_F(ChannelPlan, ThreeInputsDecodeChannelByChannelToTheirSources) {
  struct plan_case {
    const char *format, *map;
    std::vector<source_channel> want;
  };
  const std::vector<plan_case> cases = {
      {"302m", "0:L,0:R,0:C,0:LFE,1:0-1,2:0-1", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}, {2, 0}, {2, 1}}},
      {"331m", "0:0-5,2:0-1", {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {2, 0}, {2, 1}}},
      // The pair lands on an odd channel, a silent slot between.
      {"302m", "1:R,-,2:0-1,0:Ls,0:Rs,-,0:4", {{1, 1}, {-1, 0}, {2, 0}, {2, 1}, {0, 4}, {0, 5}, {-1, 0}, {0, 4}}},
      // Plain numbers count through the inputs in turn.
      {"331m", "8,9,6,7,0,1", {{2, 0}, {2, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}}},
  };
  const std::vector<const std::vector<int32_t> *> sources = {&main_, &mix_, &data_};
  const std::vector<unsigned> widths = {6, 2, 2};
  const std::vector<int> bits = {24, 24, 16};
  for (const plan_case &c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.map);
    const std::string out = path(std::string("plan.") + c.format);
    const run_result r = run_tool({"encode", path("main.wav"), path("mix.wav"), path("de.wav"), "-o", out, "-y",
                                   "--channel-map", c.map, "--fps", "25", "--bits", "24"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, path("mix.wav") + " (0.500 s) is padded with 0.500 s of silence")) << r.err;
    EXPECT_TRUE(contains(r.err, "to the length of the longest input, " + path("main.wav") + " (1.000 s)")) << r.err;
    EXPECT_TRUE(contains(r.err, path("de.wav") + ": SMPTE 337M data in channels 1 and 2 (Dolby E) passed bit-exact"))
        << r.err;
    ASSERT_EQ(run_tool({"decode", out, "-o", path("back.wav"), "-y", "-q"}).status, 0);
    const sound back = read_sound_file(path("back.wav"));
    const size_t n = c.want.size();
    ASSERT_EQ(back.channels, n);
    ASSERT_GE(back.samples.size() / n, 48000u);
    for (size_t k = 0; k < n; ++k) {
      const source_channel &s = c.want[k];
      size_t wrong = 0;
      for (size_t p = 0; p < 48000; ++p) {
        int32_t want = 0;
        if (s.input >= 0) {
          const std::vector<int32_t> &src = *sources[static_cast<size_t>(s.input)];
          const unsigned w = widths[static_cast<size_t>(s.input)];
          if (p < src.size() / w) want = full_scale({src[p * w + s.channel]}, bits[static_cast<size_t>(s.input)])[0];
        }
        wrong += back.samples[p * n + k] != want ? 1 : 0;
      }
      EXPECT_EQ(wrong, 0u) << "stream channel " << k;
    }
  }
}

// The data found where the plan put it, by verify; the summary names each
// stream channel's source.
TEST_F(ChannelPlan, DataLandsWhereThePlanPutsIt) {
  const run_result r = run_tool({"encode", path("main.wav"), path("de.wav"), "-o", path("p.302m"), "--channel-map",
                                 "0:0-4,-,1:0-1", "--pad-channels", "--channels", "8", "--fps", "25", "--bits", "24"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "channels 0:0,0:1,0:2,0:3,0:4,-,1:0,1:1 (")) << r.err;
  const json v = verify_json({path("p.302m")});
  ASSERT_EQ(v["smpte337"].size(), 1u) << v.dump(1);
  EXPECT_EQ(v["smpte337"][0]["channels"], json::array({6, 7}));
  EXPECT_EQ(v["smpte337"][0]["data_type_name"], "Dolby E");
}

// Each input's data is judged by what the run does to that input: a 16-bit
// pair passes a 16-bit stream untouched beside a 24-bit main that is
// rounded; a 24-bit pair would be rounded, wherever its channels land
// among the others.
TEST_F(ChannelPlan, EachInputsDataIsGuardedOnItsOwn) {
  write_sound_file(path("five.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 5, 24, make_samples(48000, 5, 24, 4));
  write_sound_file(path("de24.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 2, 24, dolby_e_pair(48000, 0, 24, 5));
  const run_result ok = run_tool({"encode", path("five.wav"), path("de.wav"), "-o", path("ok.302m"), "--bits", "16",
                                  "--fps", "25", "--channels", "8", "--pad-channels"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(contains(ok.err, path("de.wav") + ": SMPTE 337M data in channels 1 and 2 (Dolby E) passed bit-exact"))
      << ok.err;
  const run_result refused = run_tool({"encode", path("five.wav"), path("de24.wav"), "-o", path("no.302m"), "--bits",
                                       "16", "--fps", "25", "--channels", "8", "--pad-channels"});
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_TRUE(contains(refused.err, path("de24.wav") + ": SMPTE 337M data in channels 1 and 2 (Dolby E): rounding "
                                                       "to 16 bits would change its bits"))
      << refused.err;
  EXPECT_FALSE(fs::exists(path("no.302m")));
}

// Inputs at several rates with --resample: the others are resampled to
// 48000 Hz, the input at 48000 Hz passes bit for bit; data in an input
// that would be resampled is refused.
TEST_F(ChannelPlan, InputsOfSeveralRatesWithResample) {
  std::vector<int32_t> sine(44100 * 2);
  for (size_t p = 0; p < 44100; ++p)
    sine[p * 2] = sine[p * 2 + 1] =
        static_cast<int32_t>(std::lround(0.5 * 8388607 * std::sin(2 * M_PI * 1000 * static_cast<double>(p) / 44100)));
  write_sound_file(path("44k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 2, 24, sine);
  const run_result r = run_tool({"encode", path("main.wav"), path("44k.wav"), "-o", path("r.302m"), "--channel-map",
                                 "0:0-5,1:0-1", "--resample", "--fps", "25", "--bits", "24"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, path("44k.wav") + " is resampled from 44100 Hz to 48000 Hz")) << r.err;
  ASSERT_EQ(run_tool({"decode", path("r.302m"), "-o", path("r.wav"), "-q"}).status, 0);
  const sound back = read_sound_file(path("r.wav"));
  ASSERT_EQ(back.channels, 8u);
  ASSERT_GE(back.samples.size(), 48000u * 8);
  const std::vector<int32_t> want = full_scale(main_, 24);
  size_t wrong = 0;
  double peak = 0;
  for (size_t p = 0; p < 48000; ++p) {
    for (size_t c = 0; c < 6; ++c) wrong += back.samples[p * 8 + c] != want[p * 6 + c] ? 1 : 0;
    if (p > 1000 && p < 47000) peak = std::max(peak, std::abs(static_cast<double>(back.samples[p * 8 + 6])));
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_NEAR(20 * std::log10(peak / 2147483648.0), -6.02, 0.05);

  write_sound_file(path("de44.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 16, dolby_e_pair(44100, 0, 16, 10));
  const run_result d = run_tool({"encode", path("main.wav"), path("de44.wav"), "-o", path("d.302m"), "--channel-map",
                                 "0:0-5,1:0-1", "--resample", "--fps", "25"});
  EXPECT_EQ(d.status, 2) << d.err;
  EXPECT_TRUE(contains(d.err, path("de44.wav") + ": SMPTE 337M data in channels 1 and 2 (Dolby E): resampling would "
                                                 "change its bits"))
      << d.err;
  EXPECT_FALSE(fs::exists(path("d.302m")));
}

TEST_F(ChannelPlan, BadPlansNameTheFix) {
  write_sound_file(path("44k.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 16, make_samples(4410, 2, 16, 6));
  write_sound_file(path("raw4.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 4, 16, make_samples(4800, 4, 16, 7));
  struct bad_case {
    std::vector<std::string> args;
    const char *says;
  };
  const std::vector<bad_case> cases = {
      {{"@main.wav", "@44k.wav"}, "every input must have one rate"},
      {{"-", "@main.wav", "-"}, "at most one INPUT may be '-'"},
      {{"@main.wav", "--channel-map", "3:0"}, "there is no input 3"},
      {{"@main.wav", "@mix.wav", "--channel-map", "1:2"}, "has no channel 2 (it has 2, from 0)"},
      {{"@main.wav", "@mix.wav", "--channel-map", "0:Cs"}, "has no channel 'Cs' (its layout is FL FR FC LFE BL BR)"},
      {{"@main.wav", "@mix.wav", "--channel-map", "L"}, "give INPUT:L"},
      {{"@main.wav", "--channel-map", "0:5-2"}, "a range runs upwards"},
      {{"@main.wav", "--channel-map", "0:1-x"}, "- for a silent slot"},
      {{"@main.wav", "@mix.wav", "--channel-map", "12"}, "the inputs have no channel 12 (they have 8, from 0)"},
  };
  for (const bad_case &c : cases) {
    std::vector<std::string> a = {"encode"};
    for (const std::string &x : c.args) a.push_back(x[0] == '@' ? path(x.substr(1)) : x);
    a.insert(a.end(), {"-o", path("bad.302m")});
    SCOPED_TRACE(c.says);
    run_options o;
    o.stdin_data = "";
    const run_result r = run_tool(a, o);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    EXPECT_FALSE(fs::exists(path("bad.302m")));
  }
}

// ------------------------------------------------------------ line-up

// FFmpeg's astats of a file: each channel's peak and RMS level, dBFS.
std::vector<std::pair<double, double>> ffmpeg_levels(const std::string &file) {
  const std::string out =
      capture_text("ffmpeg -nostdin -hide_banner -nostats -i '" + file + "' -af astats -f null - ", true);
  std::vector<std::pair<double, double>> levels;
  for (size_t at = out.find("] Channel: "); at != std::string::npos; at = out.find("] Channel: ", at + 1)) {
    const auto figure = [&](const char *key) {
      const size_t k = out.find(key, at);
      return k == std::string::npos ? NAN : std::strtod(out.c_str() + k + std::strlen(key), nullptr);
    };
    levels.emplace_back(figure("Peak level dB: "), figure("RMS level dB: "));
  }
  return levels;
}

struct level {
  double peak, rms; // dBFS; NAN: a silent channel
};

// Each signal encoded into a 24-bit stream, then each channel's peak and
// RMS by our verify and by FFmpeg's astats on the decoded file.
TEST_F(ChannelPlan, LineUpSignalsAtTheirLevels) {
  struct signal_case {
    std::vector<std::string> tones;
    unsigned channels;
    std::vector<level> want;
  };
  const double s18 = -18 - 3.0103, s20 = -20 - 3.0103;
  const std::vector<signal_case> cases = {
      {{"1000@-18"}, 2, {{-18, s18}, {-18, s18}}},
      // The LFE (the fourth of 5.1) gets no full-band tone unless named.
      {{"1000@-18"}, 6, {{-18, s18}, {-18, s18}, {-18, s18}, {NAN, NAN}, {-18, s18}, {-18, s18}}},
      {{"1000@-20:1-6"}, 6, {{-20, s20}, {-20, s20}, {-20, s20}, {-20, s20}, {-20, s20}, {-20, s20}}},
      {{"997@-18:1", "1k@-20:2", "silence"}, 4, {{-18, s18}, {-20, s20}, {NAN, NAN}, {NAN, NAN}}},
      {{"pink@-24"}, 2, {{NAN, -24}, {NAN, -24}}},
  };
  for (const signal_case &c : cases) {
    std::vector<std::string> a = {"encode",
                                  "-o",
                                  path("l.302m"),
                                  "-y",
                                  "-q",
                                  "--duration",
                                  "4",
                                  "--bits",
                                  "24",
                                  "--channels",
                                  std::to_string(c.channels)};
    for (const std::string &t : c.tones) a.insert(a.end(), {"--tone", t});
    SCOPED_TRACE(a.back());
    const run_result r = run_tool(a);
    ASSERT_EQ(r.status, 0) << r.err;
    const json v = verify_json({path("l.302m"), "--loudness"});
    ASSERT_EQ(run_tool({"decode", path("l.302m"), "-o", path("l.wav"), "-y", "-q"}).status, 0);
    const auto theirs = ffmpeg_levels(path("l.wav"));
    if (have_program("ffmpeg")) {
      EXPECT_EQ(theirs.size(), c.channels);
    }
    ASSERT_EQ(v["channels"].size(), c.channels);
    for (size_t k = 0; k < c.channels; ++k) {
      const json &ch = v["channels"][k];
      const level &w = c.want[k];
      if (std::isnan(w.rms)) {
        EXPECT_TRUE(ch["peak_dbfs"].is_null()) << k << ": " << ch.dump();
        continue;
      }
      if (!std::isnan(w.peak)) {
        EXPECT_NEAR(ch["peak_dbfs"].get<double>(), w.peak, 0.01) << k;
      }
      EXPECT_NEAR(ch["rms_dbfs"].get<double>(), w.rms, 0.01) << k;
      if (theirs.size() != c.channels) continue; // no FFmpeg: ours alone
      if (!std::isnan(w.peak)) {
        EXPECT_NEAR(theirs[k].first, w.peak, 0.01) << k;
      }
      EXPECT_NEAR(theirs[k].second, w.rms, 0.01) << k;
    }
  }
}

// The stereo line-up and the identification: their tone at the level
// given, the breaks taking their share of the left channel's RMS.
TEST_F(ChannelPlan, StereoLineUpAndIdentification) {
  ASSERT_EQ(run_tool({"encode", "-o", path("e.302m"), "-q", "--duration", "6", "--bits", "24", "--tone", "ebu"}).status,
            0);
  const json e = verify_json({path("e.302m"), "--loudness"});
  EXPECT_NEAR(e["channels"][0]["peak_dbfs"].get<double>(), -18, 0.01);
  EXPECT_NEAR(e["channels"][1]["peak_dbfs"].get<double>(), -18, 0.01);
  EXPECT_NEAR(e["channels"][1]["rms_dbfs"].get<double>(), -18 - 3.0103, 0.01);
  EXPECT_LT(e["channels"][0]["rms_dbfs"].get<double>(), -18 - 3.0103 - 0.05); // the left channel's breaks
  ASSERT_EQ(run_tool({"encode", "-o", path("i.302m"), "-q", "--duration", "30", "--bits", "24", "--channels", "6",
                      "--tone", "ident@-20"})
                .status,
            0);
  const json i = verify_json({path("i.302m"), "--loudness"});
  for (size_t k = 0; k < 6; ++k) EXPECT_NEAR(i["channels"][k]["peak_dbfs"].get<double>(), -20, 0.01) << k;
}

// --lineup: the line-up first, then the programme sample for sample; a
// --tone with INPUT fills the silent slots only.
TEST_F(ChannelPlan, LeadInAndSilentSlots) {
  const run_result r = run_tool({"encode", path("mix.wav"), "-o", path("lead.302m"), "--lineup", "2s", "--tone",
                                 "1000@-18", "--bits", "24", "--fps", "25"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run_tool({"decode", path("lead.302m"), "-o", path("lead.wav"), "-q"}).status, 0);
  const sound back = read_sound_file(path("lead.wav"));
  ASSERT_GE(back.samples.size(), (96000 + 24000) * 2u);
  const std::vector<int32_t> want = full_scale(mix_, 24);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), back.samples.begin() + 96000 * 2));
  double peak = 0;
  for (size_t k = 0; k < 96000 * 2; ++k) peak = std::max(peak, std::abs(static_cast<double>(back.samples[k])));
  EXPECT_NEAR(20 * std::log10(peak / 2147483648.0), -18, 0.01);

  // (main.wav lasts whole frames: no padding lowers the RMS.)
  const run_result s = run_tool({"encode", path("main.wav"), "-o", path("slot.302m"), "--channel-map", "0:0-1,-,-",
                                 "--tone", "1000@-20", "--bits", "24", "--fps", "25"});
  ASSERT_EQ(s.status, 0) << s.err;
  const json v = verify_json({path("slot.302m"), "--loudness"});
  EXPECT_NEAR(v["channels"][2]["peak_dbfs"].get<double>(), -20, 0.01);
  EXPECT_NEAR(v["channels"][3]["rms_dbfs"].get<double>(), -20 - 3.0103, 0.01);
  ASSERT_EQ(run_tool({"decode", path("slot.302m"), "-o", path("slot.wav"), "-q"}).status, 0);
  const sound slot = read_sound_file(path("slot.wav"));
  const std::vector<int32_t> programme = full_scale(main_, 24);
  ASSERT_GE(slot.samples.size(), 48000u * 4);
  size_t wrong = 0;
  for (size_t p = 0; p < 48000; ++p)
    for (size_t c = 0; c < 2; ++c) wrong += slot.samples[p * 4 + c] != programme[p * 6 + c] ? 1 : 0;
  EXPECT_EQ(wrong, 0u);

  const run_result over =
      run_tool({"encode", path("mix.wav"), "-o", path("x.302m"), "--channel-map", "0:0-1,-", "--tone", "1000@-20:1"});
  EXPECT_EQ(over.status, 2);
  EXPECT_TRUE(contains(over.err, "stream channel 1 carries input 0's channel 0; a line-up goes in a silent slot"))
      << over.err;
  const run_result alone = run_tool({"encode", "-o", path("x.302m"), "--tone", "1000@-20"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_TRUE(contains(alone.err, "give --duration SECONDS")) << alone.err;
}

// ------------------------------------------------------------ alignment

// Two PCM channels and a Dolby E pair whose bursts (1826 sample periods)
// start 1500 periods into each 25 fps frame, so that each runs past the
// next frame's start.
class Alignment : public ChannelPlan {
protected:
  std::vector<int32_t> four_;
  void SetUp() override {
    ChannelPlan::SetUp();
    const std::vector<int32_t> pcm = make_samples(96000, 2, 16, 8);
    const std::vector<int32_t> de = dolby_e_pair(96000, 1500, 16, 9, 3648);
    four_.resize(96000 * 4);
    for (size_t p = 0; p < 96000; ++p)
      for (size_t c = 0; c < 2; ++c) {
        four_[p * 4 + c] = pcm[p * 2 + c];
        four_[p * 4 + 2 + c] = de[p * 2 + c];
      }
    write_sound_file(path("late.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 4, 16, four_);
  }
};

TEST_F(Alignment, MisalignedDolbyEIsReportedAlignedAfterAlignData) {
  ASSERT_EQ(run_tool({"encode", path("late.wav"), "-o", path("before.302m"), "--fps", "25", "-q"}).status, 0);
  const json before = verify_json({path("before.302m")});
  ASSERT_EQ(before["smpte337"].size(), 1u) << before.dump(1);
  EXPECT_EQ(before["smpte337"][0]["video_frames"]["aligned"], false);
  EXPECT_EQ(before["smpte337"][0]["video_frames"]["min_offset"], 1500);
  EXPECT_GT(before["smpte337"][0]["video_frames"]["crossing"], 40);
  EXPECT_TRUE(contains(run_tool({"verify", path("before.302m")}).out, "running into the next frame"));

  struct align_case {
    std::vector<std::string> option;
    uint64_t offset, delay;
  };
  const std::vector<align_case> cases = {{{"--align-data", "16"}, 16, 436}, {{"--align-data"}, 0, 420}};
  for (const align_case &c : cases) {
    SCOPED_TRACE(c.offset);
    std::vector<std::string> a = {"encode", path("late.wav"), "-o", path("after.302m"), "-y", "--fps", "25"};
    a.insert(a.end(), c.option.begin(), c.option.end());
    const run_result r = run_tool(a);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "--align-data: SMPTE 337M data in channels 3 and 4 (Dolby E) delayed by " +
                                    std::to_string(c.delay) + " sample periods"))
        << r.err;
    const json after = verify_json({path("after.302m")});
    ASSERT_EQ(after["smpte337"].size(), 1u) << after.dump(1);
    const json &vf = after["smpte337"][0]["video_frames"];
    EXPECT_EQ(vf["aligned"], true) << vf.dump();
    EXPECT_EQ(vf["min_offset"], c.offset);
    EXPECT_EQ(vf["crossing"], 0);
    EXPECT_EQ(after["smpte337"][0]["bursts"], before["smpte337"][0]["bursts"]);
    // The PCM channels untouched, the pair moved whole.
    ASSERT_EQ(run_tool({"decode", path("after.302m"), "-o", path("after.wav"), "-y", "-q"}).status, 0);
    const sound back = read_sound_file(path("after.wav"));
    const std::vector<int32_t> want = full_scale(four_, 16);
    ASSERT_GE(back.samples.size() / 4, 96000 + c.delay);
    size_t wrong = 0;
    for (size_t p = 0; p < 96000; ++p)
      for (size_t ch = 0; ch < 4; ++ch) {
        const size_t at = ch < 2 ? p : p + c.delay;
        wrong += back.samples[at * 4 + ch] != want[p * 4 + ch] ? 1 : 0;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

// Beside other inputs, each input's data where the plan puts it; and the
// runs that cannot be aligned, refused before anything is written.
TEST_F(Alignment, SeveralInputsAndRefusals) {
  const run_result r =
      run_tool({"encode", path("mix.wav"), path("late.wav"), "-o", path("two.302m"), "--fps", "25", "--channel-map",
                "0:0-1,1:2-3", "--align-data", "8", "--bits", "24", "--data-pair", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  // (--data-pair: data that begins after the first block is flagged in
  // the channel status only when named.)
  const json v = verify_json({path("two.302m")});
  ASSERT_EQ(v["smpte337"].size(), 1u) << v.dump(1);
  EXPECT_EQ(v["smpte337"][0]["channels"], json::array({2, 3}));
  EXPECT_EQ(v["smpte337"][0]["video_frames"]["aligned"], true);
  EXPECT_EQ(v["smpte337"][0]["video_frames"]["min_offset"], 8);

  // AC-3 every 1536 periods: one or two bursts a frame, at every place.
  std::vector<int32_t> ac3(96000 * 2, 0);
  for (size_t at = 0; at + 4 <= 96000; at += 1536) {
    const uint32_t words[] = {0xF872, 0x4E1F, 1, 16 * 600};
    for (size_t k = 0; k < 4; ++k)
      ac3[(at + k / 2) * 2 + k % 2] = static_cast<int16_t>(static_cast<uint16_t>(words[k]));
  }
  write_sound_file(path("ac3.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, ac3);
  struct refusal {
    std::vector<std::string> args;
    const char *says;
  };
  const std::vector<refusal> cases = {
      {{"@ac3.wav", "-o", "@x.302m", "--align-data"}, "no one delay aligns it; nothing is written"},
      {{"@late.wav", "-o", "@x.302m", "--align-data", "1920"}, "give sample periods from 0 to 1919"},
      {{"@late.wav", "-o", "@x.hdmv", "--align-data"}, "--align-data goes with the AES3 formats"},
      {{"@late.wav", "-o", "@x.302m", "--align-data", "x"}, "bad --align-data 'x'"},
      {{"-o", "@x.302m", "--tone", "1", "--align-data"}, "--align-data goes with INPUT"},
  };
  for (const refusal &c : cases) {
    SCOPED_TRACE(c.says);
    std::vector<std::string> a = {"encode"};
    for (const std::string &x : c.args) a.push_back(x[0] == '@' ? path(x.substr(1)) : x);
    const run_result b = run_tool(a);
    EXPECT_EQ(b.status, 2) << b.err;
    EXPECT_TRUE(contains(b.err, c.says)) << b.err;
    EXPECT_FALSE(fs::exists(path("x.302m")) || fs::exists(path("x.hdmv")));
  }
}

} // namespace
} // namespace kxpcm_test
