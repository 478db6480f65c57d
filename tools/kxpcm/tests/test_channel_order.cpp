// kxpcm puts each channel where the output format expects it: HDMV by the
// channel assignment its frame header signals, checked channel by channel
// against FFmpeg's pcm_bluray encoder of the same file; the formats that
// define no order keep the input's; --channel-map and --channel-order keep
// choose by hand. The input files are made by FFmpeg and sox, with a
// different tone on every channel, so that each stream channel tells which
// input channel it holds.
#include <cstdlib>
#include <functional>
#include <optional>

#include <sndfile.h>

#include "aes3_decode.h"
#include "lpcm_decode.h"
#include "tool_runner.h"

namespace kxpcm_test {
namespace {

using channels_t = std::vector<std::vector<int32_t>>; // samples of each channel

// One tone per channel, 0.05 s: 300 Hz on channel 0, 500 Hz on channel 1, ...
std::string tones(unsigned channels) {
  std::string e;
  for (unsigned c = 0; c < channels; ++c) {
    if (c > 0) e += '|';
    e += "0.5*sin(2*PI*";
    e += std::to_string(300 + 200 * c);
    e += "*t)";
  }
  return e;
}

// An input made by FFmpeg with the given channel layout and sample format.
std::string ffmpeg_input(const std::string &layout, unsigned channels, const char *codec) {
  return "ffmpeg -nostdin -v error -y -f lavfi -i 'aevalsrc=" + tones(channels) + ":c=" + layout +
         ":s=48000:d=0.05' -c:a " + codec + " ";
}

// Integer samples of a sound file, by channel, full scale at the top bit.
channels_t read_channels(const fs::path &p) {
  SF_INFO info{};
  SNDFILE *sf = sf_open(p.c_str(), SFM_READ, &info);
  EXPECT_NE(sf, nullptr) << p << ": " << sf_strerror(nullptr);
  if (sf == nullptr) return {};
  std::vector<int> all(static_cast<size_t>(info.frames * info.channels));
  sf_readf_int(sf, all.data(), info.frames);
  sf_close(sf);
  channels_t ch(static_cast<size_t>(info.channels));
  for (size_t i = 0; i < all.size(); ++i) ch[i % ch.size()].push_back(all[i]);
  return ch;
}

// De-interleaves big-endian samples of `width` bytes into `channels`
// channels, as 32-bit values with full scale at the top bit.
channels_t deinterleave_be(const std::vector<uint8_t> &b, size_t from, size_t to, unsigned width, unsigned channels,
                           channels_t into = {}) {
  into.resize(channels);
  size_t k = 0;
  for (size_t at = from; at + width <= to; at += width, ++k) {
    uint32_t v = 0;
    for (unsigned i = 0; i < width; ++i) v = v << 8 | b[at + i];
    into[k % channels].push_back(static_cast<int32_t>(v << (32 - 8 * width)));
  }
  return into;
}

// HDMV frames (4-byte header, then the payload) from `from` on.
channels_t hdmv_channels(const std::vector<uint8_t> &b, size_t from, unsigned width, unsigned channels) {
  channels_t ch(channels);
  for (size_t at = from; at + 4 <= b.size();) {
    const size_t n = size_t{b[at]} << 8 | b[at + 1];
    ch = deinterleave_be(b, at + 4, std::min(b.size(), at + 4 + n), width, channels, ch);
    at += 4 + n;
  }
  return ch;
}

// Samples of each channel of the tool's output.
channels_t output_channels(const std::string &format, const std::vector<uint8_t> &b, int bits, unsigned channels) {
  const unsigned width = bits == 16 ? 2 : 3;
  if (format == "hdmv") return hdmv_channels(b, 8, width, channels);
  if (format == "lpcm") return deinterleave_be(b, 8, b.size(), width, channels);
  channels_t ch(channels);
  std::vector<uint32_t> s;
  if (format == "dvd") s = kxtest::decode_dvd_lpcm(b).samples;
  if (format == "302m") s = kxtest::decode_302m(b, bits == 16 ? PCM_BITS_16 : PCM_BITS_24, channels).samples;
  for (size_t i = 0; i < s.size(); ++i) ch[i % channels].push_back(static_cast<int32_t>(s[i] << (32 - 8 * width)));
  return ch;
}

// Which input channel each output channel holds (-1: silence, -2: none).
std::vector<int> where_from(const channels_t &out, const channels_t &in) {
  std::vector<int> from;
  for (const std::vector<int32_t> &o : out) {
    int found = -2;
    if (!o.empty() && std::all_of(o.begin(), o.end(), [](int32_t v) { return v == 0; })) found = -1;
    for (size_t c = 0; c < in.size() && found == -2; ++c)
      if (o.size() >= in[c].size() && std::equal(in[c].begin(), in[c].end(), o.begin())) found = static_cast<int>(c);
    from.push_back(found);
  }
  return from;
}

struct order_case {
  const char *name;
  std::string make;              // shell command that writes the input; "@" is its path
  const char *input;             // its file name
  std::vector<std::string> args; // after INPUT -o OUTPUT
  const char *format;
  int bits;
  unsigned channels;
  std::vector<int> from; // input channel of each stream channel, -1 silent
  std::vector<std::string> err_parts;
  bool ffmpeg_peer;            // HDMV: FFmpeg's pcm_bluray of the same file must hold the same channels
  std::string peer_input = ""; // FFmpeg input options for a raw file
};

void PrintTo(const order_case &c, std::ostream *os) { *os << c.name; }

class ChannelOrder : public tool_test, public ::testing::WithParamInterface<order_case> {
protected:
  void SetUp() override {
    tool_test::SetUp();
    if (!have_program("ffmpeg") || !have_program("sox")) GTEST_SKIP() << "needs ffmpeg and sox to make the inputs";
  }
};

TEST_P(ChannelOrder, EachStreamChannelHoldsTheRightInputChannel) {
  const order_case &c = GetParam();
  const std::string in = path(c.input);
  std::string make = c.make;
  make.replace(make.find('@'), 1, in);
  ASSERT_TRUE(run_command(make)) << make;

  const std::string out = path(std::string("out.") + c.format);
  std::vector<std::string> args = {"encode", in, "-o", out, "--format", c.format, "--bits", std::to_string(c.bits)};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const run_result r = run_tool(args);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string &p : c.err_parts) EXPECT_TRUE(contains(r.err, p)) << "'" << p << "' not in:\n" << r.err;

