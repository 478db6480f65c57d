// HDMV and DVD LPCM as FFmpeg writes them: every layout of its pcm_bluray
// encoder at every rate it writes, decoded by kxpcm sample for sample as
// FFmpeg decodes them, into WAVE files whose channel mask names the
// layout. Skipped where ffmpeg or ffprobe is not on the PATH.
#include <sndfile.h>

#include <nlohmann/json.hpp>

#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using json = nlohmann::json;

struct sound {
  int channels = 0, rate = 0;
  std::vector<int> samples; // interleaved, full scale at the top bit
};

sound read_sound(const std::string &file) {
  SF_INFO info{};
  SNDFILE *sf = sf_open(file.c_str(), SFM_READ, &info);
  EXPECT_NE(sf, nullptr) << file << ": " << sf_strerror(nullptr);
  if (sf == nullptr) return {};
  sound s{info.channels, info.samplerate, std::vector<int>(static_cast<size_t>(info.frames * info.channels))};
  sf_readf_int(sf, s.samples.data(), info.frames);
  sf_close(sf);
  return s;
}

// A different tone on every channel, so that a channel out of place shows.
std::string tones(unsigned channels, unsigned rate) {
  std::string e = "aevalsrc=";
  for (unsigned c = 0; c < channels; ++c) {
    if (c > 0) e += '|';
    e += "0.4*sin(2*PI*";
    e += std::to_string(200 + 150 * c);
    e += "*t)";
  }
  e += ":s=";
  e += std::to_string(rate);
  e += ":d=0.2";
  return e;
}

class ForeignLayouts : public tool_test {
protected:
  void SetUp() override {
    tool_test::SetUp();
    for (const char *p : {"ffmpeg", "ffprobe"})
      if (!have_program(p)) GTEST_SKIP() << p << " is not on the PATH";
  }
  std::string probed_layout(const std::string &file) {
    const std::string out = capture_text("ffprobe -v error -select_streams a -show_entries stream=channel_layout "
                                         "-of default=nw=1:nk=1 '" +
                                         file + "'");
    return out.substr(0, out.find('\n'));
  }
  // kxpcm's decode of `file` against FFmpeg's, sample for sample.
  void decodes_as_ffmpeg(const std::string &file, const std::string &codec, const std::vector<std::string> &options,
                         unsigned channels) {
    const std::string theirs = path("theirs.wav"), ours = path("ours.wav");
    ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -i '" + path(file) + "' -c:a " + codec + " '" + theirs + "'"));
    std::vector<std::string> args = {"decode", path(file), "-o", ours, "-y"};
    args.insert(args.end(), options.begin(), options.end());
    const run_result r = run_tool(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const sound a = read_sound(ours), b = read_sound(theirs);
    EXPECT_EQ(a.channels, static_cast<int>(channels));
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.rate, b.rate);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    size_t differ = 0;
    for (size_t i = 0; i < a.samples.size(); ++i) differ += a.samples[i] != b.samples[i];
    EXPECT_EQ(differ, 0u) << "samples that differ from FFmpeg's decode, of " << a.samples.size();
  }
};

// FFmpeg's pcm_bluray in every layout it writes, at 16 and 24 bits and at
// 48, 96 and 192 kHz: kxpcm reads each, and the WAVE file's mask is the
// layout's (the surround pair of 2/2 and 3/2+LFE as the back pair).
TEST_F(ForeignLayouts, PcmBlurayEveryLayoutAndRateSampleExact) {
  const struct {
    const char *layout;
    unsigned channels, rate;
    const char *sample_fmt, *decoded; // ffprobe's layout of kxpcm's WAVE file
  } cases[] = {
      {"mono", 1, 48000, "s16", "mono"},
      {"stereo", 2, 48000, "s32", "stereo"},
      {"3.0", 3, 48000, "s16", "3.0"},
      {"3.0(back)", 3, 48000, "s32", "3.0(back)"},
      {"4.0", 4, 48000, "s16", "4.0"},
      {"quad(side)", 4, 96000, "s16", "quad"},
      {"5.0(side)", 5, 48000, "s32", "5.0"},
      {"5.1(side)", 6, 48000, "s16", "5.1"},
      {"7.0", 7, 96000, "s32", "7.0"},
      {"7.1", 8, 48000, "s32", "7.1"},
      {"stereo", 2, 192000, "s16", "stereo"},
      {"5.1(side)", 6, 192000, "s32", "5.1"},
      {"3.0", 3, 192000, "s32", "3.0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.layout) + " at " + std::to_string(c.rate) + " Hz, " + c.sample_fmt);
    const std::string file = path("p.m2ts");
    ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i '" + tones(c.channels, c.rate) +
                            ",aformat=channel_layouts=" + c.layout + "' -c:a pcm_bluray -sample_fmt " + c.sample_fmt +
                            " '" + file + "'"));
    const run_result v = run_tool({"verify", file, "--json"});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    decodes_as_ffmpeg("p.m2ts", std::string(c.sample_fmt) == "s16" ? "pcm_s16le" : "pcm_s24le", {}, c.channels);
    EXPECT_EQ(probed_layout(path("ours.wav")), c.decoded);
  }
}

} // namespace
} // namespace kxpcm_test
