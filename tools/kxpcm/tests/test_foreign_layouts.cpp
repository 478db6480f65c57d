// HDMV and DVD LPCM as FFmpeg writes them: every layout of its pcm_bluray
// encoder at every rate it writes, decoded by kxpcm sample for sample as
// FFmpeg decodes them, into WAVE files whose channel mask names the
// layout; DVD LPCM's two sample groupings, found from the content, and
// kxpcm's own regrouped for FFmpeg. Skipped where ffmpeg or ffprobe is not
// on the PATH.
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
      {"mono", 1, 48000, "s16", "mono"},      {"stereo", 2, 48000, "s32", "stereo"},
      {"3.0", 3, 48000, "s16", "3.0"},        {"3.0(back)", 3, 48000, "s32", "3.0(back)"},
      {"4.0", 4, 48000, "s16", "4.0"},        {"quad(side)", 4, 96000, "s16", "quad"},
      {"5.0(side)", 5, 48000, "s32", "5.0"},  {"5.1(side)", 6, 48000, "s16", "5.1"},
      {"7.0", 7, 96000, "s32", "7.0"},        {"7.1", 8, 48000, "s32", "7.1"},
      {"stereo", 2, 192000, "s16", "stereo"}, {"5.1(side)", 6, 192000, "s32", "5.1"},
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

// DVD LPCM at 24 bits as FFmpeg's pcm_dvd writes it (four samples a
// group) in the layouts of more than 2 channels it writes, 5.1 and 7.1:
// the grouping is found from the content and the stream decodes as FFmpeg
// decodes it. --dvd-grouping forces either way.
TEST_F(ForeignLayouts, PcmDvdGroupingFoundFromTheContent) {
  const std::pair<unsigned, const char *> layouts[] = {{8, "7.1"}, {6, "5.1(side)"}};
  for (const auto &[channels, layout] : layouts) {
    SCOPED_TRACE(layout);
    const std::string file = path("p.vob");
    ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i '" + tones(channels, 48000) +
                            ",aformat=channel_layouts=" + layout + "' -c:a pcm_dvd -sample_fmt s32 '" + file + "'"));
    const run_result v = run_tool({"verify", file});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_TRUE(contains(v.out, "DVD sample grouping: fours (four samples a group, as FFmpeg and VLC write), found "
                                "from the content: the other grouping reads"))
        << v.out;
    decodes_as_ffmpeg("p.vob", "pcm_s24le", {}, channels);
  }
  // Forced: the same where it agrees; against the content, a note and
  // other samples.
  decodes_as_ffmpeg("p.vob", "pcm_s24le", {"--dvd-grouping", "fours"}, 6);
  const run_result against = run_tool({"verify", path("p.vob"), "--dvd-grouping", "periods"});
  EXPECT_EQ(against.status, 0) << against.out;
  EXPECT_TRUE(contains(against.out, "by --dvd-grouping; against the content, which reads")) << against.out;
  EXPECT_TRUE(contains(against.out, "sample_grouping: read as periods as the options ask")) << against.out;
  ASSERT_EQ(run_tool({"decode", path("p.vob"), "-o", path("forced.wav"), "-q", "--dvd-grouping", "periods"}).status, 0);
  EXPECT_NE(read_sound(path("forced.wav")).samples, read_sound(path("ours.wav")).samples);
}

// kxpcm's own DVD LPCM, in the library's grouping and regrouped by
// --dvd-grouping fours: each read back by kxpcm with its grouping found,
// and the regrouped one in a VOB decoded by FFmpeg sample for sample.
TEST_F(ForeignLayouts, OurDvdGroupingsReadByBoth) {
  const struct { unsigned channels, bits; } cases[] = {{3, 24}, {4, 24}, {5, 24}, {3, 20}, {6, 20}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels, " + std::to_string(c.bits) + " bits");
    const std::string in = path("in.wav");
    ASSERT_TRUE(run_command("ffmpeg -nostdin -v error -y -f lavfi -i '" + tones(c.channels, 48000) +
                            "' -c:a pcm_s24le '" + in + "'"));
    const std::string bits = std::to_string(c.bits);
    const run_result plain = run_tool({"encode", in, "-o", path("a.dvd"), "-y", "--bits", bits});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_TRUE(contains(plain.err, "will not play it right (--dvd-grouping fours writes their grouping")) << plain.err;
    const run_result fours =
        run_tool({"encode", in, "-o", path("b.vob"), "-y", "--bits", bits, "--dvd-grouping", "fours"});
    ASSERT_EQ(fours.status, 0) << fours.err;
    EXPECT_TRUE(contains(fours.err, "regrouped four to a group (--dvd-grouping fours)")) << fours.err;
    EXPECT_FALSE(contains(fours.err, "will not play it right")) << fours.err;
    const struct {
      const char *file, *grouping;
    } reads[] = {{"a.dvd", "DVD sample grouping: periods"}, {"b.vob", "DVD sample grouping: fours"}};
    for (const auto &r : reads) {
      const run_result v = run_tool({"verify", path(r.file)});
      EXPECT_EQ(v.status, 0) << v.out;
      EXPECT_TRUE(contains(v.out, r.grouping) && contains(v.out, "found from the content")) << v.out;
    }
    decodes_as_ffmpeg("b.vob", "pcm_s24le", {}, c.channels);
    ASSERT_EQ(run_tool({"decode", path("a.dvd"), "-o", path("a.wav"), "-q", "-y"}).status, 0);
    EXPECT_EQ(read_sound(path("a.wav")).samples, read_sound(path("ours.wav")).samples) << "the same audio";
  }
  // Without --dvd-grouping fours a VOB of these settings is refused, the
  // fix named.
  const run_result refused = run_tool({"encode", path("in.wav"), "-o", path("c.vob"), "--bits", "20"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(contains(refused.err, "give --dvd-grouping fours (FFmpeg's and VLC's grouping)")) << refused.err;
}

// Noise-like content cannot tell the groupings apart: a note, not a guess.
TEST_F(ForeignLayouts, NoiseIsANoteNotAGuess) {
  if (!have_program("sox")) GTEST_SKIP() << "sox is not on the PATH";
  ASSERT_TRUE(run_command("sox -n -r 48000 -b 24 -c 4 '" + path("n.wav") + "' synth 0.5 whitenoise vol 0.5"));
  ASSERT_EQ(run_tool({"encode", path("n.wav"), "-o", path("n.dvd"), "-q"}).status, 0);
  const run_result v = run_tool({"verify", path("n.dvd")});
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_TRUE(contains(v.out, "not decided: the content is noise-like")) << v.out;
  EXPECT_TRUE(contains(v.out, "sample_grouping: the sample grouping cannot be told from the content")) << v.out;
  const run_result forced = run_tool({"verify", path("n.dvd"), "--dvd-grouping", "periods"});
  EXPECT_TRUE(contains(forced.out, "by --dvd-grouping; the content cannot tell")) << forced.out;
}

} // namespace
} // namespace kxpcm_test