  // The input's own channels, read back (raw input: through a WAV copy).
  fs::path readable = in;
  if (fs::path(in).extension() == ".raw") {
    readable = path("raw-as.wav");
    ASSERT_TRUE(run_command("sox -t raw -r 48000 -e signed -b 16 -c " + std::to_string(c.from.size()) + " " + in + " " +
                            readable.string()));
  }
  const channels_t input = read_channels(readable);
  ASSERT_FALSE(input.empty());
  const channels_t ours = output_channels(c.format, read_file(out), c.bits, c.channels);
  EXPECT_EQ(where_from(ours, input), c.from);

  if (c.ffmpeg_peer) {
    const std::string theirs = path("ffmpeg.bin");
    const std::string cmd = "ffmpeg -nostdin -v error -y " + c.peer_input + " -i " + in + " -map 0:a -c:a pcm_bluray" +
                            (c.bits == 16 ? " -sample_fmt s16" : "") + " -f data " + theirs;
    ASSERT_TRUE(run_command(cmd)) << cmd;
    const std::vector<uint8_t> peer_bytes = read_file(theirs), our_bytes = read_file(out);
    // The same channel assignment in the frame headers (after our 8-byte
    // stream header).
    ASSERT_GT(peer_bytes.size(), 4u);
    ASSERT_GT(our_bytes.size(), 12u);
    EXPECT_EQ(our_bytes[10] >> 4, peer_bytes[2] >> 4) << "channel assignment";
    const channels_t peer = hdmv_channels(peer_bytes, 0, c.bits == 16 ? 2 : 3, c.channels);
    ASSERT_EQ(peer.size(), ours.size());
    for (size_t k = 0; k < ours.size(); ++k) {
      const size_t n = std::min(peer[k].size(), input[0].size()); // both pad their last frame their own way
      ASSERT_GE(ours[k].size(), n);
      EXPECT_TRUE(std::equal(peer[k].begin(), peer[k].begin() + static_cast<long>(n), ours[k].begin()))
          << "stream channel " << k << " differs from FFmpeg's pcm_bluray";
    }
  }
}

const order_case order_cases[] = {
    // HDMV: 5.1 goes out as L R C Ls Rs LFE, 7.1 as L R C Ls Rls Rrs Rs LFE.
    {"hdmv_51_by_ffmpeg",
     ffmpeg_input("5.1", 6, "pcm_s24le") + "@",
     "in.wav",
     {"--channels", "6"},
     "hdmv",
     24,
     6,
     {0, 1, 2, 4, 5, 3},
     {"channels 0,1,2,4,5,3 (5.1 in the HDMV 3/2+LFE order L R C Ls Rs LFE)"},
     true},
    {"hdmv_51_side_by_ffmpeg",
     ffmpeg_input("5.1(side)", 6, "pcm_s16le") + "@",
     "in.wav",
     {"--channels", "6"},
     "hdmv",
     16,
     6,
     {0, 1, 2, 4, 5, 3},
     {"(5.1(side) in the HDMV 3/2+LFE order"},
     true},
    {"hdmv_71_by_ffmpeg",
     ffmpeg_input("7.1", 8, "pcm_s16le") + "@",
     "in.wav",
     {"--channels", "8"},
     "hdmv",
     16,
     8,
     {0, 1, 2, 6, 4, 5, 7, 3},
     {"channels 0,1,2,6,4,5,7,3 (7.1 in the HDMV 3/4+LFE order L R C Ls Rls Rrs Rs LFE)"},
     true},
    {"hdmv_quad_by_ffmpeg",
     ffmpeg_input("quad", 4, "pcm_s24le") + "@",
     "in.wav",
     {"--channels", "4"},
     "hdmv",
     24,
     4,
     {0, 1, 2, 3},
     {"(quad in the HDMV 2/2 order L R Ls Rs)"},
     true},
    {"hdmv_51_by_sox",
     "sox -n -r 48000 -b 24 -c 6 @ synth 0.05 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300",
     "in.wav",
     {"--channels", "6"},
     "hdmv",
     24,
     6,
     {0, 1, 2, 4, 5, 3},
     {"(5.1 in the HDMV 3/2+LFE order"},
     true},
    {"hdmv_stereo_by_sox",
     "sox -n -r 48000 -b 16 -c 2 @ synth 0.05 sine 300 sine 500",
     "in.wav",
     {},
     "hdmv",
     16,
     2,
     {0, 1},
     {"channels 0,1 (stereo in the HDMV stereo order L R)"},
     true},
    // Raw PCM carries no layout: the usual one for its count, said so.
    {"hdmv_raw_6ch_usual_layout",
     "sox -n -r 48000 -b 16 -c 6 -t raw @ synth 0.05 sine 300 sine 500 sine 700 sine 900 sine 1100 sine 1300",
     "in.raw",
     {"--raw", "48000:6:16", "--channels", "6"},
     "hdmv",
     16,
     6,
     {0, 1, 2, 4, 5, 3},
     {"carries no channel layout; it is taken as 5.1 (FL FR FC LFE BL BR)"},
     true,
     "-f s16le -ar 48000 -ac 6"},
    // The layouts the library has no assignment for go out in the one that
    // names them, an odd count padded with a silent channel, as FFmpeg's
    // pcm_bluray writes them.
    {"hdmv_mono_by_ffmpeg",
     ffmpeg_input("mono", 1, "pcm_s16le") + "@",
     "in.wav",
     {"--pad-channels"},
     "hdmv",
     16,
     2,
     {0, -1},
     {"channels 0,- (mono in the HDMV mono order M, padding silent); channel assignment mono set in every frame "
      "header (the library writes stereo for 2 channels)"},
     true},
    {"hdmv_30_by_ffmpeg",
     ffmpeg_input("3.0", 3, "pcm_s24le") + "@",
     "in.wav",
     {"--pad-channels"},
     "hdmv",
     24,
     4,
     {0, 1, 2, -1},
     {"(3.0 in the HDMV 3/0 order L R C, padding silent); channel assignment 3/0 set in every frame header (the "
      "library writes 2/2 for 4 channels)"},
     true},
    {"hdmv_30_back_by_ffmpeg",
     ffmpeg_input("3.0(back)", 3, "pcm_s16le") + "@",
     "in.wav",
     {"--pad-channels"},
     "hdmv",
     16,
     4,
     {0, 1, 2, -1},
     {"in the HDMV 2/1 order L R Cs, padding silent); channel assignment 2/1"},
     true},
    {"hdmv_40_by_ffmpeg",
     ffmpeg_input("4.0", 4, "pcm_s16le") + "@",
     "in.wav",
     {"--channels", "4"},
     "hdmv",
     16,
     4,
     {0, 1, 2, 3},
     {"channels 0-3 (4.0 in the HDMV 3/1 order L R C Cs); channel assignment 3/1"},
     true},
    {"hdmv_50_side_by_ffmpeg",
     ffmpeg_input("5.0(side)", 5, "pcm_s24le") + "@",
     "in.wav",
     {"--pad-channels"},
     "hdmv",
     24,
     6,
     {0, 1, 2, 3, 4, -1},
     {"in the HDMV 3/2 order L R C Ls Rs, padding silent); channel assignment 3/2 set in every frame header (the "
      "library writes 3/2+LFE for 6 channels)"},
     true},
    {"hdmv_70_by_ffmpeg",
     ffmpeg_input("7.0", 7, "pcm_s16le") + "@",
     "in.wav",
     {"--pad-channels"},
     "hdmv",
     16,
     8,
     {0, 1, 2, 5, 3, 4, 6, -1},
     {"in the HDMV 3/4 order L R C Ls Rls Rrs Rs, padding silent); channel assignment 3/4"},
     true},
    // A layout without a place in any assignment keeps its order, with a warning.
    {"hdmv_31_does_not_fit",
     ffmpeg_input("3.1", 4, "pcm_s16le") + "@",
     "in.wav",
     {"--channels", "4"},
     "hdmv",
     16,
     4,
     {0, 1, 2, 3},
     {"kxpcm: warning: ", "(FL FR FC LFE) does not fit the HDMV 2/2 (L R Ls Rs) order"},
     false},
    {"hdmv_keep",
     ffmpeg_input("5.1", 6, "pcm_s16le") + "@",
     "in.wav",
     {"--channels", "6", "--channel-order", "keep"},
     "hdmv",
     16,
     6,
     {0, 1, 2, 3, 4, 5},
     {"channels 0-5 (input order, --channel-order keep)"},
     false},
    {"hdmv_stereo_padded_to_51",
     "sox -n -r 48000 -b 16 -c 2 @ synth 0.05 sine 300 sine 500",
     "in.wav",
     {"--channels", "6", "--pad-channels"},
     "hdmv",
     16,
     6,
     {0, 1, -1, -1, -1, -1},
     {"channels 0,1,4 silent (stereo in the HDMV 3/2+LFE order"},
     false},
    // --channel-map chooses and orders by hand, and sets the channel count.
    {"lpcm_channel_map",
     ffmpeg_input("5.1", 6, "pcm_s24le") + "@",
     "in.wav",
     {"--channel-map", "0,1,4,5"},
     "lpcm",
     24,
     4,
     {0, 1, 4, 5},
     {"channels 0,1,4,5 (--channel-map)"},
     false},
    // With --channel-order keep the map's order is the stream's.
    {"hdmv_channel_map_over_the_order",
     ffmpeg_input("5.1", 6, "pcm_s16le") + "@",
     "in.wav",
     {"--channel-map", "5,4,3,2,1,0", "--channel-order", "keep"},
     "hdmv",
     16,
     6,
     {5, 4, 3, 2, 1, 0},
     {"(--channel-map, --channel-order keep)"},
     false},
    // Otherwise HDMV orders the chosen channels by their positions.
    {"hdmv_orders_the_mapped_channels",
     ffmpeg_input("5.1", 6, "pcm_s16le") + "@",
     "in.wav",
     {"--channel-map", "5,4,3,2,1,0"},
     "hdmv",
     16,
     6,
     {0, 1, 2, 4, 5, 3},
     {"chosen by --channel-map in the HDMV 3/2+LFE order"},
     false},
    // Formats without a channel order keep the input's.
    {"dvd_51_input_order",
     ffmpeg_input("5.1", 6, "pcm_s16le") + "@",
     "in.wav",
     {"--channels", "6"},
     "dvd",
     16,
     6,
     {0, 1, 2, 3, 4, 5},
     {"channels 0-5 (input order; DVD LPCM has no channel order)"},
     false},
    {"302m_51_input_order",
     ffmpeg_input("5.1", 6, "pcm_s24le") + "@",
     "in.wav",
     {"--channels", "6"},
     "302m",
     24,
     6,
     {0, 1, 2, 3, 4, 5},
     {"(input order; SMPTE 302M has no channel order)"},
     false},
    {"lpcm_51_input_order",
     ffmpeg_input("5.1", 6, "pcm_s16le") + "@",
     "in.wav",
     {"--channels", "6"},
     "lpcm",
     16,
     6,
     {0, 1, 2, 3, 4, 5},
     {"(input order; Standard LPCM has no channel order)"},
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChannelOrder, ::testing::ValuesIn(order_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// FFmpeg reads each layout that HDMV names as that layout, whether the
// library writes its assignment (stereo, quad, 5.1, 7.1) or the tool sets
// it (mono, 3.0, 3.0(back), 4.0, 5.0, 7.0).
TEST_F(tool_test, FfprobeReadsTheLayoutOfEachAssignment) {
  if (!have_program("ffmpeg") || !have_program("ffprobe")) GTEST_SKIP() << "needs ffmpeg and ffprobe";
  const struct {
    const char *input;
    unsigned channels;
    const char *probed; // ffprobe's channel_layout of the M2TS
  } cases[] = {
      {"mono", 1, "mono"},
      {"stereo", 2, "stereo"},
      {"3.0", 3, "3.0"},
      {"3.0(back)", 3, "3.0(back)"},
      {"4.0", 4, "4.0"},
      {"quad(side)", 4, "quad(side)"},
      {"5.0(side)", 5, "5.0(side)"},
      {"5.1(side)", 6, "5.1(side)"},
      {"7.0", 7, "7.0"},
      {"7.1", 8, "7.1"},
  };
  for (const auto &c : cases) {
    const std::string in = path("in.wav"), out = path("out.m2ts");
    ASSERT_TRUE(run_command(ffmpeg_input(c.input, c.channels, "pcm_s16le") + in)) << c.input;
    const run_result r = run_tool({"encode", in, "-o", out, "-y", "-q", "--pad-channels"});
    ASSERT_EQ(r.status, 0) << c.input << ": " << r.err;
    const std::string probed = capture_text("ffprobe -v error -select_streams a -show_entries stream=channel_layout "
                                            "-of default=nw=1:nk=1 '" +
                                            out + "'");
    EXPECT_EQ(probed.substr(0, probed.find('\n')), c.probed) << c.input;
  }
}

// A map naming a channel the input lacks is a usage error; nothing is
// written.
TEST_F(tool_test, ChannelMapBeyondTheInput) {
  write_sound_file(path("in.wav"), SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 16, make_samples(100, 2, 16, 1));
  const run_result r = run_tool({"encode", path("in.wav"), "-o", path("o.lpcm"), "--channel-map", "0,2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "bad --channel-map: " + path("in.wav") + " has no channel 2")) << r.err;
  EXPECT_FALSE(fs::exists(path("o.lpcm")));
}

} // namespace
} // namespace kxpcm_test
